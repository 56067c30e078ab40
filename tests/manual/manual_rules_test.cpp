// The manual-entry rules and form state without any widget.
#include "manual/ai_recognition.hpp"
#include "manual/entry_model.hpp"
#include "manual/entry_rules.hpp"

#include <gtest/gtest.h>

namespace kavori::manual {
namespace {

// Checks manual entry in three layers: functions that turn products and typed lines into
// normalized items and a task payload, functions that read an AI answer, and ManualEntryModel,
// which keeps the selection, the lines and the AI job id between calls. The shared tables are
// linked: subject s2 is flagged as default and leads through its second QR record to p2, while s1
// has no record and falls back to p1. Tests of choices and lines call apply_lists first, because
// the model draws both from those lists. Quantities and money are compared as text, so the
// expected strings also fix the trimming of trailing zeros.
Json product(const std::string& id, const std::string& name, const std::string& price = "0.00",
             const std::string& quantity = "1") {
  // The padded spec and the empty unit are deliberate: a line built from this record must come out
  // with spec "标准" and the substitute unit "项".
  return {{"id", id},
          {"name", name},
          {"search_keyword", "现代服务"},
          {"spec", " 标准 "},
          {"unit", ""},
          {"default_quantity", quantity},
          {"default_unit_price", price}};
}

// Stores the texts unchecked, so blank names, negative prices and missing amounts reach the
// normalizer as given. Unit, spec and keyword keep the defaults of InvoiceLine.
InvoiceLine line(std::string name, std::string quantity, std::string price, std::string amount) {
  InvoiceLine l;
  l.product_id = "p";
  l.product_name = std::move(name);
  l.quantity = std::move(quantity);
  l.unit_price = std::move(price);
  l.amount = std::move(amount);
  return l;
}

// The records differ on purpose: s1 has its id only under public_id, s2 has a padded name and the
// true default flag, and s3 has no name and so is left out of the selectable names.
const Json SUBJECTS = Json::array({{{"public_id", "s1"}, {"name", "主体一"}, {"is_default", 0}},
                                   {{"id", "s2"}, {"name", " 主体二 "}, {"is_default", true}},
                                   {{"id", "s3"}, {"name", ""}}});
// p1 gives a line of 2 × 30 = 60, p2 has no usable price, and p3 gets its label from product_name
// because its name is empty.
const Json PRODUCTS = Json::array({product("p1", "服务一", "30.00", "2"),
                                   product("p2", "服务二"),
                                   {{"public_id", "p3"}, {"name", ""}, {"product_name", "旧称"}}});
// Both records belong to s2, but the first has no product, so the lookup has to go on to the
// second. The padding there must be trimmed from both ids before they are compared.
const Json QRCODES = Json::array({{{"invoice_subject_id", "s2"}, {"default_product_id", ""}},
                                  {{"invoice_subject_id", " s2 "}, {"default_product_id", " p2 "}}});

TEST(ManualRules, LabelsAndIdsFallBackToTheirSecondMember) {
  EXPECT_EQ(manual_entry_product_label(Json{{"name", " 咨询 "}, {"product_name", "x"}}), "咨询");
  // A name of spaces counts as empty, so the second member is used, itself trimmed.
  EXPECT_EQ(manual_entry_product_label(Json{{"name", " "}, {"product_name", " 旧称 "}}), "旧称");
  EXPECT_EQ(manual_entry_product_label(Json::object()), "");
  EXPECT_EQ(manual_entry_record_id(Json{{"id", ""}, {"public_id", " p9 "}}), "p9");
  // A numeric id is turned into text and still wins over public_id.
  EXPECT_EQ(manual_entry_record_id(Json{{"id", 7}, {"public_id", "p9"}}), "7");
}

TEST(ManualRules, ProposedProductComesFromTheFirstQrCodeWithAProduct) {
  // The subject argument is trimmed as well, so " s2" finds the records of s2.
  EXPECT_EQ(manual_entry_default_product_for_subject(" s2", QRCODES, PRODUCTS), "p2");
  // No QR record names s1, so the first product of the list is proposed.
  EXPECT_EQ(manual_entry_default_product_for_subject("s1", QRCODES, PRODUCTS), "p1");
  EXPECT_EQ(manual_entry_default_product_for_subject("s1", QRCODES, Json::array()), "");
  // A null QR list acts like an empty one and ends in the same fallback to the first product.
  EXPECT_EQ(manual_entry_default_product_for_subject("s2", nullptr, PRODUCTS), "p1");
}

TEST(ManualRules, LineFromProductTable) {
  // The product and the optional total are inputs; the three strings are the expected texts of the
  // line, where "" means that no positive value could be derived.
  struct Case {
    Json product;
    Json amount;
    std::string quantity, price, amount_out;
  };
  // A positive product price decides: 2 × 30.00 gives 60. With a zero price the given amount is
  // divided by the quantity, so 100 over 2 gives a price of 50. A missing, negative or non-numeric
  // amount leaves price and amount blank instead of "0", and a missing or blank quantity becomes
  // 1.
  const Case cases[] = {
      {product("p", "服务", "30.00", "2"), nullptr, "2", "30", "60"},
      {product("p", "服务", "0.00", "2"), nullptr, "2", "", ""},
      {product("p", "服务", "0.00", "2.000"), nullptr, "2", "", ""},
      {product("p", "服务", "0", "1"), "88.88", "1", "88.88", "88.88"},
      {product("p", "服务", "0", "2"), "100", "2", "50", "100"},
      {product("p", "服务", "0", "1"), "-5", "1", "", ""},
      {product("p", "服务", "0", "1"), "abc", "1", "", ""},
      // A product price wins over a given amount.
      {product("p", "服务", "10", "3"), "100", "3", "10", "30"},
      // unit_price (from an item) is read before the default price.
      {Json{{"id", "p"}, {"name", "服务"}, {"unit_price", "12.5"}, {"default_unit_price", "99"}}, nullptr, "1", "12.5",
       "12.5"},
      {Json{{"id", "p"}, {"name", "服务"}, {"quantity", "4"}, {"default_unit_price", "2"}}, nullptr, "4", "2", "8"},
      {Json{{"id", "p"}, {"name", "服务"}, {"default_quantity", " "}}, nullptr, "1", "", ""},
  };
  for (const Case& c : cases) {
    const InvoiceLine l = manual_entry_line_from_product(c.product, c.amount);
    // Names the failing row in the output, since all rows share the same expectations below.
    SCOPED_TRACE(dump_json(c.product) + " amount " + dump_json(c.amount));
    EXPECT_EQ(l.quantity, c.quantity);
    EXPECT_EQ(l.unit_price, c.price);
    EXPECT_EQ(l.amount, c.amount_out);
    EXPECT_EQ(l.product_id, "p");
    EXPECT_EQ(l.product_name, "服务");
  }
  const InvoiceLine l = manual_entry_line_from_product(product("p1", " 服务一 "));
  EXPECT_EQ(l.unit, "项");
  EXPECT_EQ(l.spec, "标准");
  EXPECT_EQ(l.search_keyword, "现代服务");
  // A record that carries its id under product_id is accepted too, which the plain id lookup tests
  // above do not cover.
  EXPECT_EQ(manual_entry_line_from_product(Json{{"product_id", " x "}}).product_id, "x");
}

TEST(ManualRules, EditedLineTakesTheProductAndTheArithmetic) {
  const Json p = product("p1", "服务一", "30.00", "2");
  // The typed price beats the typed amount: 3 × 33.5 = 100.5 replaces the "1". The blank unit ends
  // as "项" because the product has no unit either.
  EXPECT_EQ(manual_entry_edited_line(p, " 大号 ", " ", "3", "33.5", "1"),
            (InvoiceLine{"p1", "服务一", "现代服务", "大号", "项", "3", "33.5", "100.5"}));
  // Without a price the amount sets it.
  const InvoiceLine l = manual_entry_edited_line(p, "", "次", "3", "", "100");
  // 100 / 3 is rounded to 33.33, yet the amount stays at the typed 100 and is not recomputed as
  // 99.99.
  EXPECT_EQ(l.unit_price, "33.33");
  EXPECT_EQ(l.amount, "100");
  EXPECT_EQ(l.unit, "次");
}

TEST(ManualRules, ValidationOfLinesLineByLinePriceBeforeAmount) {
  struct Case {
    std::vector<InvoiceLine> lines;
    std::string error;  // "" = accepted
  };
  // A line with a blank name is treated as no line, hence the same message as for an empty list.
  // In the accepted row the first price is derived as 100 / 2 = 50, and the total is 100 + 20 =
  // 120.
  const Case cases[] = {
      {{}, "请至少添加一条商品明细。"},
      {{line(" ", "1", "10", "10")}, "请至少添加一条商品明细。"},
      {{line("服务", "1", "0", "0")}, "商品明细单价必须大于 0。"},
      {{line("服务", "1", "", "")}, "商品明细单价必须大于 0。"},
      {{line("服务", "1", "-3", "-3")}, "商品明细单价必须大于 0。"},
      // 0.001 × 1 rounds to an amount of 0.
      {{line("服务", "1", "0.001", "")}, "商品明细金额必须大于 0。"},
      {{line("服务", "2", "0", "100"), line("服务B", "1", "20.00", "")}, ""},
  };
  for (const Case& c : cases) {
    if (c.error.empty()) {
      const NormalizedLines n = normalize_manual_entry_items(c.lines);
      EXPECT_EQ(n.total, "120");
      // Fatal on a wrong size, because the next line indexes the vector.
      ASSERT_EQ(n.items.size(), 2u);
      EXPECT_EQ(n.items[0].unit_price, "50");
      continue;
    }
    try {
      normalize_manual_entry_items(c.lines);
      // Reached when nothing was thrown. It records the failure without leaving the loop, so the
      // remaining rows still run.
      ADD_FAILURE() << "accepted, expected " << c.error;
    } catch (const ManualEntryValidationError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  // The running total accepts an empty list, for which normalize_manual_entry_items throws.
  EXPECT_EQ(manual_entry_total_text({}), "0");
  // The stored amount "0" is ignored in favour of 3 × 40 = 120. The tie at 0.125 does not round
  // up: the total ends in .12, where rounding up would give 120.13.
  EXPECT_EQ(manual_entry_total_text({line("服务", "3", "40.00", "0"), line("x", "1", "0.125", "")}), "120.12");
}

TEST(ManualRules, PayloadChecksInOrderAndMarksTheSource) {
  ManualEntryForm form;
  // Captures the form by reference, so each call judges the fields set so far. It returns the
  // first complaint, or "" when the payload could be built.
  auto complaint = [&form]() -> std::string {
    try {
      build_manual_task_payload(form);
      return "";
    } catch (const ManualEntryValidationError& e) {
      return e.what();
    }
  };
  // One field is filled in between calls, so every message shows which check comes next: subject,
  // default product, buyer name, tax id, then lines.
  EXPECT_EQ(complaint(), "请选择开票主体。");
  form.subject = SUBJECTS[0];
  EXPECT_EQ(complaint(), "请选择默认商品。");
  form.default_product = PRODUCTS[1];
  EXPECT_EQ(complaint(), "请填写购方名称。");
  form.buyer_name = "  安徽测试有限公司 ";
  EXPECT_EQ(complaint(), "请填写纳税人识别号。");
  form.buyer_tax_id = " 91340100MA2TEST01X ";
  EXPECT_EQ(complaint(), "请至少添加一条商品明细。");
  form.lines = {line("服务", "1", "0", "0")};
  // The line rules of normalize_manual_entry_items surface here with their own wording.
  EXPECT_EQ(complaint(), "商品明细单价必须大于 0。");
  form.lines = {line("服务", "2", "30.00", "")};
  form.note = " 备注 ";

  Json payload = build_manual_task_payload(form);
  // This subject has no id member, so the value comes from public_id.
  EXPECT_EQ(payload["invoice_subject_id"], "s1");
  EXPECT_EQ(payload["default_product_id"], "p2");
  EXPECT_EQ(payload["buyer_name"], "安徽测试有限公司");
  EXPECT_EQ(payload["buyer_tax_id"], "91340100MA2TEST01X");
  // The email was not filled in, and it is not required: the key is still sent, with an empty
  // text.
  EXPECT_EQ(payload["buyer_email"], "");
  // The line was given without an amount, so both the item amount and the total come from 2 ×
  // 30.00.
  EXPECT_EQ(payload["total_amount"], "60");
  EXPECT_EQ(payload["items"][0]["amount"], "60");
  EXPECT_EQ(payload["note"], "备注");
  EXPECT_EQ(payload["source"], "client_manual");
  // For manual entry the key must be absent, not present and empty.
  EXPECT_FALSE(payload.contains("ai_log_id"));

  // The job id alone switches the source; the other fields stay the same.
  form.ai_job_id = "ai-123";
  payload = build_manual_task_payload(form);
  EXPECT_EQ(payload["source"], "client_ai");
  EXPECT_EQ(payload["ai_log_id"], "ai-123");
}

TEST(ManualAi, QuotaLine) {
  // An explicit remaining_quota wins over the difference, which would be 20 - 1 = 19.
  EXPECT_EQ(ai_quota_text(Json{{"remaining_quota", 7}, {"total_quota", 20}, {"used_count", 1}}),
            "AI识别剩余次数：7 次");
  // Without remaining_quota the figure is total minus used, and a total given as text is read as a
  // number: 20 - 3 = 17.
  EXPECT_EQ(ai_quota_text(Json{{"total_quota", "20"}, {"used_count", 3}}), "AI识别剩余次数：17 次");
  // 2 - 5 would be -3; negative results are shown as 0, as is a negative remaining_quota.
  EXPECT_EQ(ai_quota_text(Json{{"total_quota", 2}, {"used_count", 5}}), "AI识别剩余次数：0 次");
  EXPECT_EQ(ai_quota_text(Json{{"remaining_quota", -1}}), "AI识别剩余次数：0 次");
  EXPECT_EQ(ai_quota_text(Json::object()), "AI识别剩余次数：0 次");
  EXPECT_EQ(ai_quota_text(nullptr), "AI识别剩余次数：0 次");
}

TEST(ManualAi, NestedResultsAreLaidOverTheOuterObject) {
  const Json outer = {{"buyer_name", "外层"}, {"note", "外层备注"}, {"data", {{"buyer_name", "内层"}}}};
  Json n = normalize_ai_result(outer);
  EXPECT_EQ(n["buyer_name"], "内层");
  // Outer members that the nested object does not have survive the merge.
  EXPECT_EQ(n["note"], "外层备注");
  // The first object in the order result, data, parsed, invoice wins.
  n = normalize_ai_result(Json{{"result", "text"}, {"parsed", {{"tax_id", "T1"}}}, {"invoice", {{"tax_id", "T2"}}}});
  // "result" holds text and is therefore passed over; "parsed" comes before "invoice", so T1 is
  // taken.
  EXPECT_EQ(n["tax_id"], "T1");
  // An answer that is no object becomes an empty object, so later member lookups simply find
  // nothing.
  EXPECT_EQ(normalize_ai_result(Json::array({1})), Json::object());
  EXPECT_EQ(normalize_ai_result(Json{{"name", "x"}}), (Json{{"name", "x"}}));

  // Each field has several accepted names. A blank value does not end the search: company_name is
  // only a space here, so name supplies the buyer.
  const AiRecognizedFields f = ai_recognized_fields(normalize_ai_result(
      Json{{"company_name", " "}, {"name", "某公司"}, {"tax_no", "TX"}, {"email", "a@b.cn"}, {"remark", "r"}}));
  EXPECT_EQ(f.buyer_name, "某公司");
  EXPECT_EQ(f.buyer_tax_id, "TX");
  EXPECT_EQ(f.buyer_email, "a@b.cn");
  EXPECT_EQ(f.note, "r");
}

TEST(ManualAi, ItemsFromResult) {
  // The zero default price matters: a positive product price would win over the recognized amounts
  // and hide them.
  const Json service = {{"id", "p7"},   {"name", "技术服务"},      {"search_keyword", "现代服务"}, {"spec", ""},
                        {"unit", "项"}, {"default_quantity", "1"}, {"default_unit_price", "0"}};
  // Only a total: one line whose price and amount are the total.
  auto lines = manual_entry_items_from_ai_result(Json{{"total_amount", "88.88"}}, service);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], (InvoiceLine{"p7", "技术服务", "现代服务", "", "项", "1", "88.88", "88.88"}));
  // Without a total the result's amount counts.
  lines = manual_entry_items_from_ai_result(Json{{"amount", 50}}, service);
  EXPECT_EQ(lines[0].amount, "50");

  // Items: the product's name and id stay, an item's price and unit replace
  // the product's; amounts come from the item, else the result's total.
  const Json result = {
      {"total_amount", "30"},
      {"items", Json::array({{{"product_name", "别名"}, {"unit_price", "12"}, {"quantity", "5"}, {"unit", "次"}},
                             {{"amount", ""}, {"total_amount", "9.99"}, {"spec", nullptr}},
                             {{"spec", "A型"}},
                             "not an object"})}};
  lines = manual_entry_items_from_ai_result(result, service);
  // Four entries give three lines, because the plain string is skipped.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].product_name, "技术服务");
  EXPECT_EQ(lines[0].product_id, "p7");
  // The item's quantity 5 is not taken over; the product's default of 1 stays. The amount is
  // therefore 12 × 1 = 12 and not 60.
  EXPECT_EQ(lines[0].quantity, "1");
  EXPECT_EQ(lines[0].unit_price, "12");
  EXPECT_EQ(lines[0].amount, "12");
  EXPECT_EQ(lines[0].unit, "次");
  // An empty amount does not stop the lookup, so the item's own total_amount is used before the
  // total of the whole result.
  EXPECT_EQ(lines[1].amount, "9.99");
  // A null spec reads as an empty text.
  EXPECT_EQ(lines[1].spec, "");
  // This item has neither price nor amount, so it receives the result's total of 30.
  EXPECT_EQ(lines[2].amount, "30");
  EXPECT_EQ(lines[2].spec, "A型");
  // An empty item list falls back to the single line.
  lines = manual_entry_items_from_ai_result(Json{{"items", Json::array({"x"})}, {"total_amount", "5"}}, service);
  // The list holds only a string, so no item is usable and it counts as empty.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].amount, "5");
}

TEST(ManualModel, ListsPickTheDefaultSubjectItsProductAndOneLine) {
  ManualEntryModel m;
  m.apply_lists(SUBJECTS, PRODUCTS, QRCODES);
  EXPECT_EQ(m.subject_names(), (std::vector<std::string>{"主体一", "主体二"}));
  EXPECT_EQ(m.product_labels(), (std::vector<std::string>{"服务一", "服务二", "旧称"}));
  // The flag decides and not the position: s1 comes first but has is_default 0.
  EXPECT_EQ(m.subject_name(), "主体二");
  EXPECT_EQ(m.default_product_label(), "服务二");
  ASSERT_EQ(m.lines().size(), 1u);
  EXPECT_EQ(m.lines()[0].product_id, "p2");

  // Without a default flag the first subject, and its proposal p1.
  ManualEntryModel first;
  first.apply_lists(Json::array({SUBJECTS[0]}), PRODUCTS, QRCODES);
  EXPECT_EQ(first.subject_name(), "主体一");
  EXPECT_EQ(first.default_product_label(), "服务一");
  EXPECT_EQ(first.lines()[0].amount, "60");
  // A proposal naming an unknown product gives the first product.
  ManualEntryModel unknown;
  unknown.apply_lists(SUBJECTS, PRODUCTS, Json::array({{{"invoice_subject_id", "s2"}, {"default_product_id", "zz"}}}));
  EXPECT_EQ(unknown.default_product_label(), "服务一");
  // Applying again keeps choices and lines.
  m.choose_default_product("旧称");
  m.apply_lists(SUBJECTS, PRODUCTS, QRCODES);
  EXPECT_EQ(m.default_product_label(), "旧称");
  // Choosing the product had already replaced the single line. Running the defaults again would
  // have brought back 服务二.
  EXPECT_EQ(m.lines()[0].product_name, "旧称");
  // No lists: nothing selected and no line.
  ManualEntryModel empty;
  empty.apply_lists(nullptr, Json::array(), Json::array());
  EXPECT_TRUE(empty.selected_subject().is_null());
  EXPECT_TRUE(empty.lines().empty());
  // A new line is made from the default product, so without one nothing is added and the call
  // reports false.
  EXPECT_FALSE(empty.add_line());
}

TEST(ManualModel, SubjectChoiceReplacesLinesProductChoiceKeepsTwo) {
  ManualEntryModel m;
  m.apply_lists(SUBJECTS, PRODUCTS, QRCODES);
  m.choose_subject("主体一");
  ASSERT_TRUE(m.add_line());
  // Puts a hand-edited line in place to show that a change of subject discards edits as well.
  m.replace_line(0, line("改过", "1", "5", "5"));
  ASSERT_EQ(m.lines().size(), 2u);
  m.choose_subject("主体二");
  EXPECT_EQ(m.default_product_label(), "服务二");
  // Two lines collapse into one fresh line for the new subject's proposed product.
  ASSERT_EQ(m.lines().size(), 1u);
  EXPECT_EQ(m.lines()[0].product_name, "服务二");

  ASSERT_TRUE(m.add_line());
  m.choose_default_product("服务一");
  ASSERT_EQ(m.lines().size(), 2u);
  // With two lines present, a new default product leaves them untouched.
  EXPECT_EQ(m.lines()[0].product_name, "服务二");
  m.remove_line(1);
  // 服务一 is already the default from the call above, but choosing it again with a single line still
  // rebuilds that line.
  m.choose_default_product("服务一");
  ASSERT_EQ(m.lines().size(), 1u);
  EXPECT_EQ(m.lines()[0].product_name, "服务一");
  EXPECT_EQ(m.total_text(), "60");
  m.remove_line(5);  // out of range: nothing
  EXPECT_EQ(m.lines().size(), 1u);
}

TEST(ManualModel, OnlyTheLatestBuyerQueryIsAnswered) {
  ManualEntryModel m;
  // Length is judged after trimming and in characters: one Chinese character is too short although
  // it takes several bytes in UTF-8.
  EXPECT_FALSE(m.begin_buyer_search(" 安 "));
  // The returned value is the trimmed query itself, which the caller hands back with the answer so
  // that stale answers can be recognized.
  const auto first = m.begin_buyer_search("安徽");
  const auto second = m.begin_buyer_search(" 安徽测试 ");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*second, "安徽测试");
  // The email list contains a blank and a repeated address to exercise the filtering below.
  const Json buyers = Json::array(
      {{{"name", "安徽测试有限公司"}, {"tax_id", "T1"}, {"emails", Json::array({"", "a@b.cn", "c@d.cn", "a@b.cn"})}}});
  // The current text does start with the first query, so the refusal comes from the newer search
  // having replaced it.
  EXPECT_FALSE(m.accept_buyer_answer(*first, "安徽测试", buyers));
  EXPECT_TRUE(m.suggestion_names().empty());
  // The merchant typed on and away from the query.
  EXPECT_FALSE(m.accept_buyer_answer(*second, "安徽别的", buyers));
  // Typing on is fine as long as the text still starts with the query. The refusals before did not
  // use up the pending query.
  EXPECT_TRUE(m.accept_buyer_answer(*second, "安徽测试有", buyers));
  EXPECT_EQ(m.suggestion_names(), (std::vector<std::string>{"安徽测试有限公司"}));
  const Json chosen = m.suggestion_for(" 安徽测试有限公司 ");
  ASSERT_FALSE(chosen.is_null());
  // Blanks and repeats are dropped, and the order of first appearance is kept.
  EXPECT_EQ(ManualEntryModel::suggestion_emails(chosen), (std::vector<std::string>{"a@b.cn", "c@d.cn"}));
  // A suggestion is found by its full name; a prefix is not enough.
  EXPECT_TRUE(m.suggestion_for("安徽测试").is_null());
}

TEST(ManualModel, AiFillThenClearSwitchesTheSource) {
  ManualEntryModel m;
  m.apply_lists(SUBJECTS, PRODUCTS, QRCODES);  // default product 服务二, price 0
  const AiRecognizedFields f =
      m.apply_ai_result("ai-9", Json{{"data", {{"buyer_name", "安徽某公司"}, {"total_amount", "88.88"}}}});
  EXPECT_EQ(f.buyer_name, "安徽某公司");
  ASSERT_EQ(m.lines().size(), 1u);
  // 服务二 has no price, so the recognized total becomes the amount of its single line.
  EXPECT_EQ(m.lines()[0].amount, "88.88");
  Json p = m.payload("安徽某公司", "T", "", "");
  EXPECT_EQ(p["source"], "client_ai");
  EXPECT_EQ(p["ai_log_id"], "ai-9");
  // Clearing forgets the job id and rebuilds the line from the default product, while the chosen
  // subject stays.
  m.clear();
  EXPECT_EQ(m.ai_job_id(), "");
  ASSERT_EQ(m.lines().size(), 1u);
  EXPECT_EQ(m.lines()[0].unit_price, "");
  // The rebuilt line has no price and would be rejected by payload, so a priced line is needed
  // before the source can be checked.
  m.replace_line(0, line("服务二", "1", "10", ""));
  p = m.payload("安徽某公司", "T", "", "");
  EXPECT_EQ(p["source"], "client_manual");
  EXPECT_FALSE(p.contains("ai_log_id"));
  EXPECT_EQ(m.subject_name(), "主体二");
}

}  // namespace
}  // namespace kavori::manual
