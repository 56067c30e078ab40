// The stored invoice lines read back exactly as the generic JSON parser
// reads them, and the members the lists show as the parsed lines give them,
// whatever the text holds.
#include "store/stored_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kavori;

namespace {

Json reference(const std::string& text) {
  if (text.empty()) return Json::array();
  Json parsed = parse_json_or_discarded(text);
  return parsed.is_array() ? parsed : Json::array();
}

const std::string CASES[] = {
    "",
    "[]",
    " [ ] ",
    R"([{"product_name":"咨询服务","quantity":"1","unit_price":"88.50","amount":"88.50"}])",
    R"([{"product_name":"服务A","quantity":"2"},{"product_name":"服务B","quantity":"1"}])",
    "[ {\n \"a\" : \"1\" ,\t\"b\":\"\" } ]\r\n",
    R"([{}])",
    R"([{"a":"1","a":"2","b":"3"}])",               // repeated key: first place, last value
    R"([{"quantity":2,"unit_price":50.5}])",        // numbers
    R"([{"name":"a\"b","note":"\u4e2d"}])",         // escapes
    R"([{"spec":null,"flag":true}])",               // other literals
    R"([{"sub":{"x":"1"}}])",                       // nesting
    R"([["x"]])",                                   // not an object
    R"([{"a":"1"},])",                              // trailing comma
    R"([{"a":"1"}] x)",                             // trailing text
    R"([{"a":"1"})",                                // cut short
    R"({"a":"1"})",                                 // an object, not a list
    R"("[]")",                                      // a text
    "[{\"a\":\"\xE4\xB8\"}]",                       // cut UTF-8 sequence
    "[{\"a\":\"\xC0\xAF\"}]",                       // overlong form
    "[{\"a\":\"\xED\xA0\x80\"}]",                   // surrogate
    "[{\"a\":\"\xF4\x90\x80\x80\"}]",               // above U+10FFFF
    "[{\"a\":\"\xF0\x9F\x98\x80 \xEF\xBF\xBD\"}]",  // four-byte and replacement character
    "[{\"a\":\"tab\there\"}]",                      // raw control character
    "\xEF\xBB\xBF[]",                               // byte-order mark
    "not json",
    // The members the lists show, in odd places.
    R"([{"unit_price":"1","quantity":"2","product_name":"x","spec":"s"}])",
    R"([{"product_name":"a","product_name":"b"}])",
    R"([{"product_name":"a"},"x",{"quantity":"3"}])",
    R"([{"product_name":7,"quantity":"1.50","unit_price":true}])",
    R"([{"product_name":"\u54a8\u8be2","quantity":"1"}])",
    R"([{"quantity":"1"},{}])",
};

}  // namespace

TEST(StoredLines, ReadAsTheGenericParserReadsThem) {
  for (const std::string& text : CASES) {
    SCOPED_TRACE(text);
    const Json lines = store_detail::parse_stored_lines(text);
    EXPECT_EQ(lines, reference(text));
    EXPECT_EQ(dump_json(lines), dump_json(reference(text)));  // member order too
  }
}

TEST(StoredLines, ListedFieldsAsTheParsedLinesGiveThem) {
  for (const std::string& text : CASES) {
    SCOPED_TRACE(text);
    EXPECT_EQ(store_detail::read_stored_line_fields(text), task_line_fields(reference(text)));
  }
  const std::vector<TaskLineFields> usual = {{"咨询服务", "1", "88.50"}, {"服务B", "", "3"}};
  EXPECT_EQ(
      store_detail::read_stored_line_fields(
          R"([{"product_name":"咨询服务","quantity":"1","unit_price":"88.50"},{"product_name":"服务B","unit_price":"3"}])"),
      usual);
}
