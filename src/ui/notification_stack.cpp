#include "ui/notification_stack.hpp"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QStyle>
#include <QWidget>

#include <algorithm>
#include <vector>

namespace kavori::ui {
namespace {

constexpr int RIGHT_MARGIN = 20;
constexpr int BOTTOM_MARGIN = 60;
constexpr int GAP = 10;
// What a title bar holds besides the title: the window icon, the buttons and
// their padding (openbox and the common window managers stay within this).
constexpr int TITLE_BAR_ROOM = 120;

std::vector<QPointer<QWidget>>& stack() {
  static std::vector<QPointer<QWidget>> windows;
  return windows;
}

// The title bar's height as the window manager drew it, or an estimate while
// the window has no frame yet.
int title_bar_height(const QWidget* window) {
  const int told = window->geometry().top() - window->frameGeometry().top();
  if (told > 0) return told;
  const int metric = QApplication::style()->pixelMetric(QStyle::PM_TitleBarHeight);
  return std::max(metric, QFontMetrics(QApplication::font()).height() + 10);
}

// Leaves out the closed ones and the one being destroyed (still reachable
// while its destructor tells it goes).
void relayout(const QObject* going = nullptr) {
  auto& windows = stack();
  windows.erase(std::remove_if(windows.begin(), windows.end(),
                               [going](const QPointer<QWidget>& w) { return w.isNull() || w.data() == going; }),
                windows.end());
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  const int bottom = area.bottom() - BOTTOM_MARGIN;
  int right = area.right() - RIGHT_MARGIN;
  int next_bottom = bottom;
  int column_width = 0;
  // Oldest at the bottom; a column that is full continues to its left.
  for (const QPointer<QWidget>& w : windows) {
    const QRect outer = notification_outer_rect(w);
    if (next_bottom != bottom && next_bottom - outer.height() < area.top()) {
      right -= column_width + GAP;
      next_bottom = bottom;
      column_width = 0;
    }
    const QPoint outer_top_left(right - outer.width() + 1, next_bottom - outer.height() + 1);
    // move() places the frame; without one yet, the client area goes below
    // the room kept for the title bar.
    const bool framed = w->frameGeometry() != w->geometry();
    const QPoint target = framed ? outer_top_left : outer_top_left + QPoint(0, title_bar_height(w));
    if (w->pos() != target) w->move(target);
    next_bottom -= outer.height() + GAP;
    column_width = std::max(column_width, outer.width());
  }
}

// Lays the stack out again once the window manager framed or moved a window:
// the frame's real size replaces the estimate. Bounded, should a window
// manager keep moving a window elsewhere.
class StackWatch : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if ((event->type() == QEvent::Move || event->type() == QEvent::Show) && relayouts_ < 8) {
      ++relayouts_;
      relayout();
    }
    return false;
  }

 private:
  int relayouts_ = 0;
};

}  // namespace

int notification_min_width(const QString& title) {
  QFont bold = QApplication::font();
  bold.setBold(true);
  return QFontMetrics(bold).horizontalAdvance(title) + TITLE_BAR_ROOM;
}

QRect notification_outer_rect(const QWidget* window) {
  if (!window) return {};
  const QRect frame = window->frameGeometry();
  if (frame != window->geometry()) return frame;
  return window->geometry().adjusted(0, -title_bar_height(window), 0, 0);
}

void show_stacked_notification(QWidget* window) {
  window->adjustSize();
  window->setFixedSize(std::max(window->width(), notification_min_width(window->windowTitle())), window->height());
  stack().push_back(window);
  window->installEventFilter(new StackWatch(window));
  QObject::connect(window, &QObject::destroyed, qApp, [window] { relayout(window); });
  relayout();
  window->show();
}

}  // namespace kavori::ui
