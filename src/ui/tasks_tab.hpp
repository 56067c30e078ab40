#pragma once
// TasksTab: the section where the merchant sees the tasks waiting to be
// issued, opens the tax-site browser, starts and stops automatic invoicing,
// pulls tasks on demand and follows everything in the running log (which is
// also the client's general activity log). Widgets are touched on the GUI
// thread only; network calls, the browser start and the run go to the
// background and hand their results back through the section's GuiHandle.
#include "core/background.hpp"
#include "core/json.hpp"
#include "invoicing/auto_invoice_runner.hpp"
#include "invoicing/browser_manager.hpp"
#include "invoicing/invoicing_run.hpp"
#include "invoicing/task_rows.hpp"
#include "mail/email_sender.hpp"
#include "store/client_store.hpp"
#include "ui/main_window.hpp"
#include "ui/section.hpp"
#include "ui/session_notice.hpp"
#include "ui/table_widgets.hpp"
#include "ui/text_table_model.hpp"

#include <QPointer>
#include <QString>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

class QLabel;
class QLayout;
class QPlainTextEdit;
class QPushButton;
class QTreeView;
class QModelIndex;

namespace kavori::ui {

class SubjectFilterRow;
class TaskEditorDialog;

inline constexpr int TASKS_TABLE_VISIBLE_ROWS = 6;
inline constexpr int TASKS_TABLE_ROW_HEIGHT = 28;
inline constexpr int TASKS_LOG_VISIBLE_LINES = 12;
inline constexpr int TASKS_LOG_MIN_COMPLETE_LINES = 4;
inline constexpr int TASKS_POLL_MS = 3000;
inline constexpr const char* TASKS_TABLE_KEY = "tasks.pending";

struct ToolbarItem {
  const char* key;
  const char* label;
};
inline constexpr std::array<ToolbarItem, 4> task_toolbar_order = {{
    {"open_browser", "打开税局浏览器"},
    {"start_auto_invoice", "开始自动开票"},
    {"stop", "停止"},
    {"sync_tasks", "同步任务"},
}};

struct TaskTabLayoutMetrics {
  int task_table_rows = TASKS_TABLE_VISIBLE_ROWS;
  int log_visible_lines = TASKS_LOG_VISIBLE_LINES;
  int log_min_complete_lines = TASKS_LOG_MIN_COMPLETE_LINES;
};
TaskTabLayoutMetrics task_tab_layout_metrics();

inline constexpr std::array<TableColumn, 8> TASK_TABLE_COLUMNS = {{
    {"buyer_name", "购方名称", 160},
    {"product_names", "商品", 190},
    {"quantities", "数量", 80},
    {"unit_prices", "单价", 100},
    {"total_amount", "总金额", 100},
    {"buyer_email", "邮箱", 180},
    {"status", "状态", 90},
    {"failure_reason", "失败原因", 220},
}};

using EmailConfigFn = std::function<EmailConfigRecord()>;

// The flow runs go through in production: the tax-site page steps.
TaxSiteFlow default_tax_site_flow();

class TasksTab : public ClientSection {
 public:
  TasksTab(QWidget* parent, std::shared_ptr<ClientStore> store, ApiFactory api_factory, EmailConfigFn email_config,
           std::filesystem::path data_dir, std::function<void()> sync_results = {},
           std::function<void()> official_upload_sync = {});

  // -- the window's hooks ---------------------------------------------------
  void on_subjects_changed() override;
  void reload_list() override { _refresh_task_list(); }
  void log(const QString& line) override { _log(line.toStdString()); }

  // One log line; callable from any thread.
  void _log(const std::string& message);
  // Thread-safe log function for workers (dropped once the section is gone).
  std::function<void(const std::string&)> log_function() const;
  // A failure's log line with "查看失败截图" for its evidence; GUI thread.
  void log_with_evidence(const std::string& message, const std::filesystem::path& evidence_dir);
  // Reloads the table now, on the GUI thread (the merchant's own actions).
  void _refresh_task_list();
  // Reloads off the GUI thread and touches the table only when its rows
  // changed (sync events, the poll); `then` hears whether any task waits.
  void reload_in_background(std::function<void(bool any_waiting)> then = {});
  // Background reloads started and not yet handed back or overtaken (tests).
  bool reload_running() const { return reloads_in_flight_ > 0; }
  // Reads of the store's list so far, on either road (tests, benchmarks).
  unsigned long long list_reads() const { return list_reads_; }
  void refresh_subject_filter_controls();
  void refresh_official_email_status();
  // The filter as a subject id, empty for all subjects.
  std::string _subject_filter_id() const;
  // True while an invoicing run is in progress.
  bool run_in_progress() const;

  // -- the buttons ----------------------------------------------------------
  void open_tax_browser();
  void start_auto_invoice();
  void stop_auto_invoice();
  void sync_tasks();
  // Opens the task editor for the task of the row (by task id).
  TaskEditorDialog* open_task_editor(const std::string& task_id);

  // -- what later parts and tests plug in -------------------------------------
  void set_tax_site_flow(TaxSiteFlow flow) { flow_ = std::move(flow); }
  void set_session_watch(SessionWatch watch) { session_watch_ = std::move(watch); }
  void set_browser_manager_factory(BrowserManagerFactory factory) { manager_factory_ = std::move(factory); }
  // The official channel's enqueue step, run on the runner's thread per issued invoice.
  void set_official_email_queue(OfficialEmailFn queue) { official_queue_ = std::move(queue); }
  void set_smtp_options(SmtpOptions options) { smtp_options_ = options; }
  // Minimises the main window before a run; may throw to report a failure.
  void set_minimize_window(std::function<void()> fn) { minimize_window_ = std::move(fn); }

  // -- widgets (tests, screenshots) -------------------------------------------
  QPushButton* toolbar_button(const std::string& key) const;
  QLabel* browser_status_label() const { return browser_status_; }
  QLabel* official_status_label() const { return official_status_; }
  // "待确认开具 {n} 个" beside the run buttons; hidden when there is none.
  QLabel* unconfirmed_count_label() const { return unconfirmed_count_; }
  QLabel* hint_label() const { return hint_; }
  QTreeView* table() const { return table_; }
  TextTableModel* table_model() const { return model_; }
  QPlainTextEdit* log_view() const { return log_view_; }
  SubjectFilterRow* subject_filter() const { return filter_row_; }
  std::shared_ptr<BrowserManager> browser_manager() const;
  std::shared_ptr<AutoInvoiceRunner> current_runner() const;
  bool polling() const { return poll_timer_ != 0; }
  // The notification of a run paused by a lost tax-site login (null when none).
  SessionNotice* session_notice() const { return session_notice_; }
  // Row texts by column key, in table order (tests).
  std::vector<std::map<std::string, QString>> table_rows() const;

 private:
  void build();
  void on_filter_changed(const std::string& value);
  void build_table(QLayout* layout);
  void on_row_double_clicked(const QModelIndex& index);
  std::shared_ptr<BrowserManager> create_browser_manager(const std::function<void(const std::string&)>& log) const;
  void on_browser_opened();
  void finish_run();
  void on_login_paused(bool paused);
  void schedule_poll();
  void poll();
  void show_rows(std::shared_ptr<const TextTableRows> fresh);
  // What the shown rows were read from: the store's task change count taken
  // before the read, and the subject filter.
  struct ListInputs {
    std::uint64_t task_changes = 0;
    std::string subject_id;
    bool operator==(const ListInputs&) const = default;
  };
  ListInputs list_inputs() const;

  std::shared_ptr<ClientStore> store_;
  ApiFactory api_factory_;
  EmailConfigFn email_config_;
  std::filesystem::path data_dir_;
  std::function<void()> sync_results_;
  std::function<void()> official_upload_sync_;
  TaxSiteFlow flow_ = default_tax_site_flow();
  SessionWatch session_watch_ = default_session_watch();
  QPointer<SessionNotice> session_notice_;
  BrowserManagerFactory manager_factory_;
  OfficialEmailFn official_queue_;
  SmtpOptions smtp_options_{};
  std::function<void()> minimize_window_;
  std::thread::id gui_thread_;
  GuiHandle gui_{this};
  // Shared with the worker and browser threads; outlives the section.
  std::shared_ptr<RunShared> shared_ = std::make_shared<RunShared>();
  unsigned long long poll_timer_ = 0;
  unsigned long long reload_ticket_ = 0;
  int reloads_in_flight_ = 0;
  unsigned long long list_reads_ = 0;
  std::optional<ListInputs> shown_inputs_;

  SubjectFilterRow* filter_row_ = nullptr;
  std::map<std::string, QPushButton*> buttons_;
  QLabel* browser_status_ = nullptr;
  QLabel* hint_ = nullptr;
  QLabel* official_status_ = nullptr;
  QLabel* unconfirmed_count_ = nullptr;
  QTreeView* table_ = nullptr;
  TextTableModel* model_ = nullptr;
  QPlainTextEdit* log_view_ = nullptr;
};

// Installs the section into the window's hooks (before the window is built).
void install_tasks_section(AppHooks& hooks);
// The section of a window, when it is a TasksTab.
TasksTab* tasks_tab_of(const MerchantClientApp& app);
// The tasks section's part of a UI event's reaction: task_new, task_synced,
// waiting_tasks_pulled, task_events_synced, official_email_status,
// official_email_uploaded. Other kinds are ignored.
void tasks_section_reaction(MerchantClientApp& app, const std::string& kind, const Json& payload);
// Registers the reactions of those kinds (with the window's own sync mark
// where the event table asks for it). The history section's refresh must be
// added to the same kinds when it exists.
void register_tasks_reactions(MerchantClientApp& app);

}  // namespace kavori::ui
