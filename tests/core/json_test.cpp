/*
 * Checks the JSON helpers against each other. dump_json defines the one accepted spelling of a
 * value; dumps_as compares a value with a text, json_text_dumps_back judges a text alone, and both
 * are held to what dump_json and the parser really give. The element texts cut out of an answer
 * must match the parsed elements in the same way. The rest covers reading outside text within
 * limits and turning loosely typed members into text, flags and bounded integers.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using kavori::Json;

// A null member and a missing one both read as empty, and values that are not strings read as
// their compact dump. A value that is not an object has no named members, so an array gives empty
// text as well.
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

// Json(answer) is a temporary, so the call may take the array out of it, while the named answer
// has to be copied from. Both ways must agree, and a missing member, one of another type or an
// answer that is no object still gives an array.
TEST(JsonMember, AnArrayMovedOutOfAnAnswerIsTheOneCopiedFromIt) {
  const char* texts[] = {
      R"({"requests":[{"id":"r1","n":[1,2]},{"id":"r2"}],"x":1})",
      R"({"requests":[]})",
      R"({"requests":{"id":"r1"}})",
      R"({"requests":"r1"})",
      R"({"other":[1]})",
      R"([{"requests":[1]}])",
      "null",
  };
  for (const char* text : texts) {
    const Json answer = Json::parse(text);
    const Json copied = kavori::json_array_member(answer, "requests");
    EXPECT_TRUE(copied.is_array()) << text;
    EXPECT_EQ(kavori::json_array_member(Json(answer), "requests"), copied) << text;
    EXPECT_EQ(answer, Json::parse(text)) << text;  // the copying form leaves its object alone
  }
}

TEST(JsonDump, KeepsOrderAndNonAscii) {
  Json j = Json::object();
  j["z"] = "开票";
  j["a"] = 1;
  EXPECT_EQ(kavori::dump_json(j), "{\"z\":\"开票\",\"a\":1}");
  // The file form is indented by two spaces and ends with a newline; members stay in insertion
  // order, z before a.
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

// dumps_as answers exactly "dump_json(value) == text": for every value it
// accepts dump_json's own text and refuses that text changed by one byte.
TEST(JsonDump, DumpsAsMatchesDumpJsonExactly) {
  std::vector<Json> values = {
      nullptr,
      true,
      false,
      0,
      -42,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(),
      1.5,
      0.1,
      1e300,
      "",
      "开票申请",
      "quote \" backslash \\ slash / tab \t newline \n cr \r bs \b ff \f",
      std::string("nul \x00 unit \x1f del \x7f", 17),
      std::string("bad \xff utf8 \xe5\xbc", 14),
      std::string("surrogate \xed\xa0\x80 overlong \xc0\xaf", 19),
      "emoji 😀 four bytes",
      // Plain runs longer than a word, before and after other bytes.
      "2026-07-15T10:00:00+08:00",
      "0123456789abcdef\"0123456789abcdef\\0123456789abcdef",
      "91310000MA1K100000上海测试科技有限公司12345678",
      Json::array(),
      Json::object(),
      Json::parse(
          R"({"id":"r1","buyer":{"name":"上海甲公司","email":"a@b.cn"},"items":[{"quantity":"2","unit_price":"50.00"},)"
          R"({"quantity":1,"unit_price":1.25}],"n":null,"ok":true,"nested":[[],{},[1,[2]]]})"),
  };
  // Names need the same escapes and repairs as values, hence the quotes and the bad byte in the
  // keys. The length of 4 counts the three UTF-8 bytes of 值 and the control character after it.
  Json keyed = Json::object();
  keyed["键 \"引号\""] = std::string("值\x01", 4);
  keyed[std::string("key \xff")] = 1;
  values.push_back(keyed);
  for (const Json& value : values) {
    const std::string text = kavori::dump_json(value);
    EXPECT_TRUE(kavori::dumps_as(value, text)) << text;
    EXPECT_FALSE(kavori::dumps_as(value, text + " ")) << text;
    EXPECT_FALSE(kavori::dumps_as(value, text.substr(0, text.size() - 1))) << text;
    for (std::size_t i = 0; i < text.size(); ++i) {
      std::string changed = text;
      // Flipping the lowest bit changes the byte whatever it was, so the changed text cannot equal
      // the dump: a 0 becomes a 1, for example.
      changed[i] = static_cast<char>(changed[i] ^ 0x01);
      EXPECT_FALSE(kavori::dumps_as(value, changed)) << text << " at " << i;
    }
  }
  // Same content, other spelling: still not what dump_json writes.
  EXPECT_FALSE(kavori::dumps_as(Json::parse(R"({"a":1})"), R"({ "a": 1 })"));
  // dump_json writes é as its own bytes, so the escaped spelling of the same letter does not
  // match, nor does the same object with its members in another order.
  EXPECT_FALSE(kavori::dumps_as(Json("é"), R"("\u00e9")"));
  EXPECT_FALSE(kavori::dumps_as(Json::parse(R"({"a":1,"b":2})"), R"({"b":2,"a":1})"));
  // The value's own bytes where dump_json escapes or repairs them, within a
  // word's reach and past it.
  for (const std::string& raw :
       {std::string("ab\"cdefghij"), std::string("ab\ncdefghij"), std::string("abcdefghij\\"),
        std::string("abcdefgh\xff"), std::string("\xe5\xbc\x80\xe0\x80\x80"), std::string("\xed\xa0\x80"),
        std::string("\xe5\x41\x80"), std::string("cut \xe5\xbc"), std::string("abcdefghij\"klmnopqr"),
        std::string("ab\xff"
                    "cdefghij")})
    EXPECT_FALSE(kavori::dumps_as(Json(raw), "\"" + raw + "\"")) << raw;
}

// json_text_dumps_back must never hold a text for its own dump when it is
// not: whatever it accepts parses and dumps back to the same bytes.
void expect_dumps_back_only_when_it_does(const std::string& text) {
  // A refusal passes here without a check, since refusing is allowed even for a text that would
  // dump back. Being too strict is caught elsewhere, by the table of cases and the count of
  // accepted texts.
  if (!kavori::json_text_dumps_back(text)) return;
  const Json value = kavori::parse_json_or_discarded(text);
  ASSERT_FALSE(value.is_discarded()) << text;
  EXPECT_EQ(kavori::dump_json(value), text);
}

TEST(JsonDumpsBack, NearMissesOfTheDumpedFormAreRefused) {
  struct Case {
    std::string text;
    bool dumps_back;
  };
  // The 18 digits of big are accepted, while the 19-digit 1234567890123456789 below is refused
  // although it fits 64 bits.
  const std::string request =
      R"({"id":"r1","buyer":{"name":"上海甲公司","email":"a@b.cn"},"items":[{"quantity":"2","amount":"50.00"}],)"
      R"("n":null,"ok":true,"no":false,"k":0,"m":-42,"big":999999999999999999,"e":[],"o":{}})";
  std::string members;
  // Builds 256 members, from "0":0 to "255":255, with a comma before each but the first. That many
  // names are still looked through for duplicates; one more, "256", makes the check refuse the
  // object.
  for (int n = 0; n < 256; ++n) members += (n ? ",\"" : "\"") + std::to_string(n) + "\":" + std::to_string(n);
  const std::string many_members = "{" + members + "}", too_many_members = "{" + members + ",\"256\":256}";
  const std::vector<Case> cases = {
      // As dump_json writes them.
      {request, true},
      {"{}", true},
      {"[]", true},
      {R"("")", true},
      {R"("开票申请 😀")", true},
      {"0", true},
      {"-1", true},
      {"true", true},
      {"null", true},
      {R"([[],{},[1,[2]],"x"])", true},
      {R"({"b":1,"a":2})", true},  // members keep their order
      {R"({"":1})", true},
      {"\"del \x7f slash /\"", true},
      {R"({"a":{"a":1},"b":[{"a":1},{"a":1}]})", true},  // the same name in other objects
      {R"({"x":{"a":1},"a":2})", true},
      {many_members, true},
      {std::string(64, '[') + std::string(64, ']'), true},
      // Blanks.
      {R"({ "a":1})", false},
      {R"({"a": 1})", false},
      {R"({"a" :1})", false},
      {R"({"a":1 })", false},
      {R"( {"a":1})", false},
      {"{\"a\":1}\n", false},
      {R"([1, 2])", false},
      {R"({"a":{ "b":1}})", false},
      // Escapes, also where dump_json writes the same one.
      {R"("\u4e0a")", false},
      {R"("\u00e9")", false},
      {R"("a\/b")", false},
      {R"("a\"b")", false},
      {R"("a\\b")", false},
      {R"("a\nb")", false},
      {R"({"k\u0065y":1})", false},
      {"\"a\x01b\"", false},
      // Bytes that are not UTF-8.
      {"\"\xff\"", false},
      {"\"\xc0\xaf\"", false},
      {"\"\xed\xa0\x80\"", false},
      {"\"cut \xe5\xbc\"", false},
      // Numbers in other forms than whole ones.
      {"1.0", false},
      {"1.5", false},
      {"1e2", false},
      {"1E2", false},
      {"-0", false},
      {"-0.0", false},
      {"01", false},
      {"+1", false},
      {"1234567890123456789", false},
      {"100000000000000000000000", false},
      {R"({"n":1.0})", false},
      // The same member twice, at once, later, in a nested object.
      {R"({"a":1,"a":1})", false},
      {R"({"a":1,"b":2,"a":1})", false},
      {R"({"x":{"a":1,"b":{},"a":2}})", false},
      {R"([{"a":1,"a":1}])", false},
      // Too many names to look through, too deep.
      {too_many_members, false},
      {std::string(65, '[') + std::string(65, ']'), false},
      // Not one JSON value.
      {"", false},
      {"True", false},
      {"nul", false},
      {"truee", false},
      {R"({"a":1,})", false},
      {"[1,]", false},
      {R"({"a"})", false},
      {R"({"a":})", false},
      {R"({"a":1}})", false},
      {"[1]]", false},
      {"{}{}", false},
      {"[", false},
      {R"("abc)", false},
      {R"({"a":1])", false},
      {R"([1})", false},
      {R"({1:2})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kavori::json_text_dumps_back(c.text), c.dumps_back) << c.text;
    expect_dumps_back_only_when_it_does(c.text);
  }
}

// Every text one byte away from a dumped one (a byte put in, dropped or
// replaced anywhere) is either refused or really its own dump.
TEST(JsonDumpsBack, NoTextOneByteAwayIsTakenWrongly) {
  const std::vector<std::string> texts = {
      R"({"id":"r1","buyer":{"name":"甲公司","tax_id":"9131"},"items":[{"q":"2","n":10,"x":-3}],"ok":true,"z":null})",
      R"([{"a":[]},{"b":{}},"😀é",0,12345678901234567,false])",
  };
  // These bytes carry meaning in JSON or are awkward in it: blanks, quotes, brackets, parts of
  // numbers, broken UTF-8 and control characters. The NUL is added by itself because a string made
  // from a literal would end at it.
  const std::string bytes = std::string(" \t\\\"',:0-.eE{}[]a\xff\xe4\x7f") + std::string(1, '\0') + "\x01";
  // Counts the accepted texts, since a check that refused everything would pass the helper each
  // time.
  int accepted = 0;
  for (const std::string& text : texts) {
    ASSERT_TRUE(kavori::json_text_dumps_back(text)) << text;
    // Runs one past the last byte, because a byte can be put in at the end too; replacing and
    // dropping need an existing byte and stop before it.
    for (std::size_t i = 0; i <= text.size(); ++i) {
      for (const char b : bytes) {
        std::string inserted = text;
        inserted.insert(i, 1, b);
        expect_dumps_back_only_when_it_does(inserted);
        accepted += kavori::json_text_dumps_back(inserted);
        if (i == text.size()) continue;
        std::string replaced = text;
        replaced[i] = b;
        expect_dumps_back_only_when_it_does(replaced);
        accepted += kavori::json_text_dumps_back(replaced);
      }
      if (i < text.size()) expect_dumps_back_only_when_it_does(std::string(text).erase(i, 1));
    }
  }
  // Many of them are still dumps (another digit, another letter in a text).
  EXPECT_GT(accepted, 100);
}

TEST(JsonElementTexts, EachElementOfTheMemberAsWritten) {
  struct Case {
    std::string text;
    std::vector<std::string> elements;  // empty: none can be told
  };
  // Elements keep their own spelling: blanks around them go, blanks inside stay, as in [1, 2]. The
  // member is taken from the outermost object alone, and brackets or quotes inside texts must not
  // end an element. Apart from an empty array, the result is empty when the elements cannot be
  // told for certain: the name is there twice or written with an escape, another name beside it
  // holds an escape, the member is no array, or the text is broken or goes on after the object.
  const std::vector<Case> cases = {
      {R"({"requests":[{"id":"r1"},{"id":"r2"}]})", {R"({"id":"r1"})", R"({"id":"r2"})"}},
      {" { \"requests\" : [ {\"id\" : \"r1\"} ,\n5 , \"s\" , [1, 2] , null\t] } \n",
       {R"({"id" : "r1"})", "5", R"("s")", "[1, 2]", "null"}},
      // Brackets, quotes and backslashes inside texts; a nested member of
      // the same name.
      {R"({"a":"]}\"[{","requests":[{"note":"a\"],[{\\"},{"x":"\\\\"}],"z":{"requests":[1]}})",
       {R"({"note":"a\"],[{\\"})", R"({"x":"\\\\"})"}},
      {R"({"requests":["\"","\\",""]})", {R"("\"")", R"("\\")", R"("")"}},
      // Elements in the dumped form and not, side by side.
      {R"({"requests":[1.5,-0,12,true,{"a":1,"a":2},{"b":[1,-7]},[1, 2],"x",12345678901234567890]})",
       {"1.5", "-0", "12", "true", R"({"a":1,"a":2})", R"({"b":[1,-7]})", "[1, 2]", R"("x")", "12345678901234567890"}},
      {R"({"requests":[{"k":"上海甲公司0123456789abcdef上海"}]})", {R"({"k":"上海甲公司0123456789abcdef上海"})"}},
      {R"({"requests":[]})", {}},
      {R"({"requests":[1],"requests":[2,3]})", {}},
      {R"({"requ\u0065sts":[1,2]})", {}},
      {R"({"x\"y":1,"requests":[1]})", {}},
      {R"({"requests":{"a":1}})", {}},
      {R"({"requests":"oops"})", {}},
      {R"({"other":[1]})", {}},
      {R"([{"requests":[1]}])", {}},
      {R"({"requests":[1]} x)", {}},
      {R"({"requests":[1)", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    const std::vector<kavori::WrittenJson> found = kavori::json_member_element_texts(c.text, "requests");
    std::vector<std::string> texts;
    for (const auto& t : found) texts.emplace_back(t.text());
    EXPECT_EQ(texts, c.elements) << c.text;
    // Each one reads as the element the parser gives, and is said to dump
    // back exactly when it does by the check of a text alone.
    const Json list = kavori::json_array_member(kavori::parse_outside_json(c.text), "requests");
    // An empty result says nothing about the parsed list: where the name is written with an
    // escape, the parser still finds [1,2]. The comparison is therefore left out.
    if (found.empty()) continue;
    ASSERT_EQ(found.size(), list.size()) << c.text;
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(kavori::parse_json_or_discarded(found[i].text()), list[i]) << c.text << " at " << i;
      EXPECT_EQ(found[i].dumps_back(), kavori::json_text_dumps_back(found[i].text())) << found[i].text();
    }
  }
}

// Numbers too large for a double become the largest finite one with their sign, and too small ones
// 0; 0.0000e999 is still 0 despite its exponent. Nesting of 64 is read and 65 refused, and
// brackets or numbers inside a text count for neither rule.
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
  // Zero, empty text, null and an empty array are false; a fraction such as 0.5 is true and is not
  // cut to 0 first. The loop asks for the same answer when the value is a member.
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
  // Numbers outside the range are clamped to lo or hi, including 18446744073709551615, which is
  // too large for a signed 64-bit integer and would turn into -1 if merely converted. Texts count
  // when they hold a whole number, with a sign or blanks around it allowed. The text 1.5, other
  // words, null and an array give the fallback -1, while true is 1.
  const std::vector<Int> ints = {{7, 7},      {1e300, hi},        {-1e300, lo}, {18446744073709551615ull, hi},
                                 {"42", 42},  {" -3 ", -3},       {"+5", 5},    {"99999999999999999999999", hi},
                                 {"1.5", -1}, {"abc", -1},        {"", -1},     {nullptr, -1},
                                 {true, 1},   {Json::array(), -1}};
  for (const auto& i : ints) EXPECT_EQ(kavori::json_integer(i.value, -1, lo, hi), i.expected) << i.value.dump();
}
