/*
 * Writes messages to one label and holds an action's message for a fixed time, after which a timer
 * shows the latest routine message that came meanwhile.
 */
#include "ui/status_line.hpp"

#include <QLabel>

namespace kavori::ui {

StatusLine::StatusLine(QLabel* label) : QObject(label), label_(label) {}

void StatusLine::show_action(const QString& text) {
  if (label_) label_->setText(text);
  waiting_.reset();
  // A second action after 2 s holds for a full 3 s, until 5 s; the first timer would end it at 3
  // s.
  if (held_) ui_timers().cancel(hold_);
  held_ = true;
  hold_ = ui_timers().single_shot(ACTION_STATUS_HOLD_MS, this, [this] { release(); });
}

void StatusLine::show_routine(const QString& text) {
  if (held_) {
    waiting_ = text;
    return;
  }
  if (label_) label_->setText(text);
}

QString StatusLine::text() const { return label_ ? label_->text() : QString(); }

void StatusLine::release() {
  held_ = false;
  if (waiting_ && label_) label_->setText(*waiting_);
  waiting_.reset();
}

}  // namespace kavori::ui
