/*
 * Sends an already issued invoice again by one of two routes and reports the outcome as a
 * SendResult. The own-mailbox route builds the mail from the task and hands it to the SMTP sender.
 * The official route asks the service first; the service either queues the mail from the PDF it
 * holds or requests an upload, and then authorise, upload and complete must run in that order.
 * Both routes turn standard exceptions inside their try blocks into a failed result carrying the
 * error text. The address helpers validate what the user typed before a task is sent with it.
 */
#include "mail/invoice_resend.hpp"

#include "core/platform.hpp"
#include "core/text.hpp"
#include "mail/file_digest.hpp"
#include "mail/invoice_email.hpp"
#include "mail/official_email.hpp"

#include <system_error>

namespace kavori {

namespace fs = std::filesystem;

namespace {

// Swallows whatever the callback throws. The resend functions also log from inside their catch
// handlers, where a second exception would escape to the caller instead of becoming a SendResult.
void write_log(const ResendLogFn& log, const std::string& line) {
  if (!log) return;
  try {
    log(line);
  } catch (...) {
  }
}

// The error_code overload makes a missing or unreadable file answer false instead of throwing. The
// emptiness test comes first, so a task without a stored path never reaches the file system.
bool local_pdf_exists(const TaskRecord& task) {
  std::error_code ec;
  return !task.local_pdf_path.empty() && fs::is_regular_file(path_from_utf8(task.local_pdf_path), ec);
}

}  // namespace

std::string normalize_resend_email(const Json& value) {
  if (!value.is_string()) return {};
  std::string text(trim_view(value.get<std::string>()));
  const auto at = text.rfind('@');
  if (text.empty() || at == std::string::npos) return {};
  const std::string_view local = std::string_view(text).substr(0, at);
  const std::string_view domain = std::string_view(text).substr(at + 1);
  // The search for a dot must stay ahead of front() and back(): an empty domain has no dot, so the
  // condition ends there and neither call touches an empty view.
  if (local.empty() || domain.find('.') == std::string_view::npos || domain.front() == '.' || domain.back() == '.')
    return {};
  return text;
}

// The caller's task stays unchanged. An address that fails the check leaves buyer_email empty in
// the copy, so callers have to test for that before sending.
TaskRecord task_with_resend_email(const TaskRecord& task, std::string_view email) {
  TaskRecord copy = task;
  copy.buyer_email = normalize_resend_email(std::string(email));
  return copy;
}

std::string invoice_pdf_dir_text(const fs::path& data_dir) {
  return "发票文件目录：" + path_to_utf8(invoice_pdf_root(data_dir));
}

SendResult resend_invoice_by_own_mailbox(const TaskRecord& task, const EmailConfigRecord& config,
                                         const ResendLogFn& log, const SmtpOptions& options) {
  const std::string prefix = "[" + task.buyer_name + "] ";
  try {
    const InvoiceEmailMessage message = build_invoice_email_message(task);
    const SmtpParams smtp = smtp_params_from_config(config);
    SendResult result = send_email(task.buyer_email, task.local_pdf_path, smtp, message.subject, message.body, options);
    // A refused send comes back as a result with success false and is logged here; an exception
    // from building the message, reading the configuration or sending is logged by the handler
    // below. Either way one line is written.
    write_log(
        log, result.success ? prefix + "邮件已补发到 " + task.buyer_email : prefix + "邮件补发失败: " + result.message);
    return result;
  } catch (const std::exception& e) {
    write_log(log, prefix + "邮件补发异常: " + e.what());
    return {false, e.what()};
  }
}

SendResult resend_invoice_by_official_channel(const ClientStore& store, const MerchantClientApi& api,
                                              const TaskRecord& task, const std::string& target,
                                              const std::string& delivery_type, const fs::path& data_dir,
                                              const ResendLogFn& log) {
  const std::string prefix = "[" + task.buyer_name + "] ";
  try {
    const Json answer = api.prepare_official_email_resend(
        Json{{"task_id", task.task_id}, {"recipient", target}, {"delivery_type", delivery_type}});
    // Stored before the status is examined, so the displayed quota follows the service's answer
    // even when the resend then fails, for instance because the local PDF is gone.
    write_official_quota_if_present(store, json_object_member(answer, "quota"));
    const std::string status = json_text(answer, "status");
    if (status == "queued") {
      write_log(log, prefix + "官方代发已复用云端PDF并加入邮件发送队列：" + target);
      return {true, OFFICIAL_RESEND_QUEUED_TEXT};
    }
    // Caught by this function's own handler, so an unexpected status reaches the caller as a
    // failed result and not as an exception.
    if (status != "upload_required") throw std::runtime_error("官方代发返回未知状态: " + status);
    if (!local_pdf_exists(task)) {
      write_log(log, prefix + "官方代发补发失败：本机未找到历史PDF");
      return {false, "云端发票PDF已失效或不存在，本机也未找到历史PDF，无法代发。\n\n" + invoice_pdf_dir_text(data_dir)};
    }
    const fs::path pdf = path_from_utf8(task.local_pdf_path);
    // The reservation from the prepare answer goes into both the authorise and the complete
    // request, which ties the upload to this resend.
    const std::string reservation_id = json_text(answer, "reservation_id");
    // Size and digest are taken from the local file now, not from earlier records. If the file
    // vanishes after the check above, file_size throws and the handler below reports it.
    const Json grant = api.authorize_official_email_resend_upload(Json{{"task_id", task.task_id},
                                                                       {"file_name", path_to_utf8(pdf.filename())},
                                                                       {"file_size", fs::file_size(pdf)},
                                                                       {"sha256", sha256_file(pdf)},
                                                                       {"reservation_id", reservation_id}});
    const std::string key = json_text(grant, "key");
    api.upload_file_to_qiniu(json_text(grant, "upload_url"), json_text(grant, "upload_token"), key,
                             task.local_pdf_path);
    // Comes after the upload has returned, naming the same key, so a failed upload never reaches
    // this call. The recipient is the target argument, not the task's buyer_email.
    const Json done = api.complete_official_email_resend_upload(Json{{"task_id", task.task_id},
                                                                     {"key", key},
                                                                     {"recipient", target},
                                                                     {"reservation_id", reservation_id},
                                                                     {"delivery_type", delivery_type}});
    write_official_quota_if_present(store, json_object_member(done, "quota"));
    write_log(log, prefix + "官方代发已重新上传PDF并加入邮件发送队列：" + target);
    return {true, OFFICIAL_RESEND_QUEUED_TEXT};
  } catch (const std::exception& e) {
    write_log(log, prefix + "官方代发补发异常: " + e.what());
    return {false, e.what()};
  }
}

}  // namespace kavori
