#include "core/json.hpp"

#include <gtest/gtest.h>

using kavori::Json;

TEST(JsonText, MembersReadAsTextWithEmptyDefaults) {
  Json j = Json::parse(R"({"a":"文本","b":null,"c":12,"d":1.5,"e":true,"f":{"x":1}})");
  EXPECT_EQ(kavori::json_text(j, "a"), "文本");
  EXPECT_EQ(kavori::json_text(j, "b"), "");
  EXPECT_EQ(kavori::json_text(j, "missing"), "");
  EXPECT_EQ(kavori::json_text(j, "c"), "12");
  EXPECT_EQ(kavori::json_text(j, "d"), "1.5");
  EXPECT_EQ(kavori::json_text(j, "e"), "true");
  EXPECT_EQ(kavori::json_text(j, "f"), R"({"x":1})");
  EXPECT_EQ(kavori::json_text(Json::array(), "a"), "");
}

TEST(JsonDump, KeepsOrderAndNonAscii) {
  Json j = Json::object();
  j["z"] = "开票";
  j["a"] = 1;
  EXPECT_EQ(kavori::dump_json(j), "{\"z\":\"开票\",\"a\":1}");
  EXPECT_EQ(kavori::dump_json_file(j), "{\n  \"z\": \"开票\",\n  \"a\": 1\n}\n");
}

TEST(JsonDump, InvalidUtf8IsReplacedNotThrown) {
  Json j = std::string("a\xff");
  std::string text;
  EXPECT_NO_THROW(text = kavori::dump_json(j));
  // The bad byte becomes U+FFFD; it is not dropped.
  EXPECT_EQ(text, "\"a\xEF\xBF\xBD\"");
  EXPECT_TRUE(kavori::parse_json_or_discarded("{not json").is_discarded());
}
