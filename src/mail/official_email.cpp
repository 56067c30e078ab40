/*
 * Runs the official mail channel on top of the client store. An invoice is enqueued by reserving
 * one message at the service and saving its PDF data as a row; the worker later claims one row per
 * call and takes it through authorise, upload and complete, recording each state in the store.
 * Quota figures from the service's answers go into settings, from which the status line is built.
 * The window learns of changes through posted events, so the store has to be written before an
 * event is posted.
 */
#include "mail/official_email.hpp"

#include "core/background.hpp"
#include "core/platform.hpp"
#include "core/ui_events.hpp"
#include "mail/email_sender.hpp"
#include "mail/file_digest.hpp"

#include <exception>
#include <filesystem>
#include <system_error>

namespace kavori {

namespace fs = std::filesystem;

namespace {

bool channel_active(const ClientStore& store) { return is_official_email_config(store.load_email_config()); }

bool is_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path_from_utf8(path), ec);
}

// Uses the error_code form to build its own message with the path in it. The exception leaves
// queue_official_email_upload, whereas in the worker it is caught and saved on the row.
long long file_size_of(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(path_from_utf8(path), ec);
  if (ec) throw std::runtime_error("无法读取文件大小: " + path + " (" + ec.message() + ")");
  return static_cast<long long>(size);
}

std::string base_name(const std::string& path) { return path_to_utf8(path_from_utf8(path).filename()); }

void write_log(const OfficialLogFn& log, const std::string& line) {
  if (!log) return;
  try {
    log(line);
  } catch (...) {
  }
}

}  // namespace

void write_official_quota_settings(const ClientStore& store, const Json& quota, bool with_pdf_max_bytes) {
  store.set_setting(OFFICIAL_REMAINING_COUNT_KEY, json_text(quota, "remaining_count"));
  const std::string pending = json_text(quota, "pending_delivery_count");
  // An empty pending count is stored as "0" so that the status line shows a number; the remaining
  // count is stored just as json_text returns it.
  store.set_setting(OFFICIAL_PENDING_DELIVERY_COUNT_KEY, pending.empty() ? "0" : pending);
  if (with_pdf_max_bytes) store.set_setting(OFFICIAL_PDF_MAX_BYTES_KEY, json_text(quota, "pdf_max_bytes"));
}

bool write_official_quota_if_present(const ClientStore& store, const Json& quota) {
  // An answer without quota data must leave the settings alone; writing it would replace the last
  // known counts with blanks.
  if (!quota.is_object() || quota.empty()) return false;
  write_official_quota_settings(store, quota);
  return true;
}

// Mixes two sources: the remaining and pending counts are the last ones saved from the service,
// while waiting and uploading are counted from the local upload rows. "--" stands in until a
// remaining count has been saved.
std::string official_email_status_text(const ClientStore& store, OfficialStatusPlace place) {
  if (!channel_active(store)) return {};
  const std::string remaining = store.get_setting(OFFICIAL_REMAINING_COUNT_KEY, "--");
  const std::string pending = store.get_setting(OFFICIAL_PENDING_DELIVERY_COUNT_KEY, "0");
  const OfficialPdfUploadCounts counts = store.official_pdf_upload_counts();
  const std::string unit = place == OfficialStatusPlace::tasks_section ? " 封" : "";
  return "官方代发：剩余 " + remaining + unit + "，待上传 " + std::to_string(counts.waiting) + "，上传中 " +
         std::to_string(counts.uploading) + "，待发送 " + pending;
}

bool queue_official_email_upload(const OfficialChannelEnv& env, const TaskRecord& task, const std::string& pdf_path,
                                 const OfficialLogFn& log) {
  const std::string prefix = "[" + task.buyer_name + "] ";
  if (task.task_id.empty() || !is_file(pdf_path)) {
    write_log(log, prefix + "官方邮件代发PDF入队失败：文件不存在");
    return false;
  }
  // The reservation comes before the row is written because the row stores its id, which the
  // worker sends when it asks for upload permission. If the service refuses, the exception leaves
  // here and nothing is queued.
  const Json reply = env.build_api().official_email_preflight({task.task_id});
  write_official_quota_if_present(*env.store, json_object_member(reply, "quota"));
  write_log(log, prefix + "官方邮件代发额度已为本张发票预占 1 封");
  // Size and digest are measured at enqueue time and kept in the row, so the worker sends these
  // stored values.
  const long long size = file_size_of(pdf_path);
  const std::string digest = sha256_file(path_from_utf8(pdf_path));
  env.store->queue_official_pdf_upload({.task_id = task.task_id,
                                        .pdf_path = pdf_path,
                                        .file_name = base_name(pdf_path),
                                        .file_size = size,
                                        .sha256 = digest,
                                        .reservation_id = json_text(reply, "reservation_id")});
  // A worker that fails leaves the row queued for the next sync pass.
  run_in_background([env] { process_official_pdf_uploads(env); });
  env.post(ui_events::OFFICIAL_EMAIL_STATUS);
  return true;
}

void process_official_pdf_uploads(const OfficialChannelEnv& env) {
  const ClientStore& store = *env.store;
  // With another mail configuration active no row is claimed, so queued uploads keep their state
  // until the channel is active again.
  if (!channel_active(store)) return;
  std::optional<OfficialPdfUpload> row = store.claim_official_pdf_upload();
  if (!row) {
    env.post(ui_events::OFFICIAL_EMAIL_STATUS);
    return;
  }
  const std::string& task_id = row->task_id;
  // Names the step in progress, so the service-error handler can record where the row stopped. It
  // has to be advanced before the call it describes: an error in the complete request is saved as
  // "complete_failed".
  const char* failed_status = "authorize_failed";
  try {
    if (!is_file(row->pdf_path)) {
      store.mark_official_pdf_upload_status(task_id, "failed", "PDF文件不存在");
    } else {
      const MerchantClientApi api = env.build_api();
      const Json grant = api.authorize_official_email_upload(
          Json{{"task_id", task_id},
               {"file_name", row->file_name.empty() ? base_name(row->pdf_path) : row->file_name},
               {"file_size", row->file_size > 0 ? row->file_size : file_size_of(row->pdf_path)},
               {"sha256", row->sha256},
               {"reservation_id", row->reservation_id}});
      const std::string key = json_text(grant, "key");
      failed_status = "upload_failed";
      // Saves the key before the transfer starts, so the row already names its storage object if
      // the upload fails.
      store.mark_official_pdf_upload_status(task_id, "uploading", "", key);
      api.upload_file_to_qiniu(json_text(grant, "upload_url"), json_text(grant, "upload_token"), key, row->pdf_path);
      failed_status = "complete_failed";
      store.mark_official_pdf_upload_status(task_id, "completing", "", key);
      const Json done = api.complete_official_email_upload(task_id, key);
      write_official_quota_if_present(store, json_object_member(done, "quota"));
      store.mark_official_pdf_upload_status(task_id, "completed", "", key);
      env.post(ui_events::OFFICIAL_EMAIL_UPLOADED, task_id);
    }
  } catch (const MerchantClientApiError& e) {
    store.mark_official_pdf_upload_status(task_id, failed_status, e.what());
    env.post(ui_events::ERROR_MESSAGE, std::string("官方代发PDF上传失败: ") + e.what());
  } catch (const std::exception& e) {
    // Errors that are not service errors, such as a file that cannot be read, are recorded as
    // "upload_failed" whichever step was running.
    store.mark_official_pdf_upload_status(task_id, "upload_failed", e.what());
    env.post(ui_events::ERROR_MESSAGE, std::string("官方代发PDF上传异常: ") + e.what());
  }
  // Reached after success, after a missing file and after both handlers, so the status line is
  // refreshed for each claimed row.
  env.post(ui_events::OFFICIAL_EMAIL_STATUS);
}

void sync_official_email_quota(const OfficialChannelEnv& env) {
  if (!channel_active(*env.store)) return;
  Json quota;
  try {
    quota = env.build_api().official_email_quota();
  } catch (const MerchantClientApiError&) {
    return;
  }
  write_official_quota_settings(*env.store, quota, true);
  env.post(ui_events::OFFICIAL_EMAIL_STATUS, quota);
}

}  // namespace kavori
