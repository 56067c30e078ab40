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
