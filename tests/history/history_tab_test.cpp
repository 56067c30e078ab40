// HistoryOrdersTab offscreen on a real store file, with its tasks pulled from
// the real sandbox: paging and its clamping, search, the subject filter, the
// details dialog, the retention box, and inside the main window the start-up
// clean-up and the refresh after sync events beside the tasks section's own
// reactions.
#include "history_fixture.hpp"

#include "core/formatting.hpp"
#include "core/platform.hpp"
#include "history/pdf_retention.hpp"
#include "ui/history_detail_dialog.hpp"
#include "ui/history_orders_tab.hpp"
#include "ui/main_window.hpp"
#include "ui/subject_filter.hpp"
#include "ui/tasks_tab.hpp"

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace kavori::test {
namespace {

namespace fs = std::filesystem;
using ui::HistoryOrdersTab;

TEST_F(HistoryTabTest, PulledTasksArePagedTwentyAtATimeAndThePageStaysInRange) {
  // Numbers 9, 18, 27, 36 and 45 fail and the other 40 succeed. Both kinds are finished, so the
  // history lists all 45.
  for (int n = 1; n <= 45; ++n) service_task(n, n % 9 ? "success" : "failed");
  // The three waiting tasks share the number 90, which is why the walk through the pages looks for
  // 购方90.
  for (const char* waiting : {"pending", "locked", "running"}) service_task(90, waiting);
  service_task(99, "success", "subj-demo-1", "2020-01-01T00:00:00+00:00");  // outside the 30 days
  HistoryOrdersTab* tab = make_tab();
  // Until the first page is read the label has no page size part. The failing pull further down
  // uses this to show that nothing was read.
  EXPECT_EQ(page_text(tab), "第 1/1 页，共 0 条");

  pull(tab);
  ASSERT_NE(prompter_->last(), nullptr);
  EXPECT_EQ(prompter_->last()->kind, "info");
  EXPECT_EQ(prompter_->last()->title, "同步完成");
  // The 48 are the 45 finished tasks and the three waiting ones; the task from 2020 is not among
  // them. All 48 go into the store, but the history page counts only the finished ones.
  EXPECT_EQ(prompter_->last()->text, "已从服务器同步最近30天历史任务 48 条");
  EXPECT_EQ(log_, std::vector<std::string>{"已从服务器同步最近30天历史任务 48 条"});
  const Json call = sandbox_.wait_for_call("/api/client/tasks/pull/");
  EXPECT_EQ(json_text(call["params"], "days"), "30");
  EXPECT_EQ(store_->list_all_tasks().size(), 48u);

  EXPECT_EQ(page_text(tab), "第 1/3 页，共 45 条，每页 20 条");
  EXPECT_EQ(tab->table_rows().size(), 20u);
  // The walk presses 上一页 on the first page and 下一页 on the last one, at both ends of the range.
  // There the page must stay where it is and not run to 0 or 4.
  const std::vector<std::pair<const char*, QString>> steps = {
      {"上一页", "第 1/3 页，共 45 条，每页 20 条"}, {"下一页", "第 2/3 页，共 45 条，每页 20 条"},
      {"下一页", "第 3/3 页，共 45 条，每页 20 条"}, {"下一页", "第 3/3 页，共 45 条，每页 20 条"},
      {"上一页", "第 2/3 页，共 45 条，每页 20 条"}, {"上一页", "第 1/3 页，共 45 条，每页 20 条"},
      {"上一页", "第 1/3 页，共 45 条，每页 20 条"},
  };
  // Pages are visited more than once, so the ids go into a set. Exactly 45 different ids mean that
  // no task is lost between two pages.
  std::set<QString> seen;
  for (const auto& [button, text] : steps) {
    click_page(tab, button);
    EXPECT_EQ(page_text(tab), text) << button;
    for (const auto& row : tab->table_rows()) {
      EXPECT_FALSE(row.at("buyer_name") == "购方90") << "a waiting task is listed";
      seen.insert(row.at("task_id"));
    }
    // Two full pages take 40 of the 45 tasks, which leaves 5.
    if (tab->current_page() == 3) {
      EXPECT_EQ(tab->table_rows().size(), 5u);
    }
  }
  EXPECT_EQ(seen.size(), 45u);

  // One row's texts, column by column.
  const Json t1 = sandbox_.tasks()[0];
  // The row checks below rest on the sandbox's first task being number 1, so this is asserted
  // before its values are used.
  ASSERT_EQ(json_text(t1, "buyer_name"), "购方1");
  // The walk ended on page 1, so two steps lead to page 3. Its last row is the oldest task because
  // the newest come first.
  click_page(tab, "下一页");
  click_page(tab, "下一页");
  const auto rows = tab->table_rows();
  const auto& last = rows.back();  // the oldest finished task
  EXPECT_EQ(last.at("task_id"), QString::fromStdString(json_text(t1, "task_id")));
  EXPECT_EQ(last.at("buyer_name"), "购方1");
  EXPECT_EQ(last.at("product_names"), "技术服务");
  EXPECT_EQ(last.at("quantities"), "1");
  EXPECT_EQ(last.at("unit_prices"), "121");
  EXPECT_EQ(last.at("total_amount"), "121");
  EXPECT_EQ(last.at("invoice_number"), "253410000001");
  EXPECT_EQ(last.at("buyer_email"), "buyer1@example.cn");
  EXPECT_EQ(last.at("status"), "开票成功");
  EXPECT_EQ(last.at("finished_at"),
            QString::fromStdString(format_client_datetime(json_text(t1, "finished_at"), false)));
  EXPECT_EQ(last.at("operation"), "再次邮件发送");
  QStringList headings;
  // The order of the columns matters beyond the headings: the double click test addresses 商品 as
  // column 1 and 操作 as column 9.
  for (int c = 0; c < tab->table()->columnCount(); ++c) headings << tab->table()->headerItem()->text(c);
  EXPECT_EQ(headings, (QStringList{"购方名称", "商品", "数量", "单价", "总金额", "发票号码", "邮箱", "状态", "完成时间",
                                   "操作"}));
}

TEST_F(HistoryTabTest, SearchClearAndTheSubjectFilterStartAgainAtPageOne) {
  // Tasks 23 to 25 belong to the second subject, so its filter leaves three. 25 tasks fill two
  // pages, which gives the search a page to come back from.
  for (int n = 1; n <= 25; ++n) service_task(n, "success", n <= 22 ? "subj-demo-1" : "subj-demo-2");
  HistoryOrdersTab* tab = make_tab();
  pull(tab);
  click_page(tab, "下一页");
  ASSERT_EQ(tab->current_page(), 2);

  // 税号 and "bbb" find the tax id holding "BBB"; Return searches as the button does.
  tab->search_combo()->setCurrentText("税号");
  tab->keyword_entry()->setText("bbb");
  QTest::keyClick(tab->keyword_entry(), Qt::Key_Return);
  EXPECT_EQ(page_text(tab), "第 1/1 页，共 1 条，每页 20 条");
  ASSERT_EQ(tab->table_rows().size(), 1u);
  EXPECT_EQ(tab->table_rows()[0].at("buyer_name"), "购方7");
  // The keyword bbb stays in the box and only the searched field changes. No company name holds
  // it, so an empty result shows that the choice of field counts. Even with no rows the label
  // speaks of page 1 of 1.
  tab->search_combo()->setCurrentText("公司名称");
  click_page(tab, "搜索");
  EXPECT_EQ(page_text(tab), "第 1/1 页，共 0 条，每页 20 条");

  // Clearing empties the keyword and reads the page again at once, with no further press of the
  // search button.
  click_page(tab, "清空");
  EXPECT_EQ(tab->keyword_entry()->text(), "");
  EXPECT_EQ(page_text(tab), "第 1/2 页，共 25 条，每页 20 条");

  // The filter is chosen from page 2 on purpose: its three tasks fill only one page, so keeping
  // the old page number would point past the end.
  click_page(tab, "下一页");
  ASSERT_TRUE(tab->subject_filter()->choose("subj-demo-2"));
  EXPECT_EQ(store_->get_setting(ui::HISTORY_SUBJECT_FILTER_KEY), "subj-demo-2");
  EXPECT_EQ(page_text(tab), "第 1/1 页，共 3 条，每页 20 条");

  // The pull asks for the filter's subject.
  sandbox_.clear_calls();
  // The first pull of this test also reached this path. The recorded calls are cleared beforehand
  // so that the subject is read from the new request.
  pull(tab);
  const Json call = sandbox_.wait_for_call("/api/client/tasks/pull/");
  EXPECT_EQ(json_text(call["params"], "subject_id"), "subj-demo-2");
  EXPECT_EQ(prompter_->last()->text, "已从服务器同步最近30天历史任务 3 条");
}

TEST_F(HistoryTabTest, AFailingPullShowsTheServiceErrorAndMergesNothing) {
  service_task(1, "success");
  // The service answers with status 500 and a message of its own. The error box must carry that
  // message after its fixed opening words, so the user learns the cause.
  sandbox_.add_fault("/api/client/tasks/pull/", "http_500", 1, {{"status", 500}, {"message", "服务暂时不可用"}});
  HistoryOrdersTab* tab = make_tab();
  pull(tab);
  ASSERT_NE(prompter_->last(), nullptr);
  EXPECT_EQ(prompter_->last()->kind, "error");
  EXPECT_EQ(prompter_->last()->title, "同步失败");
  EXPECT_TRUE(prompter_->last()->text.startsWith("同步最近30天历史任务失败："))
      << prompter_->last()->text.toStdString();
  EXPECT_TRUE(prompter_->last()->text.contains("服务暂时不可用")) << prompter_->last()->text.toStdString();
  // A failed pull leaves no trace besides the error box: no task in the store, no line in the log,
  // and the label still as it was before any reading.
  EXPECT_TRUE(store_->list_all_tasks().empty());
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(page_text(tab), "第 1/1 页，共 0 条");
}

TEST_F(HistoryTabTest, ADoubleClickOutsideTheOperationColumnOpensTheDetails) {
  // The task is written straight to the store, so no pull is needed. Its numbers carry trailing
  // zeros and its times are UTC, because the dialog is to show both in another form. It has no
  // invoice number, which must give an empty field.
  store_->upsert_invoice_task(
      Json{{"task_id", "local-1"},
           {"status", "failed"},
           {"buyer_name", "详情购方"},
           {"buyer_tax_id", "91310000MA1K00001X"},
           {"buyer_email", "detail@example.cn"},
           {"total_amount", "150.50"},
           {"invoice_subject", {{"id", "subj-demo-1"}, {"name", "演示主体一"}}},
           {"items",
            Json::array(
                {Json{{"product_name", "服务A"}, {"quantity", "2.000"}, {"unit_price", "50.25"}, {"amount", "100.50"}},
                 Json{{"product_name", "服务B"}, {"quantity", "1"}, {"unit_price", "50.00"}, {"amount", "50.00"}}})},
           {"local_pdf_path", "/data/fapiao_pdf/2026-07-28/a.pdf"},
           {"failure_reason", "税局页面超时"},
           {"created_at", "2026-07-28T09:32:04+00:00"},
           {"finished_at", "2026-07-28T09:40:00+00:00"},
           {"updated_at", "2026-07-28T09:41:05+00:00"}});
  HistoryOrdersTab* tab = make_tab();
  // The tab is not told of a direct write to the store, so the page has to be read explicitly.
  tab->refresh(true);
  ASSERT_EQ(tab->table_rows().size(), 1u);

  // In the operation column a double click opens nothing.
  QTest::mouseDClick(tab->table()->viewport(), Qt::LeftButton, {}, cell_point(tab, 0, 9));
  pump_events();
  EXPECT_TRUE(tab->findChildren<ui::HistoryDetailDialog*>().isEmpty());

  QTest::mouseDClick(tab->table()->viewport(), Qt::LeftButton, {}, cell_point(tab, 0, 1));
  pump_events();
  const auto dialogs = tab->findChildren<ui::HistoryDetailDialog*>();
  ASSERT_EQ(dialogs.size(), 1);
  ui::HistoryDetailDialog* dialog = dialogs[0];
  EXPECT_EQ(dialog->windowTitle(), "历史订单详情");
  EXPECT_TRUE(dialog->isModal());
  // The amount 150.50 loses its trailing zero, and 09:32:04 UTC appears as 17:32:04, eight hours
  // later. Text such as the failure reason is shown unchanged.
  const std::vector<std::pair<std::string, QString>> fields = {
      {"buyer_name", "详情购方"},
      {"buyer_tax_id", "91310000MA1K00001X"},
      {"buyer_email", "detail@example.cn"},
      {"invoice_subject_name", "演示主体一"},
      {"total_amount", "150.5"},
      {"invoice_number", ""},
      {"status", "开票失败"},
      {"local_pdf_path", "/data/fapiao_pdf/2026-07-28/a.pdf"},
      {"failure_reason", "税局页面超时"},
      {"created_at", "2026-07-28 17:32:04"},
      {"updated_at", "2026-07-28 17:41:05"},
  };
  for (const auto& [member, text] : fields) {
    // A member without a field stops the test here, before the lines below would use a null
    // pointer.
    ASSERT_NE(dialog->field(member), nullptr) << member;
    EXPECT_EQ(dialog->field(member)->text(), text) << member;
    EXPECT_TRUE(dialog->field(member)->isReadOnly()) << member;
  }
  QTreeWidget* items = dialog->items_table();
  ASSERT_EQ(items->topLevelItemCount(), 2);
  // The line items follow the same number form: 2.000 becomes 2 and 100.50 becomes 100.5, while
  // 50.25 keeps both decimals.
  EXPECT_EQ((QStringList{items->topLevelItem(0)->text(0), items->topLevelItem(0)->text(1),
                         items->topLevelItem(0)->text(2), items->topLevelItem(0)->text(3)}),
            (QStringList{"服务A", "2", "50.25", "100.5"}));
  EXPECT_EQ(items->topLevelItem(1)->text(3), "50");
  for (const char* text : {"更改邮箱发送发票", "再次邮箱发送发票", "关闭"})
    EXPECT_NE(dialog->button(QString::fromUtf8(text)), nullptr) << text;
  EXPECT_EQ(dialog->size(), QSize(900, 720));
  EXPECT_EQ(dialog->minimumSize(), QSize(760, 620));
  // The dialog must leave the tab's children after closing and not just be hidden. The events are
  // pumped first so that its removal can take place.
  QTest::mouseClick(dialog->button("关闭"), Qt::LeftButton);
  pump_events();
  EXPECT_TRUE(tab->findChildren<ui::HistoryDetailDialog*>().isEmpty());
  // Closing keeps the line table's widths and the dialog's size.
  EXPECT_EQ(store_->get_setting("ui.table.history.detail_items.columns"),
            R"({"amount":100,"product_name":160,"quantity":100,"unit_price":100})");
  // Only the leading size is checked; whatever the setting holds after it is left open.
  EXPECT_TRUE(store_->get_setting("ui.window.dialog.history_detail.geometry").starts_with("900x720"));
}

TEST_F(HistoryTabTest, TheRetentionBoxStoresWholeDaysOfAtLeastOne) {
  HistoryOrdersTab* tab = make_tab();
  // The box takes one answer per click, in this order: the first cancels, the second gives 45 and
  // the third gives 0.
  prompter_->integer_answers = {std::nullopt, 45, 0};

  // Cancelling shows the number box alone, with no confirmation after it, and stores nothing. With
  // no stored value the box offers 180.
  QTest::mouseClick(tab->button("设置"), Qt::LeftButton);  // cancelled
  ASSERT_EQ(prompter_->shown.size(), 1u);
  EXPECT_EQ(prompter_->shown[0].kind, "integer");
  EXPECT_EQ(prompter_->shown[0].title, "历史发票文件保留设置");
  EXPECT_EQ(prompter_->shown[0].text, "自动删除多少天前的历史发票文件？");
  EXPECT_EQ(prompter_->shown[0].initial, "180");
  EXPECT_EQ(store_->get_setting(history::HISTORY_PDF_RETENTION_KEY), "");

  QTest::mouseClick(tab->button("设置"), Qt::LeftButton);
  EXPECT_EQ(store_->get_setting(history::HISTORY_PDF_RETENTION_KEY), "45");
  // The cancelled click left one entry, and this one adds two: the number box at index 1 and the
  // confirmation at index 2. The next click fills 3 and 4 in the same way.
  ASSERT_EQ(prompter_->shown.size(), 3u);
  EXPECT_EQ(prompter_->shown[2].title, "已保存");
  EXPECT_EQ(prompter_->shown[2].text, "已设置为自动删除 45 天前的历史发票文件。");

  QTest::mouseClick(tab->button("设置"), Qt::LeftButton);  // the box allows nothing below 1
  // The box starts from the stored 45 and no longer from 180. The answer 0 is raised to 1, and the
  // confirmation names the value stored, not the one entered.
  EXPECT_EQ(prompter_->shown[3].initial, "45");
  EXPECT_EQ(store_->get_setting(history::HISTORY_PDF_RETENTION_KEY), "1");
  EXPECT_EQ(prompter_->shown[4].text, "已设置为自动删除 1 天前的历史发票文件。");
}

// "导出Excel" writes the section's current search, every page of it, to the
// file picked in the save box, off the GUI thread.
TEST_F(HistoryTabTest, ExportWritesEveryPageOfTheCurrentSearchToThePickedFile) {
  Json tasks = Json::array();
  // Every third task goes to 乙公司, which leaves 30 of the 45 for the search on 甲. The seconds run
  // from 11 to 55, so they always have two digits and every finish time differs.
  for (int n = 1; n <= 45; ++n)
    tasks.push_back(Json{{"task_id", "e-" + std::to_string(n)},
                         {"status", "success"},
                         {"buyer_name", (n % 3 ? "甲公司" : "乙公司") + std::to_string(n)},
                         {"total_amount", "10.00"},
                         {"finished_at", "2026-07-01T08:00:" + std::to_string(10 + n % 50) + "+00:00"}});
  store_->upsert_invoice_tasks(tasks);
  HistoryOrdersTab* tab = make_tab();
  tab->keyword_entry()->setText("甲");
  click_page(tab, "搜索");
  ASSERT_EQ(page_text(tab), "第 1/2 页，共 30 条，每页 20 条");

  // The picked name has no extension on purpose: the file is expected as 导出.xlsx, so the export
  // has to add it.
  const std::filesystem::path target = data_dir_ / "导出";
  prompter_->save_answers = {std::nullopt, QString::fromStdString(target.string())};
  QTest::mouseClick(tab->button("导出Excel"), Qt::LeftButton);  // cancelled in the box
  // A cancelled save box starts no export and brings no second message.
  EXPECT_FALSE(tab->export_running());
  ASSERT_EQ(prompter_->shown.size(), 1u);
  EXPECT_EQ(prompter_->shown[0].kind, "save_file");
  EXPECT_EQ(prompter_->shown[0].title, "导出Excel");
  EXPECT_TRUE(prompter_->shown[0].text.startsWith("历史订单_")) << prompter_->shown[0].text.toStdString();

  QTest::mouseClick(tab->button("导出Excel"), Qt::LeftButton);
  // The file is complete only once the work off the GUI thread has ended, so nothing about it is
  // checked before that.
  ASSERT_TRUE(wait_until([&] { return !tab->export_running(); }, 20000));
  pump_events();
  const std::filesystem::path written = data_dir_ / "导出.xlsx";
  ASSERT_TRUE(std::filesystem::exists(written));
  ASSERT_NE(prompter_->last(), nullptr);
  EXPECT_EQ(prompter_->last()->title, "导出完成");
  // The table shows 20 rows, so a count of 30 means the export read past the page on screen. The
  // message names the path with the extension added, and the log repeats the same text.
  EXPECT_EQ(prompter_->last()->text.toStdString(), "已导出 30 条历史订单到 " + written.string());
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.back(), "已导出 30 条历史订单到 " + written.string());
  // The section's page is unchanged.
  EXPECT_EQ(page_text(tab), "第 1/2 页，共 30 条，每页 20 条");
}

TEST_F(HistoryInWindowTest, StartUpDeletesOldPdfsAndLogsItInTheTasksSection) {
  // The setting has to be stored before the window opens, because the clean-up runs at start-up
  // with the days it finds then.
  store_->set_setting(history::HISTORY_PDF_RETENTION_KEY, "30");
  const fs::path day = invoice_pdf_root(data_dir_) / "2026-01-01";
  fs::create_directories(day);
  std::ofstream(day / "a.pdf") << "%PDF-1.4\n";
  // The temporary stream has closed the file by the end of its statement, so no later write resets
  // this time. 60 days back is well past the 30 days kept.
  fs::last_write_time(day / "a.pdf", fs::file_time_type::clock::now() - std::chrono::hours(24 * 60));

  ui::MerchantClientApp* app = open_app();
  ASSERT_TRUE(app->main_shell_shown());
  // The clean-up may still be running when the main shell is shown, so the test waits for its line
  // in the log.
  ASSERT_TRUE(wait_until([&] { return tasks_log(app).contains("已自动清理"); })) << tasks_log(app).toStdString();
  // endsWith leaves room for whatever the log puts before the message on its line.
  EXPECT_TRUE(tasks_log(app).endsWith("已自动清理 30 天前的历史发票文件：删除文件 1 个，删除空文件夹 1 个"))
      << tasks_log(app).toStdString();
  // The folder held only this one file, so it is removed together with it.
  EXPECT_FALSE(fs::exists(day));
}

// A sync pass that wrote no task reads no page; after a task write, a new
// search text or another page the page is read again and shows the store's.
TEST_F(HistoryInWindowTest, IdleSyncEventsReadNoPageAndEveryChangeIsShown) {
  ui::MerchantClientApp* app = open_app();
  app->_show_section("history");
  HistoryOrdersTab* history = ui::history_tab_of(*app);
  ASSERT_NE(history, nullptr);
  // All these tasks share one finish time, so no order among them is assumed here; shows_store
  // takes the order from the store's own query.
  auto finished = [&](const std::string& id, const std::string& buyer) {
    store_->upsert_invoice_task(Json{{"task_id", id},
                                     {"status", "success"},
                                     {"buyer_name", buyer},
                                     {"buyer_tax_id", "X"},
                                     {"total_amount", "1"},
                                     {"finished_at", "2026-07-28T09:40:00+00:00"}});
  };
  for (int i = 0; i < 25; ++i) finished("f-" + std::to_string(100 + i), "完成购方" + std::to_string(i));
  history->refresh(true);
  ASSERT_EQ(history->table_rows().size(), 20u);
  // These are the two events of a sync pass, with every count at zero. The queue is drained here
  // directly, so the number of page reads can be compared as soon as this returns.
  auto pass_events = [&] {
    app->ui_queue()->post("task_events_synced", Json{{"count", 0}, {"applied", 0}, {"reconciled", 0}});
    app->ui_queue()->post("waiting_tasks_pulled", Json{{"count", 0}, {"new_count", 0}});
    app->drain_ui_queue_once();
  };
  // The store is asked with the keyword and page the section has now, and the ids are compared in
  // order. The sizes are compared first, because the loop indexes both lists by the same position.
  auto shows_store = [&] {
    const auto query_rows = store_->list_history_tasks_page(
        "", "buyer_name", history->keyword_entry()->text().toStdString(), history->current_page(), 20);
    const auto rows = history->table_rows();
    if (rows.size() != query_rows.size()) return false;
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].at("task_id").toStdString() != query_rows[i].task_id) return false;
    return true;
  };

  // The count is taken after the first full reading, so only reads caused by the idle passes can
  // change it.
  const auto reads = history->page_reads();
  const QString label = history->page_label()->text();
  pass_events();
  pass_events();
  EXPECT_EQ(history->page_reads(), reads);
  EXPECT_EQ(history->page_label()->text(), label);
  EXPECT_TRUE(shows_store());

  struct Change {
    const char* what;
    std::function<void()> apply;
    bool read_by_the_pass = true;  // false: the change reads the page itself
  };
  // The order matters, since each change builds on the state the one before left. The rename needs
  // the task f-200 added first, and the last entry clears the search text so that a second page
  // exists again.
  const std::vector<Change> changes = {
      {"a task finished", [&] { finished("f-200", "新完成购方"); }},
      {"a finished task renamed",
       [&] {
         store_->update_task_fields("f-200", {{"buyer_name", "改名购方"}});
       }},
      {"the search text", [&] { history->keyword_entry()->setText(QStringLiteral("完成购方1")); }},
      {"the page",
       [&] {
         // refresh(true) and next_page read by themselves, so the pass that follows finds nothing
         // new and must not read again.
         history->keyword_entry()->clear();
         history->refresh(true);
         history->next_page();
       },
       false},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    change.apply();
    // The count is taken after the change, so reads made by the change itself are left out.
    const auto before = history->page_reads();
    pass_events();
    // A pass posts two events, yet one change may cost only one read.
    EXPECT_EQ(history->page_reads(), before + (change.read_by_the_pass ? 1 : 0));
    EXPECT_TRUE(shows_store());
    // A second pass without a new change must read nothing, which shows that the section remembers
    // what it has already read.
    const auto after = history->page_reads();
    pass_events();
    EXPECT_EQ(history->page_reads(), after);
  }
  EXPECT_EQ(history->current_page(), 2);
  // The 25 first tasks and f-200 make 26; the rename added none.
  EXPECT_EQ(history->page_label()->text(), "第 2/2 页，共 26 条，每页 20 条");
}

TEST_F(HistoryInWindowTest, SyncEventsRefreshTheHistoryBesideTheTasksSectionsReactions) {
  ui::MerchantClientApp* app = open_app();
  app->_show_section("history");
  HistoryOrdersTab* history = ui::history_tab_of(*app);
  ASSERT_NE(history, nullptr);
  // Here the label has its page size part although nobody called refresh: showing the section read
  // the page.
  EXPECT_EQ(history->page_label()->text(), "第 1/1 页，共 0 条，每页 20 条");

  // Each event that brings tasks: one more finished task appears in the history.
  int n = 0;
  for (const char* kind : {"task_new", "task_synced", "waiting_tasks_pulled", "task_events_synced"}) {
    ++n;
    store_->upsert_invoice_task(Json{{"task_id", "f-" + std::to_string(n)},
                                     {"status", "success"},
                                     {"buyer_name", "完成购方"},
                                     {"buyer_tax_id", "X"},
                                     {"total_amount", "1"},
                                     {"finished_at", "2026-07-28T09:40:0" + std::to_string(n) + "+00:00"}});
    // This task has no status and must not turn up in the history, so the table grows by one row
    // per round and not by two. It is the one the tasks section lists.
    store_->upsert_invoice_task(Json{{"task_id", "p-" + std::to_string(n)},
                                     {"buyer_name", "等待购方" + std::to_string(n)},
                                     {"buyer_tax_id", "X"},
                                     {"total_amount", "1"}});
    // waiting_tasks_pulled carries an object with counts; the other three kinds carry the task id
    // as plain text.
    app->ui_queue()->post(kind, std::string(kind) == "waiting_tasks_pulled" ? Json{{"count", 1}, {"new_count", 1}}
                                                                            : Json("p-" + std::to_string(n)));
    app->drain_ui_queue_once();
    EXPECT_EQ(history->table_rows().size(), static_cast<size_t>(n)) << kind;
  }
  // The tasks section reacted to the same events.
  const QString log = tasks_log(app);
  EXPECT_TRUE(log.contains("新任务已从审核同步到本地")) << log.toStdString();
  // task_synced is the second kind in the list, so its event names p-2.
  EXPECT_TRUE(log.contains("任务数据已同步到云端: p-2")) << log.toStdString();
  EXPECT_TRUE(log.contains("已自动同步新开票任务 1 条")) << log.toStdString();
  // The tasks section reloads off the GUI thread.
  ASSERT_TRUE(kavori::test::wait_until([&] { return !ui::tasks_tab_of(*app)->reload_running(); }));
  // The four p- tasks are listed here, one from each round, and none of the finished f- tasks.
  EXPECT_EQ(ui::tasks_tab_of(*app)->table_rows().size(), 4u);

  // Shown again: read from the store at once.
  store_->upsert_invoice_task(Json{{"task_id", "f-late"},
                                   {"status", "cancelled"},
                                   {"buyer_name", "后来的购方"},
                                   {"buyer_tax_id", "X"},
                                   {"total_amount", "1"}});
  // No event is posted for the late task, so only the change of section can bring it in. It was
  // cancelled and has no finish time, yet it counts as history: 4 + 1 = 5 rows.
  app->_show_section("tasks");
  app->_show_section("history");
  EXPECT_EQ(history->table_rows().size(), 5u);
}

TEST_F(HistoryInWindowTest, AtTheDefaultAndTheMinimumSizeNothingOfTheSectionIsCutOff) {
  for (int n = 1; n <= 45; ++n) {
    char stamp[40];
    // The day runs from 1 to 28 and the hour is a single digit after T0, so every stamp is a valid
    // time: n = 30 gives 2026-07-03T00:15:00+00:00. snprintf keeps the text within the array.
    std::snprintf(stamp, sizeof stamp, "2026-07-%02dT0%d:15:00+00:00", 1 + n % 28, n % 10);
    store_->upsert_invoice_task(Json{
        {"task_id", "t-" + std::to_string(n)},
        {"status", n % 11 ? "success" : "failed"},
        {"buyer_name", "上海测试科技有限公司" + std::to_string(n)},
        {"buyer_tax_id", "91310000MA1K" + std::to_string(100000 + n)},
        {"buyer_email", "buyer" + std::to_string(n) + "@example.cn"},
        {"total_amount", "121.00"},
        {"invoice_number", n % 11 ? "253412000000" + std::to_string(n) : ""},
        {"items",
         Json::array(
             {Json{{"product_name", "技术服务"}, {"quantity", "1"}, {"unit_price", "121.00"}, {"amount", "121.00"}}})},
        {"created_at", stamp},
        {"finished_at", stamp}});
  }
  ui::MerchantClientApp* app = open_app();
  app->_show_section("history");
  HistoryOrdersTab* history = ui::history_tab_of(*app);
  // The second of the three pages is a full one, with 20 rows. The label check after the loop also
  // shows that resizing does not change the page.
  history->next_page();
  for (const QSize size : {QSize(1180, 760), QSize(1000, 680)}) {
    app->resize(size);
    pump_events();
    expect_nothing_cut_off(history, size);
    // At least 6 * 32 = 192 pixels of the table must stay visible, at the smaller window size too.
    EXPECT_GE(history->table()->viewport()->height(), 6 * 32) << size.width() << "x" << size.height();
    save_screenshot(app, "history_" + std::to_string(size.width()) + "x" + std::to_string(size.height()));
  }
  EXPECT_EQ(history->page_label()->text(), "第 2/3 页，共 45 条，每页 20 条");

  // The loop ended on the small window, so the default size is restored before the picture with
  // the dialog over it is taken.
  app->resize(1180, 760);
  pump_events();
  // The dialog is opened by task id, without a double click. front() needs a row on the page, and
  // the second page has 20.
  ui::HistoryDetailDialog* dialog = history->open_detail_dialog(history->visible_tasks().front().task_id);
  ASSERT_NE(dialog, nullptr);
  pump_events();
  save_over_window(app, dialog, "history_detail_over_window");
  // These are the dialog's minimum and default sizes. The default comes last, so the screenshot
  // after the loop shows it.
  for (const QSize size : {QSize(760, 620), QSize(900, 720)}) {
    dialog->resize(size);
    pump_events();
    expect_nothing_cut_off(dialog, size);
  }
  save_screenshot(dialog, "history_detail_dialog");
}

}  // namespace
}  // namespace kavori::test
