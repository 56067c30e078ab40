#pragma once
// Sending an issued invoice's e-mail again: the address check, the own-mailbox
// send and the official channel's resend (reusing the PDF the service holds or
// uploading the local copy). These run on the caller's background thread and
// report a SendResult; the window-side entry points are in ui/invoice_resend.
#include "api/merchant_client_api.hpp"
#include "mail/email_sender.hpp"
#include "store/client_store.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace kavori {

inline constexpr const char* RESEND_ORIGINAL = "resend_original";
inline constexpr const char* RESEND_CHANGED = "resend_changed";
inline constexpr const char* OFFICIAL_RESEND_QUEUED_TEXT = "官方代发已加入发送队列";

// The trimmed address, or "" when it is not acceptable: empty, no "@", an
// empty local part, or a domain without "." or starting or ending with ".".
// Any value: texts are checked, anything else is not acceptable.
std::string normalize_resend_email(const Json& value);

// A copy of the task whose buyer_email is the normalised address.
TaskRecord task_with_resend_email(const TaskRecord& task, std::string_view email);

// "发票文件目录：{invoice PDF root of the data directory}".
std::string invoice_pdf_dir_text(const std::filesystem::path& data_dir);

using ResendLogFn = std::function<void(const std::string&)>;

// Own mailbox (blocking): mails the task's PDF to its buyer_email and logs
// "[{buyer}] 邮件已补发到 {email}", "... 邮件补发失败: {msg}" or "... 邮件补发异常: {error}".
SendResult resend_invoice_by_own_mailbox(const TaskRecord& task, const EmailConfigRecord& config,
                                         const ResendLogFn& log, const SmtpOptions& options = {});

// Official channel (blocking): prepare, and for upload_required authorise,
// upload and complete; writes the quota settings it is given and logs one line.
SendResult resend_invoice_by_official_channel(const ClientStore& store, const MerchantClientApi& api,
                                              const TaskRecord& task, const std::string& target,
                                              const std::string& delivery_type, const std::filesystem::path& data_dir,
                                              const ResendLogFn& log);

}  // namespace kavori
