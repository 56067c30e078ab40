// The small always-on-top windows: several new-request notifications and the
// lost-login notice stack up without covering each other, each shows its
// title and its lines whole, and the others close up when one closes.
#include "gui_test_support.hpp"

#include "ui/app_sync.hpp"
#include "ui/main_window.hpp"
#include "ui/notification_stack.hpp"
#include "ui/session_notice.hpp"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include <vector>

using namespace kavori;
using namespace kavori::ui;
using kavori::test::GuiTest;
using kavori::test::pump_events;

namespace {

class NotificationsTest : public GuiTest {
 protected:
  MerchantClientApp* open_app() {
    AppHooks hooks;
    hooks.start_workers_after_update_check = [](MerchantClientApp&) {};
    auto* app = new MerchantClientApp(store_, hooks);
    app->show();
    pump_events();
    return app;
  }
  static Json request(const std::string& buyer, const std::string& amount) {
    return Json{{"buyer", Json{{"name", buyer}}}, {"total_amount", amount}};
  }
};

// Every line of the window's text label is shown whole, and the window is
// wide enough for its title in a title bar.
void expect_shown_whole(QWidget* window) {
  SCOPED_TRACE(window->windowTitle().toStdString());
  EXPECT_GE(window->width(), notification_min_width(window->windowTitle()));
  auto* label = window->findChild<QLabel*>();
  ASSERT_NE(label, nullptr);
  ASSERT_FALSE(label->text().isEmpty());
  const QFontMetrics fm(label->font());
  for (const QString& line : label->text().split(QLatin1Char('\n'))) {
    EXPECT_EQ(fm.elidedText(line, Qt::ElideRight, label->contentsRect().width()), line) << line.toStdString();
  }
}

void expect_apart_and_on_screen(const std::vector<QWidget*>& windows) {
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  for (size_t i = 0; i < windows.size(); ++i) {
    const QRect a = notification_outer_rect(windows[i]);
    EXPECT_TRUE(area.contains(a)) << i;
    for (size_t j = i + 1; j < windows.size(); ++j)
      EXPECT_FALSE(a.intersects(notification_outer_rect(windows[j]))) << i << " covers " << j;
  }
}

}  // namespace

TEST_F(NotificationsTest, SeveralStackWithoutCoveringEachOtherAndCloseUp) {
  MerchantClientApp* app = open_app();
  std::vector<QWidget*> windows;
  windows.push_back(show_toast(*app, request("通知测试公司", "88.00")));
  timers_->advance(1000);
  windows.push_back(show_toast(*app, request("安徽端到端测试有限公司上海第一分公司", "12345.60")));
  windows.push_back(show_session_notice());
  pump_events();
  for (QWidget* w : windows) {
    EXPECT_TRUE(w->isVisible());
    expect_shown_whole(w);
  }
  expect_apart_and_on_screen(windows);
  // The first one keeps its corner: 20 px from the right, 60 px from the bottom.
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(notification_outer_rect(windows[0]).right(), area.right() - 20);
  EXPECT_EQ(notification_outer_rect(windows[0]).bottom(), area.bottom() - 60);
  // Each newer one stands above the one before.
  EXPECT_LT(notification_outer_rect(windows[1]).bottom(), notification_outer_rect(windows[0]).top());
  EXPECT_LT(notification_outer_rect(windows[2]).bottom(), notification_outer_rect(windows[1]).top());
  kavori::test::save_screenshot(windows[1], "request_toast_long_buyer");

  // The oldest closes by itself; the others move down into its place.
  timers_->advance(TOAST_CLOSE_MS - 1000);
  pump_events();
  QWidget* second = windows[1];
  QWidget* notice = windows[2];
  EXPECT_EQ(notification_outer_rect(second).bottom(), area.bottom() - 60);
  expect_apart_and_on_screen({second, notice});

  // More than a column holds: the rest continue to its left, still apart.
  std::vector<QWidget*> many{second, notice};
  for (int i = 0; i < 4; ++i) many.push_back(show_toast(*app, request("购方" + std::to_string(i), "1.00")));
  pump_events();
  expect_apart_and_on_screen(many);
  close_session_notice(static_cast<SessionNotice*>(notice));
  app->close();
}
