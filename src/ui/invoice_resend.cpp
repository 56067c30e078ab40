/*
 * Checks an invoice e-mail request on the calling thread, answers a refusal with a message box and
 * false, and otherwise starts the send in the background and returns true. True therefore means
 * started, not sent: the outcome arrives later through the callback that reporter builds. The
 * history send settles the target address first, then either goes through the own-mailbox function
 * with all its checks or runs the official channel itself.
 */
#include "ui/invoice_resend.hpp"

#include "core/background.hpp"
#include "core/platform.hpp"
#include "core/qt_text.hpp"
#include "core/text.hpp"
#include "ui/prompter.hpp"

#include <QCoreApplication>

#include <system_error>

namespace kavori::ui {

namespace fs = std::filesystem;

namespace {

// Hands the outcome to the completion callback on the GUI thread, dropped
// when the parent window is gone by then (without one: the application).
std::function<void(const SendResult&)> reporter(QWidget* parent, ResendCompletionFn completion, std::string target) {
  QObject* context = parent ? static_cast<QObject*>(parent) : QCoreApplication::instance();
  // The handle is made before the thread starts, so the worker does not touch the parent pointer
  // itself.
  return [gui = GuiHandle(context), completion = std::move(completion),
          target = std::move(target)](const SendResult& result) {
    // Captures by value, since the worker's result may be gone when the GUI thread runs this.
    if (completion) gui([completion, target, result] { completion(result.success, result.message, target); });
  };
}

void write_line(const ResendLogCallback& log, const std::string& line) {
  if (!log) return;
  // A throwing log callback must not keep the send or its report from happening.
  try {
    log(line);
  } catch (...) {
  }
}

bool pdf_exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path_from_utf8(path), ec);
}

}  // namespace

bool resend_task_invoice_email(const InvoiceEmailArgs& a) {
  if (trim(a.email_config.email_smtp_server).empty()) {
    prompter().warning(a.parent, QStringLiteral("未配置"), QStringLiteral("请先在设置中配置邮箱"));
    return false;
  }
  if (trim(a.task.buyer_email).empty() || a.task.buyer_email.find('@') == std::string::npos) {
    prompter().warning(a.parent, QStringLiteral("缺少邮箱"), QStringLiteral("该订单未设置购方邮箱，无法发送"));
    return false;
  }
  if (!pdf_exists(a.task.local_pdf_path)) {
    prompter().error(a.parent, QStringLiteral("未找到发票文件"),
                     QStringLiteral("未找到该订单的发票文件。\n\n") + qs(invoice_pdf_dir_text(a.data_dir)));
    return false;
  }
  auto report = reporter(a.parent, a.completion_callback, a.task.buyer_email);
  write_line(a.log_callback, "[" + a.task.buyer_name + "] 正在补发邮件...");
  run_in_background([task = a.task, config = a.email_config, log = a.log_callback, options = a.smtp_options, report] {
    report(resend_invoice_by_own_mailbox(task, config, log, options));
  });
  return true;
}

bool send_history_invoice_email(const InvoiceEmailArgs& a) {
  // A recipient that is set wins even when it is empty; only an unset one falls back to the
  // buyer's address.
  const std::string target = normalize_resend_email(a.recipient ? *a.recipient : a.task.buyer_email);
  if (target.empty()) {
    prompter().warning(a.parent, QStringLiteral("缺少邮箱"), QStringLiteral("该订单未设置有效邮箱，无法发送"));
    return false;
  }
  if (!is_official_email_config(a.email_config)) {
    // The own-mailbox path reads its address from the task, so the target goes into a copy of it.
    InvoiceEmailArgs own = a;
    own.task = task_with_resend_email(a.task, target);
    return resend_task_invoice_email(own);
  }
  auto report = reporter(a.parent, a.completion_callback, target);
  write_line(a.log_callback, "[" + a.task.buyer_name + "] 正在处理官方代发补发...");
  run_in_background([store = a.store, api_factory = a.api_factory, task = a.task, target, type = a.delivery_type,
                     dir = a.data_dir, log = a.log_callback, report] {
    // An exception becomes a failed result, so the completion callback still hears of it.
    SendResult result;
    try {
      result = resend_invoice_by_official_channel(*store, api_factory(), task, target, type, dir, log);
    } catch (const std::exception& e) {
      write_line(log, "[" + task.buyer_name + "] 官方代发补发异常: " + e.what());
      result = {false, e.what()};
    }
    report(result);
  });
  return true;
}

}  // namespace kavori::ui
