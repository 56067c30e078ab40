// TasksTab offscreen on a real store: the table texts, the filter, the log,
// the task pull and the quota check against a loopback service, the run
// through the worker thread in headless Chromium with a flow of the test's
// own, stop, polling, the editor on double click and the window's reactions.
#include "fake_service.hpp"
#include "gui/gui_test_support.hpp"
#include "runner/runner_fixture.hpp"

#include "core/formatting.hpp"
#include "core/platform.hpp"
#include "core/qt_text.hpp"
#include "invoicing/failure_evidence.hpp"
#include "invoicing/task_rows.hpp"
#include "ui/failure_evidence_dialog.hpp"
#include "ui/issue_confirmation.hpp"
#include "ui/main_window.hpp"
#include "ui/palette.hpp"
#include "ui/style.hpp"
#include "ui/subject_filter.hpp"
#include "ui/task_editor.hpp"
#include "ui/tasks_tab.hpp"

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTreeView>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

namespace kavori::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ui::TasksTab;

// GoogleTest takes ownership of the environment, so it is allocated with new and not deleted here.
// The namespace-scope initialiser registers it before the tests run; the pointer itself has no
// other use.
[[maybe_unused]] auto* const browser_env = ::testing::AddGlobalTestEnvironment(new SharedBrowserEnvironment);

// Quantities, prices and amounts are strings, so a test chooses the exact decimal text that goes
// in, such as "50.50", and can check how the table trims it.
Json line_json(const std::string& name, const std::string& qty, const std::string& price, const std::string& amount) {
  return Json{{"product_name", name}, {"search_keyword", name}, {"spec", ""},      {"unit", "项"},
              {"quantity", qty},      {"unit_price", price},    {"amount", amount}};
}

// Fixture for a tab or a whole window over the test's own store. The callbacks it hands to the tab
// capture this and only count, so a test reads from the counters which reactions took place.
class TasksTabTest : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    // Two subjects with different ids and names let a filter test tell their tasks apart. Tests
    // that need an unknown subject use an id outside this pair, such as "gone-subject" or
    // "subj-9".
    store_->sync_subject_cache(Json::array({
        Json{{"public_id", "subj-1"},
             {"name", "甲公司"},
             {"province", "上海"},
             {"bank_name", "工商银行"},
             {"bank_account", "6222000011112222"},
             {"is_default", true}},
        Json{{"public_id", "subj-2"},
             {"name", "乙公司"},
             {"province", "上海"},
             {"bank_name", "建设银行"},
             {"bank_account", "6217000011112222"}},
    }));
  }

  // A signed-in window holding only the tasks section and its reactions.
  ui::MerchantClientApp* signed_in_tasks_window() {
    // The session is stored before the window is built, so the window starts signed in. The
    // address is a loopback port where no service is expected to answer.
    store_->save_session(
        {.base_url = "http://127.0.0.1:1", .username = "demo", .device_id = "dev-1", .device_token = "tok-1"});
    ui::AppHooks hooks;
    // The section goes into the hooks before the window is constructed from them, while the
    // reactions need the finished window and are registered after it.
    ui::install_tasks_section(hooks);
    auto* app = new ui::MerchantClientApp(store_, hooks);
    ui::register_tasks_reactions(*app);
    return app;
  }

  // Returns a tab that is already shown and has loaded its first list, so callers may read the
  // rows at once. Tasks and settings the first list should reflect must be in the store before
  // this call.
  TasksTab* make_tab(const std::string& base_url = "http://127.0.0.1:1") {
    // A local copy lets the e-mail configuration callback capture the store handle by value
    // instead of reaching it through the fixture.
    auto store = store_;
    // The API client comes from a factory that captures the base URL by value, so it does not
    // depend on the caller's string. The last two callbacks do nothing but count.
    auto* tab = new TasksTab(
        nullptr, store_, [base_url] { return MerchantClientApi(base_url, "dev-1", "tok-1", "0.2.46", 5); },
        [store] { return store->load_email_config(); }, data_dir_, [this] { ++sync_results_; },
        [this] { ++official_syncs_; });
    // Replaces the real minimising with a counter, so a started run does not touch a window.
    tab->set_minimize_window([this] { ++minimized_; });
    tab->resize(1180, 720);
    tab->show();
    // The first list is read off the GUI thread.
    EXPECT_TRUE(wait_until([tab] { return !tab->reload_running(); }));
    return tab;
  }

  // Empty parts are dropped, so the trailing line break or an empty log does not add to the count.
  // A message containing a line break would count as two lines.
  static QStringList log_lines(TasksTab* tab) { return tab->log_view()->toPlainText().split('\n', Qt::SkipEmptyParts); }
  // Searches the whole text at once, so it shows that a message was logged but nothing about its
  // position or how often it appears.
  static bool log_has(TasksTab* tab, const QString& part) { return tab->log_view()->toPlainText().contains(part); }
  static std::string log_text(TasksTab* tab) { return tab->log_view()->toPlainText().toStdString(); }

  // Waits (bounded) until a run's worker has handed back.
  static bool wait_run_end(TasksTab* tab) {
    // Asks for both the enabled start button and the end of the run, since the worker and the
    // buttons are separate state. Call it after a click on start: on an idle tab both conditions
    // already hold and it returns at once.
    return wait_until(
        [tab] { return tab->toolbar_button("start_auto_invoice")->isEnabled() && !tab->run_in_progress(); }, 30000);
  }

  // Stays 0 when a run ends before it reaches the tasks, and becomes 1 after a run that got as far
  // as checking them or after one save or confirmation in the editor.
  int sync_results_ = 0;
  int official_syncs_ = 0;
  int minimized_ = 0;
};

// Needs no fixture, as it reads constants and creates neither a store nor a widget.
TEST(TasksTabLayout, MetricsAndToolbarOrder) {
  const auto m = ui::task_tab_layout_metrics();
  EXPECT_EQ(m.task_table_rows, 6);
  EXPECT_EQ(m.log_visible_lines, 12);
  EXPECT_EQ(m.log_min_complete_lines, 4);
  std::vector<std::string> keys;
  // These keys are what toolbar_button takes in the other tests, so renaming one breaks those
  // lookups as well. The vector comparison also pins their order.
  for (const auto& item : ui::task_toolbar_order) keys.push_back(item.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"open_browser", "start_auto_invoice", "stop", "sync_tasks"}));
}

// Of the five tasks the pending, the running and the retry-pending one are listed, while the
// successful and the failed one are left out.
TEST_F(TasksTabTest, TableListsOnlyWaitingTasksWithTheirTexts) {
  Json two_lines = task_json("t-1", "测试购方", "2026-07-28T09:30:00+00:00", "buyer@example.cn");
  // Two lines show how a task is joined into one row: the names become "服务A / 服务B", the prices
  // 50.50 and 20.00 become "50.5 / 20", and 101.00 + 20.00 gives a total of "121".
  two_lines["items"] =
      Json::array({line_json("服务A", "2", "50.50", "101.00"), line_json("服务B", "1", "20.00", "20.00")});
  store_->upsert_invoice_task(two_lines);
  store_->upsert_invoice_task(task_json("t-2", "开票中购方", "2026-07-28T09:31:00+00:00"));
  store_->mark_task_running("t-2");
  store_->upsert_invoice_task(task_json("t-3", "成功购方", "2026-07-28T09:32:00+00:00"));
  store_->mark_task_success("t-3", "12345678901", "/tmp/a.pdf");
  Json failed = task_json("t-4", "失败购方", "2026-07-28T09:33:00+00:00");
  // The failed state comes in with the record itself. It is final for this list, unlike the
  // retry-pending state of t-5, which keeps its row and shows its reason.
  failed["status"] = "failed";
  store_->upsert_invoice_task(failed);
  store_->upsert_invoice_task(task_json("t-5", "重试购方", "2026-07-28T09:34:00+00:00"));
  store_->mark_task_retry_pending("t-5", "发票表单填写失败");

  TasksTab* tab = make_tab();
  const auto rows = tab->table_rows();
  ASSERT_EQ(rows.size(), 3u);
  // Indexed by id so that the checks below do not depend on row order.
  std::map<QString, std::map<std::string, QString>> by_id;
  for (const auto& r : rows) by_id[r.at("task_id")] = r;
  // Must stay fatal: operator[] below would otherwise create an empty entry for a missing task,
  // and at() would then throw instead of giving a readable failure.
  ASSERT_TRUE(by_id.count("t-1") && by_id.count("t-2") && by_id.count("t-5"));
  const auto& r1 = by_id["t-1"];
  EXPECT_EQ(r1.at("buyer_name"), "测试购方");
  EXPECT_EQ(r1.at("product_names"), "服务A / 服务B");
  EXPECT_EQ(r1.at("quantities"), "2 / 1");
  EXPECT_EQ(r1.at("unit_prices"), "50.5 / 20");
  EXPECT_EQ(r1.at("total_amount"), "121");
  EXPECT_EQ(r1.at("buyer_email"), "buyer@example.cn");
  EXPECT_EQ(r1.at("status"), "等待开票");
  EXPECT_EQ(by_id["t-2"].at("status"), "开票中");
  EXPECT_EQ(by_id["t-5"].at("failure_reason"), "发票表单填写失败");

  QStringList headings;
  for (int c = 0; c < tab->table_model()->columnCount(); ++c)
    headings << tab->table_model()->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
  // The order matters beyond the texts, because other tests address the status as column 6 and the
  // failure reason as column 7.
  EXPECT_EQ(headings, (QStringList{"购方名称", "商品", "数量", "单价", "总金额", "邮箱", "状态", "失败原因"}));
  EXPECT_EQ(tab->table()->columnWidth(0), 160);
  EXPECT_EQ(tab->table()->columnWidth(7), 220);
  // An idle tab: nothing to stop, no browser opened and no text about official delivery.
  EXPECT_FALSE(tab->toolbar_button("stop")->isEnabled());
  EXPECT_EQ(tab->browser_status_label()->text(), "浏览器未打开");
  EXPECT_EQ(tab->official_status_label()->text(), "");
}

// Waiting tasks of many shapes: every cell, tooltip, mark and id of the table
// is what the task's full record gives, row by row in the store's order.
TEST_F(TasksTabTest, EveryRowShowsTheTextsOfItsTaskRecord) {
  for (int n = 0; n < 14; ++n) {
    const std::string id = "t-" + std::to_string(n);
    Json task = task_json(id, n % 3 ? "购方" + std::to_string(n) : std::string(140, 'b') + "很长的购方名称",
                          "2026-07-28T09:" + std::to_string(10 + n) + ":00+00:00", n % 2 ? "" : id + "@example.cn",
                          n % 4 ? "subj-1" : "subj-2", n % 4 ? "甲公司" : "乙公司");
    // Covers the number texts: "2.5000" carries trailing zeros, and the second line has a price
    // and an amount of zero.
    if (n % 5 == 1)
      task["items"] = Json::array({line_json("服务A", "2.5000", "50.50", "126.25"), line_json("服务B", "1", "0", "0")});
    if (n % 5 == 2) task["items"] = Json::array();
    if (n % 5 == 3) task["total_amount"] = "0.10";
    store_->upsert_invoice_task(task);
    // The 200 leading characters make the reason far longer than its column, so the tooltip check
    // below would notice a shortened text.
    if (n % 6 == 4) store_->mark_task_retry_pending(id, std::string(200, 'r') + "发票表单填写失败");
    if (n % 6 == 5) store_->mark_task_issue_unconfirmed(id, "发票可能已开具，请在税局确认：等待发票下载按钮超时");
    if (n == 13) store_->mark_task_running(id);
  }
  TasksTab* tab = make_tab();
  const ui::TextTableModel* model = tab->table_model();
  // The expected order is taken from the store's own list, so the test does not repeat the sorting
  // rule.
  const std::vector<WaitingTaskRow> waiting = store_->list_waiting_tasks("");
  ASSERT_EQ(model->rowCount(), static_cast<int>(waiting.size()));
  // Keeps the loop below from passing on an empty or nearly empty list.
  ASSERT_GT(waiting.size(), 10u);
  for (std::size_t r = 0; r < waiting.size(); ++r) {
    SCOPED_TRACE(waiting[r].task_id);
    // The list yields slim rows, so the full record is read again by id. The expected texts are
    // then computed from that record, which checks the table against a second path and not against
    // literals.
    const std::optional<TaskRecord> task = store_->get_task(waiting[r].task_id);
    ASSERT_TRUE(task);
    const std::map<std::string, std::string> values = task_table_values(*task);
    const int row = static_cast<int>(r);
    for (std::size_t c = 0; c < ui::TASK_TABLE_COLUMNS.size(); ++c) {
      const QModelIndex cell = model->index(row, static_cast<int>(c));
      EXPECT_EQ(cell.data().toString(), qs(values.at(ui::TASK_TABLE_COLUMNS[c].key))) << ui::TASK_TABLE_COLUMNS[c].key;
      // The task id is stored on the cell of each column, so whichever cell is current leads back
      // to its task.
      EXPECT_EQ(cell.data(Qt::UserRole).toString(), qs(task->task_id));
      // A foreground colour is set on the whole row or not at all; it marks the tasks that await
      // confirmation.
      EXPECT_EQ(cell.data(Qt::ForegroundRole).isValid(), awaits_issue_confirmation(*task));
    }
    // A task without a reason has no tooltip value. An invalid QVariant converts to an empty
    // string, so the text comparison below holds for those rows too.
    const QVariant tip = model->index(row, 7).data(Qt::ToolTipRole);
    EXPECT_EQ(tip.isValid(), !task->failure_reason.empty());
    EXPECT_EQ(tip.toString(), qs(task->failure_reason));
  }
}

TEST_F(TasksTabTest, SavedFilterOfAMissingSubjectFallsBackAndAChoiceReloadsAndPulls) {
  // The stored id matches neither cached subject. It has to be written before the tab is built,
  // which reads the saved choice.
  store_->set_setting(ui::TASKS_SUBJECT_FILTER_KEY, "gone-subject");
  store_->upsert_invoice_task(task_json("t-1", "甲的购方", "2026-07-28T09:30:00+00:00", "", "subj-1", "甲公司"));
  store_->upsert_invoice_task(task_json("t-2", "乙的购方", "2026-07-28T09:31:00+00:00", "", "subj-2", "乙公司"));
  TasksTab* tab = make_tab();  // the service cannot be reached

  EXPECT_EQ(tab->subject_filter()->texts(), (QStringList{"开票主体：", "全部", "甲公司", "乙公司"}));
  EXPECT_TRUE(tab->subject_filter()->button_for(ui::SUBJECT_FILTER_ALL)->isChecked());
  // The fallback is also written back, so the missing subject does not stay in the settings.
  EXPECT_EQ(store_->get_setting(ui::TASKS_SUBJECT_FILTER_KEY), "__all__");
  EXPECT_EQ(tab->table_rows().size(), 2u);

  // Choosing a subject does three things: it saves the id, reloads the table before choose
  // returns, which is why the row check needs no wait, and starts a pull in the background.
  ASSERT_TRUE(tab->subject_filter()->choose("subj-2"));
  EXPECT_EQ(store_->get_setting(ui::TASKS_SUBJECT_FILTER_KEY), "subj-2");
  EXPECT_EQ(tab->_subject_filter_id(), "subj-2");
  ASSERT_EQ(tab->table_rows().size(), 1u);
  EXPECT_EQ(tab->table_rows()[0].at("buyer_name"), "乙的购方");
  // The pull cannot succeed against the unreachable address, so its failure line is the evidence
  // that it was attempted.
  ASSERT_TRUE(wait_until([&] { return log_has(tab, "同步任务失败: "); })) << log_text(tab);
}

// On the GUI thread a line is written directly; from another thread it is posted and appears once
// the event loop runs.
TEST_F(TasksTabTest, LogLinesFromAnyThreadCarryTheTimeAndArriveInOrder) {
  TasksTab* tab = make_tab();
  tab->_log("第一行");
  // The join makes sure that all three lines are posted before the window's line is written. They
  // still land after it, because no events are processed in between.
  std::thread([tab] {
    for (int i = 0; i < 3; ++i) tab->_log("后台行 " + std::to_string(i));
  }).join();
  tab->log(QStringLiteral("窗口行"));
  // One line from the test, three from the thread and one from the window make five.
  ASSERT_TRUE(wait_until([&] { return log_lines(tab).size() == 5; })) << log_text(tab);
  const QStringList lines = log_lines(tab);
  const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] "));
  for (const QString& l : lines) EXPECT_TRUE(stamp.match(l).hasMatch()) << l.toStdString();
  EXPECT_TRUE(lines[0].endsWith("第一行"));
  // the window's line was written on the GUI thread at once, the worker's come after
  EXPECT_TRUE(lines[1].endsWith("窗口行"));
  EXPECT_TRUE(lines[2].endsWith("后台行 0"));
  EXPECT_TRUE(lines[4].endsWith("后台行 2"));
  // a line posted after the section is gone is dropped
  auto log = tab->log_function();
  // The function taken from the tab outlives it here and must notice that its target is gone.
  // There is no expectation to check: the test passes if the call and the event pump do not crash.
  delete tab;
  log("无人接收");
  pump_events();
}

// The three local and remote tasks take different routes: the event cancels t-evt, the pull brings
// t-new, and t-local is missing from the pull and is therefore asked about.
TEST_F(TasksTabTest, TaskPullAppliesEventsUpsertsAndReconcilesStaleTasks) {
  FakeService service;
  store_->upsert_invoice_task(task_json("t-local", "本地购方", "2026-07-28T09:30:00+00:00"));
  store_->upsert_invoice_task(task_json("t-evt", "事件购方", "2026-07-28T09:29:00+00:00"));
  // The stored cursor goes out in the events query, and the answer's latest_event_id "6-0"
  // replaces it.
  store_->set_setting("last_task_event_id", "5-0");
  // need_reconcile is false, so the reconcile call can only come from a local waiting task that
  // the pull did not return.
  service.reply("/api/client/tasks/events/",
                Json{{"events", Json::array({Json{{"event_id", "6-0"},
                                                  {"task_id", "t-evt"},
                                                  {"event_type", "task_cancelled"},
                                                  {"task", Json{{"task_id", "t-evt"}, {"status", "cancelled"}}}}})},
                     {"latest_event_id", "6-0"},
                     {"need_reconcile", false}});
  service.reply("/api/client/tasks/pull/",
                Json{{"tasks", Json::array({task_json("t-new", "新购方", "2026-07-28T09:40:00+00:00")})}});
  // The service's answer for the same id reports it as finished, which turns the local row from
  // waiting to success.
  Json gone = task_json("t-local", "本地购方", "2026-07-28T09:30:00+00:00");
  gone["status"] = "success";
  gone["invoice_number"] = "26342000000000000001";
  service.reply("/api/client/tasks/reconcile/", Json{{"tasks", Json::array({gone})}});
  TasksTab* tab = make_tab(service.base_url());

  tab->toolbar_button("sync_tasks")->click();

  // The summary line marks the end of the pull, so the store, the recorded calls and the table are
  // read after it. Its counts are one pulled task, one event and one correction.
  ASSERT_TRUE(wait_until([&] { return log_has(tab, "已从服务器同步"); })) << log_text(tab);
  EXPECT_TRUE(log_has(tab, "已从服务器同步 1 条等待开票任务，任务事件 1 条，修正 1 条")) << log_text(tab);
  EXPECT_EQ(store_->get_setting("last_task_event_id"), "6-0");
  const auto calls = service.calls();
  bool events_with_cursor = false;
  for (const auto& c : calls)
    if (c.path == "/api/client/tasks/events/" && c.query.find("5-0") != std::string::npos) events_with_cursor = true;
  EXPECT_TRUE(events_with_cursor);
  // Starts as null and stays so if no reconcile request was made; contains then returns false and
  // the assertion below stops the test.
  Json reconcile_body;
  for (const auto& c : calls)
    if (c.path == "/api/client/tasks/reconcile/") reconcile_body = c.body;
  // the local pending tasks the service did not return are reconciled
  ASSERT_TRUE(reconcile_body.contains("task_ids")) << dump_json(reconcile_body);
  bool asks_local = false;
  for (const auto& id : reconcile_body["task_ids"]) asks_local |= id == "t-local";
  EXPECT_TRUE(asks_local);
  // A task the pull has just returned is known to be current and must not be asked about again.
  for (const auto& id : reconcile_body["task_ids"]) EXPECT_NE(id, "t-new");
  EXPECT_EQ(store_->get_task("t-local")->status, "success");
  bool has_new = false;
  for (const auto& r : tab->table_rows()) {
    has_new |= r.at("task_id") == "t-new";
    EXPECT_NE(r.at("task_id"), "t-local");
  }
  EXPECT_TRUE(has_new);
}

// One unreadable entry must not cost the rest of the pull. Of three returned tasks two are stored,
// and the third is counted as skipped because it has no task_id.
TEST_F(TasksTabTest, TaskPullSkipsUnreadableTasksAndReadsTheReconcileFlagByTruth) {
  FakeService service;
  store_->upsert_invoice_task(task_json("t-a", "甲购方", "2026-07-28T09:30:00+00:00"));
  // need_reconcile as 1: the only reason to reconcile, since the pull returns t-a.
  service.reply("/api/client/tasks/events/", Json{{"events", Json::array()}, {"need_reconcile", 1}});
  service.reply("/api/client/tasks/pull/",
                Json{{"tasks", Json::array({task_json("t-a", "甲购方", "2026-07-28T09:30:00+00:00"),
                                            Json{{"buyer_name", "无任务号"}},
                                            task_json("t-b", "乙购方", "2026-07-28T09:40:00+00:00")})}});
  // The pull lists t-a as waiting while the reconcile answer says cancelled. The reconcile answer
  // is expected to win, so it has to be applied after the pull.
  Json cancelled = task_json("t-a", "甲购方", "2026-07-28T09:30:00+00:00");
  cancelled["status"] = "cancelled";
  service.reply("/api/client/tasks/reconcile/", Json{{"tasks", Json::array({cancelled})}});
  TasksTab* tab = make_tab(service.base_url());

  tab->toolbar_button("sync_tasks")->click();

  ASSERT_TRUE(wait_until([&] { return log_has(tab, "已从服务器同步"); })) << log_text(tab);
  EXPECT_TRUE(log_has(
      tab, "已从服务器同步 2 条等待开票任务，任务事件 0 条，修正 1 条，跳过无法读取的任务 1 条（缺少 task_id）"))
      << log_text(tab);
  EXPECT_EQ(store_->get_task("t-a")->status, "cancelled");
  ASSERT_TRUE(store_->get_task("t-b"));
}

TEST_F(TasksTabTest, OpenBrowserWithoutTaxSiteWarnsAndAFailedOpenDropsTheManager) {
  TasksTab* tab = make_tab();
  // The warning is raised inside the click itself, so the prompter can be read without waiting,
  // and no manager is created.
  tab->toolbar_button("open_browser")->click();
  ASSERT_NE(prompter_->last(), nullptr);
  EXPECT_EQ(prompter_->last()->kind, "warning");
  EXPECT_EQ(prompter_->last()->title, "未设置");
  EXPECT_EQ(prompter_->last()->text, "请先在「设置」Tab 中选择省份和税局网址");
  EXPECT_EQ(tab->browser_manager(), nullptr);

  store_->save_tax_config("上海", "http://localhost:9/tax/");
  // The manager is given the clock as a raw pointer, so the factory captures the shared pointer by
  // value to keep the clock alive as long as the factory itself.
  auto fast = std::make_shared<ScaledClock>(0.0);
  std::string profile_seen;
  tab->set_browser_manager_factory([&, fast](const std::string& url, const fs::path& profile) {
    profile_seen = profile.string();
    auto m = std::make_shared<BrowserManager>(url, free_tcp_port(), profile);
    m->set_clock(fast.get());
    // Returning true reports a started process, so the failure arises later, when the debugging
    // port does not become ready.
    m->set_launcher([](const std::vector<std::string>&) { return true; });  // starts, never answers
    return m;
  });
  tab->toolbar_button("open_browser")->click();
  // The manager exists as soon as the click returns, while opening goes on in the background.
  // After the failure it is null again, so no later action can pick up a manager without a
  // browser.
  EXPECT_NE(tab->browser_manager(), nullptr);
  ASSERT_TRUE(wait_until([&] { return log_has(tab, "浏览器启动失败: "); }, 30000)) << log_text(tab);
  EXPECT_TRUE(log_has(tab, "浏览器启动失败: 谷歌浏览器调试端口 9222 未就绪"));
  EXPECT_EQ(tab->browser_status_label()->text(), "浏览器启动失败");
  EXPECT_EQ(tab->browser_manager(), nullptr);
  // Without a choice by the user the profile lies in the data directory, apart from the user's own
  // browser profile.
  EXPECT_EQ(profile_seen, (data_dir_ / "chrome_tax_profile").string());
}

// A missing address is found by the worker and not by the click, so the run starts, logs the
// reason and hands back through the same path as any other run.
TEST_F(TasksTabTest, StartWithoutTaxSiteEndsTheWorkerAndRestoresTheButtons) {
  store_->upsert_invoice_task(task_json("t-1", "购方甲", "2026-07-28T09:30:00+00:00"));
  TasksTab* tab = make_tab();

  tab->toolbar_button("start_auto_invoice")->click();

  // The buttons change places within the click, before events are processed, which also rules out
  // a second start while the worker is on its way.
  EXPECT_FALSE(tab->toolbar_button("start_auto_invoice")->isEnabled());
  EXPECT_TRUE(tab->toolbar_button("stop")->isEnabled());
  EXPECT_EQ(minimized_, 1);
  ASSERT_TRUE(wait_run_end(tab)) << log_text(tab);
  EXPECT_FALSE(tab->toolbar_button("stop")->isEnabled());
  const QStringList lines = log_lines(tab);
  ASSERT_GE(lines.size(), 3);
  // The first two lines come in a fixed order, the e-mail notice before the minimising; the
  // missing address is then searched for anywhere in the log.
  EXPECT_TRUE(lines[0].endsWith("邮箱未配置，开票成功后将跳过邮件发送"));
  EXPECT_TRUE(lines[1].endsWith("已最小化客户端窗口，避免遮挡税局浏览器页面"));
  EXPECT_TRUE(log_has(tab, "未设置税局网址，无法启动谷歌浏览器"));
  EXPECT_TRUE(prompter_->shown.empty());  // during a run a missing URL is only logged
  // The run ended before it reached a task, so there are no results to upload.
  EXPECT_EQ(sync_results_, 0);

  // Polling every 3 s while waiting tasks remain; each poll reloads off the GUI thread.
  auto poll_once = [&] {
    // Time moves only through the fixture's timers, so one step of 3000 ms triggers one poll. The
    // ASSERT leaves only this lambda when it fails, not the test.
    timers_->advance(3000);
    ASSERT_TRUE(wait_until([&] { return !tab->reload_running(); }));
  };
  // The run left t-1 waiting, so polling goes on after the worker has ended and survives a poll
  // that finds the task unchanged.
  EXPECT_TRUE(tab->polling());
  poll_once();
  EXPECT_TRUE(tab->polling());
  // Finishing the task behind the tab's back leaves no waiting row. The next poll sees the empty
  // list, clears the table and ends the polling.
  store_->mark_task_success("t-1", "12345678901", "/tmp/a.pdf");
  poll_once();
  EXPECT_FALSE(tab->polling());
  EXPECT_TRUE(tab->table_rows().empty());
}

TEST_F(TasksTabTest, MinimiseFailureIsLoggedAndTheRunGoesOn) {
  TasksTab* tab = make_tab();
  // The exception's text is appended to the log line. Minimising is a convenience, so a failure
  // there must not keep the worker from starting.
  tab->set_minimize_window([] { throw std::runtime_error("no window manager"); });
  tab->toolbar_button("start_auto_invoice")->click();
  EXPECT_TRUE(log_has(tab, "最小化客户端窗口失败，将继续自动开票: no window manager"));
  ASSERT_TRUE(wait_run_end(tab));
}

// Three answers to one question, whether the quota covers the run. The need is 2: t-1 and t-2 have
// an address, while the address of t-3 is blank and does not count.
TEST_F(TasksTabTest, OfficialQuotaCheck) {
  // For a case without a warning, warning_text stays empty and is not compared.
  struct Case {
    const char* name;
    Json quota;
    int status;
    bool warns;
    std::string log_part;
    std::string warning_text;
  };
  // Remaining 1 against a need of 2 fails and names both numbers. Remaining "5" passes although it
  // arrives as a string. A 503 counts as a failed check and shows the service's own message.
  const std::vector<Case> cases = {
      {"too little", Json{{"quota", {{"remaining_count", 1}, {"pending_delivery_count", 3}}}}, 200, true,
       "官方邮件代发额度检查失败: 官方邮件代发剩余 1 封，本次需要 2 封，请联系客服充值",
       "官方邮件代发剩余 1 封，本次需要 2 封，请联系客服充值"},
      {"enough", Json{{"quota", {{"remaining_count", "5"}}}}, 200, false,
       "官方邮件代发额度检查通过，本轮需要 2 封，当前剩余 5 封", ""},
      {"service error", Json{{"message", "额度服务暂不可用"}}, 503, true, "官方邮件代发额度检查失败: 额度服务暂不可用",
       "额度服务暂不可用"},
  };
  store_->save_email_config({.provider = "official", .mark_pending_sync = false});
  store_->upsert_invoice_task(task_json("t-1", "购方甲", "2026-07-28T09:30:00+00:00", "a@buyer.cn"));
  store_->upsert_invoice_task(task_json("t-2", "购方乙", "2026-07-28T09:31:00+00:00", "b@buyer.cn"));
  // Two spaces and not an empty string, so that the check has to trim the address before it counts
  // the task.
  store_->upsert_invoice_task(task_json("t-3", "购方丙", "2026-07-28T09:32:00+00:00", "  "));
  // Earlier invoices in the upload queue: two waiting, one being uploaded.
  for (const char* id : {"q-1", "q-2", "q-3"})
    store_->queue_official_pdf_upload({.task_id = id,
                                       .pdf_path = "/pdf/q.pdf",
                                       .file_name = "q.pdf",
                                       .file_size = 1,
                                       .sha256 = std::string(64, 'a')});
  // Leaves q-1 and q-2 waiting and q-3 uploading, which gives the 2 and the 1 in the status label
  // below.
  store_->mark_official_pdf_upload_status("q-3", "uploading");
  // The store is shared by the rounds. No case issues an invoice, so the tasks stay waiting and
  // the need remains 2 in each round.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    service.reply("/api/client/official-email/quota/", c.quota, c.status);
    // The prompter outlives the round, and a warning from the previous case would otherwise be
    // taken for one of this case.
    prompter_->clear();
    TasksTab* tab = make_tab(service.base_url());

    tab->toolbar_button("start_auto_invoice")->click();
    ASSERT_TRUE(wait_run_end(tab)) << log_text(tab);
    // The warning may reach the GUI thread after the run has ended. A case without a warning
    // satisfies the condition at once.
    ASSERT_TRUE(wait_until([&] { return !c.warns || prompter_->last() != nullptr; }));

    EXPECT_EQ(service.count("/api/client/official-email/quota/"), 1);
    EXPECT_TRUE(log_has(tab, QString::fromStdString(c.log_part))) << log_text(tab);
    EXPECT_FALSE(log_has(tab, "邮箱未配置"));
    if (c.warns) {
      ASSERT_NE(prompter_->last(), nullptr);
      EXPECT_EQ(prompter_->last()->title, "官方邮件代发额度不足");
      EXPECT_EQ(prompter_->last()->text.toStdString(), c.warning_text);
      // A failed check ends the run before the browser step, so the missing tax address is not
      // mentioned. The passing case below gets that far and stops there.
      EXPECT_FALSE(log_has(tab, "未设置税局网址"));
    } else {
      EXPECT_TRUE(prompter_->shown.empty());
      EXPECT_TRUE(log_has(tab, "未设置税局网址，无法启动谷歌浏览器"));
      EXPECT_EQ(store_->get_setting("official_email_remaining_count"), "5");
      // The answer of the passing case has no pending_delivery_count; the missing value is stored
      // as "0" and shown as 0 in the label.
      EXPECT_EQ(store_->get_setting("official_email_pending_delivery_count"), "0");
      EXPECT_EQ(tab->official_status_label()->text(), "官方代发：剩余 5 封，待上传 2，上传中 1，待发送 0");
    }
    // nothing was reserved
    EXPECT_EQ(service.count("/api/client/official-email/preflight/"), 0);
    // The tab goes before the round's service, which is destroyed at the end of the loop body, so
    // no tab is left with the address of a closed service.
    delete tab;
  }
}

// A flow that issues (writes the PDF) unless told to wait for the stop button.
struct TabFlow {
  // Atomic like the other fields, because the flow runs on the worker thread while the test sets
  // and reads them on the GUI thread.
  std::atomic<bool> wait_for_stop{false};
  std::atomic<int> calls{0};
  std::atomic<bool> entered{false};
  std::atomic<bool> fail{false};
  // The returned function captures this, so the TabFlow must outlive the run. The tests declare it
  // before the tab and wait for the run to end.
  TaxSiteFlow flow() {
    return [this](const FlowCall& call) -> FlowResult {
      // Counted before the branches, so failed and stopped attempts are included.
      ++calls;
      entered = true;
      if (fail) {
        // The bracketed buyer name is how a line is tied to its task; the evidence test expects
        // this line in the log kept for that task. The exception's text becomes the failure
        // reason.
        call.log("[" + call.task.buyer_name + "] 未能完成票类选择：请选择普通发票并点击确定");
        throw std::runtime_error("发票表单填写失败");
      }
      if (wait_for_stop) {
        // Blocks until stop is pressed, and then ends the task with the stop text. After 20
        // seconds it throws a different text, so a stop that does not arrive shows up as a named
        // failure and not as a hang.
        if (call.stop.wait_for(20000ms)) throw std::runtime_error("用户手动停止");
        throw std::runtime_error("test flow was never stopped");
      }
      // The call count makes the number and the file name distinct: the first invoice ends in 1,
      // the second in 2.
      const std::string number = "2634200000000000000" + std::to_string(calls.load());
      const fs::path pdf = call.pdf_dir / (call.task.buyer_name + "_" + number + ".pdf");
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before its path is returned.
      std::ofstream(pdf, std::ios::binary) << "%PDF-1.4\n%%EOF\n";
      call.log("[" + call.task.buyer_name + "] 表单填写完成，等待发票下载按钮...");
      return {number, fs::absolute(pdf).string()};
    };
  }
};

// Adds a real browser to the tab tests: the page comes from the shared headless Chromium, and the
// form filling is replaced by a TabFlow.
class TasksTabRunTest : public TasksTabTest {
 protected:
  // The tax address is saved before the tab is built, and the flow and the manager factory are set
  // before a test clicks start. The caller keeps ownership of the flow.
  TasksTab* make_run_tab(TabFlow& flow) {
    SharedBrowser& browser = SharedBrowser::get();
    store_->save_tax_config("上海", browser.tax_url());
    TasksTab* tab = make_tab();
    tab->set_tax_site_flow(flow.flow());
    // Ignores the profile path, because the manager attaches to the debugging port of the browser
    // that is already running. The port is captured by value; this is needed for the clock.
    tab->set_browser_manager_factory([this, port = browser.port()](const std::string& url, const fs::path&) {
      auto m = std::make_shared<BrowserManager>(url, port);
      m->set_clock(&fast_);
      return m;
    });
    return tab;
  }
  // A member and not a local of make_run_tab, because the managers keep its address after that
  // function has returned.
  ScaledClock fast_{0.0};
};

TEST_F(TasksTabRunTest, RunIssuesTheWaitingTasksAndUploadsTheResults) {
  store_->upsert_invoice_task(task_json("t-1", "购方甲", "2026-07-28T09:30:00+00:00"));
  store_->upsert_invoice_task(task_json("t-2", "购方乙", "2026-07-28T09:31:00+00:00"));
  TabFlow flow;
  TasksTab* tab = make_run_tab(flow);
  ASSERT_EQ(tab->table_rows().size(), 2u);

  tab->toolbar_button("start_auto_invoice")->click();
  ASSERT_TRUE(wait_run_end(tab)) << log_text(tab);

  // One call per waiting task: nothing is issued twice or left out.
  EXPECT_EQ(flow.calls.load(), 2);
  EXPECT_EQ(store_->get_task("t-1")->status, "success");
  EXPECT_EQ(store_->get_task("t-2")->status, "success");
  EXPECT_TRUE(fs::exists(store_->get_task("t-1")->local_pdf_path));
  // the PDF lies in the day's folder of the data directory
  EXPECT_EQ(fs::path(store_->get_task("t-1")->local_pdf_path).parent_path().parent_path(),
            fs::absolute(data_dir_ / "fapiao_pdf"));
  // The upload is requested once for the run, not once per task.
  EXPECT_EQ(sync_results_, 1);
  EXPECT_TRUE(tab->table_rows().empty());
  EXPECT_EQ(tab->browser_status_label()->text(), "谷歌浏览器已打开，请人工确认登录状态");
  const std::vector<std::string> in_order = {"正在连接或启动谷歌浏览器...",
                                             "谷歌浏览器已打开，请人工确认税局登录状态",
                                             "共 2 个待开票任务，开始处理...",
                                             "[购方甲] 开始开票...",
                                             "[购方甲] 表单填写完成，等待发票下载按钮...",
                                             "[购方甲] 开票成功 #",
                                             "[购方乙] 开票成功 #",
                                             "自动开票完成，共处理 2 个任务"};
  // Each search starts at the previous hit, which proves the order while allowing other lines in
  // between. Checking the parts one by one would accept them in any order.
  const std::string text = log_text(tab);
  size_t at = 0;
  for (const auto& part : in_order) {
    const size_t found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\n" << text;
    at = found;
  }
  EXPECT_TRUE(prompter_->shown.empty());
  // The manager is kept for the next run; nothing is left to poll for.
  EXPECT_NE(tab->browser_manager(), nullptr);
  // One poll after the run finds no waiting task and switches the polling off.
  timers_->advance(3000);
  EXPECT_FALSE(tab->polling());
}

TEST_F(TasksTabRunTest, BankCheckFailureShowsItsMessage) {
  // The subject is not in the cache and the last two arguments are blank, so neither the task nor
  // the cached subjects can supply the bank details.
  store_->upsert_invoice_task(task_json("t-1", "购方甲", "2026-07-28T09:30:00+00:00", "", "subj-9", "丁公司", "", ""));
  TabFlow flow;
  TasksTab* tab = make_run_tab(flow);

  tab->toolbar_button("start_auto_invoice")->click();
  ASSERT_TRUE(wait_run_end(tab)) << log_text(tab);
  // The message box is raised on the GUI thread and may come after the worker has handed back.
  ASSERT_TRUE(wait_until([&] { return prompter_->last() != nullptr; }));

  EXPECT_EQ(prompter_->last()->title, "银行信息不完整");
  EXPECT_TRUE(prompter_->last()->text.contains("丁公司"));
  // The check comes before the flow, so nothing was issued and the task can be run again once the
  // details are filled in. The result upload is still requested at the end of the run.
  EXPECT_EQ(flow.calls.load(), 0);
  EXPECT_EQ(store_->get_task("t-1")->status, "pending");
  EXPECT_EQ(sync_results_, 1);
}

TEST_F(TasksTabRunTest, StopEndsTheRunAtTheNextCheck) {
  store_->upsert_invoice_task(task_json("t-1", "购方甲", "2026-07-28T09:30:00+00:00"));
  store_->upsert_invoice_task(task_json("t-2", "购方乙", "2026-07-28T09:31:00+00:00"));
  TabFlow flow;
  // Must be set before the start, so that the first task blocks in the flow and the stop arrives
  // while a task is in progress.
  flow.wait_for_stop = true;
  TasksTab* tab = make_run_tab(flow);

  // Before a runner exists the button does nothing.
  tab->stop_auto_invoice();
  EXPECT_FALSE(log_has(tab, "用户手动停止"));

  tab->toolbar_button("start_auto_invoice")->click();
  // entered shows that the worker is inside the flow. Clicking stop earlier could end the run
  // before the first task and change the counts below.
  ASSERT_TRUE(wait_until([&] { return flow.entered.load() && tab->run_in_progress(); }, 30000)) << log_text(tab);
  // the running task shows as such once its notification arrived
  ASSERT_TRUE(wait_until([&] {
    for (const auto& r : tab->table_rows())
      if (r.at("status") == "开票中") return true;
    return false;
  }));
  tab->toolbar_button("stop")->click();
  // The button disables itself within the click, although the worker is still on its way to the
  // next check.
  EXPECT_FALSE(tab->toolbar_button("stop")->isEnabled());
  ASSERT_TRUE(wait_run_end(tab)) << log_text(tab);

  EXPECT_TRUE(log_has(tab, "⚠ 用户手动停止，开票流程已终止"));
  EXPECT_TRUE(log_has(tab, "[购方甲] 已停止"));
  // The interrupted task counts as handled, hence 1 of 2. The second one is not started, as the
  // single flow call confirms.
  EXPECT_TRUE(log_has(tab, "用户手动停止，已处理 1/2 个任务"));
  EXPECT_EQ(flow.calls.load(), 1);
  // A stopped task goes back to pending with the stop as its reason, so the next run takes it up
  // again. The untouched t-2 gets no reason.
  EXPECT_EQ(store_->get_task("t-1")->status, "pending");
  EXPECT_EQ(store_->get_task("t-1")->failure_reason, "用户手动停止");
  EXPECT_EQ(store_->get_task("t-2")->failure_reason, "");
  EXPECT_EQ(tab->current_runner(), nullptr);
}

TEST_F(TasksTabTest, DoubleClickOpensTheEditorForTheFocusedTask) {
  store_->upsert_invoice_task(task_json("t-1", "购方甲", "2026-07-28T09:30:00+00:00"));
  store_->upsert_invoice_task(task_json("t-2", "购方乙", "2026-07-28T09:31:00+00:00"));
  TasksTab* tab = make_tab();
  const int row = tab->table_model()->row_of("t-2");
  ASSERT_GE(row, 0);
  const QModelIndex cell = tab->table_model()->index(row, 3);
  // The editor opens for the focused row, so the current index is set first; the signal emitted
  // below does not move the focus as a real double click would.
  tab->table()->setCurrentIndex(cell);
  emit tab->table()->doubleClicked(cell);
  // The dialog is a child of the tab and does not block, so the test can find it and go on.
  auto* editor = tab->findChild<ui::TaskEditorDialog*>();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->task().task_id, "t-2");
  EXPECT_EQ(editor->windowTitle(), "编辑任务");
  EXPECT_EQ(editor->field("buyer_name")->text(), "购方乙");

  // Saving from the editor uploads and reloads the section's table.
  editor->field("buyer_name")->setText("  改名购方  ");
  // By the time save returns true, the upload has been requested and the table reloaded, so
  // neither needs a wait.
  ASSERT_TRUE(editor->save());
  EXPECT_EQ(sync_results_, 1);
  bool renamed = false;
  for (const auto& r : tab->table_rows()) renamed |= r.at("buyer_name") == "改名购方";
  EXPECT_TRUE(renamed);
}

TEST_F(TasksTabTest, TaskWaitingForConfirmationHasItsOwnStatusColourAndCount) {
  store_->upsert_invoice_task(task_json("t-1", "普通购方", "2026-07-28T09:30:00+00:00"));
  store_->upsert_invoice_task(task_json("t-2", "待确认购方", "2026-07-28T09:31:00+00:00"));
  store_->upsert_invoice_task(task_json("t-3", "乙公司购方", "2026-07-28T09:32:00+00:00", "", "subj-2", "乙公司"));
  TasksTab* tab = make_tab();
  EXPECT_FALSE(tab->unconfirmed_count_label()->isVisible());

  // These writes go past the tab, which learns of them through the explicit refresh below.
  store_->mark_task_issue_unconfirmed("t-2", "发票可能已开具，请在税局确认：等待发票下载按钮超时");
  store_->mark_task_issue_unconfirmed("t-3", "发票可能已开具，请在税局确认：发票文件下载失败");
  tab->_refresh_task_list();
  const ui::TextTableModel* model = tab->table_model();
  // Looks the row up by id on each call, so the checks hold wherever a refresh has put the task.
  auto cell = [&](const char* id, int column, int role = Qt::DisplayRole) {
    return model->index(model->row_of(id), column).data(role);
  };
  const int status_col = 6, reason_col = 7;
  ASSERT_TRUE(model->row_of("t-1") >= 0 && model->row_of("t-2") >= 0);
  EXPECT_EQ(cell("t-1", status_col).toString(), "等待开票");
  EXPECT_EQ(cell("t-2", status_col).toString(), "待确认开具");
  EXPECT_EQ(cell("t-2", reason_col).toString(), "发票可能已开具，请在税局确认：等待发票下载按钮超时");
  // The narrow reason column shows its whole text on hover.
  EXPECT_EQ(cell("t-2", reason_col, Qt::ToolTipRole).toString(), "发票可能已开具，请在税局确认：等待发票下载按钮超时");
  EXPECT_FALSE(cell("t-1", reason_col, Qt::ToolTipRole).isValid());
  const QColor warning(QLatin1String(ui::UI_WARNING));
  // The model returns a brush. For a row without a mark the value is invalid and yields a default
  // brush, whose colour differs from the warning colour.
  EXPECT_EQ(cell("t-2", status_col, Qt::ForegroundRole).value<QBrush>().color(), warning);
  EXPECT_NE(cell("t-1", status_col, Qt::ForegroundRole).value<QBrush>().color(), warning);
  EXPECT_TRUE(tab->unconfirmed_count_label()->isVisible());
  // t-2 and t-3 make two. t-3 belongs to subj-2, so the filter on subj-1 below leaves one.
  EXPECT_EQ(tab->unconfirmed_count_label()->text(), "待确认开具 2 个");

  // The count follows the subject filter, like the table.
  store_->set_setting(ui::TASKS_SUBJECT_FILTER_KEY, "subj-1");
  tab->_refresh_task_list();
  EXPECT_EQ(tab->unconfirmed_count_label()->text(), "待确认开具 1 个");

  // The editor of the row has the two answers; "未开具，重新开票" clears the count.
  auto* editor = tab->open_task_editor("t-2");
  ASSERT_NE(editor, nullptr);
  ASSERT_NE(editor->issue_confirm_box(), nullptr);
  // Queues a yes for the question that the confirmation asks before it changes the task.
  prompter_->ask_answers = {true};
  ASSERT_TRUE(editor->issue_confirm_box()->confirm_not_issued());
  // The count drops from 1 to 0 and the label disappears instead of showing a zero. The row is
  // refreshed and the upload requested without further action.
  EXPECT_FALSE(tab->unconfirmed_count_label()->isVisible());
  EXPECT_EQ(sync_results_, 1);
}

TEST_F(TasksTabTest, WindowReactionsReachTheSection) {
  auto* app = signed_in_tasks_window();
  ui::TasksTab* tab = ui::tasks_tab_of(*app);
  ASSERT_NE(tab, nullptr);
  // The task is put into the store as well, because the events only announce it: the table reads
  // its rows from the store and not from the event.
  store_->upsert_invoice_task(task_json("t-9", "新任务购方", "2026-07-28T09:30:00+00:00"));

  app->ui_queue()->post("task_new", task_json("t-9", "新任务购方", "2026-07-28T09:30:00+00:00"));
  app->ui_queue()->post("task_synced", "t-9");
  app->ui_queue()->post("waiting_tasks_pulled", Json{{"count", 2}, {"new_count", 1}});
  // Same event with new_count 0. It must not log, since a line for each uneventful pull would fill
  // the log; the filter below expects a single line.
  app->ui_queue()->post("waiting_tasks_pulled", Json{{"count", 2}, {"new_count", 0}});
  app->ui_queue()->post("official_email_uploaded", "t-9");
  // Handles the posted events in this call, so the log can be read right away, while the table
  // needs the wait further down.
  app->drain_ui_queue_once();

  EXPECT_TRUE(log_has(tab, "新任务已从审核同步到本地"));
  EXPECT_TRUE(log_has(tab, "任务数据已同步到云端: t-9"));
  EXPECT_EQ(log_lines(tab).filter("已自动同步新开票任务").size(), 1);
  EXPECT_TRUE(log_has(tab, "已自动同步新开票任务 1 条"));
  EXPECT_TRUE(log_has(tab, "官方代发PDF已上传并进入邮件发送队列: t-9"));
  // The sync events reload the table off the GUI thread.
  ASSERT_TRUE(wait_until([&] { return !tab->reload_running(); }));
  ASSERT_EQ(tab->table_rows().size(), 1u);
  EXPECT_FALSE(app->last_sync_label()->text().isEmpty());
}

TEST_F(TasksTabTest, SyncEventsRebuildTheTableOnlyWhenItsRowsChanged) {
  store_->upsert_invoice_task(task_json("t-1", "甲购方", "2026-07-28T09:30:00+00:00"));
  store_->upsert_invoice_task(task_json("t-2", "乙购方", "2026-07-28T09:31:00+00:00"));
  TasksTab* tab = make_tab();
  ASSERT_EQ(tab->table_model()->rowCount(), 2);
  // A reset of the model is how a rebuild shows from outside, so the spy tells an unchanged table
  // from one rebuilt with equal rows.
  QSignalSpy resets(tab->table_model(), &QAbstractItemModel::modelReset);
  // The newest task is listed first, so row 1 is t-1. Its focus is followed through the changes
  // below.
  tab->table()->setCurrentIndex(tab->table_model()->index(1, 0));
  // For use after a store write only: it asserts that a reload really starts, which an unchanged
  // store would not cause.
  auto reload_and_wait = [&] {
    tab->reload_in_background();
    ASSERT_TRUE(tab->reload_running());
    ASSERT_TRUE(wait_until([&] { return !tab->reload_running(); }));
  };

  // A pass that changed nothing leaves the very same items in place, and
  // reads nothing: the store wrote no task.
  const auto reads = tab->list_reads();
  // An upsert with identical content counts as no write, so the reload is not even started and the
  // read counter stands still.
  store_->upsert_invoice_task(task_json("t-1", "甲购方", "2026-07-28T09:30:00+00:00"));
  tab->reload_in_background();
  EXPECT_FALSE(tab->reload_running());
  EXPECT_EQ(tab->list_reads(), reads);
  EXPECT_EQ(resets.count(), 0);
  // A write that leaves the shown rows as they are is read, and still resets nothing.
  store_->update_task_fields("t-1", {{"note", "只改备注"}});
  reload_and_wait();
  EXPECT_EQ(tab->list_reads(), reads + 1);
  EXPECT_EQ(resets.count(), 0);

  struct Change {
    const char* what;
    std::function<void()> apply;
    std::vector<QString> buyers;  // newest first
  };
  // The changes build on one another, so each expected list includes the effects of the earlier
  // ones.
  const std::vector<Change> changes = {
      {"new task",
       [&] { store_->upsert_invoice_task(task_json("t-3", "丙购方", "2026-07-28T09:32:00+00:00")); },
       {"丙购方", "乙购方", "甲购方"}},
      {"renamed buyer",
       [&] { store_->upsert_invoice_task(task_json("t-1", "甲改名", "2026-07-28T09:30:00+00:00")); },
       {"丙购方", "乙购方", "甲改名"}},
      {"finished elsewhere",
       [&] { store_->mark_task_success("t-2", "12345678901", "/tmp/a.pdf"); },
       {"丙购方", "甲改名"}},
  };
  for (const Change& change : changes) {
    change.apply();
    reload_and_wait();
    std::vector<QString> buyers;
    for (const auto& row : tab->table_rows()) buyers.push_back(row.at("buyer_name"));
    EXPECT_EQ(buyers, change.buyers) << change.what;
    // The focused task keeps its focus while it is listed.
    EXPECT_EQ(tab->table_model()->row_id(tab->table()->currentIndex().row()), "t-1") << change.what;
  }
  // Three visible changes give three resets; the reloads before them added none.
  EXPECT_EQ(resets.count(), static_cast<int>(changes.size()));

  // A reload overtaken by the merchant's own reload shows nothing stale.
  tab->reload_in_background();
  store_->mark_task_success("t-3", "12345678902", "/tmp/b.pdf");
  tab->_refresh_task_list();
  ASSERT_TRUE(wait_until([&] { return !tab->reload_running(); }));
  ASSERT_EQ(tab->table_rows().size(), 1u);
  EXPECT_EQ(tab->table_rows()[0].at("buyer_name"), "甲改名");
}

// The window's sync events over a real store file: an event after a pass
// that wrote no task reads nothing and changes nothing on screen; after
// every kind of task write the list shows exactly what the store holds.
TEST_F(TasksTabTest, IdleSyncEventsReadNothingAndEveryTaskWriteIsShown) {
  store_->upsert_invoice_task(task_json("t-1", "甲购方", "2026-07-28T09:30:00+00:00"));
  store_->upsert_invoice_task(task_json("t-2", "乙购方", "2026-07-28T09:31:00+00:00"));
  auto* app = signed_in_tasks_window();
  ui::TasksTab* tab = ui::tasks_tab_of(*app);
  ASSERT_NE(tab, nullptr);
  ASSERT_TRUE(wait_until([&] { return !tab->reload_running(); }));
  // What a sync pass posts for the tasks section, in its order.
  auto pass_events = [&] {
    app->ui_queue()->post("task_events_synced", Json{{"count", 0}, {"applied", 0}, {"reconciled", 0}});
    app->ui_queue()->post("waiting_tasks_pulled", Json{{"count", 2}, {"new_count", 0}});
    app->drain_ui_queue_once();
    ASSERT_TRUE(wait_until([&] { return !tab->reload_running(); }));
  };
  auto shown_ids = [&] {
    std::vector<std::string> ids;
    for (const auto& row : tab->table_rows()) ids.push_back(row.at("task_id").toStdString());
    return ids;
  };
  // Uses the tab's own filter, so the comparison stays valid after the filter is changed at the
  // end.
  auto store_ids = [&] {
    std::vector<std::string> ids;
    for (const auto& t : store_->list_waiting_tasks(tab->_subject_filter_id())) ids.push_back(t.task_id);
    return ids;
  };
  ASSERT_EQ(shown_ids(), (std::vector<std::string>{"t-2", "t-1"}));

  // The log is compared as well, because an idle pass must leave no line behind.
  const std::string log_before = log_text(tab);
  const auto reads = tab->list_reads();
  for (int pass = 0; pass < 3; ++pass) {
    // The pull merges the same tasks again: nothing is written.
    store_->merge_invoice_tasks(Json::array({task_json("t-1", "甲购方", "2026-07-28T09:30:00+00:00"),
                                             task_json("t-2", "乙购方", "2026-07-28T09:31:00+00:00")}));
    pass_events();
  }
  EXPECT_EQ(tab->list_reads(), reads);
  EXPECT_EQ(log_text(tab), log_before);
  EXPECT_EQ(shown_ids(), store_ids());

  ClientStore second(store_->db_path());  // another store object of the file, as a worker may hold
  struct Write {
    const char* what;
    std::function<void()> apply;
  };
  // Each entry writes by a different route, and the effects add up: t-3 appears, t-2 finishes, t-1
  // becomes unconfirmed, t-3 is renamed and then finished. That leaves t-1 and a count of 1.
  const std::vector<Write> writes = {
      {"pulled new task",
       [&] { store_->merge_invoice_tasks(Json::array({task_json("t-3", "丙购方", "2026-07-28T09:32:00+00:00")})); }},
      {"event finished a task",
       [&] {
         store_->apply_task_event({{"task_id", "t-2"}, {"status", "success"}});
       }},
      {"marked unconfirmed", [&] { store_->mark_task_issue_unconfirmed("t-1", "待核对"); }},
      {"through another store",
       [&] {
         second.update_task_fields("t-3", {{"buyer_name", "丙改名"}});
       }},
      {"plain SQL on the store's connection",
       [&] { store_->connect().execute("UPDATE invoice_tasks SET status = 'success' WHERE task_id = 't-3'"); }},
  };
  for (const Write& write : writes) {
    SCOPED_TRACE(write.what);
    const auto before = tab->list_reads();
    write.apply();
    pass_events();
    // Greater and not one more, since a pass posts two events and the number of reads they cause
    // is left open.
    EXPECT_GT(tab->list_reads(), before);
    EXPECT_EQ(shown_ids(), store_ids());
    const std::vector<WaitingTaskRow> stored = store_->list_waiting_tasks(tab->_subject_filter_id());
    const auto rows = tab->table_rows();
    ASSERT_EQ(rows.size(), stored.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
      EXPECT_EQ(rows[i].at("buyer_name").toStdString(), stored[i].buyer_name);
    // The pass after it changed nothing again.
    const auto after = tab->list_reads();
    pass_events();
    // The state seen by the last read has to be remembered, or each later idle pass would read
    // again.
    EXPECT_EQ(tab->list_reads(), after);
  }
  EXPECT_EQ(tab->unconfirmed_count_label()->text(), QStringLiteral("待确认开具 1 个"));

  // The same store under another subject filter is read again.
  const auto before_filter = tab->list_reads();
  ui::store_subject_filter_choice(*store_, ui::TASKS_SUBJECT_FILTER_KEY, "subj-2");
  pass_events();
  EXPECT_GT(tab->list_reads(), before_filter);
  EXPECT_EQ(shown_ids(), store_ids());
}

TEST_F(TasksTabTest, ScreenshotWithWaitingTasksAndAFilledLog) {
  Json t1 = task_json("t-1", "上海某某科技有限公司", "2026-07-28T09:30:00+00:00", "finance@buyer.cn");
  t1["items"] =
      Json::array({line_json("技术服务", "2", "50.50", "101.00"), line_json("维护费", "1", "20.00", "20.00")});
  store_->upsert_invoice_task(t1);
  store_->upsert_invoice_task(
      task_json("t-2", "北京某某商贸有限公司", "2026-07-28T09:31:00+00:00", "buyer@example.cn"));
  store_->mark_task_running("t-2");
  store_->upsert_invoice_task(task_json("t-3", "杭州某某餐饮管理有限公司", "2026-07-28T09:32:00+00:00"));
  store_->mark_task_retry_pending("t-3", "等待发票下载按钮超时");
  ui::configure_client_style();  // the window does this before it builds its sections
  TasksTab* tab = make_tab();
  // One line for each kind of message a run produces, so the picture shows a log with realistic
  // line lengths.
  for (const char* line :
       {"谷歌浏览器已打开，请人工确认税局登录状态", "共 3 个待开票任务，开始处理...",
        "[上海某某科技有限公司] 开始开票...", "[上海某某科技有限公司] 表单填写完成，等待发票下载按钮...",
        "[上海某某科技有限公司] 开票成功 #26342000002239653841", "[上海某某科技有限公司] 正在后台发送邮件...",
        "[上海某某科技有限公司] 邮件已发送到 finance@buyer.cn", "[北京某某商贸有限公司] 开始开票..."})
    tab->_log(line);
  // The picture is for viewing and is not compared with a reference; the test checks that the file
  // was written and that the table has its three rows.
  const auto path = save_screenshot(tab, "tasks_section");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(tab->table_rows().size(), 3u);
}

TEST_F(TasksTabTest, ScreenshotWithATaskWaitingForConfirmationAndItsEditor) {
  store_->upsert_invoice_task(
      task_json("t-1", "上海某某科技有限公司", "2026-07-28T09:30:00+00:00", "finance@buyer.cn"));
  store_->upsert_invoice_task(task_json("t-2", "北京某某商贸有限公司", "2026-07-28T09:31:00+00:00"));
  store_->mark_task_issue_unconfirmed("t-2", "发票可能已开具，请在税局确认：等待发票下载按钮超时",
                                      "26342000002239653841");
  ui::configure_client_style();
  TasksTab* tab = make_tab();
  for (const char* line : {"共 2 个待开票任务，开始处理...", "[北京某某商贸有限公司] 开始开票...",
                           "[北京某某商贸有限公司] 表单填写完成，等待发票下载按钮...",
                           "[北京某某商贸有限公司] 发票可能已开具，请在税局确认：等待发票下载按钮超时"})
    tab->_log(line);
  EXPECT_TRUE(fs::exists(save_screenshot(tab, "tasks_section_unconfirmed")));
  // At the window's minimum size (1000 wide, less the sidebar) the toolbar still shows every text whole.
  tab->browser_status_label()->setText("谷歌浏览器已打开，请人工确认登录状态");
  tab->resize(780, 628);
  // The layout is recalculated through events, so the widths below would still be the old ones
  // without this call.
  pump_events();
  // A widget at least as wide as its size hint has room for its whole text; a narrower one would
  // cut it off.
  for (QWidget* w : std::initializer_list<QWidget*>{tab->unconfirmed_count_label(), tab->browser_status_label(),
                                                    tab->toolbar_button("sync_tasks"), tab->toolbar_button("stop")})
    EXPECT_GE(w->width(), w->sizeHint().width()) << w->objectName().toStdString();
  EXPECT_TRUE(fs::exists(save_screenshot(tab, "tasks_section_unconfirmed_min")));
  auto* editor = tab->open_task_editor("t-2");
  ASSERT_NE(editor, nullptr);
  editor->resize(880, 680);
  EXPECT_TRUE(fs::exists(save_screenshot(editor, "task_editor_issue_confirm")));
  // Nothing of the dialog is cut off at its default size.
  EXPECT_LE(editor->minimumSizeHint().height(), 680);
  EXPECT_LE(editor->minimumSizeHint().width(), 880);
}

// Where the log's link to a failure's evidence is drawn, and where it points.
struct LogLink {
  // Encodes the evidence folder; evidence_dir_of_link turns it back into a path.
  QString href;
  QPoint at;  // viewport coordinates of the link's middle
};
// Collects the links in document order by walking the blocks and their fragments, and skips text
// that is not an anchor. The list is empty when nothing failed.
std::vector<LogLink> log_links(QPlainTextEdit* log) {
  std::vector<LogLink> links;
  for (QTextBlock block = log->document()->begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (!fragment.charFormat().isAnchor()) continue;
      QTextCursor cursor(log->document());
      // The middle character keeps the point inside the link, where the first position would lie
      // on its edge.
      cursor.setPosition(fragment.position() + fragment.length() / 2);
      links.push_back({fragment.charFormat().anchorHref(), log->cursorRect(cursor).center()});
    }
  }
  return links;
}

// A left click as the mouse gives it: press, then release.
void click_at(QWidget* widget, QPoint at) {
  const QPointF local(at), global(widget->mapToGlobal(at));
  // While pressed, the left button is in the set of held buttons; on release it is named as the
  // cause but no longer held. sendEvent delivers synchronously, so both events can live on the
  // stack.
  QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(widget, &press);
  QApplication::sendEvent(widget, &release);
}

// A closed dialog can still be among the top-level widgets, hence the check for visibility.
// Returns null when none is open.
ui::FailureEvidenceDialog* open_evidence_dialog() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = dynamic_cast<ui::FailureEvidenceDialog*>(w); d && d->isVisible()) return d;
  return nullptr;
}

// A failed task leaves what the tab showed (screenshot, text, URL, the run's
// lines for it); the failure's log line and the task editor open it.
TEST_F(TasksTabRunTest, FailedTaskLeavesEvidenceThatTheLogLineAndTheEditorOpen) {
  store_->upsert_invoice_task(task_json("t-1", "购方甲", "2026-07-28T09:30:00+00:00"));
  store_->upsert_invoice_task(task_json("t-2", "购方乙", "2026-07-28T09:31:00+00:00"));
  TabFlow flow;
  flow.fail = true;
  TasksTab* tab = make_run_tab(flow);
  tab->toolbar_button("start_auto_invoice")->click();
  ASSERT_TRUE(wait_run_end(tab)) << log_text(tab);
  // Written after the failure lines to show that a link's format does not spill over: it must stay
  // plain text and add no link.
  tab->_log("之后的普通日志行");

  const auto dir = find_failure_evidence(data_dir_, "t-1");
  ASSERT_TRUE(dir) << log_text(tab);
  // The task's folder lies two levels below the evidence root.
  EXPECT_EQ(dir->parent_path().parent_path(), failure_evidence_root(data_dir_));
  const FailureEvidence evidence = load_failure_evidence(*dir);
  QImage shot(qs(path_to_utf8(evidence.screenshot)));
  ASSERT_FALSE(shot.isNull());
  EXPECT_GT(shot.width(), 100);
  EXPECT_TRUE(evidence.page_text.find("电子税务局") != std::string::npos) << evidence.page_text;
  EXPECT_EQ(evidence.url, SharedBrowser::get().tax_url());
  const std::vector<std::string> lines = {"[购方甲] 开始开票...", "[购方甲] 未能完成票类选择：请选择普通发票并点击确定",
                                          "[购方甲] 开票失败: 发票表单填写失败"};
  // The three lines with this buyer's prefix, with a line break after each. Lines of the run as a
  // whole and those of 购方乙 must be absent.
  std::string expected_log;
  for (const auto& l : lines) expected_log += l + "\n";
  EXPECT_EQ(evidence.log_text, expected_log);  // this task's lines only, in order

  // One link per failed task, on its failure line, pointing at its folder.
  const auto links = log_links(tab->log_view());
  // Both tasks fail and the run goes on after the first, so there are two links, in the order of
  // the tasks.
  ASSERT_EQ(links.size(), 2u) << log_text(tab);
  EXPECT_EQ(ui::evidence_dir_of_link(links[0].href), *dir);
  EXPECT_EQ(ui::evidence_dir_of_link(links[1].href), *find_failure_evidence(data_dir_, "t-2"));
  EXPECT_TRUE(log_has(tab, "[购方甲] 开票失败: 发票表单填写失败 查看失败截图"));
  EXPECT_EQ(log_lines(tab).back().right(8), "之后的普通日志行");

  // The position was taken in viewport coordinates, so the click goes to the viewport and not to
  // the log widget around it.
  click_at(tab->log_view()->viewport(), links[0].at);
  ui::FailureEvidenceDialog* dialog = open_evidence_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle(), "失败截图");
  EXPECT_FALSE(dialog->screenshot_label()->pixmap().isNull());
  EXPECT_EQ(dialog->url_field()->text(), qs(SharedBrowser::get().tax_url()));
  EXPECT_TRUE(dialog->log_text_view()->toPlainText().contains("开票失败: 发票表单填写失败"));
  EXPECT_TRUE(dialog->page_text_view()->toPlainText().contains("电子税务局"));
  // Closed before the editor part, so that the next search cannot find this dialog and pass
  // without the button having worked.
  dialog->close();
  pump_events();

  auto* editor = tab->open_task_editor("t-1");
  ASSERT_NE(editor, nullptr);
  ASSERT_NE(editor->evidence_button(), nullptr);
  EXPECT_EQ(editor->evidence_button()->text(), "查看失败截图");
  // The second way to the same evidence, which does not depend on the log still holding the line.
  editor->evidence_button()->click();
  dialog = open_evidence_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_FALSE(dialog->screenshot_label()->pixmap().isNull());
  dialog->close();
  editor->close();
  pump_events();
}

TEST_F(TasksTabTest, EditorOfATaskWithoutEvidenceHasNoEvidenceButton) {
  store_->upsert_invoice_task(task_json("t-1", "购方甲", "2026-07-28T09:30:00+00:00"));
  // Another task's evidence is not this one's.
  fs::create_directories(failure_evidence_dir(data_dir_, "t-10"));
  // "t-10" begins with "t-1", so a lookup by prefix would find this folder. It holds a file, so
  // that it cannot be passed over merely for being empty.
  std::ofstream(failure_evidence_dir(data_dir_, "t-10") / EVIDENCE_LOG_FILE) << "x\n";
  TasksTab* tab = make_tab();
  auto* editor = tab->open_task_editor("t-1");
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->evidence_button(), nullptr);
  editor->close();
}

// A lost tax-site login pauses the run: the log and a notification window say
// so while it lasts; the window goes when the run goes on.
TEST_F(TasksTabRunTest, PausedRunShowsTheLoginNoticeUntilItGoesOn) {
  store_->upsert_invoice_task(task_json("t-1", "购方甲", "2026-07-28T09:30:00+00:00"));
  TabFlow flow;
  TasksTab* tab = make_run_tab(flow);
  // Set here and read by the watch off the GUI thread, hence atomic. The lambdas below capture
  // such locals by reference, so the run must have ended before the test returns.
  std::atomic<bool> scanned{false};
  std::atomic<int> looks{0};
  ScaledClock watch_clock(0.01);
  SessionWatch watch;
  // The watch keeps only the address, so the clock must live until the run is over.
  watch.clock = &watch_clock;
  // Reports the login as lost until the test sets scanned, which stands for the user scanning the
  // code.
  watch.check = [&](const browser::Page&) {
    ++looks;
    return scanned ? TaxSiteLoginState::logged_in : TaxSiteLoginState::logged_out;
  };
  std::atomic<int> shown_login{0};
  watch.show_login = [&](const browser::Page&, const std::string& url) {
    EXPECT_EQ(url, SharedBrowser::get().tax_url());
    // Counted to show that the login page is brought up once for the loss and not again at each
    // check.
    ++shown_login;
  };
  tab->set_session_watch(watch);

  tab->toolbar_button("start_auto_invoice")->click();
  // The notice opens while the run is still in progress, so the test waits for it and not for the
  // end of the run.
  ASSERT_TRUE(wait_until([&] { return tab->session_notice() != nullptr; }, 30000)) << log_text(tab);
  ui::SessionNotice* notice = tab->session_notice();
  EXPECT_TRUE(notice->isVisible());
  EXPECT_EQ(notice->windowTitle(), "税局登录已失效");
  EXPECT_TRUE(notice->text().contains("请在税局浏览器中扫码重新登录")) << notice->text().toStdString();
  EXPECT_TRUE(log_has(tab, LOGIN_LOST_TEXT));
  // The login is checked before a task is taken up, so nothing was issued and the row still reads
  // as waiting. Stop stays usable during the pause.
  EXPECT_EQ(flow.calls.load(), 0);
  EXPECT_EQ(shown_login.load(), 1);
  EXPECT_TRUE(tab->toolbar_button("stop")->isEnabled());
  for (const auto& r : tab->table_rows()) EXPECT_EQ(r.at("status"), "等待开票");
  ui::configure_client_style();
  save_screenshot(notice, "session_notice");
  save_screenshot(tab, "tasks_section_login_paused");

  // The next check sees the login restored and the run goes on by itself, without another click on
  // start.
  scanned = true;
  ASSERT_TRUE(wait_run_end(tab)) << log_text(tab);
  EXPECT_EQ(tab->session_notice(), nullptr);
  EXPECT_TRUE(log_has(tab, LOGIN_BACK_TEXT));
  EXPECT_EQ(store_->get_task("t-1")->status, "success");
  // The task is processed once after the pause; the interruption costs neither the task nor a
  // second attempt.
  EXPECT_EQ(flow.calls.load(), 1);
}

}  // namespace
}  // namespace kavori::test
