// The manual-entry section in the main window, offscreen, on a real store
// file and the real sandbox service. Pauses of the AI job run on a clock that
// skips them, so a job that never ends gives up at once.
#include "ui/manual_entry_tab.hpp"
#include "core/clock.hpp"
#include "gui/gui_test_support.hpp"
#include "support/sandbox_process.hpp"
#include "support/sandbox_session.hpp"
#include "ui/main_window.hpp"
#include "ui/subject_filter.hpp"
#include "ui/tasks_tab.hpp"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace kavori::test {
namespace {

// Drives the manual-entry section as a merchant would, through clicks, typed characters and the
// line editor, and checks the widgets, the scripted message boxes, the store and the requests the
// sandbox received. The fixture saves a login to the store before open_app() builds the window,
// whose bootstrap then fills the lists. Service calls are answered while the window keeps running,
// so the helpers wait for a visible sign of the answer before a test goes on. Faults must be added
// before the action that triggers the call they are meant for. Delayed calls are released by the
// test itself, which fixes the order of the answers.
constexpr const char* AI_TEXT =
    "公司名称：安徽识别测试有限公司\n税号：91340100MA2AITEST1\n邮箱：ai@buyer.cn\n金额：88.88\n备注：三月服务费";
constexpr const char* DETAIL_PREFIX = "/api/client/manual-entry/ai/jobs/ai-";

class ManualEntryTest : public GuiTest {
 protected:
  // The default clock lives outside the fixture, so TearDown() has to set a RealClock again;
  // otherwise later tests in the same process would skip their pauses too. The session goes into
  // store_ here because open_app() hands that store to the window.
  void SetUp() override {
    GuiTest::SetUp();
    set_default_clock(std::make_shared<ScaledClock>(0.0));
    kavori::test::save_sandbox_session(*store_, sandbox_);
  }
  void TearDown() override {
    GuiTest::TearDown();
    set_default_clock(std::make_shared<RealClock>());
  }

  // The window with the manual-entry and tasks sections; waits for the
  // bootstrap unless told otherwise.
  void open_app(bool wait_for_bootstrap = true) {
    ui::AppHooks hooks;
    ui::install_manual_section(hooks);
    ui::install_tasks_section(hooks);
    app_ = new ui::MerchantClientApp(store_, hooks);
    app_->resize(1180, 760);
    app_->show();
    app_->_show_section("manual");
    pump_events();
    tab_ = ui::manual_entry_tab_of(*app_);
    ASSERT_NE(tab_, nullptr);
    if (wait_for_bootstrap) {
      // The label shows "--" until a quota policy has arrived, so a change of its text marks the
      // end of a successful bootstrap. After a failed one it stays as it is, and such tests must
      // pass false and wait for something else.
      ASSERT_TRUE(wait_until([this] { return tab_->ai_quota_label()->text() != "AI识别剩余次数：-- 次"; }));
    }
  }

  // Finds the button by its caption, so renaming one in the window breaks the tests that click it.
  // A disabled button takes no click.
  void click(const QString& text) {
    QPushButton* b = tab_->button(text);
    ASSERT_NE(b, nullptr) << text.toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
    pump_events();
  }
  // Types like a keyboard with an input method: one press and release per
  // character (QTest::keyClicks knows ASCII keys only).
  static void type(QWidget* w, const QString& text) {
    for (const QChar ch : text) {
      // The character travels in the event's text, since Chinese characters have no key code of
      // their own. One event pair per character also means that each one edits the field
      // separately, which the buyer search test counts on.
      QTest::sendKeyEvent(QTest::Press, w, Qt::Key_unknown, QString(ch), Qt::NoModifier);
      QTest::sendKeyEvent(QTest::Release, w, Qt::Key_unknown, QString(ch), Qt::NoModifier);
    }
  }
  // Adds to what the field already holds: "安", then "徽", then "测试" gives "安徽测试".
  void type_buyer(const QString& text) {
    type(tab_->buyer_combo()->lineEdit(), text);
    pump_events();
  }
  void select_row(int row) {
    tab_->items_table()->setCurrentItem(tab_->items_table()->topLevelItem(row));
    pump_events();
  }
  // Gives the text as displayed. The columns used in these tests are 0 product, 1 specification, 3
  // quantity, 4 unit price and 5 amount. A missing row gives a marker, so that it can't pass for
  // an empty cell.
  QString cell(int row, int column) const {
    QTreeWidgetItem* item = tab_->items_table()->topLevelItem(row);
    return item ? item->text(column) : QString("<no row>");
  }
  // Runs recognition of the text and waits until the button is back.
  void recognise(const QString& text) {
    tab_->ai_text_box()->setPlainText(text);
    click("AI识别添加");
    // The button is disabled while a job runs, so its return marks the end of success and failure
    // alike. ASSERT macros need a function that returns void.
    ASSERT_TRUE(wait_until([this] { return tab_->ai_button()->isEnabled(); }, 20000));
    pump_events();
  }
  // Saves and waits for the answer box.
  const ui::ScriptedPrompter::Shown* save_and_wait() {
    prompter_->clear();
    click("保存并审核");
    // This function returns a value, so a fatal ASSERT is not possible here. If the wait runs out,
    // the pointer may be null.
    EXPECT_TRUE(wait_until([this] { return !tab_->saving() && prompter_->last(); }, 20000));
    return prompter_->last();
  }
  // The path must match exactly and the latest matching call wins; the result is null if there was
  // none.
  Json last_body(const std::string& path) const {
    Json body;
    for (const Json& c : sandbox_.calls())
      if (json_text(c, "path") == path) body = c["body"];
    return body;
  }
  // Matches the start of the path, so one prefix covers detail calls of jobs whose ids the test
  // does not know.
  std::size_t calls_to(const std::string& prefix, const std::string& method = "GET") const {
    std::size_t n = 0;
    for (const Json& c : sandbox_.calls())
      if (json_text(c, "method") == method && json_text(c, "path").rfind(prefix, 0) == 0) ++n;
    return n;
  }

  SandboxProcess sandbox_;
  ui::MerchantClientApp* app_ = nullptr;
  ui::ManualEntryTab* tab_ = nullptr;
};

TEST_F(ManualEntryTest, BootstrapFillsTheListsCachesThemAndShowsTheQuota) {
  open_app();
  EXPECT_EQ(tab_->ai_quota_label()->text(), "AI识别剩余次数：20 次");
  EXPECT_EQ(tab_->subject_combo()->count(), 2);
  EXPECT_EQ(tab_->subject_combo()->currentText(), "合肥星河信息科技有限公司");
  EXPECT_EQ(tab_->product_combo()->count(), 3);
  // qr-demo-1 binds the default subject to prod-demo-1.
  EXPECT_EQ(tab_->product_combo()->currentText(), "信息技术服务费");
  ASSERT_EQ(tab_->items_table()->topLevelItemCount(), 1);
  EXPECT_EQ(cell(0, 0), "信息技术服务费");
  EXPECT_EQ(cell(0, 4), "");  // price 0.00: left for the merchant
  EXPECT_EQ(store_->list_cached_products().size(), 3u);
  EXPECT_EQ(store_->list_cached_qrcodes().size(), 2u);

  // The other subject proposes its QR code's product; its price sets the amount.
  tab_->subject_combo()->setCurrentText("南京云帆商贸有限公司");
  pump_events();
  EXPECT_EQ(tab_->product_combo()->currentText(), "办公用纸");
  EXPECT_EQ(cell(0, 5), "120");
  EXPECT_EQ(tab_->total_label()->text(), "120");
}

TEST_F(ManualEntryTest, SubjectsFirstFetchedByTheBootstrapReachTheOtherSectionsFilters) {
  // A first login: nothing cached yet when the tasks section builds its filter.
  open_app();
  auto* tasks = dynamic_cast<ui::TasksTab*>(app_->section("tasks"));
  ASSERT_NE(tasks, nullptr);
  QStringList offered;
  for (auto* radio : tasks->subject_filter()->findChildren<QRadioButton*>()) offered << radio->text();
  EXPECT_EQ(offered, (QStringList{"全部", "合肥星河信息科技有限公司", "南京云帆商贸有限公司"}));

  // The next start finds them cached: a bootstrap that brings the same subjects rebuilds no filter.
  ui::AppHooks hooks;
  ui::install_manual_section(hooks);
  ui::install_tasks_section(hooks);
  auto* next = new ui::MerchantClientApp(store_, hooks);
  auto* next_tasks = dynamic_cast<ui::TasksTab*>(next->section("tasks"));
  // QPointer turns null when its object is deleted, which makes a rebuild visible without touching
  // freed memory. Index 1 is the first real subject after "全部", and value() gives null instead of
  // failing if there are too few radios.
  const QPointer<QRadioButton> built = next_tasks->subject_filter()->findChildren<QRadioButton*>().value(1);
  ASSERT_NE(built, nullptr);
  ui::ManualEntryTab* next_manual = ui::manual_entry_tab_of(*next);
  ASSERT_NE(next_manual, nullptr);
  // The check below means something only after this window's own bootstrap has been answered,
  // since that is the moment a rebuild could happen.
  ASSERT_TRUE(wait_until([next_manual] { return next_manual->ai_quota_label()->text() != "AI识别剩余次数：-- 次"; }));
  pump_events();
  EXPECT_NE(built, nullptr);  // a rebuild deletes the radios
  // This second window belongs to the test and is not kept in app_.
  delete next;
}

TEST_F(ManualEntryTest, ChangedSubjectsReloadTheListsFromTheCaches) {
  open_app();
  // Syncing adds to the cache here: the three products of the bootstrap and this one make the four
  // expected below. The caches change behind the window's back, so the combos show it only after
  // the refresh.
  store_->sync_product_cache(Json::array({{{"public_id", "prod-local-9"}, {"name", "本地新商品"}}}));
  store_->sync_subject_cache(Json::array({{{"public_id", "subj-local-9"}, {"name", "本地新主体"}}}));
  app_->refresh_subject_filter_controls();
  pump_events();
  EXPECT_EQ(tab_->product_combo()->count(), 4);
  EXPECT_GE(tab_->product_combo()->findText("本地新商品"), 0);
  EXPECT_GE(tab_->subject_combo()->findText("本地新主体"), 0);
  // The choices and the line stay.
  EXPECT_EQ(tab_->subject_combo()->currentText(), "合肥星河信息科技有限公司");
  EXPECT_EQ(cell(0, 0), "信息技术服务费");
}

TEST_F(ManualEntryTest, FailedBootstrapKeepsTheCachedListsAndSaysWhy) {
  sandbox_.add_fault("/api/client/manual-entry/bootstrap/", "http_500", 1, {{"message", "资料服务维护中"}});
  // The quota label would never leave its placeholder here, so the test waits for the status text
  // instead.
  open_app(false);
  ASSERT_TRUE(wait_until([this] { return !tab_->ai_status_label()->text().isEmpty(); }));
  EXPECT_TRUE(tab_->ai_status_label()->text().startsWith("基础资料同步失败："))
      << tab_->ai_status_label()->text().toStdString();
  EXPECT_TRUE(tab_->ai_status_label()->text().contains("资料服务维护中"));
  EXPECT_EQ(tab_->ai_quota_label()->text(), "AI识别剩余次数：-- 次");
  // Nothing cached: no product to add a line of, nothing to recognise with.
  EXPECT_EQ(tab_->items_table()->topLevelItemCount(), 0);
  click("添加商品行");
  ASSERT_TRUE(prompter_->last());
  EXPECT_EQ(prompter_->last()->title, "缺少商品");
  EXPECT_EQ(prompter_->last()->text, "请先选择默认商品。");
  tab_->ai_text_box()->setPlainText(AI_TEXT);
  click("AI识别添加");
  EXPECT_EQ(prompter_->last()->title, "缺少默认商品");
  // There is still no default product, yet the box now asks for the text: blank input is checked
  // before the product. Neither refusal may cost a job, hence the count of zero POST calls at the
  // end.
  tab_->ai_text_box()->setPlainText("  ");
  click("AI识别添加");
  EXPECT_EQ(prompter_->last()->title, "请输入开票信息");
  EXPECT_EQ(prompter_->last()->text, "请先粘贴需要AI识别的开票信息。");
  EXPECT_EQ(calls_to("/api/client/manual-entry/ai/", "POST"), 0u);
}

TEST_F(ManualEntryTest, ALateAnswerOfAnEarlierSearchNeverReplacesTheLatest) {
  for (const auto& [name, tax_id] :
       {std::pair{"安徽测试有限公司", "91340100MA2LOOKUP1"}, std::pair{"安徽别家贸易有限公司", "91340100MA2LOOKUP2"}})
    sandbox_.control("POST", "/sandbox/tasks",
                     {{"buyer_name", name},
                      {"buyer_tax_id", tax_id},
                      {"buyer_email", "finance@buyer.cn"},
                      {"total_amount", "10.00"},
                      {"status", "success"}});
  open_app();
  // One character searches nothing.
  type_buyer("安");
  EXPECT_EQ(calls_to("/api/client/manual-entry/buyers/search/"), 0u);

  // One delay for one call: it has to catch the search for "安徽". It lasts far longer than the test
  // needs and ends when release_delayed_calls() is called.
  sandbox_.add_fault("/api/client/manual-entry/buyers/search/", "delay", 1, {{"seconds", 60}});
  type_buyer("徽");  // "安徽": held by the service
  // Typing on before the service holds this call could let a later search take the delay, and the
  // answers would come in the wrong order.
  ASSERT_FALSE(sandbox_.wait_for_call("/api/client/manual-entry/buyers/search/").is_null());
  type_buyer("测试");  // "安徽测" and "安徽测试" answer at once
  ASSERT_TRUE(wait_until([this] { return tab_->buyer_answers_received() == 2; }));
  QComboBox* buyer = tab_->buyer_combo();
  auto items = [buyer] {
    QStringList out;
    for (int i = 0; i < buyer->count(); ++i) out << buyer->itemText(i);
    return out;
  };
  const QStringList latest = items();
  EXPECT_TRUE(latest.contains("安徽测试有限公司"));
  EXPECT_FALSE(latest.contains("安徽别家贸易有限公司"));
  EXPECT_EQ(buyer->currentText(), "安徽测试");
  EXPECT_TRUE(buyer->view()->isVisible());
  // Typing on with the list open still edits the name.
  type(buyer->view(), "有");
  EXPECT_EQ(buyer->currentText(), "安徽测试有");
  QTest::keyClick(buyer->view(), Qt::Key_Backspace);
  EXPECT_EQ(buyer->currentText(), "安徽测试");
  // "有" and the Backspace each changed the text and started a search, so two more answers join the
  // first two. They must be in before the popup is closed, or one of them could open it again.
  ASSERT_TRUE(wait_until([this] { return tab_->buyer_answers_received() == 4; }));
  buyer->hidePopup();

  sandbox_.release_delayed_calls();
  // The fifth answer is the held one. It is counted although it is outdated, which gives the test
  // a moment to check that nothing followed from it.
  ASSERT_TRUE(wait_until([this] { return tab_->buyer_answers_received() == 5; }));
  pump_events();
  // The late "安徽" answer (with 安徽别家贸易有限公司) changed nothing and opened nothing.
  EXPECT_EQ(items(), latest);
  EXPECT_FALSE(buyer->view()->isVisible());
  EXPECT_EQ(buyer->currentText(), "安徽测试");

  // Choosing the suggestion fills tax id and e-mail.
  buyer->showPopup();
  QAbstractItemView* list = buyer->view();
  // The row comes from the list read earlier, which is still valid because the late answer left
  // the items alone.
  const int row = static_cast<int>(latest.indexOf("安徽测试有限公司"));
  // visualRect() is in viewport coordinates, so the click goes to the viewport and not to the view
  // itself.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(row, 0)).center());
  pump_events();
  EXPECT_EQ(buyer->currentText(), "安徽测试有限公司");
  EXPECT_EQ(tab_->tax_id_entry()->text(), "91340100MA2LOOKUP1");
  EXPECT_EQ(tab_->email_combo()->currentText(), "finance@buyer.cn");
  EXPECT_EQ(tab_->email_combo()->count(), 1);
}

TEST_F(ManualEntryTest, LineButtonsAndTheLineEditor) {
  open_app();
  click("修改选中行");
  EXPECT_EQ(prompter_->last()->title, "请选择商品行");
  EXPECT_EQ(prompter_->last()->text, "请先选择要修改的商品明细。");
  click("删除选中行");
  EXPECT_EQ(prompter_->last()->text, "请先选择要删除的商品明细。");

  select_row(0);
  // The dialog is modal, but the call returns it at once instead of waiting for it to close, so
  // the test can fill it in.
  ui::ManualLineEditorDialog* editor = tab_->edit_selected_line();
  ASSERT_NE(editor, nullptr);
  pump_events();
  EXPECT_EQ(editor->windowTitle(), "修改商品明细");
  EXPECT_TRUE(editor->isModal());
  EXPECT_GE(editor->width(), 520);
  EXPECT_EQ(editor->field("unit")->text(), "项");
  EXPECT_EQ(editor->field("quantity")->text(), "1");
  // Live arithmetic from quantity and price.
  editor->field("unit_price")->setText("33.5");
  editor->field("quantity")->setText("3");
  // 3 at 33.5 gives 100.5, and the amount follows without leaving the field.
  EXPECT_EQ(editor->field("amount")->text(), "100.5");
  // Another product refills the fields from its line.
  QTest::keyClick(editor->product_combo(), Qt::Key_Down);
  pump_events();
  EXPECT_EQ(editor->product_combo()->currentText(), "办公用纸");
  EXPECT_EQ(editor->field("spec")->text(), "A4 70g");
  EXPECT_EQ(editor->field("unit")->text(), "箱");
  EXPECT_EQ(editor->field("amount")->text(), "120");
  // The price of 120 came with the product, so 2 of them make the 240 expected in the table. The
  // spaces around the specification are trimmed on saving.
  editor->field("quantity")->setText("2");
  editor->field("spec")->setText("  A3 80g ");
  save_screenshot(editor, "manual-line-editor");
  QTest::mouseClick(editor->save_button(), Qt::LeftButton);
  pump_events();
  EXPECT_EQ(cell(0, 0), "办公用纸");
  EXPECT_EQ(cell(0, 1), "A3 80g");
  EXPECT_EQ(cell(0, 3), "2");
  EXPECT_EQ(cell(0, 5), "240");
  // The table shows names only; the model must have moved to the new product's id and keyword as
  // well, since the task is built from it.
  EXPECT_EQ(tab_->model().lines()[0].product_id, "prod-demo-2");
  EXPECT_EQ(tab_->model().lines()[0].search_keyword, "*纸制品*办公用纸");

  // Cancel leaves the line as it was.
  select_row(0);
  // The earlier pointer belongs to a dialog that was closed by saving, so a new one is fetched for
  // each edit.
  editor = tab_->edit_selected_line();
  ASSERT_NE(editor, nullptr);
  editor->field("quantity")->setText("9");
  QTest::mouseClick(editor->cancel_button(), Qt::LeftButton);
  pump_events();
  EXPECT_EQ(cell(0, 3), "2");

  // Two lines survive a new default product; a new subject replaces them.
  click("添加商品行");
  ASSERT_EQ(tab_->items_table()->topLevelItemCount(), 2);
  // The added line is of the default product, which has no price, so the total is still that of
  // the edited line.
  EXPECT_EQ(tab_->total_label()->text(), "240");
  tab_->product_combo()->setCurrentText("餐饮服务");
  pump_events();
  EXPECT_EQ(tab_->items_table()->topLevelItemCount(), 2);
  tab_->subject_combo()->setCurrentText("南京云帆商贸有限公司");
  pump_events();
  ASSERT_EQ(tab_->items_table()->topLevelItemCount(), 1);
  EXPECT_EQ(cell(0, 0), "办公用纸");
  select_row(0);
  // Even the last line can be removed; the table is then empty and the total reads "0".
  click("删除选中行");
  EXPECT_EQ(tab_->items_table()->topLevelItemCount(), 0);
  EXPECT_EQ(tab_->total_label()->text(), "0");
}

TEST_F(ManualEntryTest, SavingChecksInOrderThenCreatesTheTaskAndShowsItWaiting) {
  open_app();
  // Each save reports only the first thing that is missing, in the order name, tax id, price.
  // Fixing one at a time shows the whole order, and no request may go out until all of them pass.
  const auto* shown = save_and_wait();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->kind, "warning");
  EXPECT_EQ(shown->title, "资料不完整");
  EXPECT_EQ(shown->text, "请填写购方名称。");
  type_buyer("安徽手工录入有限公司");
  shown = save_and_wait();
  EXPECT_EQ(shown->text, "请填写纳税人识别号。");
  // The spaces are deliberate: the request body below must carry the tax id, and the note, without
  // them.
  tab_->tax_id_entry()->setText(" 91340100MA2MANUAL1 ");
  shown = save_and_wait();
  EXPECT_EQ(shown->text, "商品明细单价必须大于 0。");
  EXPECT_EQ(calls_to("/api/client/manual-entry/tasks/create/", "POST"), 0u);

  select_row(0);
  ui::ManualLineEditorDialog* editor = tab_->edit_selected_line();
  ASSERT_NE(editor, nullptr);
  editor->field("unit_price")->setText("66");
  editor->save();
  pump_events();
  tab_->note_box()->setPlainText(" 手工备注 ");

  // A failing service keeps everything the merchant typed.
  sandbox_.add_fault("/api/client/manual-entry/tasks/create/", "http_500", 1, {{"message", "创建任务失败了"}});
  shown = save_and_wait();
  EXPECT_EQ(shown->kind, "error");
  EXPECT_EQ(shown->title, "保存失败");
  EXPECT_TRUE(shown->text.contains("创建任务失败了")) << shown->text.toStdString();
  EXPECT_EQ(tab_->buyer_combo()->currentText(), "安徽手工录入有限公司");
  EXPECT_TRUE(store_->list_pending_tasks().empty());

  shown = save_and_wait();
  EXPECT_EQ(shown->kind, "info");
  EXPECT_EQ(shown->title, "已添加开票任务");
  EXPECT_EQ(shown->text, "任务已成功添加并进入待开票队列。");
  // The successful save is the later of two calls to this path, and last_body() returns that one.
  const Json body = last_body("/api/client/manual-entry/tasks/create/");
  EXPECT_EQ(body["invoice_subject_id"], "subj-demo-1");
  EXPECT_EQ(body["default_product_id"], "prod-demo-1");
  EXPECT_EQ(body["buyer_tax_id"], "91340100MA2MANUAL1");
  EXPECT_EQ(body["total_amount"], "66");
  EXPECT_EQ(body["note"], "手工备注");
  EXPECT_EQ(body["source"], "client_manual");
  EXPECT_FALSE(body.contains("ai_log_id"));

  const auto pending = store_->list_pending_tasks();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].buyer_name, "安徽手工录入有限公司");
  ui::TasksTab* tasks = ui::tasks_tab_of(*app_);
  ASSERT_NE(tasks, nullptr);
  // The tasks section lists the new task without being refreshed by the test.
  ASSERT_EQ(tasks->table_rows().size(), 1u);
  EXPECT_EQ(tasks->table_rows()[0].at("buyer_name"), "安徽手工录入有限公司");
  // The form is empty again, subject and product stay.
  EXPECT_EQ(tab_->buyer_combo()->currentText(), "");
  EXPECT_EQ(tab_->tax_id_entry()->text(), "");
  EXPECT_EQ(tab_->note_box()->toPlainText(), "");
  EXPECT_EQ(tab_->product_combo()->currentText(), "信息技术服务费");
  ASSERT_EQ(tab_->items_table()->topLevelItemCount(), 1);
  EXPECT_EQ(cell(0, 4), "");
}

TEST_F(ManualEntryTest, ASecondClickWhileSavingCreatesNoSecondTask) {
  open_app();
  type_buyer("安徽双击测试有限公司");
  tab_->tax_id_entry()->setText("91340100MA2DOUBLE1");
  select_row(0);
  ui::ManualLineEditorDialog* editor = tab_->edit_selected_line();
  ASSERT_NE(editor, nullptr);
  editor->field("unit_price")->setText("20");
  editor->save();
  pump_events();
  // Keeps the first save unfinished for as long as the test needs to try a second one.
  sandbox_.add_fault("/api/client/manual-entry/tasks/create/", "delay", 1, {{"seconds", 60}});
  click("保存并审核");
  ASSERT_FALSE(sandbox_.wait_for_call("/api/client/manual-entry/tasks/create/").is_null());
  EXPECT_FALSE(tab_->button("保存并审核")->isEnabled());
  // The button is disabled and would swallow a real click, so save() is called directly to show
  // that it refuses by itself while a save is under way.
  tab_->save();  // what a second click would do
  // The release has to come before the wait, or the held call would keep the tab saving.
  sandbox_.release_delayed_calls();
  ASSERT_TRUE(wait_until([this] { return !tab_->saving(); }, 20000));
  pump_events();
  EXPECT_EQ(calls_to("/api/client/manual-entry/tasks/create/", "POST"), 1u);
  EXPECT_EQ(store_->list_pending_tasks().size(), 1u);
  EXPECT_TRUE(tab_->button("保存并审核")->isEnabled());
}

TEST_F(ManualEntryTest, RecognitionFillsTheFormAndMarksTheSavedTask) {
  open_app();
  // A note that is already there shows that a recognised one replaces it and is not added to it.
  tab_->note_box()->setPlainText("旧备注");
  recognise(AI_TEXT);
  EXPECT_TRUE(prompter_->shown.empty());
  EXPECT_EQ(tab_->ai_status_label()->text(), "AI识别已填入左侧，请确认后保存。");
  EXPECT_EQ(tab_->ai_quota_label()->text(), "AI识别剩余次数：19 次");
  EXPECT_EQ(tab_->buyer_combo()->currentText(), "安徽识别测试有限公司");
  EXPECT_EQ(tab_->tax_id_entry()->text(), "91340100MA2AITEST1");
  EXPECT_EQ(tab_->email_combo()->currentText(), "ai@buyer.cn");
  EXPECT_EQ(tab_->note_box()->toPlainText(), "三月服务费");
  ASSERT_EQ(tab_->items_table()->topLevelItemCount(), 1);
  EXPECT_EQ(cell(0, 0), "信息技术服务费");
  EXPECT_EQ(cell(0, 3), "1");
  EXPECT_EQ(cell(0, 4), "88.88");
  EXPECT_EQ(cell(0, 5), "88.88");
  EXPECT_EQ(tab_->total_label()->text(), "88.88");
  // Both sizes are only captured for viewing; nothing is asserted about the pictures.
  for (const auto& [w, h] : {std::pair{1180, 760}, std::pair{1000, 680}}) {
    app_->resize(w, h);
    save_screenshot(app_, "manual-ai-filled-" + std::to_string(w) + "x" + std::to_string(h));
  }
  // Read before the save, because a successful save clears the recognition and its id along with
  // the form.
  const std::string job_id = tab_->model().ai_job_id();
  ASSERT_FALSE(job_id.empty());

  const auto* shown = save_and_wait();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->kind, "info") << shown->text.toStdString();
  Json body = last_body("/api/client/manual-entry/tasks/create/");
  EXPECT_EQ(body["source"], "client_ai");
  EXPECT_EQ(body["ai_log_id"], job_id);
  EXPECT_EQ(body["buyer_email"], "ai@buyer.cn");

  // Cleared after the save: the next one is a plain manual entry.
  EXPECT_EQ(tab_->ai_text_box()->toPlainText(), "");
  EXPECT_EQ(tab_->ai_status_label()->text(), "");
  type_buyer("安徽第二家有限公司");
  tab_->tax_id_entry()->setText("91340100MA2SECOND1");
  select_row(0);
  ui::ManualLineEditorDialog* editor = tab_->edit_selected_line();
  ASSERT_NE(editor, nullptr);
  editor->field("unit_price")->setText("10");
  editor->save();
  pump_events();
  shown = save_and_wait();
  EXPECT_EQ(shown->kind, "info");
  // The id of the earlier job must not stick: a task typed by hand after a recognised one is sent
  // as client_manual, without ai_log_id.
  body = last_body("/api/client/manual-entry/tasks/create/");
  EXPECT_EQ(body["source"], "client_manual");
  EXPECT_FALSE(body.contains("ai_log_id"));
}

TEST_F(ManualEntryTest, RecognitionEndingsReleaseTheButton) {
  open_app();
  struct Case {
    std::string name;
    QString text;
    Json detail_fault;  // reply of every detail call, null for the service's own
    QString error;      // "" = recognised
    std::size_t polls;
  };
  // The successful case stands last, so the failing ones check ai_job_id() on a model that no
  // recognition has filled yet.
  const Case cases[] = {
      {"busy", QString(AI_TEXT) + "\n#busy", nullptr, "AI识别服务繁忙，请稍后再试", 1},
      {"failed", QString(AI_TEXT) + "\n#failed", nullptr, "未能从文本中识别出开票信息", 1},
      {"never ends", AI_TEXT, {{"ok", true}, {"job", {{"status", "running"}}}}, "AI识别超时，请稍后查看或重试", 60},
      {"failed without text", AI_TEXT, {{"ok", true}, {"job", {{"status", "failed"}}}}, "AI识别失败", 1},
      {"slow", QString(AI_TEXT) + "\n#slow", nullptr, "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox_.clear_calls();
    // A detail fault is set for 1000 calls and a case uses at most 60, so the rest would answer
    // the polls of the next case.
    sandbox_.clear_faults();
    prompter_->clear();
    if (!c.detail_fault.is_null())
      sandbox_.add_fault(DETAIL_PREFIX, "json", 1000, {{"method", "GET"}, {"body", c.detail_fault}});
    recognise(c.text);
    // The number of polls proves that a job stops at its first final status: "#slow" needs three,
    // while a busy or failed job needs one.
    EXPECT_EQ(calls_to(DETAIL_PREFIX), c.polls);
    if (c.error.isEmpty()) {
      EXPECT_TRUE(prompter_->shown.empty());
      EXPECT_EQ(tab_->buyer_combo()->currentText(), "安徽识别测试有限公司");
      continue;
    }
    EXPECT_EQ(tab_->ai_status_label()->text(), c.error);
    ASSERT_TRUE(prompter_->last());
    EXPECT_EQ(prompter_->last()->kind, "error");
    EXPECT_EQ(prompter_->last()->title, "AI识别失败");
    EXPECT_EQ(prompter_->last()->text, c.error);
    EXPECT_TRUE(tab_->model().ai_job_id().empty());
  }
}

TEST_F(ManualEntryTest, ANestedResultFillsTheFormLikeAFlatOne) {
  open_app();
  // The job is still created by the real service; only its first detail reply is replaced, which
  // already says succeeded, so there is one poll. The tax number appears at both levels and the
  // note only outside, which shows how the two levels are merged.
  sandbox_.add_fault(
      DETAIL_PREFIX, "json", 1,
      {{"method", "GET"},
       {"body",
        {{"ok", true},
         {"job",
          {{"status", "succeeded"},
           {"result",
            {{"tax_no", "外层税号"},
             {"note", "外层备注"},
             {"data",
              {{"company_name", "嵌套识别有限公司"},
               {"tax_no", "91340100MA2NESTED1"},
               {"items", Json::array({{{"unit_price", "15"}, {"quantity", "2"}}, {{"total_amount", "7.5"}}})}}}}}}}}}});
  // A name typed by hand is replaced by the recognised one.
  tab_->buyer_combo()->setEditText("手输名称");
  // The text doesn't matter here, since the fault decides the result.
  recognise("随便一段文字");
  EXPECT_TRUE(prompter_->shown.empty());
  // Inner members win; outer ones not repeated inside still count.
  EXPECT_EQ(tab_->buyer_combo()->currentText(), "嵌套识别有限公司");
  EXPECT_EQ(tab_->tax_id_entry()->text(), "91340100MA2NESTED1");
  EXPECT_EQ(tab_->note_box()->toPlainText(), "外层备注");
  // No level of the result has an e-mail, so the field stays empty.
  EXPECT_EQ(tab_->email_combo()->currentText(), "");
  ASSERT_EQ(tab_->items_table()->topLevelItemCount(), 2);
  EXPECT_EQ(cell(0, 4), "15");
  EXPECT_EQ(cell(0, 5), "15");
  EXPECT_EQ(cell(1, 5), "7.5");
  // The sum of the two amounts shown: 15 and 7.5.
  EXPECT_EQ(tab_->total_label()->text(), "22.5");
}

}  // namespace
}  // namespace kavori::test
