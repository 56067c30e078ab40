#pragma once
// Issues the pending invoice tasks of the store one after another through the
// tax-site flow, in the working tab of the browser manager. An attempt that
// failed before "发票开具" was clicked returns its task to pending with the
// reason, ready for the next run; one that failed after it marks the task as
// possibly issued, and no run starts a marked task again. Issued PDFs are mailed or queued on threads of their own so
// the next task starts at once. One runner serves one run; stop() is final.
#include "browser/page.hpp"
#include "core/clock.hpp"
#include "invoicing/browser_manager.hpp"
#include "invoicing/session_watch.hpp"
#include "mail/email_sender.hpp"
#include "store/client_store.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavori {

inline constexpr const char* RUN_STOP_REASON = "用户手动停止";
// Put before the failure reason of a task whose invoice may exist.
inline constexpr const char* ISSUE_UNCONFIRMED_PREFIX = "发票可能已开具，请在税局确认：";
// The reason a task keeps when the client ended between the submit click and
// the stored outcome.
inline constexpr const char* SUBMIT_INTERRUPTED_REASON = "点击发票开具后开票未完成";

// What the flow hands back for an issued invoice.
struct FlowResult {
  std::string invoice_number;
  std::string pdf_path;  // absolute path of the stored PDF
};

// Raised by a flow that failed after "发票开具" was clicked: the invoice may
// exist. Carries what the flow learned (each member empty when unknown).
class InvoiceUnconfirmedError : public std::runtime_error {
 public:
  InvoiceUnconfirmedError(const std::string& reason, FlowResult learned = {})
      : std::runtime_error(reason), learned_(std::move(learned)) {}
  const FlowResult& learned() const { return learned_; }

 private:
  FlowResult learned_;
};

using RunnerLogFn = std::function<void(const std::string& line)>;
using TaskUpdateFn = std::function<void(const std::string& task_id)>;
// Queues an issued PDF for the service's mail channel; answers whether it was
// queued (when not, the callback has logged why). Runs on a thread of its own.
using OfficialEmailFn = std::function<bool(const TaskRecord& task, const std::string& pdf_path)>;

// One call of the tax-site flow: issue `task` in `page`, store the PDF in
// pdf_dir. Raises on failure with the reason to store on the task; a stop
// request raises an error whose text contains "用户手动停止"; any failure
// after the submit click raises InvoiceUnconfirmedError. before_submit is
// called right before the submit click.
struct FlowCall {
  const browser::Page& page;
  const TaskRecord& task;
  const std::filesystem::path& pdf_dir;
  const RunnerLogFn& log;
  const StopSignal& stop;
  bool check_bank_account_prompt = false;
  std::function<void()> before_submit;
};
using TaxSiteFlow = std::function<FlowResult(const FlowCall& call)>;

// Saves what the tab showed when a task failed, with the run's lines for the
// task; answers the folder, nothing when none was written.
using FailureEvidenceFn = std::function<std::optional<std::filesystem::path>(
    const browser::Page& page, const TaskRecord& task, const std::vector<std::string>& task_lines)>;
// The failure's log line together with its evidence folder.
using EvidenceLogFn = std::function<void(const std::string& line, const std::filesystem::path& evidence_dir)>;

// Outcome of run_all_pending: false only for a failed bank check.
struct RunResult {
  bool success = true;
  std::string message;
};

// The bank check's message for tasks whose invoice subject lacks its bank
// name or account (after filling from the subject cache); none when every
// subject is complete. Tasks without a subject name are skipped.
std::optional<std::string> bank_check_message(const ClientStore& store, const std::vector<TaskRecord>& tasks);
// Takes a missing bank name or account from the cached subject of the same
// name; changes only the record in hand.
void fill_bank_from_subject(const ClientStore& store, TaskRecord& task);

class AutoInvoiceRunner {
 public:
  AutoInvoiceRunner(std::shared_ptr<BrowserManager> browser_manager, std::shared_ptr<ClientStore> store,
                    EmailConfigRecord email_config, std::filesystem::path pdf_dir, RunnerLogFn log = {},
                    TaskUpdateFn on_task_update = {}, std::string subject_filter_id = {},
                    OfficialEmailFn official_email = {});

  // The flow each task goes through (the tax-site flow in production).
  void set_flow(TaxSiteFlow flow) { flow_ = std::move(flow); }
  // Limits and clock of the background SMTP sends.
  void set_smtp_options(SmtpOptions options) { smtp_options_ = options; }
  // The watch on the tax site's login; without one a lost login fails tasks
  // like any other cause.
  void set_session_watch(SessionWatch watch, LoginPauseFn on_pause = {}) {
    watch_ = std::move(watch);
    on_login_pause_ = std::move(on_pause);
  }
  // Evidence of each failed task; the failure line then goes to evidence_log
  // (to the plain log when that is empty).
  void set_failure_evidence(FailureEvidenceFn save, EvidenceLogFn evidence_log = {}) {
    save_evidence_ = std::move(save);
    evidence_log_ = std::move(evidence_log);
  }

  // Thread-safe; takes effect at the next check.
  void stop() { stop_->set(); }
  bool stop_requested() const { return stop_->is_set(); }
  std::shared_ptr<StopSignal> stop_signal() const { return stop_; }

  RunResult run_all_pending(bool require_bank_check = true);

  const std::filesystem::path& pdf_dir() const { return pdf_dir_; }
  const std::string& subject_filter_id() const { return subject_filter_id_; }

 private:
  void log(const std::string& line) const;
  void notify(const std::string& task_id) const;
  enum class TaskEnd { done, login_lost };
  TaskEnd process_task(const TaskRecord& task);
  bool login_lost() const;
  LoginPauseEnd pause_for_login();
  void deliver_pdf(const TaskRecord& task, const std::string& pdf_path);
  void start_official_queue(const TaskRecord& task, const std::string& pdf_path);
  void retry_pending(const TaskRecord& task, const std::string& reason);
  void mark_unconfirmed(const TaskRecord& task, const InvoiceUnconfirmedError& error);
  // Logs a failure line, with the task's evidence when it could be saved.
  void log_failure(const TaskRecord& task, const std::string& line);

  std::shared_ptr<BrowserManager> browser_manager_;
  std::shared_ptr<ClientStore> store_;
  EmailConfigRecord email_config_;
  std::filesystem::path pdf_dir_;
  RunnerLogFn log_;
  TaskUpdateFn on_task_update_;
  std::string subject_filter_id_;
  OfficialEmailFn official_email_;
  TaxSiteFlow flow_;
  SmtpOptions smtp_options_{};
  std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
  bool bank_prompt_asked_ = false;
  SessionWatch watch_;
  LoginPauseFn on_login_pause_;
  FailureEvidenceFn save_evidence_;
  EvidenceLogFn evidence_log_;
  // The lines of the task in progress (the runner's thread only).
  mutable std::vector<std::string> task_lines_;
  mutable bool collecting_lines_ = false;
};

}  // namespace kavori
