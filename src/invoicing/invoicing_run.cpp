/*
 * Carries one invoicing run from the quota check to the final report. run_invoicing obtains a
 * browser manager, opens the tab, builds a runner and lets it work through the pending tasks,
 * telling the caller of progress through optional callbacks. The manager and the current runner
 * sit in the shared state under its mutex: the manager is kept for later runs, the runner only
 * while its run lasts. Early exits and exceptions all lead to the same closing steps.
 */
#include "invoicing/invoicing_run.hpp"

#include "core/json.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "invoicing/failure_evidence.hpp"
#include "invoicing/task_mapping.hpp"
#include "mail/official_email.hpp"

#include <atomic>

namespace kavori {
namespace {

void report(const std::function<void()>& fn) {
  if (fn) fn();
}

void warn(const RunEvents& events, const std::string& title, const std::string& text) {
  if (events.warn) events.warn(title, text);
}

}  // namespace

// The service is reached through a callback handed to the resolver. A service error falls back to
// the configuration already in the store; other exceptions pass to the caller. A blank URL gives a
// null manager, which the caller must check.
std::shared_ptr<BrowserManager> make_browser_manager(const ClientStore& store, const ApiFactoryFn& api_factory,
                                                     const std::string& subject_id,
                                                     const std::filesystem::path& data_dir,
                                                     const BrowserManagerFactory& factory,
                                                     const std::function<void(const std::string&)>& log) {
  TaxConfig config;
  try {
    config = resolve_browser_tax_config(store, subject_id, [api_factory] { return api_factory().fetch_tax_regions(); });
  } catch (const MerchantClientApiError& e) {
    log(std::string("同步税局网址失败: ") + e.what());
    config = store.load_tax_config();
  }
  if (trim(config.tax_url).empty()) return nullptr;
  return factory(config.tax_url, data_dir / CHROME_PROFILE_DIR_NAME);
}

// An empty result means the run may go on; any other text is the reason to refuse it. Only service
// errors become such a reason, other exceptions propagate.
std::string check_official_quota(const RunRequest& request, const RunEvents& events) {
  const auto& log = request.log;
  long long count = 0;
  // Tasks marked as possibly issued are left out because no run starts them, so they need no mail.
  for (const TaskRecord& t : request.store->list_pending_tasks(request.subject_id))
    if (!t.issue_unconfirmed && !trim(t.buyer_email).empty()) ++count;
  if (count == 0) {
    log("本轮待开票任务没有收件邮箱，无需预占官方邮件代发额度");
    return {};
  }
  try {
    const Json quota = request.api_factory().official_email_quota();
    // Stored before the comparison, so the store receives the figures even when the run is
    // refused.
    write_official_quota_if_present(*request.store, quota);
    const long long remaining =
        quota.is_object() && quota.contains("remaining_count") ? json_int_or_zero(quota["remaining_count"]) : 0;
    // A missing remaining_count counts as 0 and refuses the run. With 3 mails needed, 2 remaining
    // refuses and 3 passes.
    if (remaining < count) {
      const std::string message = "官方邮件代发剩余 " + std::to_string(remaining) + " 封，本次需要 " +
                                  std::to_string(count) + " 封，请联系客服充值";
      log("官方邮件代发额度检查失败: " + message);
      return message;
    }
    log("官方邮件代发额度检查通过，本轮需要 " + std::to_string(count) + " 封，当前剩余 " + std::to_string(remaining) +
        " 封");
    report(events.quota_passed);
    return {};
  } catch (const MerchantClientApiError& e) {
    const std::string error = e.what();
    log("官方邮件代发额度检查失败: " + error);
    return error;
  }
}

namespace {
// A count instead of a flag: when two runs overlap, the first to end leaves 1 and the client still
// reads as busy.
std::atomic<int> runs_in_progress{0};

// Tied to scope so that the count drops on every way out. Copying is disabled because a copy would
// decrement without having incremented.
struct RunInProgress {
  RunInProgress() { ++runs_in_progress; }
  ~RunInProgress() { --runs_in_progress; }
  RunInProgress(const RunInProgress&) = delete;
  RunInProgress& operator=(const RunInProgress&) = delete;
};
}  // namespace

bool invoicing_run_in_progress() { return runs_in_progress.load() > 0; }

void run_invoicing(const RunRequest& request, const RunEvents& events) {
  // Declared first and so destroyed last: the run still counts as in progress while
  // events.finished is called.
  const RunInProgress in_progress;
  const auto& log = request.log;
  RunShared& shared = *request.shared;
  try {
    // The steps sit in a lambda so that an early return ends only them and step 6 still runs.
    [&] {
      // 1. The official channel must have quota for every task with an address.
      if (is_official_email_provider(request.email_config.email_provider)) {
        const std::string refusal = check_official_quota(request, events);
        if (!refusal.empty()) {
          warn(events, "官方邮件代发额度不足", refusal);
          return;
        }
      }

      // 2. The section's browser manager, made on first need.
      std::shared_ptr<BrowserManager> manager;
      {
        // The mutex is held just to copy the pointer. Creating the manager, which may wait on the
        // network, happens outside it, so other users of the shared state are not blocked.
        std::lock_guard lock(shared.mutex);
        manager = shared.manager;
      }
      if (!manager) {
        manager = request.create_manager();
        std::lock_guard lock(shared.mutex);
        shared.manager = manager;
      }
      if (!manager) {
        log("未设置税局网址，无法启动谷歌浏览器");
        return;
      }

      // 3. Chrome answers and the working tab is chosen.
      log("正在连接或启动谷歌浏览器...");
      try {
        // Called on each run, also with a reused manager, since the merchant may have closed
        // Chrome or the tab in between.
        manager->open_browser();
      } catch (const std::exception& e) {
        log(std::string("连接或启动谷歌浏览器失败: ") + e.what());
        return;
      }
      report(events.browser_opened);

      // 4. The runner of this run.
      auto runner = std::make_shared<AutoInvoiceRunner>(
          manager, request.store, request.email_config, invoice_pdf_dir_for_today(request.data_dir), log,
          [changed = events.task_changed](const std::string&) { report(changed); }, request.subject_id,
          request.official_queue);
      // All setters run before the runner is published in the shared state, so another thread that
      // picks it up there finds it fully configured.
      runner->set_flow(request.flow);
      runner->set_smtp_options(request.smtp_options);
      runner->set_session_watch(request.session_watch, events.login_paused);
      runner->set_failure_evidence(
          [data_dir = request.data_dir](const browser::Page& page, const TaskRecord& task,
                                        const std::vector<std::string>& lines) {
            // The folder is worked out at the time of the failure, so a task failing after
            // midnight is filed under the new date.
            return save_failure_evidence(page, failure_evidence_dir(data_dir, task.task_id), lines);
          },
          request.log_evidence);
      {
        // From here on, code holding the shared state can reach the runner and call stop() on it.
        std::lock_guard lock(shared.mutex);
        shared.runner = runner;
      }

      // 5. Run, then have the results uploaded.
      const RunResult result = runner->run_all_pending(true);
      // Reported before the bank warning, and also when the bank check failed. An exception from
      // the runner skips it, but not events.finished.
      report(events.results_ready);
      if (!result.success) warn(events, "银行信息不完整", result.message);
    }();
  } catch (...) {
    // Any other failure ends the run without a line of its own.
  }
  // 6. Always: the runner is let go and the end reported.
  {
    // Drops only this reference; a thread that copied the pointer earlier keeps the runner alive
    // until it lets go.
    std::lock_guard lock(shared.mutex);
    shared.runner.reset();
  }
  report(events.finished);
}

}  // namespace kavori
