#include "core/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace kavori;

TEST(Text, TrimStripsAsciiAndUnicodeSpaces) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  EXPECT_EQ(trim("\u3000服务A\u00a0"), "服务A");
  EXPECT_EQ(trim("\u3000\u2003 "), "");
  EXPECT_TRUE(is_blank(" \u3000"));
  EXPECT_FALSE(is_blank(" x "));
  // Invalid bytes are content, never stripped or split.
  EXPECT_EQ(trim(" \xff "), "\xff");
  EXPECT_EQ(trim("a\xe3\x80"), "a\xe3\x80");
}

TEST(Text, Utf8PrefixCountsCharacters) {
  EXPECT_EQ(utf8_prefix("开票任务列表", 2), "开票");
  EXPECT_EQ(utf8_prefix("abc", 10), "abc");
  EXPECT_EQ(utf8_length("开票ab"), 4u);
  EXPECT_EQ(replace_all("2026T1T", "T", " "), "2026 1 ");
}

// The three trims differ in which spaces they take: one table shows where.
TEST(Text, TrimVariantsStripTheirOwnSpaces) {
  struct Case {
    const char* input;
    const char* trim;
    const char* ascii;
    const char* ascii_ideographic;
  };
  const Case cases[] = {
      {" \t\r\nab c\v\f ", "ab c", "ab c", "ab c"},
      {"\u3000 服务A \u3000", "服务A", "\u3000 服务A \u3000", "服务A"},
      {"\u00a0id\u00a0", "id", "\u00a0id\u00a0", "\u00a0id\u00a0"},
      {" \u3000\u3000 ", "", "\u3000\u3000", ""},
      {"a\u3000b", "a\u3000b", "a\u3000b", "a\u3000b"},
      {"", "", "", ""},
      {"\xe3\x80 x", "\xe3\x80 x", "\xe3\x80 x", "\xe3\x80 x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(trim(c.input), c.trim);
    EXPECT_EQ(trim_ascii(c.input), c.ascii);
    EXPECT_EQ(trim_ascii_ideographic(c.input), c.ascii_ideographic);
  }
  EXPECT_EQ(join({"a", "b", "c"}, " / "), "a / b / c");
  EXPECT_EQ(join({}, ","), "");
}

// Texts that differ anywhere (one bit, one byte more or less, where the
// blocks of the scheme end) have different digests; the same text has the
// same one wherever it lies in memory; another seed gives another one.
TEST(Text, DigestTellsTextsApart) {
  const std::string base = "{\"id\":\"req-0001\",\"buyer\":{\"name\":\"上海甲公司\"},\"total_amount\":\"120.00\"}";
  std::vector<std::string> texts;
  for (std::size_t n = 0; n <= base.size(); ++n) texts.push_back(base.substr(0, n));
  for (std::size_t i = 0; i < 40; ++i)
    for (int bit = 0; bit < 8; ++bit) {
      std::string t = base.substr(0, 40);
      t[i] = static_cast<char>(t[i] ^ (1 << bit));
      texts.push_back(t);
    }
  texts.push_back(std::string(1, '\0'));
  texts.push_back(std::string(2, '\0'));
  texts.push_back(std::string(16, '\0'));
  texts.push_back(std::string(17, '\0'));
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());

  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  for (const std::string& t : texts) {
    const TextDigest d = text_digest(t);
    EXPECT_TRUE(seen.insert({d.low, d.high}).second) << "same digest for two texts, one of them: " << t;
    // The same bytes at an odd address, and with another seed.
    const std::string shifted = "x" + t;
    EXPECT_EQ(text_digest(std::string_view(shifted).substr(1)), d);
    EXPECT_NE(text_digest(t, 1), d);
    EXPECT_EQ(text_digest(t, 1), text_digest(t, 1));
  }
  EXPECT_EQ(seen.size(), texts.size());
}

// The published SipHash-2-4 128-bit vectors: key 00..0f, message 00..(n-1).
TEST(TextDigest, SipHashMatchesThePublishedVectors) {
  const std::uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
  const std::string message(1, '\0');
  EXPECT_EQ(siphash_128("", k0, k1), (TextDigest{0xe6a825ba047f81a3ull, 0x930255c71472f66dull}));
  EXPECT_EQ(siphash_128(message, k0, k1), (TextDigest{0x44af996bd8c187daull, 0x45fc229b11597634ull}));
  // Seven whole words and a tail (a reference computation of the definition).
  std::string long_message;
  for (int i = 0; i < 63; ++i) long_message.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash_128(long_message, k0, k1), (TextDigest{0x4a83502f77d15051ull, 0x7cbd3f979a063e50ull}));
}

// Texts for the JSON text scans: plain runs shorter and longer than a word,
// escapes, control characters, and well-formed and broken UTF-8 at several
// places.
const std::vector<std::string>& json_scan_texts() {
  static const std::vector<std::string> texts = {
      "",
      "plain ascii longer than one word",
      "上海测试科技有限公司12345",
      "91310000MA1K100000上海\"quote",
      R"({"id":"r1","buyer":{"name":"上海甲公司"},"n":12})",
      R"({"id":"r1","note":"a\"b"})",
      "tab\tinside",
      std::string("nul\x00after", 9),
      "back\\slash",
      "emoji 😀 and é and ü",
      "overlong \xE0\x80\x80 three",
      "surrogate \xED\xA0\x80 here",
      "top \xEF\xBF\xBF of the plane",
      "bad continuation \xE5\x41\x80",
      "lead alone \xE5",
      "cut at the end \xE5\xBC",
      "four \xF0\x9F\x98 cut",
      "beyond \xF4\x90\x80\x80 max",
      "lone \x80 continuation",
      "\xE5\xBC\x80\xE7\xA5\xA8\xE5\xBC\x80\xE7\xA5\xA8\xE5\xBC\x80",
      "del \x7F is written as it is",
  };
  return texts;
}

// One character of a JSON text by the rule: its length when plain ASCII
// (quote_stops: other than '"') or one well-formed UTF-8 sequence, else 0.
std::size_t json_char_by_rule(std::string_view s, std::size_t i, bool quote_stops) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == '\\' || (quote_stops && c == '"')) return 0;
  return c < 0x80 ? 1 : utf8_sequence_length(s, i);
}

// Where a JSON text's run that needs no escape ends, against the rule
// character by character.
TEST(Text, JsonTextAsIsEndStopsAtTheFirstEscapeOrBrokenSequence) {
  for (const std::string& s : json_scan_texts()) {
    for (std::size_t from = 0; from <= s.size(); ++from) {
      std::size_t i = from;
      while (i < s.size() && json_char_by_rule(s, i, true)) i += json_char_by_rule(s, i, true);
      EXPECT_EQ(json_text_as_is_end(s, from), i) << s << " from " << from;
    }
  }
}

// A whole text without escapes: every character by the rule, quotes allowed,
// also when the bad one sits at each place of an eight-byte word.
TEST(Text, JsonTextWithoutEscapesChecksEveryCharacter) {
  const auto by_rule = [](std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && json_char_by_rule(s, i, false)) i += json_char_by_rule(s, i, false);
    return i == s.size();
  };
  std::vector<std::string> texts = json_scan_texts();
  for (const char* bad : {"\\", "\n", "\xff", "\xE5\xBC"})
    for (std::size_t at = 0; at <= 17; ++at) texts.push_back(std::string(at, 'a') + bad + std::string(9, 'b'));
  for (const std::string& s : texts) EXPECT_EQ(json_text_without_escapes(s), by_rule(s)) << s;
}
