/*
 * Carries one invoice mail from task and configuration to a single log line. The JSON converters
 * copy what is needed into plain structs; the background starter logs a notice, moves those
 * structs into a job, and the job runs the blocking sender, which builds the message, derives the
 * SMTP parameters and sends. Failures end as log text there, so none reaches the background runner
 * as an exception from the send.
 */
#include "mail/invoice_email_delivery.hpp"

#include "core/background.hpp"
#include "mail/invoice_email.hpp"

#include <exception>

namespace kavori {

InvoiceMailTask invoice_mail_task(const Json& task) {
  if (!task.is_object()) return {};
  return {json_text(task, "buyer_name"),   json_text(task, "buyer_email"),
          json_text(task, "total_amount"), task.contains("items") ? task["items"] : Json::array(),
          json_text(task, "product_name"), json_text(task, "product_names")};
}

MailConfig mail_config(const Json& config) {
  MailConfig c;
  // A non-object yields the struct's defaults: empty texts and the SSL flag "1".
  if (!config.is_object()) return c;
  c.email_provider = json_text(config, "email_provider");
  c.email_address = json_text(config, "email_address");
  c.email_password = json_text(config, "email_password");
  c.email_smtp_server = json_text(config, "email_smtp_server");
  c.email_smtp_port = json_text(config, "email_smtp_port");
  // Only an absent member falls back to "1", which selects implicit TLS. A member that is present
  // is taken as its text, even if that is empty.
  c.email_use_ssl = config.contains("email_use_ssl") ? json_text(config, "email_use_ssl") : "1";
  return c;
}

namespace {

// A log callback that fails must not take the mail thread down with it.
void write_log(const MailLogFn& log, const std::string& line) {
  if (!log) return;
  try {
    log(line);
  } catch (...) {
  }
}

}  // namespace

void send_invoice_email_and_log(const InvoiceMailTask& task, const std::string& pdf_path, const MailConfig& config,
                                const MailLogFn& log, const SmtpOptions& options) {
  const std::string prefix = "[" + task.buyer_name + "] ";
  std::string line;
  // Two kinds of failure meet here: send_email reports its own through the result, while preparing
  // the parameters can throw. Both only set the line, so logging happens once, after the try
  // block.
  try {
    InvoiceEmailMessage message =
        build_invoice_email_message(task.total_amount, task.items, task.product_name, task.product_names);
    SmtpParams smtp = smtp_params_from_config(config);
    SendResult result = send_email(task.buyer_email, pdf_path, smtp, message.subject, message.body, options);
    line = result.success ? prefix + "邮件已发送到 " + task.buyer_email : prefix + "邮件发送失败: " + result.message;
  } catch (const std::exception& e) {
    line = prefix + "邮件发送异常: " + e.what();
  } catch (...) {
    line = prefix + "邮件发送异常: 未知错误";
  }
  write_log(log, line);
}

void start_invoice_email_in_background(InvoiceMailTask task, std::string pdf_path, MailConfig config, MailLogFn log,
                                       SmtpOptions options) {
  // Built before the task is moved into the job below, since buyer_name must not be read from it
  // afterwards.
  const std::string prefix = "[" + task.buyer_name + "] ";
  write_log(log, prefix + "正在后台发送邮件...");
  // The job owns its strings and items, so the caller's may go away at once. The log callback is
  // copied too and is called from the job, so whatever it refers to has to stay valid until the
  // mail is done.
  run_in_background([task = std::move(task), pdf_path = std::move(pdf_path), config = std::move(config), log, options] {
    send_invoice_email_and_log(task, pdf_path, config, log, options);
  });
}

}  // namespace kavori
