#include "core/text.hpp"

#include <gtest/gtest.h>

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
