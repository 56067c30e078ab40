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
