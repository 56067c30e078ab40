// The main window as the program builds it, at the default and the minimum
// size: in every section each shown widget lies inside its parent and inside
// the section (nothing cut off, every scrollbar reachable), the tasks section
// shows its table rows and log lines, the review and history lists their rows, and the log follows its newest line
// unless the merchant scrolled up, and the emoji of the log lines are drawn
// with a font that has them. Screenshots go to <build>/screenshots.
#include "gui_test_support.hpp"
#include "signed_in_window.hpp"

#include "ui/history_orders_tab.hpp"
#include "ui/main_window.hpp"
#include "ui/review_tab.hpp"
#include "ui/tasks_tab.hpp"

#include <QAbstractScrollArea>
#include <QFontMetrics>
#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTreeView>

#include <string>
#include <vector>

using namespace kavori;
using namespace kavori::ui;
using kavori::test::GuiTest;
using kavori::test::open_signed_in_window;
using kavori::test::pump_events;
using kavori::test::save_screenshot;

namespace {

struct WindowSize {
  const char* name;
  QSize size;
  bool full_counts;  // the default size shows the full row and line counts
};

const std::vector<WindowSize> SIZES = {{"1180x760", QSize(1180, 760), true}, {"1000x680", QSize(1000, 680), false}};

class WindowLayoutTest : public GuiTest {
 protected:
  MerchantClientApp* open_app() {
    auto* app = open_signed_in_window(store_);
    app->show();
    pump_events();
    return app;
  }

  // A waiting task with long texts, so that the table needs its scrollbars.
  void add_tasks(int count) {
    for (int i = 0; i < count; ++i) {
      const std::string n = std::to_string(i + 1);
      store_->upsert_invoice_task(Json{
          {"task_id", "task-" + n},
          {"buyer_name", "安徽端到端测试有限公司第" + n + "分公司"},
          {"buyer_email", "finance" + n + "@buyer-e2e.cn"},
          {"total_amount", "188.00"},
          {"status", "pending"},
          {"failure_reason", ""},
          {"items", Json::array({Json{{"product_name", "信息技术服务费"}, {"quantity", "1"}, {"unit_price", "188"}}})},
          {"created_at", "2026-07-28T09:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00+00:00"}});
    }
  }

  // Requests to review and issued invoices, more than a page of each.
  void add_requests_and_history(int count) {
    Json requests = Json::array();
    for (int i = 0; i < count; ++i) {
      const std::string n = std::to_string(i + 1);
      requests.push_back(Json{{"id", "req-" + n},
                              {"status", "pending"},
                              {"buyer", Json{{"name", "安徽端到端测试有限公司第" + n + "分公司"}}},
                              {"total_amount", "188.00"},
                              {"items", Json::array({Json{{"product_name", "信息技术服务费"}, {"quantity", "1"}}})},
                              {"created_at", "2026-07-28T08:00:00+00:00"}});
      store_->upsert_invoice_task(Json{{"task_id", "done-" + n},
                                       {"buyer_name", "上海历史订单测试有限公司第" + n + "号"},
                                       {"total_amount", "101.00"},
                                       {"status", "success"},
                                       {"invoice_number", "26342000000000000" + n},
                                       {"created_at", "2026-07-28T07:00:00+00:00"},
                                       {"finished_at", "2026-07-28T07:30:00+00:00"}});
    }
    store_->upsert_pending_requests(requests);
  }

  // Rows of the view shown whole in its viewport.
  static int whole_rows(const QTreeView* view) {
    const QAbstractItemModel* rows = view->model();
    int whole = 0;
    for (int i = 0; i < rows->rowCount(); ++i) {
      const QRect r = view->visualRect(rows->index(i, 0));
      if (r.top() >= 0 && r.bottom() < view->viewport()->height()) ++whole;
    }
    return whole;
  }

  // Every shown widget of the section lies inside its parent and inside the
  // section. What a scroll area holds is the scroll area's to show.
  static std::vector<std::string> cut_off_widgets(QWidget* section) {
    std::vector<std::string> out;
    const QRect area(section->mapTo(section->window(), QPoint(0, 0)), section->size());
    for (QWidget* w : section->findChildren<QWidget*>()) {
      if (!w->isVisibleTo(section->window()) || w->isWindow()) continue;
      bool scrolled = false;
      for (QWidget* p = w->parentWidget(); p && p != section; p = p->parentWidget()) {
        auto* scroll = qobject_cast<QAbstractScrollArea*>(p->parentWidget());
        if (scroll && p == scroll->viewport() && w != p) scrolled = true;
      }
      if (scrolled) continue;
      const QRect in_window(w->mapTo(section->window(), QPoint(0, 0)), w->size());
      const QRect in_parent = w->geometry();
      const bool inside_parent = QRect(QPoint(0, 0), w->parentWidget()->size()).contains(in_parent);
      if (!inside_parent || !area.contains(in_window)) {
        out.push_back(std::string(w->metaObject()->className()) + " '" + w->objectName().toStdString() + "' at " +
                      std::to_string(in_window.x()) + "," + std::to_string(in_window.y()) + " " +
                      std::to_string(in_window.width()) + "x" + std::to_string(in_window.height()));
      }
    }
    return out;
  }

  // Where the log's newest line stands in its viewport.
  static QRect newest_line_box(QPlainTextEdit* log) {
    QTextCursor end(log->document());
    end.movePosition(QTextCursor::End);
    return log->cursorRect(end);
  }

  // Lines of the log shown whole in its viewport.
  static int whole_log_lines(QPlainTextEdit* log) {
    const int step = QFontMetrics(log->font()).lineSpacing();
    const int usable = log->viewport()->height() - 2 * static_cast<int>(log->document()->documentMargin());
    return step > 0 ? usable / step : 0;
  }
};

TEST_F(WindowLayoutTest, EverySectionFitsAtTheDefaultAndTheMinimumSize) {
  add_tasks(9);
  add_requests_and_history(25);
  MerchantClientApp* app = open_app();
  ASSERT_TRUE(app->main_shell_shown());
  auto* tasks = dynamic_cast<TasksTab*>(app->section("tasks"));
  ASSERT_NE(tasks, nullptr);
  tasks->_refresh_task_list();
  for (int i = 0; i < 30; ++i) tasks->_log("第 " + std::to_string(i + 1) + " 行运行日志");
  ASSERT_NE(review_tab(*app), nullptr);
  review_tab(*app)->reload_request_list();

  for (const WindowSize& size : SIZES) {
    SCOPED_TRACE(size.name);
    app->resize(size.size);
    pump_events();
    ASSERT_EQ(app->size(), size.size);
    for (const auto& item : client_main_nav_items) {
      SCOPED_TRACE(item.key);
      app->_show_section(item.key);
      pump_events();
      for (const std::string& w : cut_off_widgets(app->section(item.key))) ADD_FAILURE() << "cut off: " << w;
      // The review and history lists show eighteen rows at the default size.
      const bool review = item.key == std::string("review");
      const char* list = review ? "review_tree" : item.key == std::string("history") ? "history_table" : nullptr;
      if (list) {
        auto* view = app->section(item.key)->findChild<QTreeView*>(QString::fromLatin1(list));
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(kavori::test::wait_until([view] { return view->model()->rowCount() >= 20; }))
            << list << " " << view->model()->rowCount();
        if (size.full_counts) {
          EXPECT_GE(whole_rows(view), review ? REVIEW_TABLE_VISIBLE_ROWS : HISTORY_TABLE_VISIBLE_ROWS)
              << "viewport " << view->viewport()->height();
        }
      }
      save_screenshot(app, std::string("layout-") + item.key + "-" + size.name);
    }

    app->_show_section("tasks");
    pump_events();
    QTreeView* table = tasks->table();
    const QAbstractItemModel* rows = table->model();
    QPlainTextEdit* log = tasks->log_view();
    ASSERT_GE(rows->rowCount(), 7);
    // Rows shown whole, and the scrollbars the table needs are shown.
    const int shown_rows = whole_rows(table);
    EXPECT_TRUE(table->horizontalScrollBar()->isVisible());
    EXPECT_GE(table->viewport()->height(), table->visualRect(rows->index(0, 0)).height());
    if (size.full_counts) {
      EXPECT_GE(shown_rows, TASKS_TABLE_VISIBLE_ROWS)
          << "viewport " << table->viewport()->height() << ", row " << table->visualRect(rows->index(0, 0)).height();
      EXPECT_GE(whole_log_lines(log), TASKS_LOG_VISIBLE_LINES);
    } else {
      EXPECT_GE(shown_rows, 1);
      EXPECT_GE(whole_log_lines(log), 2 * TASKS_LOG_MIN_COMPLETE_LINES);
    }
    // The log stands on its newest line, shown whole.
    const QRect last_box = newest_line_box(log);
    EXPECT_LE(last_box.bottom(), log->viewport()->height());
    EXPECT_GE(last_box.top(), 0);
  }
}

TEST_F(WindowLayoutTest, LogFollowsItsEndUnlessScrolledUp) {
  MerchantClientApp* app = open_app();
  auto* tasks = dynamic_cast<TasksTab*>(app->section("tasks"));
  ASSERT_NE(tasks, nullptr);
  QPlainTextEdit* log = tasks->log_view();
  for (int i = 0; i < 40; ++i) tasks->_log("行 " + std::to_string(i));
  pump_events();
  QScrollBar* bar = log->verticalScrollBar();
  EXPECT_EQ(bar->value(), bar->maximum());

  // Scrolled up to read: new lines do not move the view.
  bar->setValue(3);
  tasks->_log("读日志时来的新行");
  pump_events();
  EXPECT_EQ(bar->value(), 3);

  // Back at the end: the view follows again.
  bar->setValue(bar->maximum());
  tasks->_log("最新一行");
  pump_events();
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_LE(newest_line_box(log).bottom(), log->viewport()->height());
}

// Pixels of clear colour: neither the grey of text and its smoothing nor the
// near-white of the log's background.
int colour_pixels(const QImage& image) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.hsvSaturation() > 120 && c.value() > 60) ++count;
    }
  return count;
}

// One text drawn in the log's font, black on white.
QImage drawn(const QFont& font, const QString& text) { return kavori::test::drawn_text(font, text, QSize(64, 40)); }

TEST_F(WindowLayoutTest, EmojiOfTheLogLinesAreDrawnWithAFontThatHasThem) {
  MerchantClientApp* app = open_app();
  auto* tasks = dynamic_cast<TasksTab*>(app->section("tasks"));
  ASSERT_NE(tasks, nullptr);
  QPlainTextEdit* log = tasks->log_view();
  const QFont font = log->font();

  // A code point no font has draws the missing-glyph box; every emoji the log
  // writes draws something else.
  const QImage missing = drawn(font, QString::fromUcs4(U"\U0010FFFD"));
  for (const char32_t* emoji : {U"✅", U"⚠️", U"❌", U"🎉", U"🚀", U"🔍", U"✍️", U"⌨️", U"➕"}) {
    const QString text = QString::fromUcs4(emoji);
    SCOPED_TRACE(text.toStdString());
    EXPECT_NE(drawn(font, text), missing);
  }
  EXPECT_EQ(colour_pixels(missing), 0);

  // In the log itself the emoji come from the colour emoji font; the same line
  // without them is grey.
  for (const auto& [line, coloured] : std::vector<std::pair<std::string, bool>>{
           {"[测试购方] 成功点击'发票开具'按钮", false}, {"[测试购方] ✅ 成功点击'发票开具'按钮 🎉", true}}) {
    SCOPED_TRACE(line);
    log->clear();
    tasks->_log(line);
    pump_events();
    const int pixels = colour_pixels(log->viewport()->grab().toImage());
    if (coloured) {
      EXPECT_GT(pixels, 20);
    } else {
      EXPECT_EQ(pixels, 0);
    }
  }
  save_screenshot(log, "log-emoji");
}

}  // namespace
