#pragma once
// Mailing one issued invoice in the background from the merchant's own
// mailbox, as the automatic-invoicing run does after each successful task.
// The outcome is only logged; nothing about the mail is stored.
#include "core/json.hpp"
#include "mail/email_sender.hpp"

#include <functional>
#include <string>

namespace kavori {

using MailLogFn = std::function<void(const std::string&)>;

// What the mail needs of a task.
struct InvoiceMailTask {
  std::string buyer_name;
  std::string buyer_email;
  std::string total_amount;
  Json items = Json::array();
  std::string product_name;
  std::string product_names;
};

InvoiceMailTask invoice_mail_task(const Json& task);
template <class Task>
requires requires(const Task& t) {
  { t.buyer_name } -> std::convertible_to<std::string>;
  { t.buyer_email } -> std::convertible_to<std::string>;
  { t.total_amount } -> std::convertible_to<std::string>;
  { t.items } -> std::convertible_to<Json>;
}
InvoiceMailTask invoice_mail_task(const Task& task) {
  return {task.buyer_name, task.buyer_email, task.total_amount, task.items, {}, {}};
}

MailConfig mail_config(const Json& config);
template <EmailConfigLike Config>
MailConfig mail_config(const Config& c) {
  return {std::string(c.email_provider),    std::string(c.email_address),   std::string(c.email_password),
          std::string(c.email_smtp_server), std::string(c.email_smtp_port), std::string(c.email_use_ssl)};
}

// Blocking: builds subject and body from the task, sends the PDF to its
// buyer_email with the configuration's SMTP parameters and logs one line:
// "[{buyer}] 邮件已发送到 {email}", "[{buyer}] 邮件发送失败: {message}", or
// "[{buyer}] 邮件发送异常: {error}" when the send could not be prepared (for
// example a port that is not a number).
void send_invoice_email_and_log(const InvoiceMailTask& task, const std::string& pdf_path, const MailConfig& config,
                                const MailLogFn& log, const SmtpOptions& options = {});

// Logs "[{buyer}] 正在后台发送邮件..." and returns at once; the sending runs on
// in the background with its own copies of everything. options.clock, when
// set, must outlive that job.
void start_invoice_email_in_background(InvoiceMailTask task, std::string pdf_path, MailConfig config, MailLogFn log,
                                       SmtpOptions options = {});

}  // namespace kavori
