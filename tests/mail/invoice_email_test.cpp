/*
 * Checks the wording of invoice mails without any network. One table covers how a stored total is
 * turned into display text, a second how that text and the product names of a task form the
 * subject, which is also the body. The last test passes a plain struct to show that the builder
 * takes task records as well as JSON.
 */
#include "mail/invoice_email.hpp"

#include <gtest/gtest.h>

using namespace kavori;

// Text that is a decimal number as a whole is written out plainly, so "1.5E-3" becomes "0.0015".
// Other text comes back as it is, like "1,000.00" with its comma and zeros, and so does "1e99999"
// despite its number form. Blank text becomes empty.
TEST(InvoiceAmountText, DecimalTextWithoutTrailingZeros) {
  struct Case {
    const char* total;
    const char* expected;
  } cases[] = {
      {"88.50", "88.5"},
      {"121.00", "121"},
      {"  100 ", "100"},
      {"0.10", "0.1"},
      {"0.00", "0"},
      {"-5.50", "-5.5"},
      {"+7", "7"},
      {"007.20", "7.2"},
      {"1e3", "1000"},
      {"1.5E-3", "0.0015"},
      {"120", "120"},
      {".5", "0.5"},
      {"3.", "3"},
      {"", ""},
      {"   ", ""},
      {"abc", "abc"},
      {"1.2.3", "1.2.3"},
      {"12元", "12元"},
      {"1,000.00", "1,000.00"},
      {"NaN", "NaN"},
      {"1e", "1e"},
      {"1e99999", "1e99999"},
  };
  for (const auto& c : cases) EXPECT_EQ(invoice_amount_text(c.total), c.expected) << c.total;
}

// Names come from the items first, then product_name, then product_names, and finally the word
// "发票". A missing total counts as 0, but an unreadable one is shown unchanged.
TEST(InvoiceEmailMessage, SubjectAndBodyFromLinesAndTotal) {
  struct Case {
    const char* task;
    const char* expected;
  } cases[] = {
      {R"({"total_amount": "88.50", "invoice_subject_name": "上海某某科技有限公司", "buyer_name": "北京买方有限公司",
           "items": [{"product_name": "咨询服务"}, {"product_name": "维护费"}]})",
       "发票请查收-咨询服务、维护费-发票金额(88.5元)"},
      {R"({"total_amount": "121.00", "items": [{"product_name": "技术服务"}]})", "发票请查收-技术服务-发票金额(121元)"},
      {R"({"task_id": "t-1"})", "发票请查收-发票-发票金额(0元)"},
      {R"({"total_amount": "abc", "items": []})", "发票请查收-发票-发票金额(abc元)"},
      // Lines that are no objects or have no name are left out; names are trimmed.
      {R"({"total_amount": "10", "items": ["text line", {"product_name": "  "}, {"product_name": " 软件 "},
           {"amount": "3"}, {"product_name": null}]})",
       "发票请查收-软件-发票金额(10元)"},
      // Without named lines the task's own product fields are used.
      {R"({"total_amount": "5", "items": [], "product_name": " 服务费 ", "product_names": "x"})",
       "发票请查收-服务费-发票金额(5元)"},
      {R"({"total_amount": "5", "product_name": "", "product_names": "甲、乙"})", "发票请查收-甲、乙-发票金额(5元)"},
      {R"("not an object")", "发票请查收-发票-发票金额(0元)"},
  };
  for (const auto& c : cases) {
    Json task = Json::parse(c.task);
    InvoiceEmailMessage m = build_invoice_email_message(task);
    EXPECT_EQ(m.subject, c.expected) << c.task;
    EXPECT_EQ(m.body, m.subject);
  }
}

namespace {
// Has no product fields of its own, so the builder must also compile for records without them.
struct TaskLike {
  std::string task_id;
  std::string total_amount;
  Json items = Json::array();
  std::string invoice_subject_name;
};
}  // namespace

TEST(InvoiceEmailMessage, FromATaskRecordStruct) {
  TaskLike task{"t-9", "121.00", Json::parse(R"([{"product_name": "技术服务"}])"), "某某公司"};
  EXPECT_EQ(build_invoice_email_message(task).subject, "发票请查收-技术服务-发票金额(121元)");
}
