// The review payload, writing it back into a request, and the row values of
// the review list.
#include "review/review_payload.hpp"

#include <gtest/gtest.h>

using namespace kavori;
using namespace kavori::review;

namespace {

// Fills in all eight members in the order the payload lists them, so a line built here can be
// compared whole with a line of the payload. The spec stays empty, and the unit is the one the
// payload falls back to.
Json line(const std::string& id, const std::string& name, const std::string& keyword, const std::string& qty,
          const std::string& price, const std::string& amount, const std::string& unit = "项") {
  return {{"product_id", id}, {"product_name", name}, {"search_keyword", keyword}, {"spec", ""},
          {"unit", unit},     {"quantity", qty},      {"unit_price", price},       {"amount", amount}};
}

// The values are chosen for the checks below: the buyer's name is padded with spaces so that
// trimming shows, the line amounts add up to the total (100.00 + 20.00 = 120.00), and
// service_extra stands for a member the review does not handle but must not lose.
Json sample_request() {
  return {{"id", "req-1"},
          {"account", {{"username", "demo"}}},
          {"invoice_subject", {{"id", "subject-a"}, {"name", "演示主体"}}},
          {"buyer",
           {{"name", " 上海甲公司 "}, {"tax_id", "91310000MA1K00000X"}, {"email", "a@example.cn"}, {"phone", "138"}}},
          {"total_amount", "120.00"},
          {"note", "原备注"},
          {"items", Json::array({line("p-1", "服务A", "*服务*A", "2", "50.00", "100.00"),
                                 line("p-2", "服务B", "*服务*B", "1", "20.00", "20.00")})},
          {"created_at", "2026-07-28T09:32:04+00:00"},
          {"service_extra", "kept"}};
}

// Gives the keys in the object's own iteration order. The lists they are compared with are not
// alphabetical, so the checks hold only while Json keeps insertion order.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

}  // namespace

// With no edits each value comes from the request, and the nested buyer object is flattened into
// buyer_ members. The request's id is not among them; request_save_payload adds it.
TEST(ReviewPayload, UneditedRequestGivesTrimmedValuesInOrder) {
  const Json p = build_review_payload(sample_request());
  EXPECT_EQ(keys(p), (std::vector<std::string>{"buyer_name", "buyer_tax_id", "buyer_email", "buyer_phone",
                                               "total_amount", "note", "items"}));
  EXPECT_EQ(p["buyer_name"], "上海甲公司");
  EXPECT_EQ(p["buyer_phone"], "138");
  EXPECT_EQ(p["total_amount"], "120.00");
  EXPECT_EQ(p["note"], "原备注");
  ASSERT_EQ(p["items"].size(), 2u);
  EXPECT_EQ(keys(p["items"][0]), (std::vector<std::string>{"product_id", "product_name", "search_keyword", "spec",
                                                           "unit", "quantity", "unit_price", "amount"}));
  EXPECT_EQ(p["items"][0], line("p-1", "服务A", "*服务*A", "2", "50.00", "100.00"));
}

TEST(ReviewPayload, EditedValuesAndLinesWin) {
  // Each edit is optional: one left unset falls back to the request's value, one that is set
  // replaces it.
  ReviewEdits edits;
  edits.buyer_name = "北京乙公司 ";
  edits.buyer_tax_id = "91110000MA00000001";
  edits.buyer_email = "b@example.cn";
  edits.buyer_phone = "139";
  edits.total_amount = "121.00";
  edits.note = "新备注\n";
  // Edited lines replace the request's lines as a whole list; they are not merged by product_id.
  edits.items = std::vector<Json>{line("p-1", "服务A", "*服务*A", "1", "101.00", "101.00"),
                                  line("p-2", "服务B", "*服务*B", "1", "20.00", "20.00")};
  const Json p = build_review_payload(sample_request(), edits);
  // Edited text is trimmed like the request's own: the trailing space goes here, and the note
  // below loses its newline.
  EXPECT_EQ(p["buyer_name"], "北京乙公司");
  EXPECT_EQ(p["buyer_tax_id"], "91110000MA00000001");
  EXPECT_EQ(p["buyer_email"], "b@example.cn");
  EXPECT_EQ(p["buyer_phone"], "139");
  EXPECT_EQ(p["total_amount"], "121.00");
  EXPECT_EQ(p["note"], "新备注");
  ASSERT_EQ(p["items"].size(), 2u);
  EXPECT_EQ(p["items"][0]["product_id"], "p-1");
  EXPECT_EQ(p["items"][0]["search_keyword"], "*服务*A");
  EXPECT_EQ(p["items"][0]["amount"], "101.00");
  EXPECT_EQ(p["items"][1]["search_keyword"], "*服务*B");
  EXPECT_EQ(p["items"][1]["amount"], "20.00");
}

TEST(ReviewPayload, ClearedFieldsSendEmptyValuesNotTheOldOnes) {
  ReviewEdits edits;
  // A set but empty string is an edit, unlike an unset one, so the old address must not come back.
  // The same holds for the empty list of lines, which gives an empty array and not the request's
  // two lines.
  edits.buyer_email = "";
  edits.note = "   ";
  edits.items = std::vector<Json>{};
  const Json p = build_review_payload(sample_request(), edits);
  EXPECT_EQ(p["buyer_email"], "");
  EXPECT_EQ(p["note"], "");
  EXPECT_TRUE(p["items"].is_array());
  EXPECT_TRUE(p["items"].empty());
  EXPECT_EQ(p["buyer_name"], "上海甲公司");  // not edited: the request's value
}

TEST(ReviewPayload, EmptyLineMembersTakeTheirDefaults) {
  struct Case {
    std::optional<std::string> edited_total;
    std::string expected_amount;
  };
  // A line without an amount takes the payload's total, after edits and trimming: no edit gives
  // the request's 120.00, " 99.50 " gives 99.50, and a total cleared to "" leaves the amount empty
  // too. It is not quantity times price, which would be 1 × 0 here.
  for (const Case& c : {Case{std::nullopt, "120.00"}, Case{" 99.50 ", "99.50"}, Case{"", ""}}) {
    ReviewEdits edits;
    edits.total_amount = c.edited_total;
    // The blank quantity shows that trimming comes before the default is chosen: " " becomes empty
    // and then "1". The second entry is not an object and is dropped, which leaves one line.
    edits.items = std::vector<Json>{{{"product_name", " 服务C "}, {"unit", ""}, {"quantity", " "}, {"unit_price", ""}},
                                    Json("not a line")};
    const Json p = build_review_payload(sample_request(), edits);
    ASSERT_EQ(p["items"].size(), 1u);
    const Json& l = p["items"][0];
    EXPECT_EQ(l["product_id"], "");
    EXPECT_EQ(l["product_name"], "服务C");
    EXPECT_EQ(l["search_keyword"], "");
    EXPECT_EQ(l["spec"], "");
    EXPECT_EQ(l["unit"], "项");
    EXPECT_EQ(l["quantity"], "1");
    EXPECT_EQ(l["unit_price"], "0");
    EXPECT_EQ(l["amount"], c.expected_amount);
  }
}

TEST(ReviewPayload, NumbersAndMissingMembersReadAsText) {
  // Values of unexpected types must not throw: numbers turn into text, a buyer that is no object
  // reads as having no members, and the bare 5 among the items is skipped.
  const Json request = {{"id", 7},
                        {"buyer", "not an object"},
                        {"total_amount", 88},
                        {"items", {{{"product_name", "服务"}, {"quantity", 2}, {"unit_price", 44}}, 5}}};
  const Json p = build_review_payload(request);
  EXPECT_EQ(p["buyer_name"], "");
  EXPECT_EQ(p["total_amount"], "88");
  ASSERT_EQ(p["items"].size(), 1u);
  EXPECT_EQ(p["items"][0]["quantity"], "2");
  EXPECT_EQ(p["items"][0]["unit_price"], "44");
  // The line has no amount, so it takes the total of 88; 2 × 44 happens to give the same.
  EXPECT_EQ(p["items"][0]["amount"], "88");
  // Items that are no list give an empty array, so the member is still there.
  EXPECT_TRUE(build_review_payload(Json{{"items", "none"}})["items"].empty());
}

// The reverse of building the payload: the flat buyer_ members go back into the nested buyer
// object, and members the payload does not carry stay as they were.
TEST(ApplyReviewPayload, ReplacesReviewDataAndKeepsEverythingElse) {
  const Json request = sample_request();
  ReviewEdits edits;
  edits.buyer_name = "北京乙公司";
  edits.buyer_email = "";
  edits.total_amount = "20.00";
  edits.note = "改";
  edits.items = std::vector<Json>{line("p-2", "服务B", "*服务*B", "1", "20.00", "20.00")};
  const Json payload = build_review_payload(request, edits);
  const Json out = apply_review_payload_to_request(request, payload);
  for (const char* kept : {"id", "account", "invoice_subject", "created_at", "service_extra"})
    EXPECT_EQ(out[kept], request[kept]) << kept;
  EXPECT_EQ(out["buyer"]["name"], "北京乙公司");
  // A cleared value is written back as empty; only a member absent from the payload leaves the
  // request's value alone.
  EXPECT_EQ(out["buyer"]["email"], "");
  // Not edited, so the payload carried the request's own value through and back.
  EXPECT_EQ(out["buyer"]["tax_id"], "91310000MA1K00000X");
  EXPECT_EQ(out["total_amount"], "20.00");
  EXPECT_EQ(out["note"], "改");
  EXPECT_EQ(out["items"], payload["items"]);
  EXPECT_EQ(request["buyer"]["name"], " 上海甲公司 ");  // the original is untouched
}

// This payload is partial on purpose: only the members it has are written, so the new buyer gets a
// name and a phone but no empty tax_id or email, and no total_amount appears.
TEST(ApplyReviewPayload, BuyerCreatedWhenMissingLeftAloneWhenNoObject) {
  const Json payload = {{"buyer_name", "甲"}, {"buyer_phone", "1"}, {"items", "no list"}};
  Json missing = apply_review_payload_to_request(
      Json{{"id", "r"}, {"items", Json::array({line("", "x", "", "1", "1", "1")})}}, payload);
  EXPECT_EQ(missing["buyer"], (Json{{"name", "甲"}, {"phone", "1"}}));
  EXPECT_EQ(missing["items"].size(), 1u);  // items that are no list are not taken
  EXPECT_FALSE(missing.contains("total_amount"));

  // A buyer that is present but is not an object is neither replaced nor filled in, so the
  // payload's name and phone are not written anywhere.
  Json odd = apply_review_payload_to_request(Json{{"id", "r"}, {"buyer", "text"}}, payload);
  EXPECT_EQ(odd["buyer"], "text");
}

// These are display values, made straight from the request and not from the payload: the buyer's
// name keeps its surrounding spaces here, while the payload trims it.
TEST(ReviewRowValues, LinesJoinedAndNumbersShownWithoutRedundantZeros) {
  Json two = sample_request();
  two["items"] =
      Json::array({line("", "服务A", "", "2", "50.00", "100.00"), line("", "服务B", "", "1", "20.00", "20.00")});
  ReviewRowValues v = review_table_values(two);
  EXPECT_EQ(v.id, "req-1");
  EXPECT_EQ(v.buyer_name, " 上海甲公司 ");
  EXPECT_EQ(v.buyer_tax_id, "91310000MA1K00000X");
  EXPECT_EQ(v.buyer_email, "a@example.cn");
  EXPECT_EQ(v.product_names, "服务A / 服务B");
  EXPECT_EQ(v.quantities, "2 / 1");
  // Only zeros after the decimal point are dropped: 50.00 becomes 50 and keeps the zero that
  // belongs to the number, just as 120.00 becomes 120.
  EXPECT_EQ(v.unit_prices, "50 / 20");
  EXPECT_EQ(v.total_amount, "120");

  // The entry that is no object adds neither text nor a separator, so a single name stands without
  // " / ". The missing buyer gives an empty name.
  Json one = {{"id", "req-9"},
              {"total_amount", "88.00"},
              {"items", Json::array({line("", "服务", "", "1.0000", "88.00", "88.00"), "skip"})}};
  v = review_table_values(one);
  EXPECT_EQ(v.product_names, "服务");
  EXPECT_EQ(v.quantities, "1");
  EXPECT_EQ(v.unit_prices, "88");
  EXPECT_EQ(v.total_amount, "88");
  EXPECT_EQ(v.buyer_name, "");

  // Items that are an object instead of a list count as no lines, and a total that is no number is
  // shown as it stands.
  v = review_table_values(Json{{"id", "req-0"}, {"items", Json::object()}, {"total_amount", "abc"}});
  EXPECT_EQ(v.product_names, "");
  EXPECT_EQ(v.total_amount, "abc");
}

TEST(RequestSavePayload, AppendsRequestId) {
  const Json p = build_review_payload(sample_request());
  const Json body = request_save_payload(p, "req-1");
  // The id comes after the payload's own members, whose order is kept; this again relies on Json
  // keeping insertion order.
  EXPECT_EQ(keys(body).back(), "request_id");
  EXPECT_EQ(body["request_id"], "req-1");
  EXPECT_EQ(body["buyer_name"], p["buyer_name"]);
}
