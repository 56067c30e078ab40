// The row values read from a stored request's text are those of the parsed
// request, whatever the text holds; where the reading cannot tell, it says so.
#include "review/review_row_text.hpp"

#include "core/json.hpp"

#include <gtest/gtest.h>

using namespace kavori;
using namespace kavori::review;

namespace {

void expect_same_values(const std::string& text) {
  SCOPED_TRACE(text);
  const std::optional<ReviewRowValues> read = review_table_values_of_text(text);
  ASSERT_TRUE(read);
  const ReviewRowValues parsed = review_table_values(parse_json_or_discarded(text));
  EXPECT_EQ(read->id, parsed.id);
  EXPECT_EQ(read->buyer_name, parsed.buyer_name);
  EXPECT_EQ(read->buyer_tax_id, parsed.buyer_tax_id);
  EXPECT_EQ(read->buyer_email, parsed.buyer_email);
  EXPECT_EQ(read->product_names, parsed.product_names);
  EXPECT_EQ(read->quantities, parsed.quantities);
  EXPECT_EQ(read->unit_prices, parsed.unit_prices);
  EXPECT_EQ(read->total_amount, parsed.total_amount);
}

}  // namespace

TEST(ReviewRowText, ValuesAreThoseOfTheParsedRequest) {
  const char* const texts[] = {
      // As the service sends it.
      R"({"id":"req-1","seq":12,"buyer":{"name":"上海甲公司","tax_id":"91310000MA1K00000X","email":"a@example.cn"},)"
      R"("invoice_subject":{"id":"s","name":"主体"},"total_amount":"120.00","items":[{"product_name":"服务A",)"
      R"("quantity":"2","unit_price":"50.00","amount":"100.00"},{"product_name":"服务B","quantity":"1.0000",)"
      R"("unit_price":"20.00"}],"created_at":"2026-07-28T09:32:04+00:00","ok":true,"rate":-1.5e-3})",
      // Missing, null, literal and empty members; no lines; lines that are no list.
      R"({"id":"r"})",
      R"({})",
      R"({"id":null,"buyer":null,"items":null,"total_amount":null})",
      R"({"id":true,"total_amount":false,"buyer":{"name":null,"email":true}})",
      R"({"id":"r","items":{"product_name":"不是列表"},"buyer":"不是对象"})",
      R"({"id":"r","items":[1,"x",null,[{"product_name":"嵌套"}],{"product_name":"服务"},{}]})",
      // Repeated members: the last counts, also when it changes the kind.
      R"({"id":"a","id":"b","buyer":{"name":"甲"},"buyer":{"email":"e@x.cn"}})",
      R"({"id":"r","buyer":{"name":"甲"},"buyer":"乙","items":[{"product_name":"A"}],"items":[]})",
      R"({"id":"r","items":[{"quantity":"1","quantity":"3"}],"buyer":[],"buyer":{"name":"丙","name":"丁"}})",
      // Members elsewhere with the same names are not the shown ones.
      R"({"id":"r","extra":{"id":"x","buyer":{"name":"别处"},"items":[{"product_name":"别处"}]},)"
      R"("buyer":{"inner":{"name":"别处"}},"items":[{"spec":{"product_name":"别处"},"product_name":"本行"}]})",
      " \n{ \"id\" : \"r\" , \"items\" : [ { \"quantity\" : \"2\" } ] }\t ",
  };
  for (const char* text : texts) expect_same_values(text);
}

// Where it cannot tell, the caller parses the text: whatever is no plain
// JSON, and shown members that are numbers, objects or lists, or texts with
// escapes (their text is the parsed one).
TEST(ReviewRowText, SaysWhenItCannotTell) {
  const char* const texts[] = {
      "",
      "not json",
      R"({"id":"r",})",
      R"({"id":"r"} trailing)",
      R"({"id":"r")",
      R"(["a"])",
      R"("text")",
      R"({"id":12})",
      R"({"id":{"nested":1}})",
      R"({"id":"r","buyer":{"name":["甲"]}})",
      R"({"id":"r","items":[{"quantity":2}]})",
      R"({"id":"r\"1"})",
      R"({"id":"r","note":"第一行\n第二行"})",
      R"({"id":"r","n":01})",
      R"({"id":"r","n":1.})",
      R"({"id":"r","n":-})",
      R"({"id":"r","flag":tru})",
      "{\"id\":\"bad \xff\"}",
      "{\"id\":\"cut \xe4\xb8\"}",
      "{\"id\":\"raw\ttab\"}",
      // Anything of that kind in a member that is not shown, too.
      "{\"id\":\"r\",\"note\":\"bad \xff\"}",
      "{\"id\":\"r\",\"note\":\"raw\ttab\"}",
      R"({"id":"r","note":"a\\b"})",
  };
  for (const char* text : texts) EXPECT_FALSE(review_table_values_of_text(text)) << text;
}
