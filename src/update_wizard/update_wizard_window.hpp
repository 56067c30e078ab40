#pragma once
// The update wizard's window: a heading, the versions, a status line with a
// progress bar, the six steps, a detail line and the close and retry
// buttons. One worker thread runs the update; its events are drained on the
// GUI thread every 100 ms.
#include "update/update_wizard.hpp"

#include <QWidget>

#include <array>
#include <atomic>
#include <thread>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace kavori::update {

class UpdateWizardWindow : public QWidget {
  Q_OBJECT
 public:
  explicit UpdateWizardWindow(WizardOptions options, Clock& clock = default_clock(), QWidget* parent = nullptr);
  ~UpdateWizardWindow() override;

  void start_update();
  bool running() const { return running_; }

  // For tests and screenshots.
  QString status_text() const;
  QString detail_text() const;
  QString step_text(int index) const;
  int progress() const;
  QPushButton* retry_button() const { return retry_; }
  QPushButton* close_button() const { return close_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void process_events();
  void set_status(const QString& text);
  void fit_height();
  void apply_event(const UiEvent& event);
  void join_worker();

  WizardOptions options_;
  Clock& clock_;
  UiEventQueue events_;
  std::atomic<bool> running_{false};
  std::thread worker_;
  QLabel* status_ = nullptr;
  QLabel* detail_ = nullptr;
  QProgressBar* progress_ = nullptr;
  std::array<QLabel*, 6> steps_{};
  QPushButton* retry_ = nullptr;
  QPushButton* close_ = nullptr;
};

}  // namespace kavori::update
