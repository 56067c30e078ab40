#pragma once
// A one-line status label on which a message that the merchant's own action
// produced stays readable: routine messages of the background that arrive
// within ACTION_STATUS_HOLD_MS wait, and only the latest of them is shown
// once the time is up.
#include "ui/ui_timers.hpp"

#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

class QLabel;

namespace kavori::ui {

inline constexpr int ACTION_STATUS_HOLD_MS = 3000;

class StatusLine : public QObject {
 public:
  explicit StatusLine(QLabel* label);  // a child of the label
  // The outcome of the merchant's own action: shown at once, held.
  void show_action(const QString& text);
  // A background message: shown at once unless an action's message is held.
  void show_routine(const QString& text);
  QString text() const;

 private:
  void release();

  QPointer<QLabel> label_;
  UiTimers::Id hold_ = 0;
  bool held_ = false;
  std::optional<QString> waiting_;
};

}  // namespace kavori::ui
