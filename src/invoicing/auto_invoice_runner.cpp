#include "invoicing/auto_invoice_runner.hpp"

#include "core/background.hpp"
#include "core/text.hpp"
#include "mail/invoice_email_delivery.hpp"

#include <exception>
#include <optional>
#include <set>
#include <stdexcept>

namespace kavori {
namespace {

// A log callback that fails must not end the run or a mail thread.
void write_line(const RunnerLogFn& log, const std::string& line) {
  if (!log) return;
  try {
    log(line);
  } catch (...) {
  }
}

std::string prefix_of(const TaskRecord& task) { return "[" + task.buyer_name + "] "; }

// While a task is being issued, task pulls leave it `running` (开票中).
class IssuingMark {
 public:
  IssuingMark(const ClientStore& store, std::string task_id) : store_(store), task_id_(std::move(task_id)) {
    store_.set_task_issuing(task_id_, true);
  }
  ~IssuingMark() { store_.set_task_issuing(task_id_, false); }
  IssuingMark(const IssuingMark&) = delete;
  IssuingMark& operator=(const IssuingMark&) = delete;

 private:
  const ClientStore& store_;
  std::string task_id_;
};

}  // namespace

std::optional<std::string> bank_check_message(const ClientStore& store, const std::vector<TaskRecord>& tasks) {
  std::set<std::string> incomplete;
  for (const TaskRecord& task : tasks) {
    const std::string subject = trim(task.invoice_subject_name);
    if (subject.empty()) continue;
    std::string bank_name = trim(task.invoice_subject_bank_name);
    std::string bank_account = trim(task.invoice_subject_bank_account);
    if (bank_name.empty() || bank_account.empty()) {
      if (const auto cached = store.get_subject_by_name(subject)) {
        if (bank_name.empty()) bank_name = trim(cached->bank_name);
        if (bank_account.empty()) bank_account = trim(cached->bank_account);
      }
    }
    if (bank_name.empty() || bank_account.empty()) incomplete.insert(subject);
  }
  if (incomplete.empty()) return std::nullopt;
  std::string names;
  for (const std::string& name : incomplete) {
    if (!names.empty()) names += "、";
    names += name;
  }
  return std::string("以下开票主体的银行信息不完整，无法自动开票：") + "\n\n" + names + "\n\n" +
         "请先在【设置】→【开票主体银行信息】中获取并保存完整的开户银行和银行账号。";
}

void fill_bank_from_subject(const ClientStore& store, TaskRecord& task) {
  const bool lacks_name = trim(task.invoice_subject_bank_name).empty();
  const bool lacks_account = trim(task.invoice_subject_bank_account).empty();
  if (!lacks_name && !lacks_account) return;
  const std::string subject = trim(task.invoice_subject_name);
  if (subject.empty()) return;
  const auto cached = store.get_subject_by_name(subject);
  if (!cached) return;
  if (lacks_name) task.invoice_subject_bank_name = trim(cached->bank_name);
  if (lacks_account) task.invoice_subject_bank_account = trim(cached->bank_account);
}

AutoInvoiceRunner::AutoInvoiceRunner(std::shared_ptr<BrowserManager> browser_manager,
                                     std::shared_ptr<ClientStore> store, EmailConfigRecord email_config,
                                     std::filesystem::path pdf_dir, RunnerLogFn log, TaskUpdateFn on_task_update,
                                     std::string subject_filter_id, OfficialEmailFn official_email)
    : browser_manager_(std::move(browser_manager)),
      store_(std::move(store)),
      email_config_(std::move(email_config)),
      pdf_dir_(std::move(pdf_dir)),
      log_(log ? std::move(log) : RunnerLogFn([](const std::string&) {})),
      on_task_update_(std::move(on_task_update)),
      subject_filter_id_(std::move(subject_filter_id)),
      official_email_(std::move(official_email)) {
  if (!store_) throw std::invalid_argument("AutoInvoiceRunner needs a store");
  std::filesystem::create_directories(pdf_dir_);
}

void AutoInvoiceRunner::log(const std::string& line) const {
  if (collecting_lines_) task_lines_.push_back(line);
  write_line(log_, line);
}

void AutoInvoiceRunner::log_failure(const TaskRecord& task, const std::string& line) {
  std::optional<std::filesystem::path> dir;
  if (save_evidence_ && browser_manager_ && browser_manager_->page()) {
    std::vector<std::string> lines = task_lines_;
    lines.push_back(line);
    try {
      dir = save_evidence_(*browser_manager_->page(), task, lines);
    } catch (...) {
      // Evidence is a help for the merchant; its failure changes nothing else.
    }
  }
  if (dir && evidence_log_) {
    task_lines_.push_back(line);
    try {
      evidence_log_(line, *dir);
    } catch (...) {
    }
  } else {
    log(line);
  }
}

void AutoInvoiceRunner::notify(const std::string& task_id) const {
  if (on_task_update_) on_task_update_(task_id);
}

void AutoInvoiceRunner::retry_pending(const TaskRecord& task, const std::string& reason) {
  store_->mark_task_retry_pending(task.task_id, reason);
  notify(task.task_id);
}

void AutoInvoiceRunner::mark_unconfirmed(const TaskRecord& task, const InvoiceUnconfirmedError& error) {
  const std::string reason = utf8_prefix(std::string(ISSUE_UNCONFIRMED_PREFIX) + error.what(), MAX_ERROR_CHARS);
  store_->mark_task_issue_unconfirmed(task.task_id, reason, error.learned().invoice_number, error.learned().pdf_path);
  notify(task.task_id);
  log_failure(task, prefix_of(task) + reason);
}

RunResult AutoInvoiceRunner::run_all_pending(bool require_bank_check) {
  std::vector<TaskRecord> tasks;
  for (TaskRecord& task : store_->list_pending_tasks(subject_filter_id_)) {
    // Only the merchant's word settles a task whose invoice may exist.
    if (task.issue_unconfirmed)
      log(prefix_of(task) + "等待确认是否已开具，已跳过；请在税局核对后双击任务确认");
    else
      tasks.push_back(std::move(task));
  }
  if (tasks.empty()) {
    log("没有待开票任务");
    return {true, "没有待开票任务"};
  }
  if (!browser_manager_ || !browser_manager_->page()) {
    log("没有可用的谷歌浏览器页面，已停止本次自动开票");
    return {true, "浏览器未就绪"};
  }
  if (require_bank_check) {
    if (auto message = bank_check_message(*store_, tasks)) return {false, *message};
  }
  const std::string count = std::to_string(tasks.size());
  log("共 " + count + " 个待开票任务，开始处理...");
  bank_prompt_asked_ = false;

  std::size_t processed = 0;
  int login_retries = 0;  // of the task at hand; a site that keeps losing it ends in a failure
  bool gave_up = false;
  for (std::size_t i = 0; i < tasks.size();) {
    if (stop_->is_set()) {
      log("用户手动停止，已处理 " + std::to_string(processed) + "/" + count + " 个任务");
      break;
    }
    if (login_lost()) {
      if (pause_for_login() == LoginPauseEnd::gave_up) {
        gave_up = true;
        break;
      }
      continue;  // resumed or stopped: the same task, or the stop line above
    }
    TaskRecord& task = tasks[i];
    fill_bank_from_subject(*store_, task);
    if (process_task(task) == TaskEnd::login_lost && ++login_retries < 3) continue;  // again once logged in
    login_retries = 0;
    ++processed;
    ++i;
  }
  if (gave_up) return {true, LOGIN_GIVEN_UP_TEXT};
  if (!stop_->is_set()) log("自动开票完成，共处理 " + std::to_string(processed) + " 个任务");
  return {true, ""};
}

AutoInvoiceRunner::TaskEnd AutoInvoiceRunner::process_task(const TaskRecord& task) {
  const std::string prefix = prefix_of(task);
  task_lines_.clear();
  collecting_lines_ = true;
  struct StopCollecting {
    const AutoInvoiceRunner* runner;
    ~StopCollecting() { runner->collecting_lines_ = false; }
  } stop_collecting{this};
  log(prefix + "开始开票...");
  // Once the invoice is recorded as issued nothing may return the task to
  // pending: a later run would issue it a second time.
  bool recorded = false;
  std::optional<IssuingMark> issuing;
  try {
    if (!browser_manager_ || !browser_manager_->page()) {
      retry_pending(task, "浏览器未打开");
      log(prefix + "失败：浏览器未打开");
      return TaskEnd::done;
    }
    if (stop_->is_set()) {
      retry_pending(task, RUN_STOP_REASON);
      log(prefix + "跳过：" + RUN_STOP_REASON);
      return TaskEnd::done;
    }
    issuing.emplace(*store_, task.task_id);
    store_->mark_task_running(task.task_id);
    notify(task.task_id);

    const bool ask_bank_prompt = !bank_prompt_asked_;
    bank_prompt_asked_ = true;
    if (!flow_) throw std::runtime_error("开票流程未就绪");
    const browser::Page page = *browser_manager_->page();
    const RunnerLogFn task_log = [this](const std::string& line) { log(line); };
    // The mark goes in before the click: a client ending between the click
    // and the stored outcome must not leave a task the next run issues again.
    const auto mark_submitting = [this, &task] {
      store_->mark_task_submitting(task.task_id, std::string(ISSUE_UNCONFIRMED_PREFIX) + SUBMIT_INTERRUPTED_REASON);
    };
    const FlowResult result = flow_(FlowCall{page, task, pdf_dir_, task_log, *stop_, ask_bank_prompt, mark_submitting});

    // A stop that came in after the flow returned does not undo the invoice:
    // it exists on the tax site now, so its number and PDF are kept and the
    // run ends before the next task.
    store_->mark_task_success(task.task_id, result.invoice_number, result.pdf_path);
    recorded = true;
    notify(task.task_id);
    log(prefix + "开票成功 #" + result.invoice_number);
    deliver_pdf(task, result.pdf_path);
  } catch (const InvoiceUnconfirmedError& e) {
    mark_unconfirmed(task, e);
  } catch (const std::exception& e) {
    const std::string reason = utf8_prefix(e.what(), MAX_ERROR_CHARS);
    if (recorded) {
      log(prefix + "发票PDF投递异常: " + reason);
      return TaskEnd::done;
    }
    if (reason.find(RUN_STOP_REASON) != std::string::npos) {
      retry_pending(task, RUN_STOP_REASON);
      log(prefix + "已停止");
    } else if (login_lost()) {
      // Not the task's fault: it waits, with no failure of this attempt
      // recorded, and is issued again once the merchant has logged in.
      store_->update_task_status(task.task_id, "pending");
      notify(task.task_id);
      log(prefix + "税局登录已失效，本任务未开具，重新登录后将再次开票");
      return TaskEnd::login_lost;
    } else {
      log_failure(task, prefix + "开票失败: " + reason);
      retry_pending(task, reason);
    }
  } catch (...) {
    if (recorded) return TaskEnd::done;
    log_failure(task, prefix + "开票失败: 未知错误");
    retry_pending(task, "未知错误");
  }
  return TaskEnd::done;
}

void AutoInvoiceRunner::deliver_pdf(const TaskRecord& task, const std::string& pdf_path) {
  const std::string prefix = prefix_of(task);
  if (trim(task.buyer_email).empty()) {
    log(prefix + "开票任务没有设置邮箱，发票PDF文件保存路径是 " + pdf_path);
  } else if (is_official_email_provider(email_config_.email_provider)) {
    if (official_email_)
      start_official_queue(task, pdf_path);
    else
      log(prefix + "官方邮件代发队列未就绪，发票PDF文件保存路径是 " + pdf_path);
  } else if (!email_config_.email_password.empty()) {
    start_invoice_email_in_background(invoice_mail_task(task), pdf_path, mail_config(email_config_), log_,
                                      smtp_options_);
  }
}

void AutoInvoiceRunner::start_official_queue(const TaskRecord& task, const std::string& pdf_path) {
  const std::string prefix = prefix_of(task);
  log(prefix + "正在后台加入官方邮件代发上传队列...");
  // The thread gets copies of everything: the run may end before it does.
  run_in_background([task_copy = task, pdf_path, callback = official_email_, log = log_, prefix] {
    try {
      if (callback(task_copy, pdf_path)) write_line(log, prefix + "已加入官方邮件代发上传队列");
    } catch (const std::exception& e) {
      write_line(log, prefix + "官方邮件代发PDF入队失败: " + e.what());
    } catch (...) {
      write_line(log, prefix + "官方邮件代发PDF入队失败: 未知错误");
    }
  });
}

}  // namespace kavori
