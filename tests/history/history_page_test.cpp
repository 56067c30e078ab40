// One page of the history as the section asks for it: count, clamped page
// and page text, on a real store file; and which changed address is kept.
#include "history/history_orders.hpp"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kavori::history {
namespace {

namespace fs = std::filesystem;

// Builds the nth sample task. Hour and minute come from n, so a larger n finishes later: n = 45
// gives 2026-07-02T00:45 and n = 100 gives T01:40. The hour has a single digit after the fixed 0,
// which suits n below 600. Only n = 7 gets a tax number with the letters BBB, which the search
// test looks for.
Json finished_task(int n, const std::string& status = "success") {
  char minute[8];
  // The minute is padded to two digits so that the timestamps stay well formed and sort as text in
  // the order of n.
  std::snprintf(minute, sizeof minute, "%02d", n % 60);
  return {{"task_id", "h-" + std::to_string(n)},
          {"status", status},
          {"buyer_name", "购方" + std::to_string(n)},
          {"buyer_tax_id", n == 7 ? "91310000MABBB0007X" : "9131000000000" + std::to_string(n)},
          {"total_amount", "10.00"},
          {"items", Json::array()},
          {"created_at", "2026-07-01T0" + std::to_string(n / 60) + ":" + minute + ":00+00:00"},
          {"finished_at", "2026-07-02T0" + std::to_string(n / 60) + ":" + minute + ":00+00:00"}};
}

class HistoryPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a
    // store.
    ASSERT_TRUE(temp_.isValid());
    store_ = std::make_unique<ClientStore>(fs::path(temp_.path().toStdString()) / "client.db");
  }
  // Declared before the store, so it is destroyed after it: the database is closed before its
  // directory is removed.
  QTemporaryDir temp_;
  std::unique_ptr<ClientStore> store_;
};

TEST_F(HistoryPageTest, PagesAreClampedAtBothEndsAndWaitingTasksAreNotCounted) {
  // Multiples of 3 are stored as failed, the rest as success: 15 and 30 tasks. Both kinds belong
  // to the expected total of 45.
  for (int n = 1; n <= 45; ++n) store_->upsert_invoice_task(finished_task(n, n % 3 ? "success" : "failed"));
  for (const char* status : {"pending", "locked", "running"}) {
    Json waiting = finished_task(100, status);
    waiting["task_id"] = std::string("w-") + status;
    // The "w-" ids make a waiting task recognizable if it slips into a page, and the total would
    // then exceed 45.
    waiting["finished_at"] = "";
    store_->upsert_invoice_task(waiting);
  }
  struct Case {
    int wanted, page, rows;
    const char* text;
  };
  // With 20 rows a page, 45 tasks fill pages of 20, 20 and 5. Requests for 0 and -4 land on page
  // 1, and a request for 4 lands on page 3.
  const std::vector<Case> cases = {
      {1, 1, 20, "第 1/3 页，共 45 条，每页 20 条"},  {0, 1, 20, "第 1/3 页，共 45 条，每页 20 条"},
      {-4, 1, 20, "第 1/3 页，共 45 条，每页 20 条"}, {2, 2, 20, "第 2/3 页，共 45 条，每页 20 条"},
      {3, 3, 5, "第 3/3 页，共 45 条，每页 20 条"},   {4, 3, 5, "第 3/3 页，共 45 条，每页 20 条"},
  };
  for (const Case& c : cases) {
    const HistoryPage page = load_history_page(*store_, {}, c.wanted);
    EXPECT_EQ(page.page, c.page) << "wanted " << c.wanted;
    EXPECT_EQ(page.total, 45);
    EXPECT_EQ(page.total_pages, 3);
    EXPECT_EQ(static_cast<int>(page.tasks.size()), c.rows) << "wanted " << c.wanted;
    EXPECT_EQ(history_page_text(page), c.text);
    for (const TaskRecord& t : page.tasks) EXPECT_EQ(t.task_id.rfind("h-", 0), 0u) << t.task_id;
  }
  // Newest finish first: page 3 ends with the first task.
  EXPECT_EQ(load_history_page(*store_, {}, 3).tasks.back().task_id, "h-1");
}

TEST_F(HistoryPageTest, AnEmptyResultIsOnePageAndTheSearchFieldComesFromTheLabel) {
  // With no tasks the page count is still 1, not 0, and the request for page 5 is clamped to it.
  const HistoryPage none = load_history_page(*store_, {}, 5);
  EXPECT_EQ(none.page, 1);
  EXPECT_EQ(none.total_pages, 1);
  EXPECT_EQ(history_page_text(none), "第 1/1 页，共 0 条，每页 20 条");

  for (int n = 1; n <= 9; ++n) store_->upsert_invoice_task(finished_task(n));
  // The last label is not a known one and falls back to the buyer name.
  const std::vector<std::pair<std::string, std::string>> labels = {{"公司名称", "buyer_name"},
                                                                   {"税号", "buyer_tax_id"},
                                                                   {"邮箱", "buyer_email"},
                                                                   {"发票号码", "invoice_number"},
                                                                   {"别的", "buyer_name"}};
  for (const auto& [label, field] : labels) EXPECT_EQ(history_search_field(label), field) << label;

  // The keyword has blanks around it and is in lower case, yet it must match 91310000MABBB0007X:
  // blanks are trimmed and case is ignored.
  const HistoryPage found = load_history_page(*store_, {"", history_search_field("税号"), " bbb "}, 1);
  ASSERT_EQ(found.total, 1);
  EXPECT_EQ(found.tasks.at(0).task_id, "h-7");
  // The same keyword on the name finds nothing.
  EXPECT_EQ(load_history_page(*store_, {"", "buyer_name", "bbb"}, 1).total, 0);
}

TEST(KeepChangedBuyerEmail, OnlyAfterASuccessfulSendFromAnOwnMailbox) {
  struct Case {
    const char* provider;
    bool sent, kept;
  };
  // Keeping the address needs both a successful send and a provider other than "official". The
  // padded " official " must be recognized as the official channel too.
  for (const Case& c : std::vector<Case>{
           {"qq", true, true}, {"qq", false, false}, {"official", true, false}, {" official ", true, false}}) {
    EmailConfigRecord config;
    config.email_provider = c.provider;
    EXPECT_EQ(keep_changed_buyer_email(config, c.sent), c.kept) << c.provider << " " << c.sent;
  }
}

}  // namespace
}  // namespace kavori::history
