// The paused run and a failure's evidence in the whole window, at the default
// and the minimum window size: the log line's "查看失败截图" is on screen and
// opens the evidence; the notification of a lost login says what to do. Run
// under a window manager (QT_QPA_PLATFORM=xcb) the screenshots show the
// whole screen, notification included.
#include "gui/gui_test_support.hpp"
#include "gui/signed_in_window.hpp"
#include "runner/runner_fixture.hpp"

#include "core/platform.hpp"
#include "invoicing/failure_evidence.hpp"
#include "ui/failure_evidence_dialog.hpp"
#include "ui/main_window.hpp"
#include "ui/session_notice.hpp"
#include "ui/style.hpp"
#include "ui/tasks_tab.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QWindow>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

namespace kavori::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The variable exists to run the registration during static initialisation, before the tests
// start. GoogleTest owns the environment from then on, so nothing here deletes it.
[[maybe_unused]] auto* const browser_env = ::testing::AddGlobalTestEnvironment(new SharedBrowserEnvironment);

// The whole screen under a window manager, else the widget alone.
fs::path save_view(QWidget* widget, const std::string& name) {
  pump_events();
  const fs::path path = screenshot_dir() / (name + ".png");
  if (QGuiApplication::platformName() == "xcb")
    QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(path.string()));
  else
    widget->grab().save(QString::fromStdString(path.string()));
  return path;
}

// The middle of the log's first evidence link, in viewport coordinates.
std::optional<QPoint> first_link(QPlainTextEdit* log) {
  // Walks the paragraphs and their formatted fragments in document order. A link at position 40
  // with length 6 gives cursor position 43, and the centre of the cursor's rectangle there is the
  // point returned. It can lie outside the visible part if the log is not scrolled to it.
  for (QTextBlock block = log->document()->begin(); block.isValid(); block = block.next())
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (!fragment.charFormat().isAnchor()) continue;
      QTextCursor cursor(log->document());
      cursor.setPosition(fragment.position() + fragment.length() / 2);
      return log->cursorRect(cursor).center();
    }
  return std::nullopt;
}

// Opens the full window on the fixture's store and drives the tasks tab inside it. tasks_ points
// into the window from the latest open_window(), so it must not be used once that window is
// deleted.
class SessionWindowTest : public GuiTest {
 protected:
  ui::MerchantClientApp* open_window(QSize size) {
    // The session and the tax site address are in the store before the window is built on it.
    save_signed_in_session(*store_);
    store_->save_tax_config("上海", SharedBrowser::get().tax_url());
    // The hooks must be filled in before the window's constructor receives them.
    ui::AppHooks hooks;
    ui::install_tasks_section(hooks);
    hooks.install_reactions = [](ui::MerchantClientApp& app) { ui::register_tasks_reactions(app); };
    ui::configure_client_style();
    auto* app = new ui::MerchantClientApp(store_, hooks);
    app->resize(size);
    app->show();
    pump_events();
    tasks_ = ui::tasks_tab_of(*app);
    tasks_->set_minimize_window([] {});  // stays in view for the screenshots
    // The manager attaches to the shared browser's port and ignores the directory it is offered.
    // It keeps a raw pointer to fast_, a fixture member, so the fixture must outlive it.
    tasks_->set_browser_manager_factory([this](const std::string& url, const fs::path&) {
      auto m = std::make_shared<BrowserManager>(url, SharedBrowser::get().port());
      m->set_clock(&fast_);
      return m;
    });
    return app;
  }

  bool wait_run_end() {
    // Both conditions must hold: the start button is enabled again and no run is in progress. A
    // run that takes longer than 30 seconds makes this return false.
    return wait_until(
        [this] { return tasks_->toolbar_button("start_auto_invoice")->isEnabled() && !tasks_->run_in_progress(); },
        30000);
  }

  static std::string size_name(QSize s) { return std::to_string(s.width()) + "x" + std::to_string(s.height()); }

  ui::TasksTab* tasks_ = nullptr;
  ScaledClock fast_{0.0};
};

// The second size, 1000 by 680, is also the limit the evidence dialog is measured against below.
const QSize WINDOW_SIZES[] = {QSize(1180, 760), QSize(1000, 680)};

TEST_F(SessionWindowTest, FailureEvidenceOpensFromTheLogLineInTheWindow) {
  for (QSize size : WINDOW_SIZES) {
    SCOPED_TRACE(size_name(size));
    // The store lives across both passes, so the size is part of the id, as in t-1180x760.
    store_->upsert_invoice_task(task_json("t-" + size_name(size), "上海某某科技有限公司", "2026-07-28T09:30:00+00:00"));
    ui::MerchantClientApp* app = open_window(size);
    // Logs a line and then throws, which ends the task as a failure; that failure is what brings
    // the evidence link into the log.
    tasks_->set_tax_site_flow([](const FlowCall& call) -> FlowResult {
      call.log("[" + call.task.buyer_name + "] 未能完成票类选择：请选择普通发票并点击确定");
      throw std::runtime_error("发票表单填写失败");
    });
    tasks_->toolbar_button("start_auto_invoice")->click();
    ASSERT_TRUE(wait_run_end());

    QPlainTextEdit* log = tasks_->log_view();
    // Scrolled to the end before the link is looked up, since its viewport coordinates depend on
    // the scroll position.
    log->verticalScrollBar()->setValue(log->verticalScrollBar()->maximum());
    pump_events();
    const auto link = first_link(log);
    ASSERT_TRUE(link);
    EXPECT_TRUE(log->viewport()->rect().contains(*link)) << link->x() << "," << link->y();
    save_view(app, "evidence_link_" + size_name(size));

    const QPointF at(*link), global(log->viewport()->mapToGlobal(*link));
    // Press and release at one point make a click. They go to the viewport because that is the
    // widget which receives the mouse in a scroll area. On release the set of held buttons is
    // already empty.
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(log->viewport(), &press);
    QApplication::sendEvent(log->viewport(), &release);
    ui::FailureEvidenceDialog* dialog = nullptr;
    // The click returns no dialog, so it is searched for among the top-level widgets. The
    // visibility test skips one that was closed in the earlier pass.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = dynamic_cast<ui::FailureEvidenceDialog*>(w); d && d->isVisible()) dialog = d;
    ASSERT_NE(dialog, nullptr);
    // The result is not asserted: a timeout here does not fail the test by itself, it just delays
    // the checks and the screenshot.
    wait_until([dialog] { return dialog->windowHandle() && dialog->windowHandle()->isExposed(); }, 5000);
    EXPECT_FALSE(dialog->screenshot_label()->pixmap().isNull());
    // The dialog fits on the smallest screen the window is made for.
    EXPECT_LE(dialog->height(), 680);
    EXPECT_LE(dialog->width(), 1000);
    save_view(dialog, "evidence_dialog_" + size_name(size));
    dialog->close();
    // Settles the task so that it is no longer open when the next pass starts a run on the same
    // store.
    store_->update_task_status("t-" + size_name(size), "success");
    app->close();
    delete app;
    pump_events();
  }
}

TEST_F(SessionWindowTest, PausedRunShowsTheNoticeAndTheLogInTheWindow) {
  for (QSize size : WINDOW_SIZES) {
    SCOPED_TRACE(size_name(size));
    store_->upsert_invoice_task(task_json("t-" + size_name(size), "上海某某科技有限公司", "2026-07-28T09:30:00+00:00"));
    ui::MerchantClientApp* app = open_window(size);
    // Atomic, so the check may run on another thread than the test. It and watch_clock are reached
    // by reference or pointer, so the run has to end before this scope does.
    std::atomic<bool> scanned{false};
    ScaledClock watch_clock(0.01);
    SessionWatch watch;
    watch.clock = &watch_clock;
    // Reports a lost login until the test sets scanned, which keeps the run paused for as long as
    // the notice is examined.
    watch.check = [&](const browser::Page&) {
      return scanned ? TaxSiteLoginState::logged_in : TaxSiteLoginState::logged_out;
    };
    watch.show_login = [](const browser::Page&, const std::string&) {};
    tasks_->set_session_watch(watch);
    // Writes a tiny PDF into the directory the run supplies and returns a number with the file's
    // absolute path, so the resumed task can succeed.
    tasks_->set_tax_site_flow([](const FlowCall& call) -> FlowResult {
      const fs::path pdf = call.pdf_dir / "a.pdf";
      std::ofstream(pdf) << "%PDF-1.4\n%%EOF\n";
      return {"26342000002239653841", fs::absolute(pdf).string()};
    });
    tasks_->toolbar_button("start_auto_invoice")->click();
    ASSERT_TRUE(wait_until([&] { return tasks_->session_notice() != nullptr; }, 30000));
    ui::SessionNotice* notice = tasks_->session_notice();
    // The notice lies wholly on the screen, its texts uncut.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(screen.contains(notice->frameGeometry())) << size_name(size);
    EXPECT_GE(notice->width(), notice->sizeHint().width());
    save_view(app, "login_paused_" + size_name(size));

    // Plays the user's scan: the next check finds the login restored and the run goes on to its
    // end. The notice is gone afterwards, so the pointer taken above is not used again.
    scanned = true;
    ASSERT_TRUE(wait_run_end());
    EXPECT_EQ(tasks_->session_notice(), nullptr);
    app->close();
    delete app;
    pump_events();
  }
}

}  // namespace
}  // namespace kavori::test
