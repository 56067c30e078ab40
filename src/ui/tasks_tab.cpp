/*
 * Builds the section's widgets and turns button clicks into background work whose results come
 * back to the GUI thread. Workers get copies of the store, the factories and the shared run state,
 * and reach the widgets only through closures posted via the GUI handle. The browser manager and
 * the current runner sit in a mutex-guarded block shared with those workers. A run locks the start
 * button until its finished event arrives, which then starts a poll that repeats while tasks are
 * waiting. The subject filter is kept in the store, so it must be written there before the list is
 * reloaded or tasks are pulled.
 */
#include "ui/tasks_tab.hpp"

#include "api/merchant_client_api.hpp"
#include "core/formatting.hpp"
#include "core/platform.hpp"
#include "core/qt_text.hpp"
#include "core/text.hpp"
#include "invoicing/task_mapping.hpp"
#include "mail/official_email.hpp"
#include "sync/task_pull.hpp"
#include "taxsite/flow_driver.hpp"
#include "ui/app_sync.hpp"
#include "ui/failure_evidence_dialog.hpp"
#include "ui/palette.hpp"
#include "ui/prompter.hpp"
#include "ui/style.hpp"
#include "ui/subject_filter.hpp"
#include "ui/table_widgets.hpp"
#include "ui/task_editor.hpp"
#include "ui/ui_timers.hpp"

#include <QColor>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTextBlock>
#include <QVBoxLayout>

#include <cstdio>

namespace kavori::ui {

namespace fs = std::filesystem;

// The empty braces pick up the member defaults from the header: 6 table rows, 12 log lines, at
// least 4 complete log lines.
TaskTabLayoutMetrics task_tab_layout_metrics() { return {}; }

// Adapts the tax-site steps to the signature the runner expects. Only the error for an already
// submitted invoice is translated; any other exception passes through unchanged.
TaxSiteFlow default_tax_site_flow() {
  return [](const FlowCall& call) -> FlowResult {
    browser::Page page = call.page;  // a handle onto the same tab
    try {
      const taxsite::FlowResult r = taxsite::run_tax_site_flow(
          page, task_to_rpa_data(call.task).to_json(), task_to_merchant_config(call.task).to_json(), call.pdf_dir,
          call.log, &call.stop, call.check_bank_account_prompt, call.before_submit);
      return {r.invoice_number, r.pdf_path};
    } catch (const taxsite::SubmittedFlowError& e) {
      // Whatever number and PDF path were learned before the failure travel with the error, so the
      // runner can tell "maybe issued" from a plain failure.
      throw InvoiceUnconfirmedError(e.what(), {e.learned().invoice_number, e.learned().pdf_path});
    }
  };
}

// ---------------------------------------------------------------------------

TasksTab::TasksTab(QWidget* parent, std::shared_ptr<ClientStore> store, ApiFactory api_factory,
                   EmailConfigFn email_config, fs::path data_dir, std::function<void()> sync_results,
                   std::function<void()> official_upload_sync)
    : ClientSection(parent),
      store_(std::move(store)),
      api_factory_(std::move(api_factory)),
      email_config_(std::move(email_config)),
      data_dir_(std::move(data_dir)),
      sync_results_(std::move(sync_results)),
      official_upload_sync_(std::move(official_upload_sync)),
      gui_thread_(std::this_thread::get_id()) {
  setObjectName(QStringLiteral("TasksTab"));
  // Captures the store rather than the section, because this factory is copied to the run's
  // worker. The port setting is read at each call, so a changed port applies to the next manager
  // made.
  manager_factory_ = [store = store_](const std::string& tax_url, const fs::path& profile) {
    return std::make_shared<BrowserManager>(tax_url, chrome_port_from_setting(store->get_setting(CHROME_PORT_KEY, "")),
                                            profile);
  };
  minimize_window_ = [this] {
    if (QWidget* w = window()) w->showMinimized();
  };
  // Must come before the reload, which returns at once while the table does not exist.
  build();
  // The window paints first; thousands of rows would hold it back.
  reload_in_background();
}

void TasksTab::build() {
  auto* root = new QVBoxLayout(this);
  // The content area already keeps its distance from the status bar and the
  // window's edge; the height goes to the table and the log.
  root->setContentsMargins(16, 0, 16, 0);
  root->setSpacing(0);

  auto* title = new QLabel(QStringLiteral("开票任务"), this);
  title->setObjectName(QStringLiteral("tasks_title"));
  apply_style(title, QStringLiteral("Title.TLabel"));
  root->addWidget(title);
  root->addSpacing(16);

  // Uses the same settings key as _subject_filter_id(), so the row's choice and the id used for
  // queries agree.
  filter_row_ = new SubjectFilterRow(*store_, TASKS_SUBJECT_FILTER_KEY, this);
  filter_row_->on_change = [this](const std::string& value) { on_filter_changed(value); };
  root->addWidget(filter_row_);
  root->addSpacing(10);

  auto* toolbar = new QHBoxLayout();
  toolbar->setSpacing(0);
  // Matched by index with task_toolbar_order: index 1 is start_auto_invoice and gets the primary
  // style, index 2 is stop and gets the danger style. Reorder or extend both arrays together.
  const char* styles[] = {"Secondary.TButton", "Primary.TButton", "Danger.TButton", "Small.TButton"};
  for (size_t i = 0; i < task_toolbar_order.size(); ++i) {
    auto* b = new QPushButton(QString::fromUtf8(task_toolbar_order[i].label), this);
    b->setObjectName(QString::fromUtf8(task_toolbar_order[i].key));
    apply_style(b, QString::fromUtf8(styles[i]));
    buttons_[task_toolbar_order[i].key] = b;
  }
  // Here and below the keys must be spelled as in task_toolbar_order: operator[] adds a null
  // button for an unknown key instead of failing.
  toolbar->addWidget(buttons_["open_browser"]);
  toolbar->addSpacing(8);
  toolbar->addWidget(buttons_["start_auto_invoice"]);
  toolbar->addSpacing(8);
  toolbar->addWidget(buttons_["stop"]);
  toolbar->addSpacing(12);
  unconfirmed_count_ = new QLabel(this);
  unconfirmed_count_->setObjectName(QStringLiteral("unconfirmed_count"));
  unconfirmed_count_->setStyleSheet(
      QStringLiteral("QLabel { color: %1; font-weight: bold; }").arg(QLatin1String(UI_WARNING)));
  unconfirmed_count_->setToolTip(QStringLiteral("发票可能已开具，请在税局核对后双击任务确认"));
  // Stays hidden until show_rows() counts at least one marked row; the same method writes its
  // text.
  unconfirmed_count_->hide();
  toolbar->addWidget(unconfirmed_count_);
  toolbar->addStretch(1);
  browser_status_ = new QLabel(QStringLiteral("浏览器未打开"), this);
  browser_status_->setObjectName(QStringLiteral("browser_status"));
  apply_style(browser_status_, QStringLiteral("Muted.TLabel"));
  toolbar->addWidget(browser_status_);
  toolbar->addSpacing(12);
  toolbar->addWidget(buttons_["sync_tasks"]);
  // Stop is enabled only for the length of a run: start_auto_invoice() turns it on, finish_run()
  // or the stop click turns it off.
  buttons_["stop"]->setEnabled(false);
  // The danger style alone would look the same when disabled.
  buttons_["stop"]->setStyleSheet(QStringLiteral("QPushButton:disabled { color: %1; border-color: %2; }")
                                      .arg(QLatin1String(UI_MUTED), QLatin1String(UI_BORDER)));
  connect(buttons_["open_browser"], &QPushButton::clicked, this, [this] { open_tax_browser(); });
  connect(buttons_["start_auto_invoice"], &QPushButton::clicked, this, [this] { start_auto_invoice(); });
  connect(buttons_["stop"], &QPushButton::clicked, this, [this] { stop_auto_invoice(); });
  connect(buttons_["sync_tasks"], &QPushButton::clicked, this, [this] { sync_tasks(); });
  root->addLayout(toolbar);
  root->addSpacing(12);

  hint_ = new QLabel(
      QStringLiteral("已自动同步：待审核申请、等待开票任务和开票结果；历史订单请到历史页手动同步最近 30 天。"), this);
  hint_->setObjectName(QStringLiteral("tasks_hint"));
  apply_style(hint_, QStringLiteral("Muted.TLabel"));
  root->addWidget(hint_);
  root->addSpacing(12);

  official_status_ = new QLabel(this);
  official_status_->setObjectName(QStringLiteral("official_email_status"));
  apply_style(official_status_, QStringLiteral("Muted.TLabel"));
  root->addWidget(official_status_);

  auto* table_box = new QGroupBox(QStringLiteral("等待自动开票任务"), this);
  table_box->setObjectName(QStringLiteral("tasks_table_box"));
  auto* table_layout = new QVBoxLayout(table_box);
  table_layout->setContentsMargins(8, 8, 8, 8);
  build_table(table_layout);
  // Stretch 1 here against 0 for the log box: spare height goes to the table, while the log keeps
  // its fixed height.
  root->addWidget(table_box, 1);
  root->addSpacing(12);

  auto* log_box = new QGroupBox(QStringLiteral("运行日志"), this);
  log_box->setObjectName(QStringLiteral("tasks_log_box"));
  auto* log_layout = new QVBoxLayout(log_box);
  log_layout->setContentsMargins(8, 8, 8, 8);
  log_view_ = new QPlainTextEdit(log_box);
  log_view_->setObjectName(QStringLiteral("tasks_log"));
  log_view_->setReadOnly(true);
  log_view_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  log_view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  log_view_->setStyleSheet(QStringLiteral("QPlainTextEdit { background-color: #FBFCFE; color: #111827;"
                                          " border: 1px solid %1; border-radius: 0px; }")
                               .arg(QLatin1String(UI_BORDER)));
  // Measured after polishing, with the font the style sheet gives it.
  log_view_->ensurePolished();
  const QFontMetrics fm(log_view_->font());
  // Everything around the text: the document margin and the frame, each counted at top and bottom,
  // plus one pixel. With a margin of 4, a frame of 1 and a line spacing of 16, that is 8 + 2 + 1 =
  // 11, and the view becomes 12 * 16 + 11 = 203 high.
  const int margins = static_cast<int>(2 * log_view_->document()->documentMargin()) + 2 * log_view_->frameWidth() + 1;
  log_view_->setFixedHeight(fm.lineSpacing() * TASKS_LOG_VISIBLE_LINES + margins);
  install_evidence_links(log_view_, [this](const fs::path& dir) { open_failure_evidence(this, *store_, dir); });
  log_layout->addWidget(log_view_);
  root->addWidget(log_box, 0);
}

// Unlike operator[], find() leaves the map unchanged, so an unknown key gives null and adds no
// entry.
QPushButton* TasksTab::toolbar_button(const std::string& key) const {
  auto it = buttons_.find(key);
  return it == buttons_.end() ? nullptr : it->second;
}

// Returns a copy made under the lock, so the caller's manager stays alive even if a failed browser
// start clears the shared one.
std::shared_ptr<BrowserManager> TasksTab::browser_manager() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->manager;
}

std::shared_ptr<AutoInvoiceRunner> TasksTab::current_runner() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->runner;
}

// Follows the shared runner, not the button states; start_auto_invoice() passes the shared block
// on without setting a runner itself.
bool TasksTab::run_in_progress() const { return current_runner() != nullptr; }

std::string TasksTab::_subject_filter_id() const { return subject_filter_query_id(*store_, TASKS_SUBJECT_FILTER_KEY); }

// -- log ---------------------------------------------------------------------

std::function<void(const std::string&)> TasksTab::log_function() const {
  // The const_cast is needed because logging changes the widget while this method is const. The
  // pointer is used only inside the posted closure, which runs on the GUI thread.
  return [gui = gui_, self = const_cast<TasksTab*>(this)](const std::string& line) {
    gui([self, line] { self->_log(line); });
  };
}

// Off the GUI thread the message is posted and this method runs again there, so it hops at most
// once.
void TasksTab::_log(const std::string& message) {
  if (std::this_thread::get_id() != gui_thread_) {
    log_function()(message);
    return;
  }
  if (!log_view_) return;
  // The time is taken when the GUI thread handles the line, so a worker's message carries its
  // display time.
  const std::string line = log_time_prefix(default_clock().wall_now()) + message;
  // The log follows its newest line unless the merchant scrolled up to read.
  QScrollBar* bar = log_view_->verticalScrollBar();
  // Must be read before the append, which can raise the maximum. At 40 of 40 the view follows the
  // new line; at 25 of 40 it stays where the reader left it.
  const bool at_end = bar->value() >= bar->maximum();
  log_view_->appendPlainText(qs(line));
  if (at_end) bar->setValue(bar->maximum());
}

// Has no thread check of its own, unlike _log(), so a worker has to post it, as the run's
// log_evidence callback does.
void TasksTab::log_with_evidence(const std::string& message, const fs::path& evidence_dir) {
  if (!log_view_) return;
  append_evidence_line(log_view_, qs(log_time_prefix(default_clock().wall_now()) + message), evidence_dir);
}

// -- table (the rows: tasks_table.cpp) --------------------------------------

void TasksTab::refresh_official_email_status() {
  if (!official_status_) return;
  const QString text = qs(official_email_status_text(*store_, OfficialStatusPlace::tasks_section));
  official_status_->setText(text);
  // Empty, it would still take a line's height from the table.
  official_status_->setVisible(!text.isEmpty());
}

void TasksTab::refresh_subject_filter_controls() { rebuild_subject_filter_radios(filter_row_); }

void TasksTab::on_subjects_changed() {
  refresh_subject_filter_controls();
  _refresh_task_list();
}

void TasksTab::on_filter_changed(const std::string& value) {
  // Stored first because both calls below read the filter back from the store. The table then
  // shows the local rows for the new subject at once, and the pull adds newer ones later.
  store_subject_filter_choice(*store_, TASKS_SUBJECT_FILTER_KEY, value);
  _refresh_task_list();
  sync_tasks();
}

// -- task pull ---------------------------------------------------------------

void TasksTab::sync_tasks() {
  // The subject id is fixed here on the GUI thread, so switching the filter during the pull does
  // not change what it asks for.
  auto pull = [store = store_, api = api_factory_, subject_id = _subject_filter_id(),
               log = log_function()]() -> std::optional<std::string> {
    try {
      return sync::task_pull_summary(sync::pull_tasks_now(*store, api(), subject_id));
    } catch (const MerchantClientApiError& e) {
      log(std::string("同步任务失败: ") + e.what());
      return std::nullopt;  // the failure is logged already
    }
  };
  run_then_callback(this, std::move(pull), [this](const std::optional<std::string>& line) {
    // No summary means the pull failed and has logged why; the table keeps its rows.
    if (!line) return;
    _refresh_task_list();
    _log(*line);
  });
}

// -- browser -----------------------------------------------------------------

std::shared_ptr<BrowserManager> TasksTab::create_browser_manager(
    const std::function<void(const std::string&)>& log) const {
  return make_browser_manager(*store_, api_factory_, _subject_filter_id(), data_dir_, manager_factory_, log);
}

// Reached both from the manual button and from a run's browser_opened event. The login itself is
// still left to the person at the screen.
void TasksTab::on_browser_opened() {
  _log("谷歌浏览器已打开，请人工确认税局登录状态");
  browser_status_->setText(QStringLiteral("谷歌浏览器已打开，请人工确认登录状态"));
}

void TasksTab::open_tax_browser() {
  // Made on the GUI thread, so a missing province or tax site can be reported before any
  // background work starts.
  auto manager = create_browser_manager([this](const std::string& line) { _log(line); });
  if (!manager) {
    prompter().warning(this, QStringLiteral("未设置"), QStringLiteral("请先在「设置」Tab 中选择省份和税局网址"));
    return;
  }
  {
    std::lock_guard lock(shared_->mutex);
    shared_->manager = manager;
  }
  // Copies for the worker, which may outlive the section. It touches `this` only inside closures
  // posted through the handle.
  auto gui = gui_;
  auto shared = shared_;
  run_in_background([this, manager, gui, shared] {
    try {
      manager->open_browser();
      gui([this] { on_browser_opened(); });
    } catch (const std::exception& e) {
      // Copied because the exception is gone by the time the posted closure runs.
      const std::string reason = e.what();
      {
        std::lock_guard lock(shared->mutex);
        // Clears only its own manager. If a second click has replaced A with B, a late failure of
        // A must leave B in place.
        if (shared->manager == manager) shared->manager.reset();
      }
      gui([this, reason] {
        _log("浏览器启动失败: " + reason);
        browser_status_->setText(QStringLiteral("浏览器启动失败"));
      });
    }
  });
}

// -- the run -------------------------------------------------------------------

void TasksTab::start_auto_invoice() {
  const EmailConfigRecord config = email_config_ ? email_config_() : store_->load_email_config();
  // Only a log line, not a stop: an official provider needs no SMTP server, and for the others a
  // blank one just means the mail is skipped.
  if (!is_official_email_provider(config.email_provider) && trim(config.email_smtp_server).empty())
    _log("邮箱未配置，开票成功后将跳过邮件发送");
  // Switched before the worker starts, so a second click cannot begin a parallel run. finish_run()
  // switches it back.
  buttons_["start_auto_invoice"]->setEnabled(false);
  buttons_["stop"]->setEnabled(true);
  try {
    if (minimize_window_) minimize_window_();
    _log("已最小化客户端窗口，避免遮挡税局浏览器页面");
  } catch (const std::exception& e) {
    _log(std::string("最小化客户端窗口失败，将继续自动开票: ") + e.what());
  }

  // A snapshot for this run: flow, session watch, mail queue and SMTP options are copied now, so a
  // setter called later affects only the next run.
  RunRequest request;
  request.store = store_;
  request.api_factory = api_factory_;
  request.email_config = config;
  request.data_dir = data_dir_;
  request.subject_id = _subject_filter_id();
  request.flow = flow_;
  request.session_watch = session_watch_;
  request.official_queue = official_queue_;
  request.smtp_options = smtp_options_;
  request.shared = shared_;
  request.log = log_function();
  request.log_evidence = [gui = gui_, this](const std::string& line, const fs::path& dir) {
    gui([this, line, dir] { log_with_evidence(line, dir); });
  };
  // Resolving the tax site may call the service: it runs on the worker.
  request.create_manager = [store = store_, api = api_factory_, subject = request.subject_id, dir = data_dir_,
                            factory = manager_factory_, log = request.log] {
    // Does the work of create_browser_manager(), but from captured values, since the worker must
    // not go through the section.
    return make_browser_manager(*store, api, subject, dir, factory, log);
  };
  // The run reports from its thread; the section hears on the GUI thread.
  const GuiHandle gui = gui_;
  RunEvents events;
  events.quota_passed = [gui, this] { gui([this] { refresh_official_email_status(); }); };
  events.browser_opened = [gui, this] { gui([this] { on_browser_opened(); }); };
  events.task_changed = [gui, this] { gui([this] { _refresh_task_list(); }); };
  events.results_ready = [gui, this] {
    gui([this] {
      if (sync_results_) sync_results_();
    });
  };
  // The way back to finish_run(); until it is delivered, the start button stays disabled.
  events.finished = [gui, this] { gui([this] { finish_run(); }); };
  events.login_paused = [gui, this](bool paused) { gui([this, paused] { on_login_paused(paused); }); };
  events.warn = [gui, this](const std::string& title, const std::string& text) {
    // Title and text are captured by value, as the references end with the call while the closure
    // runs later.
    gui([this, title, text] { prompter().warning(this, qs(title), qs(text)); });
  };
  run_in_background([request = std::move(request), events = std::move(events)] { run_invoicing(request, events); });
}

void TasksTab::on_login_paused(bool paused) {
  // Closing the old notice first keeps it to one at a time, even if two pauses arrive in a row.
  close_session_notice(session_notice_);
  session_notice_ = paused ? show_session_notice() : nullptr;
}

void TasksTab::finish_run() {
  // A run can end while paused for login; this removes the notice it would otherwise leave behind.
  on_login_paused(false);
  buttons_["start_auto_invoice"]->setEnabled(true);
  buttons_["stop"]->setEnabled(false);
  {
    std::lock_guard lock(shared_->mutex);
    // From here run_in_progress() is false and stop_auto_invoice() does nothing.
    shared_->runner.reset();
  }
  _refresh_task_list();
  schedule_poll();
}

void TasksTab::stop_auto_invoice() {
  // The local copy keeps the runner alive through stop() without holding the mutex.
  auto runner = current_runner();
  if (!runner) return;
  runner->stop();
  // Start stays disabled here: the run is over only when its finished event reaches finish_run().
  buttons_["stop"]->setEnabled(false);
  _log("⚠ 用户手动停止，开票流程已终止");
}

void TasksTab::schedule_poll() {
  // At most one poll is pending; a new request restarts the 3000 ms wait.
  if (poll_timer_) ui_timers().cancel(poll_timer_);
  poll_timer_ = ui_timers().single_shot(TASKS_POLL_MS, this, [this] {
    // Cleared before polling, so that polling() is accurate and the next schedule does not cancel
    // a timer that has already fired.
    poll_timer_ = 0;
    poll();
  });
}

void TasksTab::poll() {
  // Each reload decides on the next one. An empty list or a failed read reports false and ends the
  // chain, and the next finish_run() starts it again.
  reload_in_background([this](bool any_waiting) {
    if (any_waiting) schedule_poll();
  });
}

// -- editor ----------------------------------------------------------------------

TaskEditorDialog* TasksTab::open_task_editor(const std::string& task_id) {
  // Read afresh from the store, because the row that was clicked may be out of date.
  const std::optional<TaskRecord> task = store_->get_task(task_id);
  const std::string subject = _subject_filter_id();
  // Null when the task is gone or belongs to a subject other than the filtered one; an empty
  // filter accepts every subject. With filter "A", a task of subject "B" opens no editor.
  if (!task || (!subject.empty() && task->invoice_subject_id != subject)) return nullptr;
  auto* dialog = new TaskEditorDialog(
      this, store_, *task, sync_results_, [this] { _refresh_task_list(); }, data_dir_);
  dialog->show();
  return dialog;
}

}  // namespace kavori::ui
