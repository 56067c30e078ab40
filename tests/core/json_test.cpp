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

TEST(JsonOutside, DepthBoundAndOutOfRangeNumbers) {
  const double max = std::numeric_limits<double>::max();
  struct Case {
    std::string text;
    bool readable;
    kavori::Json expected;
  };
  const std::string deep64 = std::string(64, '[') + std::string(64, ']');
  const std::string deep65 = std::string(65, '[') + std::string(65, ']');
  const std::vector<Case> cases = {
      {R"({"a":1e400,"b":-1E+400,"c":1e-400})", true, kavori::Json{{"a", max}, {"b", -max}, {"c", 0.0}}},
      {R"([1000000000000000000000000000000000000e300, 0.0000e999])", true, kavori::Json{max, 0.0}},
      {R"({"s":"1e400 [[[[ \" ]]]] {","n":12})", true, kavori::Json{{"s", "1e400 [[[[ \" ]]]] {"}, {"n", 12}}},
      {deep64, true, kavori::Json::parse(deep64)},
      {deep65, false, nullptr},
      {"{\"a\":[" + std::string(70, '{'), false, nullptr},
      {"{not json", false, nullptr},
  };
  for (const auto& c : cases) {
    kavori::Json value = kavori::parse_outside_json(c.text);
    ASSERT_EQ(!value.is_discarded(), c.readable) << c.text.substr(0, 80);
    if (c.readable) {
      EXPECT_EQ(value, c.expected) << c.text.substr(0, 80);
    }
  }
}

TEST(JsonFlags, TruthAndClampedIntegers) {
  using kavori::Json;
  struct Truth {
    Json value;
    bool expected;
  };
  const std::vector<Truth> truths = {{true, true},           {false, false},        {1, true},   {0, false},
                                     {"true", true},         {"", false},           {0.5, true}, {nullptr, false},
                                     {Json::array(), false}, {Json{{"k", 1}}, true}};
  for (const auto& t : truths) {
    EXPECT_EQ(kavori::json_truthy(t.value), t.expected) << t.value.dump();
    EXPECT_EQ(kavori::json_member_truthy(Json{{"ok", t.value}}, "ok"), t.expected) << t.value.dump();
  }
  EXPECT_TRUE(kavori::json_member_truthy(Json::object(), "ok", true));

  const long long lo = -100, hi = 100;
  struct Int {
    Json value;
    long long expected;
  };
  const std::vector<Int> ints = {{7, 7},      {1e300, hi},        {-1e300, lo}, {18446744073709551615ull, hi},
                                 {"42", 42},  {" -3 ", -3},       {"+5", 5},    {"99999999999999999999999", hi},
                                 {"1.5", -1}, {"abc", -1},        {"", -1},     {nullptr, -1},
                                 {true, 1},   {Json::array(), -1}};
  for (const auto& i : ints) EXPECT_EQ(kavori::json_integer(i.value, -1, lo, hi), i.expected) << i.value.dump();
}
