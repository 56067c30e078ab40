// The main window against a real store file and, for the account flows, the
// real sandbox service: start-up views, the main shell, login, registration,
// password reset with its countdown, password changes, logout, the UI event
// drain and geometry that survives a restart. Screenshots go to
// <build>/screenshots.
#include "gui_test_support.hpp"

#include "core/ui_events.hpp"
#include "support/sandbox_process.hpp"
#include "ui/login_view.hpp"
#include "ui/main_window.hpp"
#include "ui/palette.hpp"
#include "ui/review_tab.hpp"

#include <httplib.h>

#include <QCheckBox>
#include <QIcon>
#include <QRegularExpression>

#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <thread>

using namespace kavori;
using namespace kavori::ui;
using kavori::test::GuiTest;
using kavori::test::pump_events;
using kavori::test::SandboxProcess;
using kavori::test::save_screenshot;

namespace {

// Fixture for the window tests: the start-up session is written to the store first, then a window
// is opened on it. What the store holds at that moment, above all the device token, decides
// between the login view and the main shell.
class MainWindowTest : public GuiTest {
 protected:
  // The window as the program builds it; the test owns it through Qt.
  MerchantClientApp* open_app(AppHooks hooks = {}) {
    // Replaces whatever the caller put in this hook with a counter, so no background workers start
    // here. The hooks are taken by value, so the caller's own copy keeps its setting.
    hooks.start_workers_after_update_check = [this](MerchantClientApp&) { ++worker_requests_; };
    // The window has no parent and is not deleted here. A window the test leaves open is closed
    // and deleted by TearDown, which goes through the top-level widgets, so a test that deletes
    // one itself must not use it afterwards.
    auto* app = new MerchantClientApp(store_, hooks);
    app->show();
    pump_events();
    return app;
  }

  // The defaults give a complete session with a device token, so the next window opens straight in
  // the main shell. Pass another address or name to test how the start-up treats it; call this
  // before open_app, since the window reads the store as it starts.
  void save_signed_in_session(const std::string& base_url = "http://127.0.0.1:9",
                              const std::string& account_name = "演示商户", const std::string& username = "demo") {
    store_->save_session({.base_url = base_url,
                          .username = username,
                          .password = "kavori-demo",
                          .device_id = "dev-1",
                          .device_token = "token-1",
                          .account_name = account_name,
                          .remember_password = true});
  }

  static QStringList nav_texts(MerchantClientApp* app) {
    QStringList out;
    // The captions come in the order of client_main_nav_items, so a comparison with this list
    // checks the order of the buttons as well as their text.
    for (const auto& item : client_main_nav_items) out << app->nav_button(item.key)->text();
    return out;
  }

  // Counts how often the window asked for its workers: 0 while it stays on the login view, 1 once
  // a shell was opened by a saved session or a login.
  int worker_requests_ = 0;
};

// Login on the view of a window whose session points at the sandbox.
void type_login(MerchantClientApp* app, const QString& user, const QString& password, bool remember = true) {
  LoginView* view = app->login_view();
  // A failed ASSERT leaves only this helper, not the test that called it. The caller goes on, so
  // it has to check the outcome itself.
  ASSERT_NE(view, nullptr);
  // The text is set as given, spaces included, so callers can pass untrimmed input and see what
  // the login makes of it.
  view->username_entry()->setText(user);
  view->password_entry()->setText(password);
  view->remember_check()->setChecked(remember);
  // Callers look at the prompts and the shell right after this helper returns, and pump_events
  // does not wait. The login therefore has to be finished, reply included, within the click and
  // the pump.
  view->login_button()->click();
  pump_events();
}

}  // namespace

// Every field but the device token is filled: a remembered name and password alone must not open
// the shell, they only prefill the login view.
TEST_F(MainWindowTest, SessionWithoutTokenStartsInLoginViewWithTwoFields) {
  store_->save_session({.base_url = "http://127.0.0.1:9",
                        .username = "demo",
                        .password = "secret-1",
                        .device_id = "dev-1",
                        .device_token = "",
                        .remember_password = true});
  MerchantClientApp* app = open_app();
  EXPECT_EQ(app->windowTitle(), APP_NAME);
  EXPECT_FALSE(app->main_shell_shown());
  LoginView* view = app->login_view();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(worker_requests_, 0);
  // Exactly two entries, 账号 and 密码; no server address anywhere.
  EXPECT_EQ(view->findChildren<QLineEdit*>().size(), 2);
  // All label texts are collected, so the check for server wording covers labels added later too,
  // not just the two named here.
  QStringList labels;
  for (QLabel* l : view->findChildren<QLabel*>()) labels << l->text();
  EXPECT_TRUE(labels.contains("账号"));
  EXPECT_TRUE(labels.contains("密码"));
  for (const QString& l : labels) EXPECT_FALSE(l.contains("服务器") || l.contains("地址")) << l.toStdString();
  EXPECT_EQ(view->username_entry()->text(), "demo");
  EXPECT_EQ(view->password_entry()->text(), "secret-1");
  EXPECT_EQ(view->password_entry()->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(view->remember_check()->isChecked());
  EXPECT_EQ(view->remember_check()->text(), "记住账号和密码（固定开票电脑）");
  EXPECT_EQ(view->login_button()->text(), "登录");
  EXPECT_EQ(view->register_button()->text(), "申请账号");
  EXPECT_EQ(view->reset_button()->text(), "忘记密码");
  save_screenshot(app, "login_view");
}

TEST_F(MainWindowTest, MainShellSidebarStatusBarAndSections) {
  save_signed_in_session();
  MerchantClientApp* app = open_app();
  ASSERT_TRUE(app->main_shell_shown());
  EXPECT_EQ(worker_requests_, 1);
  EXPECT_EQ(nav_texts(app), (QStringList{"＋  手动新增", "▤  待审核申请", "▣  开票任务", "◌  历史订单", "◇  设置"}));
  EXPECT_EQ(app->current_section(), "tasks");
  // One entry is compared with "tasks" on each pass, so the loop proves both that the tasks
  // section is selected and visible and that no other one is.
  for (const auto& item : client_main_nav_items) {
    const bool selected = std::string(item.key) == "tasks";
    EXPECT_EQ(app->nav_button(item.key)->property("kvSelected").toBool(), selected) << item.key;
    EXPECT_EQ(app->section(item.key)->isVisible(), selected) << item.key;
  }
  EXPECT_EQ(app->section("tasks")->objectName(), "TasksTab");
  EXPECT_EQ(app->section("review")->objectName(), "review_frame");
  EXPECT_EQ(app->account_label()->text(), "当前账号：演示商户");
  EXPECT_EQ(app->startup_sync_label()->text(), "○ 启动自动同步中");
  EXPECT_EQ(app->last_sync_label()->text(), "最后同步 --:--");
  EXPECT_TRUE(app->findChild<QLabel*>("server_status")->text() == "● 服务器正常");
  EXPECT_EQ(app->findChild<QLabel*>("version_label")->text(), "版本：0.2.46");
  EXPECT_EQ(app->findChild<QWidget*>("sidebar")->width(), 220);
  EXPECT_EQ(app->findChild<QWidget*>("status_bar")->height(), 52);
  EXPECT_FALSE(app->findChild<QLabel*>("brand_logo")->pixmap().isNull());

  // Selected button: white on the primary colour; the others on the sidebar.
  const QImage shot = app->nav_button("tasks")->grab().toImage();
  // The pixel is taken 8 from the right edge at half height, to hit the button's background and
  // not its caption. QColor::name() gives lower-case hex, so the palette constant is lowered
  // before comparing.
  EXPECT_EQ(shot.pixelColor(shot.width() - 8, shot.height() / 2).name(), QString(UI_PRIMARY).toLower());
  const QImage other = app->nav_button("manual")->grab().toImage();
  EXPECT_EQ(other.pixelColor(other.width() - 8, other.height() / 2).name(), QString(UI_SIDEBAR).toLower());

  // A click must move three things together: the current key, the visible section and the
  // kvSelected mark, which has to leave the old button as well as reach the new one.
  app->nav_button("history")->click();
  EXPECT_EQ(app->current_section(), "history");
  EXPECT_TRUE(app->section("history")->isVisible());
  EXPECT_FALSE(app->section("tasks")->isVisible());
  EXPECT_TRUE(app->nav_button("history")->property("kvSelected").toBool());
  EXPECT_FALSE(app->nav_button("tasks")->property("kvSelected").toBool());
  // An unknown key hides every section and shows none in its place. The following call with
  // "tasks" brings the shell back to a normal state for the rest of the test.
  app->_show_section("nowhere");
  for (const auto& item : client_main_nav_items) EXPECT_FALSE(app->section(item.key)->isVisible()) << item.key;
  app->_show_section("tasks");

  app->_mark_sync_activity();
  EXPECT_EQ(app->startup_sync_label()->text(), "✓ 启动已自动同步");
  // The time comes from the real clock, so only its form of two digits, colon, two digits is
  // checked. Before the first sync the label shows dashes, which this pattern refuses.
  EXPECT_TRUE(QRegularExpression("^最后同步 \\d\\d:\\d\\d$").match(app->last_sync_label()->text()).hasMatch())
      << app->last_sync_label()->text().toStdString();
  save_screenshot(app, "main_shell");
}

// The window's background is painted once, in the palette's window colour:
// the frames between it and the sections and the sections themselves paint
// none of their own, and the margins around the shown section and the
// section itself show that colour.
namespace {

// Counts the restyles (a new style sheet or style) a widget is told of.
struct RestyleCount : QObject {
  int count = 0;
  // Returning false lets the event go on to the label, so watching it does not change how it is
  // restyled.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::StyleChange) ++count;
    return false;
  }
};

}  // namespace

// Every long-poll answer reports the service reached again: the status item
// keeps its text, colour and tooltip without being restyled; a change of
// state still shows at once, in both directions.
TEST_F(MainWindowTest, ServerStateTheSameAgainRestylesNothing) {
  save_signed_in_session();
  MerchantClientApp* app = open_app();
  QLabel* item = app->server_status_label();
  ASSERT_NE(item, nullptr);
  // Installed only after the window is up, so the styling done while the shell is built is not
  // counted.
  RestyleCount restyles;
  item->installEventFilter(&restyles);
  struct Step {
    bool reached;
    bool restyled;
  } steps[] = {{true, false},  {true, false}, {false, true}, {false, false},
               {false, false}, {true, true},  {true, false}};
  // The shell starts in the reached state, so the first two steps change nothing. The third is the
  // first loss and must restyle, the fourth and fifth repeat it, the sixth is the recovery and
  // must restyle again, and the last repeats that.
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "reached " << step.reached << " after " << restyles.count << " restyles");
    const int before = restyles.count;
    const QString tip_before = item->toolTip();
    app->set_server_reached(step.reached);
    // Compared as "more than before" and not as exactly one more, since one change of state may
    // send more than one StyleChange.
    EXPECT_EQ(restyles.count > before, step.restyled);
    EXPECT_EQ(item->text(), step.reached ? "● 服务器正常" : "● 服务器连接异常");
    EXPECT_TRUE(item->styleSheet().contains(step.reached ? UI_SUCCESS : UI_DANGER)) << item->styleSheet().toStdString();
    if (step.reached) {
      EXPECT_TRUE(item->toolTip().isEmpty());
    } else {
      EXPECT_TRUE(item->toolTip().startsWith("最后一次连接成功："));
      if (!step.restyled) {
        // While the service stays away, the time of the last good connection must stand still. A
        // repeated failure that rewrote the tooltip with a new time would show up here.
        EXPECT_EQ(item->toolTip(), tip_before);
      }
    }
  }
  // The counter is a local object and the label lives on until TearDown, so the filter is taken
  // off before the counter goes.
  item->removeEventFilter(&restyles);
}

TEST_F(MainWindowTest, ContentAreaShowsTheWindowBackgroundPaintedOnce) {
  save_signed_in_session();
  MerchantClientApp* app = open_app();
  ASSERT_TRUE(app->main_shell_shown());
  // A fixed size keeps the sample points below inside the margins whatever size the window would
  // otherwise open with.
  app->resize(1180, 760);
  pump_events();
  EXPECT_EQ(app->palette().color(QPalette::Window).name(), QString(UI_BG).toLower());
  // The window itself is in the list too: it is to show its palette colour without a styled
  // background or auto-fill of its own.
  std::vector<QWidget*> transparent = {app};
  for (const char* name : {"container", "main_shell", "content_column", "content_body"})
    transparent.push_back(app->findChild<QWidget*>(name));
  for (const auto& item : client_main_nav_items) transparent.push_back(app->section(item.key));
  for (QWidget* w : transparent) {
    // findChild gives null for a name that no longer exists. This check has to come before the
    // trace line, which already reads the widget's name.
    ASSERT_NE(w, nullptr);
    SCOPED_TRACE(w->objectName().toStdString());
    EXPECT_FALSE(w->testAttribute(Qt::WA_StyledBackground));
    EXPECT_FALSE(w->autoFillBackground());
  }
  // grab() renders the window with all its children into one picture, so a child that painted its
  // own background over the window's would be seen. The points below are widget coordinates used
  // as pixels, which fits a device pixel ratio of 1.
  const QImage shot = app->grab().toImage();
  auto* body = app->findChild<QWidget*>("content_body");
  QWidget* tasks = app->section("tasks");
  // mapTo turns the top left corner of the body, and below that of the section, into window
  // coordinates, the ones the picture uses.
  const QPoint body_at = body->mapTo(app, QPoint(0, 0));
  const QPoint tasks_at = tasks->mapTo(app, QPoint(0, 0));
  // In the body's margins (left, top, bottom right) and inside the section left of its title.
  for (const QPoint p : {body_at + QPoint(10, body->height() / 2), body_at + QPoint(body->width() / 2, 9),
                         body_at + QPoint(body->width() - 10, body->height() - 9), tasks_at + QPoint(4, 4)}) {
    SCOPED_TRACE(std::to_string(p.x()) + "," + std::to_string(p.y()));
    EXPECT_EQ(shot.pixelColor(p).name(), QString(UI_BG).toLower());
  }
}

// The label takes the first of these that is not empty: the account name, the username, then a
// fixed placeholder word. Each case empties one more of them.
TEST_F(MainWindowTest, AccountShownFallsBackToUsernameThenPlaceholder) {
  struct Case {
    std::string account_name, username, shown;
  } cases[] = {{"演示商户", "demo", "当前账号：演示商户"}, {"", "demo", "当前账号：demo"}, {"", "", "当前账号：账号"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    save_signed_in_session("http://127.0.0.1:9", c.account_name, c.username);
    // The cases share one store, and the first one saved a name. Writing the empty value directly
    // makes sure that name is not what a later case sees.
    if (c.account_name.empty()) store_->set_setting("account_name", "");
    MerchantClientApp* app = open_app();
    EXPECT_EQ(app->account_label()->text().toStdString(), c.shown);
    app->close();
    pump_events();
  }
}

TEST_F(MainWindowTest, AnnouncementsRenderFromStoreAndOnEvent) {
  save_signed_in_session();
  MerchantClientApp* app = open_app();
  // The labels are looked up afresh at each call, because the list is rebuilt when the event is
  // handled and pointers kept from before could be gone.
  auto texts = [app] {
    QStringList out;
    for (QLabel* l : app->announcements_body()->findChildren<QLabel*>()) out << l->text();
    return out;
  };
  auto separators = [app] { return app->announcements_body()->findChildren<QFrame*>("announcement_separator").size(); };
  EXPECT_EQ(texts(), QStringList{"暂无公告"});
  EXPECT_EQ(separators(), 0);

  // Writing to the store alone changes nothing on screen. The window redraws the list when it
  // handles the event posted below.
  store_->sync_sidebar_announcements(Json::array({
      {{"id", "a1"},
       {"title", "春节期间开票安排"},
       {"url", "https://kavori.example.cn/a1"},
       {"is_pinned", true},
       {"pin_order", 1}},
      {{"id", "a2"}, {"title", "新版本发布说明"}, {"url", "https://kavori.example.cn/a2"}},
      {{"id", "a3"}, {"title", "电子发票常见问题"}, {"url", "https://kavori.example.cn/a3"}},
  }));
  app->ui_queue()->post("sidebar_announcements_synced", 3);
  // The manual clock stands still between calls, so 199 ms shows that nothing is drained early and
  // the one further millisecond reaches the 200 ms exactly.
  timers_->advance(199);
  pump_events();
  EXPECT_EQ(texts(), QStringList{"暂无公告"});  // the first drain comes after 200 ms
  timers_->advance(1);
  pump_events();
  EXPECT_EQ(texts().size(), 3);
  EXPECT_TRUE(texts().contains("新版本发布说明"));
  // Separators stand between the items, not after each: three announcements give two.
  EXPECT_EQ(separators(), 2);

  // A click opens the page in the browser.
  QLabel* first = app->announcements_body()->findChildren<QLabel*>("announcement_item").front();
  // One press event is built by hand and used again further down. The label reacts to the press
  // itself, so no release is sent.
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(3, 3), QPointF(3, 3), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(first, &press);
  ASSERT_NE(prompter_->last(), nullptr);
  EXPECT_EQ(prompter_->last()->kind, "open_url");
  // Only the common start of the three addresses is checked, so the test does not depend on which
  // label findChildren returns first.
  EXPECT_TRUE(prompter_->last()->text.startsWith("https://kavori.example.cn/a"));
  save_screenshot(app, "main_shell_announcements");

  // Only web pages are opened: an address from the service naming a program
  // or a local file is ignored.
  store_->sync_sidebar_announcements(Json::array({
      {{"id", "b1"}, {"title", "安装补丁"}, {"url", "file:///C:/Windows/System32/calc.exe"}},
  }));
  app->ui_queue()->post("sidebar_announcements_synced", 1);
  // After the first drain the next ones come every 300 ms, so this is one full interval.
  timers_->advance(300);
  pump_events();
  prompter_->clear();
  QLabel* program = app->announcements_body()->findChildren<QLabel*>("announcement_item").front();
  QCoreApplication::sendEvent(program, &press);
  // The prompts were cleared after the redraw, so a null last entry means that this click opened
  // nothing.
  EXPECT_EQ(prompter_->last(), nullptr);
  struct Case {
    const char* url;
    bool opened;
  };
  for (const Case& c :
       {Case{"http://kavori.example.cn/notes", true}, Case{" HTTPS://kavori.example.cn/dl ", true},
        Case{"file:///etc/passwd", false}, Case{"C:\\Tools\\setup.exe", false}, Case{"javascript:alert(1)", false},
        Case{"ms-settings:", false}, Case{"https://", false}, Case{"", false}}) {
    prompter_->clear();
    prompter_->open_url(QString::fromUtf8(c.url));
    EXPECT_EQ(prompter_->last() != nullptr, c.opened) << c.url;
  }
}

TEST_F(MainWindowTest, UiEventDrainRunsInOrderAndSurvivesFailingReactions) {
  MerchantClientApp* app = open_app();
  std::vector<std::string> seen;
  app->register_ui_reaction("probe", [&](MerchantClientApp&, const Json& p) {
    // Fails for this one payload before the push, so "boom" never gets into seen. The drain has to
    // catch the exception and go on.
    if (p == "boom") throw std::runtime_error("reaction failed");
    seen.push_back(p.get<std::string>());
  });
  // A second reaction of the same kind runs after the first, also when it failed.
  std::vector<std::string> also;
  app->register_ui_reaction("probe", [&](MerchantClientApp&, const Json& p) {
    // The content of seen proves the order of the two reactions. Had this one run first for "one",
    // seen would still be empty and "first missing" would be recorded instead.
    also.push_back(seen.empty() ? "first missing" : p.get<std::string>());
  });
  auto queue = app->ui_queue();
  queue->post("probe", "one");
  // A kind nobody registered for is taken off the queue and dropped; it must not hold up the
  // events behind it.
  queue->post("unknown_kind", 1);
  queue->post("probe", "boom");
  queue->post("probe", "two");
  timers_->advance(200);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
  // Traced: "one" reaches both lists, "boom" throws in the first reaction but still reaches the
  // second, and "two" reaches both again. So seen has two entries and also has three.
  EXPECT_EQ(also, (std::vector<std::string>{"one", "boom", "two"}));
  EXPECT_EQ(queue->size(), 0u);
  // Events from another thread arrive with the next drain, 300 ms later.
  std::thread([queue] { queue->post("probe", "three"); }).join();
  timers_->advance(299);
  EXPECT_EQ(seen.size(), 2u);
  timers_->advance(1);
  EXPECT_EQ(seen.back(), "three");
}

TEST_F(MainWindowTest, RetiredBaseAddressIsRewrittenAtStart) {
  ASSERT_FALSE(legacy_base_urls().empty());
  // The blanks and the final slash are there on purpose: the address has to be recognised as
  // retired in this form too, not only when it matches the list letter for letter.
  save_signed_in_session(" " + legacy_base_urls().front() + "/ ");
  MerchantClientApp* app = open_app();
  EXPECT_EQ(store_->get_setting("base_url"), default_base_url());
  EXPECT_EQ(app->session().base_url, default_base_url());
  // The API client is checked besides the store and the session, since it is what sends the
  // requests. An address rewritten only in the store would leave this run talking to the old one.
  EXPECT_EQ(app->api().base_url(), default_base_url());
  EXPECT_EQ(app->api().device_token(), "token-1");
  EXPECT_EQ(app->api().client_version(), VERSION);
  // Any other address is left as it was.
  save_signed_in_session("http://127.0.0.1:9/");
  open_app();
  // The final slash is still there, so the start-up does not tidy up addresses that are not
  // retired.
  EXPECT_EQ(store_->get_setting("base_url"), "http://127.0.0.1:9/");
}

// The geometry is stored as width x height + x + y, so 1240 by 800 at (12, 34) becomes
// "1240x800+12+34".
TEST_F(MainWindowTest, MainWindowGeometrySurvivesRestart) {
  MerchantClientApp* app = open_app();
  EXPECT_EQ(app->size(), QSize(1180, 760));
  EXPECT_EQ(app->minimumSize(), QSize(1000, 680));
  app->resize(1240, 800);
  app->move(12, 34);
  pump_events();
  // The manual clock is not advanced between the move and the check, so the value must be written
  // without the help of a UI timer, at the latest when the window closes.
  app->close();
  pump_events();
  EXPECT_EQ(store_->get_setting("ui.window.main.geometry"), "1240x800+12+34");
  // A new store object on the same file shows that the geometry was written to disk and not just
  // kept in memory by the first store.
  reopen_store();
  MerchantClientApp* again = open_app();
  EXPECT_EQ(again->size(), QSize(1240, 800));
  EXPECT_EQ(again->pos(), QPoint(12, 34));
}

TEST_F(MainWindowTest, LogoutKeepsRememberedPasswordAndStopsWorkers) {
  save_signed_in_session();
  MerchantClientApp* app = open_app();
  // The stop event is fetched while the shell is up. After the logout the window may hold another
  // one, and it is the old workers' event that must be set.
  auto stop = app->stop_event();
  app->findChild<QPushButton*>("logout_button")->click();
  pump_events();
  EXPECT_TRUE(stop->is_set());
  EXPECT_FALSE(app->main_shell_shown());
  ASSERT_NE(app->login_view(), nullptr);
  // Logout drops the device credentials but not the remembered login, so the user can sign in
  // again without typing.
  EXPECT_EQ(app->login_view()->password_entry()->text(), "kavori-demo");
  const SessionRecord s = store_->load_session();
  EXPECT_EQ(s.device_id, "");
  EXPECT_EQ(s.device_token, "");
  EXPECT_EQ(s.account_name, "");
  EXPECT_EQ(s.username, "demo");
  EXPECT_EQ(app->api().device_id(), "");
  // The old shell's widgets are gone.
  EXPECT_EQ(app->findChild<QWidget*>("main_shell"), nullptr);
}

// After a password change on this computer the stored password is out of date, so unlike a plain
// logout this forgets it and keeps only the username.
TEST_F(MainWindowTest, LocalPasswordChangeForgetsPassword) {
  save_signed_in_session();
  MerchantClientApp* app = open_app();
  auto stop = app->stop_event();
  app->handle_password_changed("new-password-1");
  pump_events();
  EXPECT_TRUE(stop->is_set());
  ASSERT_NE(app->login_view(), nullptr);
  EXPECT_EQ(app->login_view()->username_entry()->text(), "demo");
  EXPECT_EQ(app->login_view()->password_entry()->text(), "");
  EXPECT_EQ(app->session().password, "");
  // The default "<absent>" comes back only when the key does not exist. A key stored with an empty
  // value would return "" and fail here, so this proves the removal.
  EXPECT_EQ(store_->get_setting("password", "<absent>"), "<absent>");
  EXPECT_EQ(store_->get_setting("remember_password", "<absent>"), "<absent>");
  // The user made this change here and needs no warning. The change made on another device, tested
  // next, does give one.
  EXPECT_TRUE(prompter_->shown.empty());
}

TEST_F(MainWindowTest, RemotePasswordChangeWarnsAndReturnsToLogin) {
  // An empty message makes the window use its own standard text; any other is shown as it came.
  for (std::string message : {"", "密码已在其他设备修改，请重新登录。"}) {
    SCOPED_TRACE(message);
    // The previous round wiped the password and the device from the shared store, so a full
    // session has to be saved again for each message.
    save_signed_in_session();
    prompter_->clear();
    MerchantClientApp* app = open_app();
    app->ui_queue()->post("password_changed", message);
    timers_->advance(200);
    pump_events();
    ASSERT_EQ(prompter_->shown.size(), 1u);
    EXPECT_EQ(prompter_->shown[0].kind, "warning");
    EXPECT_EQ(prompter_->shown[0].title, "需要重新登录");
    EXPECT_EQ(prompter_->shown[0].text.toStdString(), message.empty() ? "账号密码已修改，请重新登录。" : message);
    EXPECT_FALSE(app->main_shell_shown());
    EXPECT_EQ(store_->load_session().password, "");
    EXPECT_EQ(store_->load_session().device_id, "");
    app->close();
    pump_events();
  }
}

// ---- against the sandbox ----------------------------------------------------

class SandboxWindowTest : public MainWindowTest {
 protected:
  // The base SetUp must run first because it creates the store. The sandbox is a member and so
  // already exists by then, which is why its address can be asked for here.
  void SetUp() override {
    MainWindowTest::SetUp();
    // The login view logs in with the session's hidden base address.
    store_->set_setting("base_url", sandbox_.base_url());
  }
  // Destroyed with the fixture, which is after TearDown: the windows are gone before the service
  // is.
  SandboxProcess sandbox_;
};

TEST_F(SandboxWindowTest, GoodLoginShowsMainShellAndSavesSession) {
  MerchantClientApp* app = open_app();
  type_login(app, "  demo ", "kavori-demo");
  // The streamed part is evaluated only when the check fails, and then there is at least one
  // prompt, so last() is not null there.
  EXPECT_TRUE(prompter_->shown.empty()) << prompter_->last()->text.toStdString();
  ASSERT_TRUE(app->main_shell_shown());
  EXPECT_EQ(app->current_section(), "tasks");
  EXPECT_EQ(worker_requests_, 1);
  const SessionRecord s = store_->load_session();
  EXPECT_EQ(s.base_url, sandbox_.base_url());
  // Typed as "  demo " and saved as "demo": the name is trimmed before it is used and stored.
  EXPECT_EQ(s.username, "demo");
  EXPECT_EQ(s.password, "kavori-demo");
  EXPECT_EQ(s.remember_password, "1");
  EXPECT_FALSE(s.device_id.empty());
  EXPECT_FALSE(s.device_token.empty());
  EXPECT_EQ(s.account_name, "demo");
  // The running API client has to carry the new device at once, the same one as in the store, or
  // the next request would go out without it.
  EXPECT_EQ(app->api().device_id(), s.device_id);
  EXPECT_EQ(app->account_label()->text(), "当前账号：demo");
  // The service saw the device name and version.
  bool found = false;
  for (const auto& call : sandbox_.calls()) {
    // The sandbox records all calls it gets, so the ones for other paths are skipped.
    if (call.dump().find("/api/client/login/") == std::string::npos) continue;
    found = true;
    EXPECT_NE(call.dump().find(" 客户端"), std::string::npos) << call.dump();
    EXPECT_NE(call.dump().find("0.2.46"), std::string::npos) << call.dump();
  }
  // Without this the test would also pass when no login call was recorded, because the loop would
  // then check nothing.
  EXPECT_TRUE(found);
}

TEST_F(SandboxWindowTest, LoginWithoutRememberStoresNoPassword) {
  MerchantClientApp* app = open_app();
  type_login(app, "demo", "kavori-demo", false);
  ASSERT_TRUE(app->main_shell_shown());
  // Signing in works without remembering, but the password is stored empty and the mark is "0".
  // Compare the good login above, which keeps the password and "1".
  EXPECT_EQ(store_->get_setting("password"), "");
  EXPECT_EQ(store_->get_setting("remember_password"), "0");
}

TEST_F(SandboxWindowTest, WrongPasswordAndMissingInputStayOnLoginView) {
  MerchantClientApp* app = open_app();
  type_login(app, "demo", "wrong-password");
  ASSERT_EQ(prompter_->shown.size(), 1u);
  EXPECT_EQ(prompter_->shown[0].kind, "error");
  EXPECT_EQ(prompter_->shown[0].title, "登录失败");
  EXPECT_EQ(prompter_->shown[0].text, "账号或密码错误。");
  EXPECT_FALSE(app->main_shell_shown());
  // The rejected password stays in the field, so the user can correct it.
  EXPECT_EQ(app->login_view()->password_entry()->text(), "wrong-password");
  EXPECT_EQ(store_->load_session().device_id, "");
  EXPECT_EQ(worker_requests_, 0);

  prompter_->clear();
  // A name of blanks only counts as missing. It gives a warning about the input instead of the
  // error a refused login gives.
  type_login(app, "  ", "x");
  ASSERT_EQ(prompter_->shown.size(), 1u);
  EXPECT_EQ(prompter_->shown[0].kind, "warning");
  EXPECT_EQ(prompter_->shown[0].title, "缺少信息");
  EXPECT_EQ(prompter_->shown[0].text, "请输入账号和密码。");
}

TEST_F(SandboxWindowTest, RegisterRoundTrip) {
  MerchantClientApp* app = open_app();
  // The call returns while the dialog is open, although it is modal, so the test can fill it in.
  // The cast is needed to reach entry() and submit_button().
  auto* dialog = static_cast<RegisterDialog*>(app->open_register_dialog());
  pump_events();
  EXPECT_EQ(dialog->windowTitle(), "申请账号");
  EXPECT_TRUE(dialog->isModal());
  EXPECT_EQ(dialog->size(), QSize(440, 380));
  EXPECT_EQ(dialog->minimumSize(), QSize(420, 360));
  save_screenshot(dialog, "register_dialog");

  dialog->entry("username")->setText("shop-new");
  dialog->entry("password")->setText("new-pass-123");
  dialog->entry("password_confirm")->setText("new-pass-123");
  // Name and passwords are fine and both contact fields are empty, so the missing contact is the
  // only thing that can be reported.
  dialog->submit_button()->click();
  ASSERT_EQ(prompter_->shown.size(), 1u);
  EXPECT_EQ(prompter_->shown[0].title, "缺少信息");
  EXPECT_EQ(prompter_->shown[0].text, "手机号和邮箱至少填写一个，用于账号审核和密码找回。");

  prompter_->clear();
  dialog->entry("phone")->setText(" 139-1234 5678 ");
  dialog->entry("email")->setText(" Shop@Example.CN ");
  // A QPointer turns null by itself when its widget is deleted, so it can be asked later whether
  // the dialog is gone. The plain pointer must not be used after the submit.
  QPointer<QWidget> alive = dialog;
  dialog->submit_button()->click();
  pump_events();
  ASSERT_EQ(prompter_->shown.size(), 1u) << prompter_->shown[0].text.toStdString();
  EXPECT_EQ(prompter_->shown[0].kind, "info");
  EXPECT_EQ(prompter_->shown[0].title, "申请已提交");
  EXPECT_EQ(prompter_->shown[0].text, "账号已提交，等待管理员审核后即可登录。");
  EXPECT_TRUE(alive.isNull());  // closed
  EXPECT_FALSE(store_->get_setting("ui.window.dialog.register.geometry").empty());

  // The account exists now and waits for review.
  prompter_->clear();
  // The login is tried with the right password. The answer about the pending review shows that the
  // application reached the service and was stored there.
  type_login(app, "shop-new", "new-pass-123");
  ASSERT_EQ(prompter_->shown.size(), 1u);
  EXPECT_EQ(prompter_->shown[0].title, "登录失败");
  EXPECT_EQ(prompter_->shown[0].text, "账号正在审核中，审核通过后即可登录。");

  // A second application for the same name is refused by the service.
  prompter_->clear();
  auto* second = static_cast<RegisterDialog*>(app->open_register_dialog());
  // Everything is filled in properly this time, so the refusal can only come from the service,
  // which already has the name.
  second->entry("username")->setText("shop-new");
  second->entry("password")->setText("new-pass-123");
  second->entry("password_confirm")->setText("new-pass-123");
  second->entry("email")->setText("shop@example.cn");
  second->submit_button()->click();
  ASSERT_EQ(prompter_->shown.size(), 1u);
  EXPECT_EQ(prompter_->shown[0].kind, "error");
  EXPECT_EQ(prompter_->shown[0].title, "申请失败");
  EXPECT_EQ(prompter_->shown[0].text, "该账号已存在。");
}

TEST_F(SandboxWindowTest, PasswordResetRoundTripWithCountdown) {
  MerchantClientApp* app = open_app();
  app->login_view()->username_entry()->setText(" Demo@Kavori-Sandbox.cn ");
  auto* dialog = static_cast<PasswordResetDialog*>(app->open_password_reset_page());
  pump_events();
  EXPECT_EQ(dialog->windowTitle(), "找回密码");
  EXPECT_EQ(dialog->size(), QSize(440, 340));
  // The dialog takes over what was typed as the username, trimmed but with its upper-case letters
  // kept.
  EXPECT_EQ(dialog->entry("email")->text(), "Demo@Kavori-Sandbox.cn");
  EXPECT_EQ(dialog->send_button()->text(), "发送验证码");

  dialog->entry("email")->setText("not-an-address");
  // The address is checked before anything is sent, with one prompt for a malformed address and
  // another for an empty one. In both cases the button does not start to count down.
  dialog->send_button()->click();
  ASSERT_EQ(prompter_->shown.size(), 1u);
  EXPECT_EQ(prompter_->shown[0].title, "邮箱不正确");
  EXPECT_EQ(prompter_->shown[0].text, "请输入正确的邮箱。");
  dialog->entry("email")->setText("  ");
  dialog->send_button()->click();
  EXPECT_EQ(prompter_->last()->title, "缺少邮箱");
  EXPECT_EQ(prompter_->last()->text, "请输入注册邮箱。");

  prompter_->clear();
  dialog->entry("email")->setText(" Demo@Kavori-Sandbox.cn ");
  dialog->send_button()->click();
  ASSERT_EQ(prompter_->shown.size(), 1u) << prompter_->shown[0].text.toStdString();
  EXPECT_EQ(prompter_->shown[0].title, "验证码已发送");
  EXPECT_EQ(prompter_->shown[0].text, "如果该邮箱已绑定可用账号，验证码将发送到邮箱。");
  EXPECT_EQ(dialog->send_button()->text(), "60秒后可重新发送");
  EXPECT_FALSE(dialog->send_button()->isEnabled());
  save_screenshot(dialog, "password_reset_dialog");
  // The countdown loses one per second of manual time: 60 at the start, 59 after 1000 ms, 1 after
  // another 58000 ms, and the button is free again after the last 1000 ms, 60000 ms in all.
  timers_->advance(1000);
  EXPECT_EQ(dialog->send_button()->text(), "59秒后可重新发送");
  timers_->advance(58000);
  EXPECT_EQ(dialog->send_button()->text(), "1秒后可重新发送");
  EXPECT_FALSE(dialog->send_button()->isEnabled());
  timers_->advance(1000);
  EXPECT_EQ(dialog->send_button()->text(), "发送验证码");
  EXPECT_TRUE(dialog->send_button()->isEnabled());

  // The code is looked up under the lower-case address although the dialog was given mixed case
  // with blanks, so the request must find the same account whatever the case.
  const std::string code = sandbox_.last_reset_code("demo@kavori-sandbox.cn");
  ASSERT_FALSE(code.empty());
  prompter_->clear();
  dialog->entry("code")->setText(QString::fromStdString(" " + code + " "));
  // The code is the right one and the two passwords agree, so the length, 5 characters where 8 are
  // needed, is all that is wrong.
  dialog->entry("new_password")->setText("short");
  dialog->entry("new_password_confirm")->setText("short");
  dialog->confirm_button()->click();
  EXPECT_EQ(prompter_->last()->title, "信息不完整");
  EXPECT_EQ(prompter_->last()->text, "密码长度不能少于 8 位。");

  // Now the passwords are good and the code is wrong. This gets as far as a failed reset, shown as
  // an error.
  dialog->entry("code")->setText("000000x");
  dialog->entry("new_password")->setText("reset-pass-88");
  dialog->entry("new_password_confirm")->setText("reset-pass-88");
  dialog->confirm_button()->click();
  EXPECT_EQ(prompter_->last()->kind, "error");
  EXPECT_EQ(prompter_->last()->title, "重置失败");

  prompter_->clear();
  // The same code is used after a failed try, so one wrong entry must not use it up.
  dialog->entry("code")->setText(QString::fromStdString(code));
  QPointer<QWidget> alive = dialog;
  dialog->confirm_button()->click();
  pump_events();
  ASSERT_EQ(prompter_->shown.size(), 1u) << prompter_->shown[0].text.toStdString();
  EXPECT_EQ(prompter_->shown[0].title, "已重置");
  EXPECT_EQ(prompter_->shown[0].text, "密码已重置，请使用新密码登录。");
  EXPECT_TRUE(alive.isNull());

  prompter_->clear();
  // Signing in with the new password proves that the service took it over, not merely that the
  // dialog reported success.
  type_login(app, "demo", "reset-pass-88");
  EXPECT_TRUE(prompter_->shown.empty());
  EXPECT_TRUE(app->main_shell_shown());
}

TEST_F(SandboxWindowTest, ClosingTheResetDialogEndsTheCountdown) {
  MerchantClientApp* app = open_app();
  auto* dialog = static_cast<PasswordResetDialog*>(app->open_password_reset_page());
  dialog->entry("email")->setText("demo@kavori-sandbox.cn");
  dialog->send_button()->click();
  ASSERT_EQ(dialog->send_button()->text(), "60秒后可重新发送");
  // Less than the 1000 ms of a countdown step, so the label still says 60, but enough for the
  // pending geometry save. That leaves the number of timers steady for the comparison below.
  timers_->advance(600);  // let the dialog's geometry save pass; the countdown stays
  ASSERT_EQ(dialog->send_button()->text(), "60秒后可重新发送");
  const size_t before = timers_->pending();
  dialog->close();
  pump_events();
  // Exactly one timer fewer: the countdown is cancelled with the dialog and the window's other
  // timers stay.
  EXPECT_EQ(timers_->pending(), before - 1);
  timers_->advance(5000);  // nothing of the dialog runs any more
}

TEST_F(SandboxWindowTest, ServiceUnreachableShowsNetworkError) {
  // Overrides the sandbox address from SetUp. It has to be done before the window is opened, which
  // takes the address from the store.
  store_->set_setting("base_url", "http://127.0.0.1:1");
  MerchantClientApp* app = open_app();
  type_login(app, "demo", "kavori-demo");
  ASSERT_EQ(prompter_->shown.size(), 1u);
  EXPECT_EQ(prompter_->shown[0].title, "登录失败");
  EXPECT_TRUE(prompter_->shown[0].text.startsWith("网络连接失败")) << prompter_->shown[0].text.toStdString();
  EXPECT_FALSE(app->main_shell_shown());
}

// A service whose login reply lacks the device token: nothing is saved.
TEST_F(MainWindowTest, LoginReplyWithoutDeviceCredentialsSavesNothing) {
  httplib::Server server;
  // The reply is a success and names a device, but has no device token. An account that is only
  // half registered must be treated as a failed login.
  server.Post("/api/client/login/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"device_id": "dev-x", "account": {"username": "demo"}})", "application/json");
  });
  // Binding before the thread starts makes the port known in time for the session's address, and a
  // free port avoids clashes with other programs.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { server.listen_after_bind(); });
  store_->set_setting("base_url", "http://127.0.0.1:" + std::to_string(port));
  MerchantClientApp* app = open_app();
  type_login(app, "demo", "kavori-demo");
  // Stopped and joined before the first ASSERT, because that one may leave the test early.
  // Destroying a thread that was not joined would end the whole process.
  server.stop();
  serve.join();
  EXPECT_FALSE(app->main_shell_shown());
  ASSERT_EQ(prompter_->shown.size(), 1u);
  EXPECT_EQ(prompter_->shown[0].title, "登录失败");
  const SessionRecord s = store_->load_session();
  EXPECT_EQ(s.device_id, "");
  EXPECT_EQ(s.username, "");
  EXPECT_EQ(worker_requests_, 0);
}

namespace {

// A section that records what the window asks of it.
class RecordingSection : public ClientSection {
 public:
  // The log is kept by reference and has to outlive each call the window makes to the section. The
  // optional built list is used only here, to note the moment of construction.
  RecordingSection(std::string name, std::vector<std::string>& log, QWidget* parent,
                   std::vector<std::string>* built = nullptr)
      : ClientSection(parent), name_(std::move(name)), log_(log) {
    setObjectName(QString::fromStdString(name_));
    if (built) built->push_back(name_);
  }
  void on_subjects_changed() override { log_.push_back(name_ + ".subjects"); }
  void on_shown() override { log_.push_back(name_ + ".shown"); }
  void reload_list() override { log_.push_back(name_ + ".reload"); }

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

}  // namespace

TEST_F(MainWindowTest, SectionsPlugInAndHearSubjectChangesInOrder) {
  save_signed_in_session();
  std::vector<std::string> log;
  AppHooks hooks;
  // Returns a hook that makes a section with the given name. The name is kept as a pointer, which
  // is fine for the string literals passed below.
  auto factory = [&log](const char* name) {
    return [&log, name](MerchantClientApp&, QWidget* parent) -> ClientSection* {
      return new RecordingSection(name, log, parent);
    };
  };
  hooks.manual = factory("manual");
  hooks.review = factory("review");
  hooks.tasks = factory("tasks");
  hooks.history = factory("history");
  hooks.settings = factory("settings");
  MerchantClientApp* app = open_app(hooks);
  EXPECT_TRUE(log.empty());  // tasks is shown first without a refresh
  // Settings is the last section to be built, so once it exists the others do too and all of them
  // can hear the change.
  ASSERT_TRUE(kavori::test::wait_until([app] { return app->section_built("settings"); }));
  app->refresh_subject_filter_controls();
  // Settings is left out of the subject changes, while the other four are told in the order of the
  // navigation.
  EXPECT_EQ(log,
            (std::vector<std::string>{"manual.subjects", "review.subjects", "tasks.subjects", "history.subjects"}));
  log.clear();
  app->nav_button("history")->click();
  app->nav_button("review")->click();
  app->nav_button("settings")->click();
  // Entering history and settings refreshes them. The review section is shown as well but is not
  // told so.
  EXPECT_EQ(log, (std::vector<std::string>{"history.shown", "settings.shown"}));
  log.clear();
  // A task entered by hand reloads the task list only, and also counts as sync activity, which is
  // what turns the start-up label to done.
  app->_on_manual_entry_task_created();
  EXPECT_EQ(log, std::vector<std::string>{"tasks.reload"});
  EXPECT_EQ(app->startup_sync_label()->text(), "✓ 启动已自动同步");
}

// Hooks whose five sections record what the window asks of them and when they are built.
AppHooks recording_hooks(std::vector<std::string>& log, std::vector<std::string>& built) {
  AppHooks hooks;
  // Pairs of a member pointer and a name let one loop fill the five hooks, which must all have the
  // same type for this list to compile.
  for (auto [member, name] : {std::pair{&AppHooks::manual, "manual"}, std::pair{&AppHooks::review, "review"},
                              std::pair{&AppHooks::tasks, "tasks"}, std::pair{&AppHooks::history, "history"},
                              std::pair{&AppHooks::settings, "settings"}}) {
    // The lambdas refer to the caller's two vectors, not to anything local, so they stay valid
    // after this function returns for as long as those vectors exist.
    hooks.*member = [&log, &built, name](MerchantClientApp&, QWidget* parent) -> ClientSection* {
      return new RecordingSection(name, log, parent, &built);
    };
  }
  return hooks;
}

// The object names of the content body's sections, top to bottom.
QStringList body_order(MerchantClientApp* app) {
  QStringList out;
  auto* body = app->findChild<QWidget*>(QStringLiteral("content_body"));
  // Without a body the result is an empty list. Layout items that hold no widget, such as
  // stretches, are passed over.
  for (int i = 0; body && i < body->layout()->count(); ++i)
    if (QWidget* w = body->layout()->itemAt(i)->widget()) out << w->objectName();
  return out;
}

TEST_F(MainWindowTest, TheShownSectionComesFirstAndTheOthersFollowTheFirstPaintInTheirOrder) {
  save_signed_in_session();
  std::vector<std::string> log, built;
  AppHooks hooks = recording_hooks(log, built);
  // Built directly and not through open_app, which would show the window at once. This way the
  // state before the first paint can be checked.
  auto* app = new MerchantClientApp(store_, hooks);
  EXPECT_EQ(built, std::vector<std::string>{"tasks"});
  EXPECT_EQ(app->current_section(), "tasks");
  app->show();
  ASSERT_TRUE(kavori::test::wait_until([app] { return app->section_built("settings"); }));
  // The shown section is built first and the rest in navigation order. The next check shows that
  // the layout still has tasks in its own third place, so a late section is inserted where it
  // belongs and not appended.
  EXPECT_EQ(built, (std::vector<std::string>{"tasks", "manual", "review", "history", "settings"}));
  EXPECT_EQ(body_order(app), (QStringList{"manual", "review", "tasks", "history", "settings"}));
  EXPECT_EQ(app->current_section(), "tasks");
  EXPECT_TRUE(app->section("tasks")->isVisible());
  for (const char* key : {"manual", "review", "history", "settings"})
    EXPECT_FALSE(app->section(key)->isVisible()) << key;
  EXPECT_TRUE(log.empty());

  // A new shell after a new login starts over the same way.
  app->logout();
  // Only the build record is emptied. The hooks still point at the same vector, so the second
  // shell writes its order into it from the start.
  built.clear();
  app->show_main();
  EXPECT_EQ(built, std::vector<std::string>{"tasks"});
  ASSERT_TRUE(kavori::test::wait_until([app] { return app->section_built("settings"); }));
  EXPECT_EQ(built, (std::vector<std::string>{"tasks", "manual", "review", "history", "settings"}));
}

TEST_F(MainWindowTest, AShellThatIsNeverPaintedBuildsTheOtherSectionsAfterHalfASecond) {
  save_signed_in_session();
  std::vector<std::string> log, built;
  AppHooks hooks = recording_hooks(log, built);
  auto* app = new MerchantClientApp(store_, hooks);  // a window started minimised is not painted either
  // Half a second of manual time is the fallback for the paint that never comes: at 499 ms tasks
  // is still alone, and the 500th millisecond starts the others.
  timers_->advance(499);
  pump_events();
  EXPECT_EQ(built, std::vector<std::string>{"tasks"});
  timers_->advance(1);
  // The timer only starts the building. The wait lets the event loop finish it, without more
  // manual time.
  ASSERT_TRUE(kavori::test::wait_until([app] { return app->section_built("settings"); }));
  EXPECT_EQ(built, (std::vector<std::string>{"tasks", "manual", "review", "history", "settings"}));
  EXPECT_EQ(app->current_section(), "tasks");
  delete app;
}

TEST_F(MainWindowTest, ASectionNotBuiltYetHearsEventsNavigationAndSubjectChanges) {
  save_signed_in_session();
  std::vector<std::string> log, built;
  AppHooks hooks = recording_hooks(log, built);
  // Has to come after recording_hooks, whose review hook it replaces. That is why "review" is
  // missing from log and built in this test.
  install_review_section(hooks, nullptr);  // the real review section instead
  hooks.install_reactions = [](MerchantClientApp& a) { register_review_reactions(a, nullptr); };
  // Never shown, so never painted: nothing but tasks is built until asked for.
  auto* app = new MerchantClientApp(store_, hooks);
  pump_events();
  EXPECT_EQ(built, std::vector<std::string>{"tasks"});
  for (const char* key : {"manual", "review", "history", "settings"}) EXPECT_FALSE(app->section_built(key)) << key;

  // A subject change reaches the sections that exist; the others read the subjects when they are built.
  app->refresh_subject_filter_controls();
  // The change must not cause the missing sections to be built; they would gain nothing, as they
  // read the current subjects on construction.
  EXPECT_EQ(log, std::vector<std::string>{"tasks.subjects"});
  EXPECT_EQ(built, std::vector<std::string>{"tasks"});

  // An event for the review section before it exists: the section is built and reacts.
  app->ui_queue()->post(ui_events::SYNCED, "op-1");
  // Drained by hand, so no timer is needed. The return value is the number of events taken from
  // the queue.
  EXPECT_EQ(app->drain_ui_queue_once(), 1);
  ASSERT_TRUE(app->section_built("review"));
  auto* review = dynamic_cast<ReviewTab*>(app->section("review"));
  ASSERT_NE(review, nullptr);
  EXPECT_EQ(review->status_text(), "本地审核已同步到服务器。");
  // Being built for an event does not bring a section to the front: review stays hidden and tasks
  // stays current.
  EXPECT_FALSE(review->isVisible());
  EXPECT_EQ(app->current_section(), "tasks");

  // Navigation to a section not built yet shows it and refreshes it on entry.
  log.clear();
  app->nav_button("settings")->click();
  EXPECT_EQ(app->current_section(), "settings");
  EXPECT_EQ(log, std::vector<std::string>{"settings.shown"});
  EXPECT_TRUE(app->nav_button("settings")->property("kvSelected").toBool());
  // The first paint comes only now and builds what is still missing. Settings must stay the shown
  // section while that happens.
  app->show();
  pump_events();
  EXPECT_TRUE(app->section("settings")->isVisible());
  EXPECT_FALSE(app->section("tasks")->isVisible());
  // Settings exists already, so history is now the last one to be built and the one to wait for.
  ASSERT_TRUE(kavori::test::wait_until([app] { return app->section_built("history"); }));
  // Built in the order they were asked for, listed in their own order.
  EXPECT_EQ(built, (std::vector<std::string>{"tasks", "settings", "manual", "history"}));
  EXPECT_EQ(body_order(app), (QStringList{"manual", "review_frame", "tasks", "history", "settings"}));
  log.clear();
  app->refresh_subject_filter_controls();
  EXPECT_EQ(log, (std::vector<std::string>{"manual.subjects", "tasks.subjects", "history.subjects"}));
  EXPECT_TRUE(app->section("settings")->isVisible());
}

TEST_F(MainWindowTest, UploadTriggersRunOnTheirOwnThreadWithSharedState) {
  save_signed_in_session();
  AppHooks hooks;
  std::thread::id gui = std::this_thread::get_id();
  // The hook runs on the worker's thread, so it posts what it saw to the queue and the comparison
  // is made on the GUI thread. The device id shows that the client it builds carries the session's
  // credentials.
  hooks.task_result_sync = [gui](const WorkerContext& ctx) {
    ctx.ui_queue->post("probe", std::this_thread::get_id() == gui ? "same" : "other:" + ctx.build_api().device_id());
  };
  hooks.official_pdf_upload_sync = [](const WorkerContext& ctx) {
    ctx.ui_queue->post("probe", "official:" + ctx.session_api().device_token());
  };
  MerchantClientApp* app = open_app(hooks);
  std::vector<std::string> seen;
  app->register_ui_reaction("probe", [&](MerchantClientApp&, const Json& p) { seen.push_back(p.get<std::string>()); });
  app->trigger_task_result_sync();
  app->trigger_official_pdf_upload_sync();
  // The fixture's timers stand still, so nothing drains the queue meanwhile and its size can reach
  // 2.
  ASSERT_TRUE(kavori::test::wait_until([&] { return app->ui_queue()->size() == 2; }));
  app->drain_ui_queue_once();
  // The two threads may finish in either order, so the results are sorted before comparing.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"official:token-1", "other:dev-1"}));
}

TEST_F(MainWindowTest, EveryReactionOfAKindSeesTheWholePayloadLargeOrSmall) {
  // A large payload is freed off the GUI thread after its reactions ran:
  // each of them, in order, still gets all of it, and the next event its own.
  save_signed_in_session();
  MerchantClientApp* app = open_app();
  std::vector<std::string> seen;
  for (const char* name : {"a", "b"})
    app->register_ui_reaction("probe", [&seen, name](MerchantClientApp&, const Json& p) {
      // Each entry gives the reaction, the size and the last element, or "-" where there is none.
      // The list of 5000 gives "a:5000:r4999", so a payload that was cut short or already moved
      // away would show.
      seen.push_back(std::string(name) + ":" + std::to_string(p.size()) + ":" +
                     (p.is_array() && !p.empty() ? p.back().get<std::string>() : std::string("-")));
    });
  for (int size : {5000, 255, 256, 0}) {
    Json list = Json::array();
    for (int n = 0; n < size; ++n) list.push_back("r" + std::to_string(n));
    app->ui_queue()->post("probe", std::move(list));
  }
  // An object and not a list: its size is 1, and with no last element to name it is recorded as
  // "a:1:-".
  app->ui_queue()->post("probe", Json{{"k", 1}});
  EXPECT_EQ(app->drain_ui_queue_once(), 5);
  EXPECT_EQ(seen, (std::vector<std::string>{"a:5000:r4999", "b:5000:r4999", "a:255:r254", "b:255:r254", "a:256:r255",
                                            "b:256:r255", "a:0:-", "b:0:-", "a:1:-", "b:1:-"}));
}

TEST_F(MainWindowTest, PostsFromWorkersAreDrainedWithoutWaitingForTheTimer) {
  // The fixture's timers never fire by themselves: only the wake-up drains.
  save_signed_in_session();
  MerchantClientApp* app = open_app();
  // Without this call the posts would wait for the timed drain, which never comes here as the
  // manual clock is not advanced.
  app->drain_when_posted();
  std::vector<std::string> seen;
  app->register_ui_reaction("probe", [&](MerchantClientApp&, const Json& p) { seen.push_back(p.get<std::string>()); });
  // The queue is fetched on the GUI thread and handed to the worker, which never touches the
  // window itself.
  std::thread worker([queue = app->ui_queue()] {
    for (const char* text : {"一", "二", "三"}) queue->post("probe", text);
  });
  worker.join();
  ASSERT_TRUE(kavori::test::wait_until([&] { return seen.size() == 3; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"一", "二", "三"}));
  EXPECT_EQ(app->ui_queue()->size(), 0u);
  // A later post wakes the drain again.
  app->ui_queue()->post("probe", "四");
  // Guards against a wake-up that works once: after the drain emptied the queue, the next post has
  // to trigger it again.
  ASSERT_TRUE(kavori::test::wait_until([&] { return seen.size() == 4; }));
}

TEST_F(MainWindowTest, EventsAfterLogoutLeaveTheOldShellAlone) {
  save_signed_in_session();
  MerchantClientApp* app = open_app();
  int shell_reactions = 0, any_reactions = 0;
  // The last argument ties the reaction to the main shell, so it is skipped when there is none.
  // The one registered below without it runs in either state.
  app->register_ui_reaction(
      "tasks_probe", [&](MerchantClientApp&, const Json&) { ++shell_reactions; }, true);
  app->register_ui_reaction("any_probe", [&](MerchantClientApp&, const Json&) { ++any_reactions; });
  app->logout();
  // Posted right after the logout, drained before the old widgets are deleted.
  app->ui_queue()->post("sidebar_announcements_synced", 2);
  app->ui_queue()->post("tasks_probe");
  app->ui_queue()->post("any_probe");
  // All three are counted as drained, including the two that no longer have a shell to act on.
  EXPECT_EQ(app->drain_ui_queue_once(), 3);
  EXPECT_EQ(shell_reactions, 0);
  EXPECT_EQ(any_reactions, 1);
  // The accessors must already give null here, before the events are pumped, so that nobody
  // reaches for widgets about to be deleted.
  EXPECT_EQ(app->announcements_body(), nullptr);
  EXPECT_EQ(app->account_label(), nullptr);
  pump_events();
  EXPECT_NE(app->login_view(), nullptr);
}

TEST_F(MainWindowTest, MissingBrandFilesGiveTextLogoAndDefaultIcon) {
  // Must be set before the window is built, as that is when the logo is looked for. TearDown
  // removes the override again.
  set_resource_dir_override(temp_.path());  // no assets/brand here
  // The icon belongs to the one application shared by the tests in this process. One set earlier
  // would still be there and make the last check fail for the wrong reason.
  QApplication::setWindowIcon(QIcon());
  save_signed_in_session();
  MerchantClientApp* app = open_app();
  auto* brand = app->findChild<QLabel*>("brand_logo");
  ASSERT_NE(brand, nullptr);
  EXPECT_EQ(brand->text(), "Kavori");
  EXPECT_TRUE(brand->pixmap().isNull());
  EXPECT_TRUE(QApplication::windowIcon().isNull());
  save_screenshot(app, "main_shell_text_logo");
}
