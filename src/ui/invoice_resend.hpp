#pragma once
// The window-side entry points for sending an issued invoice's e-mail again
// (the history section's buttons): the checks with their message boxes, the
// background thread, and the report handed back on the GUI thread, dropped
// when the parent window is gone by then.
#include "mail/email_sender.hpp"
#include "mail/invoice_resend.hpp"
#include "store/client_store.hpp"
#include "ui/main_window.hpp"

#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kavori::ui {

// Called once on the GUI thread: success flag, message text, target address.
using ResendCompletionFn = std::function<void(bool success, const std::string& message, const std::string& target)>;
// Log lines; called from background threads as well.
using ResendLogCallback = std::function<void(const std::string& line)>;

// What both sends need; the official channel's fields are read only by
// send_history_invoice_email.
struct InvoiceEmailArgs {
  QWidget* parent = nullptr;
  std::shared_ptr<ClientStore> store{};
  TaskRecord task{};
  EmailConfigRecord email_config{};
  std::filesystem::path data_dir{};
  ResendLogCallback log_callback{};
  ResendCompletionFn completion_callback{};
  ApiFactory api_factory{};
  std::optional<std::string> recipient{};  // none: the task's own address
  std::string delivery_type = RESEND_ORIGINAL;
  SmtpOptions smtp_options{};  // limits and clock of the SMTP send
};

// Own mailbox: checks host, address and PDF (each with its box, false), then
// logs "[{buyer}] 正在补发邮件...", sends on a thread of its own and returns true.
bool resend_task_invoice_email(const InvoiceEmailArgs& args);

// The history section's send: the target address check (box "缺少邮箱",
// false), then the own-mailbox path with the target, or the official
// channel's resend on a thread of its own (true).
bool send_history_invoice_email(const InvoiceEmailArgs& args);

}  // namespace kavori::ui
