// The task editor and its line editor offscreen on a real store: opening
// defaults, the total that a single unpriced line follows, the live
// arithmetic of the line editor, and what saving writes.
#include "gui/gui_test_support.hpp"

#include "core/platform.hpp"
#include "ui/issue_confirmation.hpp"
#include "ui/task_editor.hpp"

#include <QLabel>

#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kavori::test {
namespace {

using ui::TaskEditorDialog;

// The total is text, as in the store, and an empty string means that none was given.
Json task_with_items(const std::string& id, const std::string& status, Json items,
                     const std::string& total = "121.00") {
  return Json{{"task_id", id},
              {"buyer_name", "测试购方"},
              {"buyer_tax_id", "91310000MA1FL0XX0X"},
              {"buyer_email", "buyer@example.cn"},
              {"total_amount", total},
              {"status", status},
              {"note", "备注一"},
              {"invoice_subject", {{"id", "subj-1"}, {"name", "甲公司"}}},
              {"items", std::move(items)},
              {"created_at", "2026-07-28T09:30:00+00:00"}};
}

// Quantity, price and amount are text too, so a test can leave one empty and see what the editor
// fills in. The search keyword is built from the name: 服务A gives *现代服务*服务A.
Json line(const std::string& name, const std::string& qty, const std::string& price, const std::string& amount,
          const std::string& unit = "次") {
  return Json{{"product_id", "p-1"}, {"product_name", name}, {"search_keyword", "*现代服务*" + name},
              {"spec", "S"},         {"unit", unit},         {"quantity", qty},
              {"unit_price", price}, {"amount", amount}};
}

// The two counters are raised by the callbacks handed to the dialogs, so a test can tell how often
// a save or an answer asked for a sync or a reload.
class TaskEditorTest : public GuiTest {
 protected:
  TaskEditorDialog* open(const Json& task) {
    store_->upsert_invoice_task(task);
    // The dialog gets the record read back from the store, not the JSON passed in, so it sees what
    // the store made of it.
    auto* dialog = new TaskEditorDialog(
        nullptr, store_, *store_->get_task(json_text(task, "task_id")), [this] { ++syncs_; }, [this] { ++reloads_; });
    dialog->show();
    return dialog;
  }
  // A task whose invoice may exist, as a run leaves it.
  TaskEditorDialog* open_marked(const std::string& learned_number = "") {
    store_->upsert_invoice_task(task_with_items("t-m", "pending", Json::array({line("服务A", "1", "121", "121")})));
    // The task must already be stored, since the mark is set by id. An empty learned_number stands
    // for a run that did not get to know the invoice number.
    store_->mark_task_issue_unconfirmed("t-m", "发票可能已开具，请在税局确认：等待发票下载按钮超时", learned_number);
    auto* dialog = new TaskEditorDialog(
        nullptr, store_, *store_->get_task("t-m"), [this] { ++syncs_; }, [this] { ++reloads_; }, data_dir_);
    dialog->show();
    return dialog;
  }
  // Reads the text on display, which can lag behind the data in lines(); some tests below rely on
  // that difference.
  static QString cell(TaskEditorDialog* d, int row, int col) { return d->items_table()->topLevelItem(row)->text(col); }
  int syncs_ = 0;
  int reloads_ = 0;
};

TEST_F(TaskEditorTest, OpensWithTheTaskFieldsStatusAndNormalisedLines) {
  // Three entries give two rows, because the bare string "junk" is no line object and is skipped.
  // The last line has just an amount: quantity becomes 1, so the price is 30 / 1 = 30.
  auto* d = open(task_with_items(
      "t-1", "pending", Json::array({line("服务A", "2", "50.50", ""), "junk", line("服务B", "", "", "30", "")})));
  EXPECT_EQ(d->windowTitle(), "编辑任务");
  EXPECT_EQ(d->field("buyer_name")->text(), "测试购方");
  EXPECT_EQ(d->field("total_amount")->text(), "121.00");
  EXPECT_EQ(d->field("invoice_subject_name")->text(), "甲公司");
  EXPECT_TRUE(d->pending_radio()->isChecked());
  ASSERT_EQ(d->items_table()->topLevelItemCount(), 2);
  QStringList headings;
  for (int c = 0; c < d->items_table()->columnCount(); ++c) headings << d->items_table()->headerItem()->text(c);
  EXPECT_EQ(headings, (QStringList{"品名", "规格", "单位", "数量", "单价", "总金额"}));
  EXPECT_EQ(d->items_table()->columnWidth(0), 170);
  EXPECT_EQ(cell(d, 0, 5), "101");  // 2 x 50.50
  EXPECT_EQ(cell(d, 1, 2), "项");   // empty unit
  EXPECT_EQ(cell(d, 1, 3), "1");    // empty quantity
  EXPECT_EQ(cell(d, 1, 4), "30");   // price from the amount
  // the hidden members are kept
  EXPECT_EQ(d->lines()[0]->product_id, "p-1");
  EXPECT_EQ(d->lines()[0]->search_keyword, "*现代服务*服务A");
}

TEST_F(TaskEditorTest, TaskWithoutLinesHasOneEmptyLineAndCannotBeSavedEmpty) {
  auto* d = open(task_with_items("t-1", "pending", Json::array()));
  const TaskRecord before = *store_->get_task("t-1");
  ASSERT_EQ(d->items_table()->topLevelItemCount(), 1);
  EXPECT_EQ(cell(d, 0, 2), "项");
  EXPECT_FALSE(d->save());
  ASSERT_NE(prompter_->last(), nullptr);
  EXPECT_EQ(prompter_->last()->kind, "warning");
  EXPECT_EQ(prompter_->last()->title, "商品明细为空");
  EXPECT_EQ(prompter_->last()->text, "请至少保留一条商品明细。");
  EXPECT_TRUE(d->isVisible());
  // A refused save must leave the stored record alone, down to its update time, and must not ask
  // for a sync.
  EXPECT_EQ(store_->get_task("t-1")->sync_status, before.sync_status);
  EXPECT_EQ(store_->get_task("t-1")->updated_at, before.updated_at);
  EXPECT_EQ(syncs_, 0);
}

TEST_F(TaskEditorTest, SingleUnpricedLineFollowsTheTotalUntilItHasAPrice) {
  // A price of "0" counts as no price, so this line still follows the total.
  auto* d = open(task_with_items("t-1", "pending", Json::array({line("咨询", "4", "0", "")}), ""));
  // The total is spread over the quantity: 100 / 4 = 25.
  d->field("total_amount")->setText("100");
  EXPECT_EQ(d->lines()[0]->amount, "100");
  EXPECT_EQ(d->lines()[0]->unit_price, "25");
  EXPECT_EQ(cell(d, 0, 4), "25");
  EXPECT_EQ(cell(d, 0, 5), "100");
  // The line now has the price 25, so a new total no longer reaches it; otherwise the amount would
  // become 300 and the price 75.
  d->field("total_amount")->setText("300");
  EXPECT_EQ(d->lines()[0]->amount, "100");
  EXPECT_EQ(d->lines()[0]->unit_price, "25");

  // With two lines the total never touches them.
  auto* two =
      open(task_with_items("t-2", "pending", Json::array({line("A", "1", "0", ""), line("B", "1", "0", "")}), ""));
  two->field("total_amount")->setText("100");
  EXPECT_EQ(two->lines()[0]->amount, "0");
}

TEST_F(TaskEditorTest, LineEditorComputesWhileTypingAndOnItsButtons) {
  auto* d = open(task_with_items("t-1", "pending", Json::array({line("服务A", "1", "", "")})));
  // edit_selected_line() works on the table's current row, so one has to be chosen first.
  d->items_table()->setCurrentItem(d->items_table()->topLevelItem(0));
  ui::TaskLineEditorDialog* e = d->edit_selected_line();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->windowTitle(), "修改商品明细");
  // The amount follows both fields while they are typed; after the quantity it is 2 x 50.5 = 101.
  e->entry("unit_price")->setText("50.5");
  e->entry("quantity")->setText("2");
  EXPECT_EQ(e->entry("amount")->text(), "101");

  // An amount with no usable price derives the price.
  e->entry("unit_price")->setText("");
  e->entry("amount")->setText("90");
  EXPECT_EQ(e->entry("unit_price")->text(), "45");
  // A price in place: "按金额反推单价" leaves the line alone.
  e->entry("amount")->setText("1000");
  e->button("按金额反推单价")->click();
  EXPECT_EQ(e->entry("unit_price")->text(), "45");
  e->button("按数量和单价计算金额")->click();
  EXPECT_EQ(e->entry("amount")->text(), "90");

  // The table row changes only on "保存", which also sets the total.
  EXPECT_EQ(cell(d, 0, 5), "0");
  e->button("保存")->click();
  EXPECT_EQ(cell(d, 0, 3), "2");
  EXPECT_EQ(cell(d, 0, 4), "45");
  EXPECT_EQ(cell(d, 0, 5), "90");
  EXPECT_EQ(d->field("total_amount")->text(), "90");
}

TEST_F(TaskEditorTest, TextTypedInTheLineEditorStaysWhenItIsClosed) {
  auto* d = open(task_with_items("t-1", "pending", Json::array({line("服务A", "1", "10", "10")})));
  ui::TaskLineEditorDialog* e = d->open_line_editor(0);
  ASSERT_NE(e, nullptr);
  e->entry("product_name")->setText("服务A改");
  e->close();
  // Closing writes the typed text into the line's data without a click on the save button.
  EXPECT_EQ(d->lines()[0]->product_name, "服务A改");
  EXPECT_EQ(cell(d, 0, 0), "服务A");  // redrawn only by 保存
  // There is one line, at index 0; an index past the end gives no editor.
  EXPECT_EQ(d->open_line_editor(5), nullptr);
}

TEST_F(TaskEditorTest, SavingWritesTheTrimmedFieldsLinesAndStatus) {
  // from is the stored status when the second dialog opens. A running task saved without choosing
  // success goes back to pending.
  struct Case {
    std::string from;
    bool choose_success;
    std::string expected_status;
  };
  const std::vector<Case> cases = {
      {"running", false, "pending"}, {"pending", true, "success"}, {"pending", false, "pending"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + (c.choose_success ? " -> success" : " -> pending"));
    const std::string id = "t-" + std::to_string(++n);
    // This first dialog serves to put the task into the store. It is closed unsaved, and a second
    // one is opened on the record as it stands after the status change.
    auto* d =
        open(task_with_items(id, "pending", Json::array({line("服务A", "2", "50.50", ""), line("", "1", "5", "")})));
    if (c.from == "running") store_->mark_task_running(id);
    d->close();
    d = new TaskEditorDialog(
        nullptr, store_, *store_->get_task(id), [this] { ++syncs_; }, [this] { ++reloads_; });
    d->show();
    // Neither starting status preselects success, so that outcome comes from the test's own
    // choice.
    EXPECT_EQ(d->success_radio()->isChecked(), false);
    (c.choose_success ? d->success_radio() : d->pending_radio())->setChecked(true);
    d->field("buyer_name")->setText("  新购方  ");
    d->field("buyer_email")->setText(" new@buyer.cn ");
    d->field("note")->setText(" 改备注 ");
    // The named line gives 2 x 50.50 = 101. Had the nameless line counted with its 1 x 5, the
    // total would be 106.
    d->field("total_amount")->setText("");  // emptied: the lines' total

    ASSERT_TRUE(d->save());

    const TaskRecord t = *store_->get_task(id);
    EXPECT_EQ(t.buyer_name, "新购方");
    EXPECT_EQ(t.buyer_email, "new@buyer.cn");
    EXPECT_EQ(t.note, "改备注");
    EXPECT_EQ(t.total_amount, "101");
    EXPECT_EQ(t.status, c.expected_status);
    if (c.expected_status == "pending") {
      EXPECT_EQ(t.sync_status, "pending_edit_sync");
    }
    ASSERT_EQ(t.items.size(), 1u);  // the line without a name is dropped
    EXPECT_EQ(json_text(t.items[0], "product_name"), "服务A");
    EXPECT_EQ(json_text(t.items[0], "amount"), "101");
    EXPECT_EQ(json_text(t.items[0], "search_keyword"), "*现代服务*服务A");
  }
  // Three saves, three syncs and three reloads: the dialogs closed unsaved add nothing.
  EXPECT_EQ(syncs_, 3);
  EXPECT_EQ(reloads_, 3);
}

TEST_F(TaskEditorTest, MarkedTaskOffersTheTwoAnswersInPlaceOfTheStatus) {
  // The number learned during the run is offered in the entry, so the user can confirm it without
  // typing.
  auto* d = open_marked("26342000002239653841");
  ui::IssueConfirmBox* box = d->issue_confirm_box();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->title(), "开具确认");
  EXPECT_EQ(box->number_entry()->text(), "26342000002239653841");
  EXPECT_EQ(box->issued_button()->text(), "已开具");
  EXPECT_EQ(box->not_issued_button()->text(), "未开具，重新开票");
  EXPECT_EQ(box->findChild<QLabel*>("issue_confirm_reason")->text(),
            "发票可能已开具，请在税局确认：等待发票下载按钮超时");
  // A child widget is never visible in an unshown dialog, so this check has meaning because
  // open_marked() has shown it.
  EXPECT_FALSE(d->pending_radio()->isVisible());
  EXPECT_FALSE(d->success_radio()->isVisible());

  // An unmarked task shows the status choice as before.
  auto* plain = open(task_with_items("t-p", "pending", Json::array({line("服务A", "1", "121", "121")})));
  EXPECT_EQ(plain->issue_confirm_box(), nullptr);
  EXPECT_TRUE(plain->pending_radio()->isVisible());
}

TEST_F(TaskEditorTest, IssuedAnswerWithNumberAndHandDownloadedPdf) {
  auto* d = open_marked();
  ui::IssueConfirmBox* box = d->issue_confirm_box();
  const TaskRecord before = *store_->get_task("t-m");
  // Empty, too short, a letter as the twentieth character, and path characters. The number becomes
  // part of the copied PDF's file name, so it has to be checked before any file is written.
  for (const char* bad : {"", "12345", "2634200000223965384X", "../2634200000"}) {
    SCOPED_TRACE(bad);
    box->number_entry()->setText(QString::fromUtf8(bad));
    // Cleared in each round, so that last() cannot be the warning from the round before.
    prompter_->clear();
    EXPECT_FALSE(box->confirm_issued());
    ASSERT_NE(prompter_->last(), nullptr);
    EXPECT_EQ(prompter_->last()->title, "发票号码无效");
    EXPECT_EQ(store_->get_task("t-m")->updated_at, before.updated_at);
  }

  const auto hand = data_dir_ / "下载" / "dzfp_26342000002239653841.pdf";
  std::filesystem::create_directories(hand.parent_path());
  std::ofstream(hand, std::ios::binary) << "%PDF-1.4\n% by hand\n%%EOF\n";
  // Queued before choose_pdf(), which takes it as the user's pick in the file dialog.
  prompter_->open_answers.push_back(QString::fromStdString(hand.string()));
  box->choose_pdf();
  EXPECT_EQ(box->pdf_label()->text(), "已选择：dzfp_26342000002239653841.pdf");
  // The outer spaces are trimmed, as the stored number below shows.
  box->number_entry()->setText(" 26342000002239653841 ");
  ASSERT_TRUE(box->confirm_issued());

  const TaskRecord t = *store_->get_task("t-m");
  EXPECT_EQ(t.status, "success");
  EXPECT_EQ(t.sync_status, "pending_sync");  // reported by the next result upload
  EXPECT_FALSE(t.issue_unconfirmed);
  EXPECT_EQ(t.failure_reason, "");
  EXPECT_EQ(t.invoice_number, "26342000002239653841");
  // The copy goes to today's invoice directory under a name made of buyer and number, whatever the
  // chosen file was called.
  const auto copied = invoice_pdf_dir_for_today(data_dir_) / "测试购方_26342000002239653841.pdf";
  EXPECT_EQ(std::filesystem::path(t.local_pdf_path), std::filesystem::absolute(copied));
  std::ifstream in(copied, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), "%PDF-1.4\n% by hand\n%%EOF\n");
  EXPECT_TRUE(std::filesystem::exists(hand));  // the merchant's own copy stays
  EXPECT_EQ(syncs_, 1);
  EXPECT_EQ(reloads_, 1);
  EXPECT_FALSE(d->isVisible());
}

TEST_F(TaskEditorTest, IssuedAnswerWithoutPdfAndAFileThatIsNoPdf) {
  auto* d = open_marked("26342000002239653841");
  ui::IssueConfirmBox* box = d->issue_confirm_box();
  // The file has neither a PDF name nor PDF content. Choosing it raises no failure here;
  // confirming is what refuses it, and the task stays marked.
  const auto not_pdf = data_dir_ / "note.txt";
  std::ofstream(not_pdf) << "not an invoice";
  prompter_->open_answers.push_back(QString::fromStdString(not_pdf.string()));
  box->choose_pdf();
  EXPECT_FALSE(box->confirm_issued());
  EXPECT_EQ(prompter_->last()->title, "PDF文件无效");
  EXPECT_TRUE(store_->get_task("t-m")->issue_unconfirmed);

  // Without a file the number alone settles it.
  d->close();
  // A new dialog starts with no file chosen. The number is not typed again: it comes from the
  // stored record, where the mark put it.
  d = new TaskEditorDialog(
      nullptr, store_, *store_->get_task("t-m"), [this] { ++syncs_; }, [] {}, data_dir_);
  d->show();
  ASSERT_TRUE(d->issue_confirm_box()->confirm_issued());
  const TaskRecord t = *store_->get_task("t-m");
  EXPECT_EQ(t.status, "success");
  EXPECT_EQ(t.invoice_number, "26342000002239653841");
  // No file was given, so the task succeeds with an empty path.
  EXPECT_EQ(t.local_pdf_path, "");
}

TEST_F(TaskEditorTest, NotIssuedAnswerAsksFirstThenMakesTheTaskPendingAgain) {
  auto* d = open_marked("26342000002239653841");
  ui::IssueConfirmBox* box = d->issue_confirm_box();
  // Answering no leaves everything as it was: the mark stays and no sync is asked for.
  prompter_->ask_answers = {false};
  EXPECT_FALSE(box->confirm_not_issued());
  ASSERT_NE(prompter_->last(), nullptr);
  EXPECT_EQ(prompter_->last()->kind, "ask");
  // The question quotes the known number, so the user can look that invoice up before having the
  // task issued again.
  EXPECT_TRUE(prompter_->last()->text.contains("26342000002239653841"));
  EXPECT_TRUE(store_->get_task("t-m")->issue_unconfirmed);
  EXPECT_EQ(syncs_, 0);

  // The same box can be used again after a refusal. This time the mark, the reason and the learned
  // number are cleared together, so the pending task carries nothing over from the earlier
  // attempt.
  prompter_->ask_answers = {true};
  ASSERT_TRUE(box->confirm_not_issued());
  const TaskRecord t = *store_->get_task("t-m");
  EXPECT_FALSE(t.issue_unconfirmed);
  EXPECT_EQ(t.status, "pending");
  EXPECT_EQ(t.failure_reason, "");
  EXPECT_EQ(t.invoice_number, "");
  EXPECT_EQ(reloads_, 1);
  EXPECT_FALSE(d->isVisible());
}

}  // namespace
}  // namespace kavori::test
