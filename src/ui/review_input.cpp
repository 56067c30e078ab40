// The review list's mouse and keyboard: ticks, focus, the editor.
#include "ui/review_tab.hpp"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTreeView>

#include <algorithm>

namespace kavori::ui {

// Returning false for a press below the last row lets the tree handle it as usual. On a row the
// press is consumed, so the keyboard focus and current row that the tree would have set are set
// here. Just column 0 changes the tick; other columns move the focus.
bool ReviewTab::on_review_tree_click(const QPoint& viewport_pos) {
  const QModelIndex index = tree_->indexAt(viewport_pos);
  if (!index.isValid()) return false;
  tree_->setFocus(Qt::MouseFocusReason);
  focus_row(index.row());
  if (tree_->columnAt(viewport_pos.x()) == 0) toggle_request_selection(model_->row_id(index.row()));
  return true;
}

bool ReviewTab::on_review_heading_click() {
  toggle_all_review_selection();
  tree_->setFocus(Qt::MouseFocusReason);
  return true;
}

bool ReviewTab::on_review_tree_space() {
  const std::string id = focused_request_id();
  if (!id.empty()) toggle_request_selection(id);
  return true;
}

// With 18 rows, Up on row 0 gives clamp(-1, 0, 17) = 0, so the focus stops at the ends instead of
// wrapping. With no current row either arrow goes to row 0. An empty list must return first, since
// clamp needs its upper bound not below its lower one.
bool ReviewTab::on_review_tree_arrow(int direction) {
  const int count = model_->rowCount();
  if (count == 0) return true;
  const QModelIndex current = tree_->currentIndex();
  focus_row(current.isValid() ? std::clamp(current.row() + direction, 0, count - 1) : 0);
  return true;
}

bool ReviewTab::on_review_tree_enter() {
  const std::string id = focused_request_id();
  if (!id.empty()) open_request_editor(id);
  return true;
}

// Qt delivers a plain press before the double-click event, so a double-click in column 0 has
// already flipped the tick once when the editor opens. Below the rows it opens the focused
// request.
bool ReviewTab::on_review_tree_double_click(const QPoint& viewport_pos) {
  const QModelIndex index = tree_->indexAt(viewport_pos);
  const std::string id = index.isValid() ? model_->row_id(index.row()) : focused_request_id();
  if (!id.empty()) open_request_editor(id);
  return true;
}

// Installed on both the tree and its viewport, because mouse events arrive at the viewport and key
// presses at the tree. The handlers' result is returned directly: true stops the event there.
bool ReviewTab::eventFilter(QObject* watched, QEvent* event) {
  if (tree_ && watched == tree_->viewport()) {
    if (event->type() == QEvent::MouseButtonPress) {
      auto* me = static_cast<QMouseEvent*>(event);
      if (me->button() == Qt::LeftButton) return on_review_tree_click(me->position().toPoint());
    } else if (event->type() == QEvent::MouseButtonDblClick) {
      auto* me = static_cast<QMouseEvent*>(event);
      if (me->button() == Qt::LeftButton) return on_review_tree_double_click(me->position().toPoint());
    }
  } else if (watched == tree_ && event->type() == QEvent::KeyPress) {
    auto* ke = static_cast<QKeyEvent*>(event);
    // Shift is not in this mask, so Shift+Space still ticks.
    if (ke->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
      return ClientSection::eventFilter(watched, event);
    switch (ke->key()) {
      case Qt::Key_Space:
        return on_review_tree_space();
      case Qt::Key_Up:
        return on_review_tree_arrow(-1);
      case Qt::Key_Down:
        return on_review_tree_arrow(+1);
      case Qt::Key_Return:
      case Qt::Key_Enter:
        return on_review_tree_enter();
      default:
        break;
    }
  }
  return ClientSection::eventFilter(watched, event);
}

}  // namespace kavori::ui
