/*
 * Drives the main window against a sandbox service and checks when background sync begins, how the
 * server status label follows failures, and that a new login leaves one pair of worker loops.
 * Hooks are installed before the window is built, and reactions are registered on it before it is
 * shown. run_until then moves the window's timers forward step by step until a condition holds,
 * while the sandbox's call log shows what was asked and in which order.
 */
#include "ui/app_sync.hpp"
#include "gui/gui_test_support.hpp"
#include "support/sandbox_process.hpp"
#include "support/sandbox_session.hpp"
#include "sync/sync_workers.hpp"
#include "ui/app_update.hpp"
#include "ui/login_view.hpp"
#include "ui/palette.hpp"

#include <QCheckBox>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace kavori;
using namespace kavori::ui;

namespace {

class AppSyncTest : public kavori::test::GuiTest {
 protected:
  AppSyncTest() : sandbox_(options()) {}
  static kavori::test::SandboxOptions options() {
    kavori::test::SandboxOptions o;
    // A short long poll lets a loop that was told to stop end well within run_until's limit.
    o.long_poll_seconds = 1;
    return o;
  }

  MerchantClientApp* open_app() {
    // The constructor takes the hooks, so both install calls come first; the reactions need the
    // finished window.
    AppHooks hooks;
    install_sync_hooks(hooks);
    install_update_hooks(hooks);
    auto* app = new MerchantClientApp(store_, hooks);
    register_sync_reactions(*app);
    register_update_reactions(*app);
    app->show();
    kavori::test::pump_events();
    return app;
  }

  void save_session() { kavori::test::save_sandbox_session(*store_, sandbox_); }

  // Runs the window's timers and events until pred holds.
  bool run_until(const std::function<bool()>& pred, int timeout_ms = 15000) {
    return kavori::test::wait_until(
        [&] {
          // Each check moves the test timers by 300 before testing pred, so timers fire in steps
          // the test controls, while timeout_ms limits the wait.
          timers_->advance(300);
          return pred();
        },
        timeout_ms);
  }

  std::vector<std::string> api_paths() {
    std::vector<std::string> paths;
    for (const auto& call : sandbox_.calls()) {
      std::string path = json_text(call, "path");
      // Leaves out the test's own control calls. The query is cut next, so "/api/x/?page=2"
      // becomes "/api/x/"; without a '?' the whole path stays.
      if (path.rfind("/sandbox/", 0) == 0) continue;
      paths.push_back(path.substr(0, path.find('?')));
    }
    return paths;
  }

  static QWidget* toast() {
    // The toast is a window of its own, not a child of the main window. A hidden one that still
    // exists counts as gone.
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName() == "RequestToast" && w->isVisible()) return w;
    }
    return nullptr;
  }

  kavori::test::SandboxProcess sandbox_;
};

TEST_F(AppSyncTest, SavedSessionSyncsOnlyAfterTheUpdateCheckAndShowsNewRequests) {
  save_session();
  // Empties the log so that what follows comes from the window.
  sandbox_.clear_calls();
  MerchantClientApp* app = open_app();
  ASSERT_TRUE(app->main_shell_shown());
  kavori::test::pump_events();
  EXPECT_TRUE(api_paths().empty());  // the gate holds the workers until the check ends

  ASSERT_TRUE(run_until([&] {
    auto paths = api_paths();
    return std::find(paths.begin(), paths.end(), "/api/client/sidebar-announcements/") != paths.end();
  }));
  auto paths = api_paths();
  ASSERT_FALSE(paths.empty());
  // The first entry has to be the update check, which proves the order and not just that both
  // calls happened.
  EXPECT_EQ(paths.front(), "/updates/latest.json");

  sandbox_.create_request(
      {{"qrcode_id", "qr-demo-1"},
       {"buyer", {{"name", "通知测试公司"}, {"tax_id", "91310000MA1K00000X"}, {"email", "a@example.cn"}}},
       {"total_amount", "88.00"}});
  ASSERT_TRUE(run_until([&] { return store_->list_requests().size() == 1; }));

  // A new request of the full refresh is announced in its own small window.
  app->ui_queue()->post("toast", store_->list_requests().front());
  ASSERT_TRUE(run_until([&] { return toast() != nullptr; }));
  QWidget* t = toast();
  auto* text = t->findChild<QLabel*>("ToastText");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text(), "新开票申请\n通知测试公司\n金额: 88.00");
  EXPECT_EQ(t->windowTitle(), "新开票申请");
  EXPECT_TRUE(t->windowFlags() & Qt::WindowStaysOnTopHint);
  kavori::test::save_screenshot(t, "request_toast");

  // It closes itself after ten seconds.
  timers_->advance(TOAST_CLOSE_MS);
  // No ten real seconds pass: the timers were moved by the toast's full display time.
  kavori::test::pump_events();
  EXPECT_EQ(toast(), nullptr);
}

// A pass or poll that cannot reach the service turns the server item red
// with the last success as its tooltip; the next good call restores it.
TEST_F(AppSyncTest, ServerStatusFollowsFailedAndSuccessfulCalls) {
  save_session();
  // The tooltip holds whole seconds. A success at 05.7 is shown as 05, which would lie before a
  // start at 05.3 without this margin.
  const QDateTime started = QDateTime::currentDateTime().addSecs(-1);
  MerchantClientApp* app = open_app();
  QLabel* item = app->server_status_label();
  ASSERT_NE(item, nullptr);
  // The first pass has ended once the announcements were asked for.
  ASSERT_TRUE(run_until([&] {
    auto paths = api_paths();
    return std::find(paths.begin(), paths.end(), "/api/client/sidebar-announcements/") != paths.end();
  }));
  EXPECT_EQ(item->text(), "● 服务器正常");

  for (const char* kind : {"http_500", "reset"}) {  // a service error, a broken connection
    SCOPED_TRACE(kind);
    sandbox_.add_fault("/api/client/", kind, 100000);
    // Asks for a pass now instead of waiting for the next regular one.
    sync_and_refresh_async(*app);
    ASSERT_TRUE(run_until([&] { return item->text() == "● 服务器连接异常"; }));
    EXPECT_TRUE(item->styleSheet().contains(UI_DANGER)) << item->styleSheet().toStdString();
    const QString prefix = QStringLiteral("最后一次连接成功：");
    ASSERT_TRUE(item->toolTip().startsWith(prefix)) << item->toolTip().toStdString();
    const QDateTime last =
        QDateTime::fromString(item->toolTip().mid(prefix.size()), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    ASSERT_TRUE(last.isValid()) << item->toolTip().toStdString();
    // The time must fall within this test, so a made-up or stale value fails.
    EXPECT_GE(last, started);
    EXPECT_LE(last, QDateTime::currentDateTime());
    if (std::string(kind) == "http_500") kavori::test::save_screenshot(app, "server_status_unreachable");

    // Each round ends in the good state, so the second kind of failure again starts from a working
    // connection.
    sandbox_.clear_faults();
    sync_and_refresh_async(*app);
    ASSERT_TRUE(run_until([&] { return item->text() == "● 服务器正常"; }));
    EXPECT_TRUE(item->styleSheet().contains(UI_SUCCESS)) << item->styleSheet().toStdString();
    EXPECT_TRUE(item->toolTip().isEmpty());
  }
  app->close();
}

TEST_F(AppSyncTest, LogoutThenLoginRunsExactlyOnePairOfLoops) {
  save_session();
  // The counters cover the whole process, so the test compares against a baseline instead of
  // expecting absolute numbers.
  const int base_poll = sync::SyncWorkers::live_poll_loops();
  const int base_sync = sync::SyncWorkers::live_sync_loops();
  MerchantClientApp* app = open_app();
  // The first loop must be running before the logout, or there would be nothing to stop.
  ASSERT_TRUE(run_until([&] { return sync::SyncWorkers::live_poll_loops() == base_poll + 1; }));

  app->logout();
  LoginView* view = app->login_view();
  ASSERT_NE(view, nullptr);
  view->username_entry()->setText("demo");
  view->password_entry()->setText("kavori-demo");
  view->login_button()->click();
  kavori::test::pump_events();
  ASSERT_TRUE(app->main_shell_shown());
  // The old long poll ends within its wait; then exactly the new pair is left.
  ASSERT_TRUE(run_until([&] {
    // Old and new loops can overlap for a moment and give base + 2. The cleared stop event shows
    // that the remaining pair has not been told to end.
    return sync::SyncWorkers::live_poll_loops() == base_poll + 1 &&
           sync::SyncWorkers::live_sync_loops() == base_sync + 1 && !app->stop_event()->is_set();
  }));
  sandbox_.create_request(
      {{"qrcode_id", "qr-demo-1"},
       {"buyer", {{"name", "再次登录公司"}, {"tax_id", "91310000MA1K00000X"}, {"email", "b@example.cn"}}},
       {"total_amount", "10"}});
  // Counting loops is not enough: a request that reaches the store shows that the surviving pair
  // works.
  EXPECT_TRUE(run_until([&] { return store_->list_requests().size() == 1; }));
  app->close();
  EXPECT_TRUE(run_until([&] { return sync::SyncWorkers::live_poll_loops() == base_poll; }));
}

}  // namespace
