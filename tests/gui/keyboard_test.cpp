// The keyboard and the shared widget behaviour, offscreen with real key
// presses: Enter and the focus on the login view, Enter on a focused button,
// Tab out of multi-line fields, line edits that show their text from the
// start, and the whole text of a cut-off table cell as its tooltip, in the
// window's own widgets and in plain tree and table views.
#include "gui_test_support.hpp"
#include "signed_in_window.hpp"

#include "ui/login_view.hpp"
#include "ui/main_window.hpp"
#include "ui/style.hpp"
#include "ui/tasks_tab.hpp"
#include "ui/widget_conventions.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QToolTip>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <memory>

using namespace kavori;
using namespace kavori::ui;
using kavori::test::GuiTest;
using kavori::test::open_signed_in_window;
using kavori::test::pump_events;

namespace {

const QString LONG_USERNAME = QStringLiteral("merchant-account-with-a-rather-long-name@kavori-sandbox.example.cn");

class KeyboardTest : public GuiTest {
 protected:
  // A window on the login view; the session remembers the given account.
  MerchantClientApp* open_login(const std::string& username, const std::string& password) {
    store_->save_session({.base_url = "http://127.0.0.1:9",
                          .username = username,
                          .password = password,
                          .device_id = "",
                          .device_token = "",
                          .remember_password = true});
    AppHooks hooks;
    hooks.start_workers_after_update_check = [](MerchantClientApp&) {};
    auto* app = new MerchantClientApp(store_, hooks);
    app->show();
    app->activateWindow();
    pump_events();
    return app;
  }

  // A window in its main shell with the tasks section's hooks.
  MerchantClientApp* open_shell() {
    auto* app = open_signed_in_window(store_);
    app->resize(1180, 760);
    app->show();
    app->activateWindow();
    pump_events();
    return app;
  }

  // Asks the view for the tooltip at the centre of the cell, as hovering does.
  static void hover(QAbstractItemView* view, const QModelIndex& index) {
    const QPoint at = view->visualRect(index).center();
    QHelpEvent help(QEvent::ToolTip, at, view->viewport()->mapToGlobal(at));
    QApplication::sendEvent(view->viewport(), &help);
  }
};

}  // namespace

TEST_F(KeyboardTest, LoginFocusStartsInThePasswordWhenTheAccountIsRemembered) {
  struct Case {
    std::string username;
    bool password_first;
  };
  for (const Case& c : {Case{"demo", true}, Case{"", false}}) {
    SCOPED_TRACE(c.username);
    MerchantClientApp* app = open_login(c.username, "");
    LoginView* view = app->login_view();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(app->focusWidget(), c.password_first ? view->password_entry() : view->username_entry());
    app->close();
    pump_events();
  }
}

TEST_F(KeyboardTest, EnterInTheAccountMovesToThePasswordOrLogsInWhenBothAreFilled) {
  MerchantClientApp* app = open_login("", "");
  LoginView* view = app->login_view();
  ASSERT_NE(view, nullptr);
  QTest::keyClicks(view->username_entry(), QStringLiteral("demo"));
  QTest::keyClick(view->username_entry(), Qt::Key_Return);
  EXPECT_EQ(app->focusWidget(), view->password_entry());
  EXPECT_TRUE(prompter_->shown.empty());  // no login tried yet

  QTest::keyClicks(view->password_entry(), QStringLiteral("kavori-demo"));
  view->username_entry()->setFocus();
  QTest::keyClick(view->username_entry(), Qt::Key_Enter, Qt::KeypadModifier);
  pump_events();
  // The login went to the (unreachable) service and its failure is shown.
  ASSERT_EQ(prompter_->shown.size(), 1u);
  EXPECT_EQ(prompter_->shown[0].kind, "error");
  EXPECT_EQ(prompter_->shown[0].title, "登录失败");
}

TEST_F(KeyboardTest, EnterClicksTheFocusedButton) {
  // On the login view: the focused 登录 button logs in.
  MerchantClientApp* app = open_login("demo", "kavori-demo");
  LoginView* view = app->login_view();
  view->login_button()->setFocus();
  ASSERT_TRUE(view->login_button()->hasFocus());
  QTest::keyClick(view->login_button(), Qt::Key_Return);
  pump_events();
  ASSERT_EQ(prompter_->shown.size(), 1u);
  EXPECT_EQ(prompter_->shown[0].title, "登录失败");
  app->close();

  // Any push button; not one without the focus, and a check box
  // keeps Enter for its dialog.
  auto window = std::make_unique<QWidget>();
  configure_client_style(window.get());
  auto* layout = new QHBoxLayout(window.get());
  auto* first = new QPushButton(QStringLiteral("确定"));
  auto* second = new QPushButton(QStringLiteral("取消"));
  auto* check = new QCheckBox(QStringLiteral("记住"));
  for (QWidget* w : {static_cast<QWidget*>(first), static_cast<QWidget*>(second), static_cast<QWidget*>(check)})
    layout->addWidget(w);
  int first_clicks = 0, second_clicks = 0;
  QObject::connect(first, &QPushButton::clicked, window.get(), [&] { ++first_clicks; });
  QObject::connect(second, &QPushButton::clicked, window.get(), [&] { ++second_clicks; });
  window->show();
  window->activateWindow();
  pump_events();
  first->setFocus();
  ASSERT_TRUE(first->hasFocus());
  QTest::keyClick(first, Qt::Key_Return);
  QTest::keyClick(first, Qt::Key_Enter, Qt::KeypadModifier);
  QTest::keyClick(second, Qt::Key_Return);  // not focused
  EXPECT_EQ(first_clicks, 2);
  EXPECT_EQ(second_clicks, 0);
  QTest::keyClick(first, Qt::Key_Return, Qt::ControlModifier);  // another chord
  EXPECT_EQ(first_clicks, 2);
  check->setFocus();
  QTest::keyClick(check, Qt::Key_Return);
  EXPECT_FALSE(check->isChecked());
}

TEST_F(KeyboardTest, TabLeavesTheNoteFieldInsteadOfTypingATab) {
  MerchantClientApp* app = open_shell();
  app->_show_section("manual");
  pump_events();
  auto* note = app->section("manual")->findChild<QPlainTextEdit*>(QStringLiteral("note"));
  ASSERT_NE(note, nullptr);
  ASSERT_FALSE(note->isReadOnly());
  note->setFocus();
  ASSERT_TRUE(note->hasFocus());
  QTest::keyClicks(note, QStringLiteral("note 1"));
  QTest::keyClick(note, Qt::Key_Tab);
  EXPECT_EQ(note->toPlainText(), "note 1");
  EXPECT_FALSE(note->hasFocus());
  QWidget* next = QApplication::focusWidget();
  ASSERT_NE(next, nullptr);
  // Shift+Tab comes back to it, again without typing anything.
  QTest::keyClick(next, Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_TRUE(note->hasFocus());
  EXPECT_EQ(note->toPlainText(), "note 1");
}

TEST_F(KeyboardTest, LineEditsShowTheirTextFromTheStart) {
  // Set before the view was shown: the remembered account.
  MerchantClientApp* app = open_login(LONG_USERNAME.toStdString(), "");
  QLineEdit* user = app->login_view()->username_entry();
  ASSERT_GT(user->fontMetrics().horizontalAdvance(LONG_USERNAME), user->width());
  EXPECT_EQ(user->text(), LONG_USERNAME);
  EXPECT_EQ(user->cursorPosition(), 0);

  // Set by code while another field has the focus.
  QLineEdit* password = app->login_view()->password_entry();
  ASSERT_TRUE(password->hasFocus());
  user->setText(LONG_USERNAME + QStringLiteral("-2"));
  EXPECT_EQ(user->cursorPosition(), 0);

  // Typing is left alone: the cursor follows what is typed, also when the
  // keys reach an edit that has not the focus (a combo box's open list
  // passes them on so).
  password->clear();
  QTest::keyClicks(password, QStringLiteral("abc"));
  EXPECT_EQ(password->cursorPosition(), 3);
  user->clear();
  QTest::keyClicks(user, QStringLiteral("demo"));
  EXPECT_FALSE(user->hasFocus());
  EXPECT_EQ(user->text(), "demo");
  EXPECT_EQ(user->cursorPosition(), 4);
  user->setFocus();
  user->end(false);
  QTest::keyClicks(user, QStringLiteral("x"));
  EXPECT_EQ(user->cursorPosition(), user->text().size());
}

TEST_F(KeyboardTest, CutOffCellsShowTheirWholeTextAsTooltip) {
  configure_client_style();
  const QString long_text = QStringLiteral("安徽端到端测试有限公司上海第一分公司（长名称）");
  const QString short_text = QStringLiteral("甲公司");

  // A tree widget, as the sections build theirs.
  auto tree = std::make_unique<QTreeWidget>();
  tree->setColumnCount(2);
  tree->header()->setStretchLastSection(false);
  tree->setColumnWidth(0, 120);
  tree->setColumnWidth(1, 400);
  auto* item = new QTreeWidgetItem(QStringList{long_text, short_text});
  tree->addTopLevelItem(item);
  auto* own = new QTreeWidgetItem(QStringList{long_text, short_text});
  own->setToolTip(0, QStringLiteral("自己的提示"));
  tree->addTopLevelItem(own);
  tree->resize(600, 200);
  tree->show();
  pump_events();

  const QModelIndex short_cell = tree->indexFromItem(item, 1);
  EXPECT_FALSE(cell_text_cut(tree.get(), short_cell));
  hover(tree.get(), short_cell);
  EXPECT_FALSE(QToolTip::isVisible());
  const QModelIndex long_cell = tree->indexFromItem(item, 0);
  EXPECT_TRUE(cell_text_cut(tree.get(), long_cell));
  hover(tree.get(), long_cell);
  EXPECT_TRUE(QToolTip::isVisible());
  EXPECT_EQ(QToolTip::text(), long_text);
  hover(tree.get(), tree->indexFromItem(own, 0));
  EXPECT_EQ(QToolTip::text(), QStringLiteral("自己的提示"));
  // Wide enough again: the same cell is not cut.
  tree->setColumnWidth(0, 500);
  EXPECT_FALSE(cell_text_cut(tree.get(), long_cell));
  QToolTip::hideText();

  // A model/view table.
  QStandardItemModel model(1, 2);
  model.setItem(0, 0, new QStandardItem(long_text));
  model.setItem(0, 1, new QStandardItem(short_text));
  auto table = std::make_unique<QTableView>();
  table->setModel(&model);
  table->setColumnWidth(0, 100);
  table->setColumnWidth(1, 300);
  table->resize(500, 200);
  table->show();
  pump_events();
  EXPECT_FALSE(cell_text_cut(table.get(), model.index(0, 1)));
  EXPECT_TRUE(cell_text_cut(table.get(), model.index(0, 0)));
  hover(table.get(), model.index(0, 0));
  EXPECT_EQ(QToolTip::text(), long_text);
  QToolTip::hideText();
}

TEST_F(KeyboardTest, TheTasksTableShowsACutBuyerNameWhole) {
  const std::string buyer = "安徽端到端测试有限公司上海第一分公司（华东区域结算中心）";
  store_->upsert_invoice_task(
      Json{{"task_id", "task-1"},
           {"buyer_name", buyer},
           {"total_amount", "188.00"},
           {"status", "pending"},
           {"items", Json::array({Json{{"product_name", "信息技术服务费"}, {"quantity", "1"}, {"unit_price", "188"}}})},
           {"created_at", "2026-07-28T09:00:00+00:00"}});
  MerchantClientApp* app = open_shell();
  auto* tasks = dynamic_cast<TasksTab*>(app->section("tasks"));
  ASSERT_NE(tasks, nullptr);
  tasks->_refresh_task_list();
  pump_events();
  QAbstractItemView* table = tasks->table();
  ASSERT_EQ(table->model()->rowCount(), 1);
  const QModelIndex cell = table->model()->index(0, 0);
  ASSERT_EQ(cell.data().toString().toStdString(), buyer);
  ASSERT_TRUE(cell_text_cut(table, cell));
  hover(table, cell);
  EXPECT_EQ(QToolTip::text().toStdString(), buyer);
  QToolTip::hideText();
}
