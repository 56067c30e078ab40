// Display texts of task rows, shared by the tasks and history sections.
#include "invoicing/task_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace kavori;

namespace {

Json line_json(const std::string& name, const std::string& qty, const std::string& price, const std::string& amount) {
  return Json{{"product_name", name}, {"quantity", qty}, {"unit_price", price}, {"amount", amount}};
}

}  // namespace

TEST(TaskTableValues, LinesTotalsStatusAndTimes) {
  TaskRecord t;
  t.buyer_name = "测试购方";
  t.buyer_email = "a@b.cn";
  t.total_amount = "121.00";
  t.status = "pending";
  // The bare text between the two lines is skipped in each joined column alike, so the names,
  // quantities and prices stay aligned by position.
  t.items = Json::array(
      {line_json("服务A", "2", "50.50", "101.00"), "not a line", line_json("服务B", "1", "20.00", "20.00")});
  t.created_at = "2026-07-28T09:32:04+00:00";
  t.updated_at = "2026-07-28T09:33:00+00:00";
  t.finished_at = "2026-07-28T09:36:04+00:00";
  auto v = task_table_values(t);
  EXPECT_EQ(v["product_names"], "服务A / 服务B");
  EXPECT_EQ(v["quantities"], "2 / 1");
  EXPECT_EQ(v["unit_prices"], "50.5 / 20");
  EXPECT_EQ(v["total_amount"], "121");
  EXPECT_EQ(v["status"], "等待开票");
  // The stored times are in UTC and are shown eight hours ahead, without seconds: 09:32:04 becomes
  // 17:32.
  EXPECT_EQ(v["created_at"], "2026-07-28 17:32");
  EXPECT_EQ(v["updated_at"], "2026-07-28 17:36");
  // The finish time is preferred for this column: 09:36 UTC gave 17:36 above, and with it cleared
  // the update time of 09:33 gives 17:33.
  t.finished_at.clear();
  EXPECT_EQ(task_table_values(t)["updated_at"], "2026-07-28 17:33");

  // A status without a label of its own, such as "odd", is shown unchanged.
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"pending", "等待开票"},       {"running", "开票中"},   {"success", "开票成功"}, {"failed", "开票失败"},
      {"need_manual", "需人工处理"}, {"cancelled", "已取消"}, {"locked", "已领取"},    {"odd", "odd"}};
  for (const auto& [status, label] : labels) EXPECT_EQ(task_status_label(status), label);
  TaskRecord waiting = t;
  waiting.status = "pending";
  waiting.issue_unconfirmed = true;
  EXPECT_EQ(task_table_values(waiting)["status"], TASK_ISSUE_UNCONFIRMED_LABEL);
  // While the run is at the submit click the mark is its own guard: still 开票中.
  waiting.status = "running";
  EXPECT_EQ(task_table_values(waiting)["status"], "开票中");
  EXPECT_FALSE(awaits_issue_confirmation(waiting));
}

// The tasks section makes its rows from the lean waiting rows: each text as
// task_table_values gives it for the full record of the same task.
TEST(TaskTableValues, WaitingRowTextsAsTheFullRecordGivesThem) {
  // The expected texts come from task_table_values itself, so this test only holds the two routes
  // equal; a change made to both would pass here. The cases mix skipped entries, numeric
  // quantities, prices that are no number, blank lines and a total with spaces round it.
  struct Case {
    std::string status;
    bool unconfirmed;
    std::string total;
    Json items;
  };
  const std::vector<Case> cases = {
      {"pending", false, "121.00",
       Json::array(
           {line_json("服务A", "2", "50.50", "101.00"), "not a line", line_json("服务B", "1", "20.00", "20.00")})},
      {"pending", true, "88.5", Json::array({line_json("咨询服务", "1.000", "88.50", "88.50")})},
      {"running", true, "", Json::array()},
      {"running", false, "abc", Json::array({Json{{"quantity", 2}, {"unit_price", "x"}}, Json::object()})},
      {"odd", false, " 3.10 ", Json::array({line_json("", "", "", "")})},
  };
  const std::vector<std::string> keys = {"buyer_name",  "buyer_email",  "product_names", "quantities",
                                         "unit_prices", "total_amount", "status",        "failure_reason"};
  for (const Case& c : cases) {
    TaskRecord t;
    t.task_id = "t1";
    t.buyer_name = "测试购方";
    t.buyer_email = "a@b.cn";
    t.total_amount = c.total;
    t.status = c.status;
    t.issue_unconfirmed = c.unconfirmed;
    t.failure_reason = "原因";
    t.items = c.items;
    SCOPED_TRACE(dump_json(to_json(t)));
    // The row is filled by position and most of its members are strings, so two swapped ones would
    // still compile. The order here must follow the declaration.
    const WaitingTaskRow row{t.task_id, t.buyer_name,     t.buyer_email,       t.total_amount,
                             t.status,  t.failure_reason, t.issue_unconfirmed, task_line_fields(t.items)};
    const auto values = task_table_values(t);
    const TaskLineTexts lines = task_line_texts(row.lines);
    // at() throws when the full record lacks a key, so a missing column cannot pass as an empty
    // text.
    for (const std::string& key : keys) EXPECT_EQ(waiting_task_text(row, lines, key), values.at(key)) << key;
    EXPECT_EQ(awaits_issue_confirmation(row), awaits_issue_confirmation(t));
    EXPECT_EQ(task_row_status(row), task_row_status(t));
  }
  // A key for which the waiting row has no text gives an empty string instead of an exception.
  EXPECT_EQ(waiting_task_text(WaitingTaskRow{}, TaskLineTexts{}, "invoice_number"), "");
}
