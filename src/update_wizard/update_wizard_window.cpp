/*
 * Shows one update run at a time and keeps all widget work on the GUI thread. start_update
 * launches run_update_wizard on a worker thread, which posts to events_; a repeating timer drains
 * that queue and apply_event changes the widgets. running_ is set at the start and cleared by the
 * success or failure event, and while it is set the window refuses to close. Only a failure
 * enables the retry button.
 */
#include "update_wizard/update_wizard_window.hpp"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace kavori::update {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

constexpr int WINDOW_WIDTH = 560;
constexpr int WINDOW_HEIGHT = 360;

QLabel* colored_label(const QString& text, const char* color, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setStyleSheet(QString("color: %1;").arg(color));
  return label;
}

}  // namespace

UpdateWizardWindow::UpdateWizardWindow(WizardOptions options, Clock& clock, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), clock_(clock) {
  setWindowTitle(WINDOW_TITLE);
  setFixedSize(WINDOW_WIDTH, WINDOW_HEIGHT);
  // The family the heading uses, at the size of the system's dialog text.
  QFont text_font("Microsoft YaHei UI", 9);
  text_font.setStyleHint(QFont::SansSerif);
  setFont(text_font);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 22, 24, 16);
  layout->setSpacing(0);

  auto* heading = new QLabel("正在更新Kavori客户端", this);
  QFont heading_font("Microsoft YaHei UI", 15);
  heading_font.setBold(true);
  heading->setFont(heading_font);
  layout->addWidget(heading);

  const std::string current = options_.current_version.empty() ? "-" : options_.current_version;
  layout->addSpacing(8);
  layout->addWidget(colored_label(
      q("当前版本：" + current + "    最新版本：" + version_or_latest(options_.target_version, "")), "#4B5563", this));

  layout->addSpacing(18);
  // Every label that wraps has a maximum width, and fit_height later turns the extra lines into
  // window height.
  status_ = new QLabel("准备更新...", this);
  status_->setWordWrap(true);
  status_->setMaximumWidth(500);
  layout->addWidget(status_);
  layout->addSpacing(6);
  progress_ = new QProgressBar(this);
  progress_->setRange(0, 100);
  progress_->setValue(0);
  progress_->setTextVisible(false);
  layout->addWidget(progress_);

  layout->addSpacing(18);
  // Labels start without a state; step events later replace the whole text by index.
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    steps_[i] = colored_label(q(step_label(i)), "#374151", this);
    steps_[i]->setContentsMargins(0, 2, 0, 2);
    layout->addWidget(steps_[i]);
  }

  layout->addSpacing(12);
  detail_ = colored_label("", "#6B7280", this);
  detail_->setWordWrap(true);
  detail_->setMaximumWidth(500);
  layout->addWidget(detail_);

  layout->addStretch(1);
  layout->addSpacing(18);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  buttons->addStretch(1);
  retry_ = new QPushButton("重新尝试", this);
  close_ = new QPushButton("关闭更新程序", this);
  buttons->addWidget(retry_);
  buttons->addWidget(close_);
  layout->addLayout(buttons);

  fit_height();
  connect(retry_, &QPushButton::clicked, this, [this] { start_update(); });
  connect(close_, &QPushButton::clicked, this, [this] { close(); });
  retry_->setEnabled(false);
  close_->setEnabled(false);

  // Both timers fire only once the event loop runs, so the window can appear before work begins.
  // Passing this as context drops a pending call when the window is destroyed.
  QTimer::singleShot(150, this, [this] { start_update(); });
  QTimer::singleShot(100, this, [this] { process_events(); });
}

// The worker uses options_, events_ and clock_ by reference, so it must end before the members go.
// This blocks until the run is over.
UpdateWizardWindow::~UpdateWizardWindow() { join_worker(); }

void UpdateWizardWindow::join_worker() {
  if (worker_.joinable()) worker_.join();
}

void UpdateWizardWindow::start_update() {
  // A second start while a run is active would block the GUI thread in join_worker, so it is
  // ignored.
  if (running_) return;
  running_ = true;
  retry_->setEnabled(false);
  close_->setEnabled(false);
  set_status("正在开始更新...");
  detail_->clear();
  progress_->setValue(0);
  for (std::size_t i = 0; i < steps_.size(); ++i) steps_[i]->setText(q(step_label(i)));
  // Assigning to a std::thread that is still joinable terminates the program, even if its function
  // has returned.
  join_worker();  // the previous run has posted its last event already
  worker_ = std::thread([this] { run_update_wizard(options_, events_, clock_); });
}

void UpdateWizardWindow::process_events() {
  while (auto event = events_.take()) apply_event(*event);
  // Armed again only after the queue is drained, so calls do not pile up; the next one comes about
  // 100 ms later.
  QTimer::singleShot(100, this, [this] { process_events(); });
}

void UpdateWizardWindow::apply_event(const UiEvent& event) {
  const Json& p = event.payload;
  if (event.kind == WIZARD_STATUS) {
    set_status(q(p.value("message", "")));
    // Progress may be null, which leaves the bar where it was; a fraction is cut off, so 42.9
    // shows as 42.
    if (p.contains("progress") && p["progress"].is_number())
      progress_->setValue(static_cast<int>(p["progress"].get<double>()));
  } else if (event.kind == WIZARD_DETAIL) {
    detail_->setText(q(p.get<std::string>()));
  } else if (event.kind == WIZARD_STEP) {
    const auto index = p.value("index", std::size_t{0});
    // An index past the last label is dropped; a missing one reads as 0, the first step.
    if (index < steps_.size()) steps_[index]->setText(q(p.value("text", "")));
  } else if (event.kind == WIZARD_SUCCESS) {
    running_ = false;
    progress_->setValue(100);
    set_status(q(p.get<std::string>()));
    // After a success there is nothing to repeat, so closing is the only way on.
    retry_->setEnabled(false);
    close_->setEnabled(true);
  } else if (event.kind == WIZARD_FAILURE) {
    running_ = false;
    set_status(q(p.get<std::string>()));
    // start_update resets the status, detail, bar and steps, so a retry begins from a fresh
    // display.
    retry_->setEnabled(true);
    close_->setEnabled(true);
  }
}

void UpdateWizardWindow::set_status(const QString& text) {
  status_->setText(text);
  fit_height();
}

// The window keeps its width and never becomes user-resizable, but it is as
// tall as its texts need (a long failure text, larger system fonts) rather
// than cutting a line off.
void UpdateWizardWindow::fit_height() {
  // Recomputes the layout first, so the height below reflects a text that was set just before.
  layout()->activate();
  // Wrapped labels grow taller at a fixed width, hence the height for that width. A need of 340
  // keeps 360, and 410 gives 410; a later short text shrinks the window again.
  const int height = std::max(WINDOW_HEIGHT, layout()->totalHeightForWidth(WINDOW_WIDTH));
  if (height != this->height() || width() != WINDOW_WIDTH) setFixedSize(WINDOW_WIDTH, height);
}

void UpdateWizardWindow::closeEvent(QCloseEvent* event) {
  // Covers closing through the title bar as well, which the disabled button does not prevent.
  if (running_) {
    event->ignore();
    return;
  }
  event->accept();
}

QString UpdateWizardWindow::status_text() const { return status_->text(); }
QString UpdateWizardWindow::detail_text() const { return detail_->text(); }
// at() throws for an index outside the steps, including a negative one, which becomes a huge
// unsigned value.
QString UpdateWizardWindow::step_text(int index) const { return steps_.at(static_cast<std::size_t>(index))->text(); }
int UpdateWizardWindow::progress() const { return progress_->value(); }

}  // namespace kavori::update
