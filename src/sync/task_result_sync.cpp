/*
 * Sends finished results and edits of waiting tasks to the service and records the outcome on each
 * stored row. sync_task_results hands the unsynced tasks one by one to upload_one, which picks the
 * request by status: a result for success or failed, an edit for the rest. The reply then decides
 * between a synced mark with a posted event and a failure mark with the reason.
 */
#include "sync/task_result_sync.hpp"

#include "core/text.hpp"

namespace kavori::sync {

// A backslash anywhere makes both slashes separators, so "D:\a/b.pdf" gives "b.pdf"; without one
// only "/" cuts. A path ending in a separator gives an empty name, and one without separators
// comes back whole.
std::string _file_name_from_path(std::string_view path) {
  std::string text = trim(path);
  if (text.empty()) return {};
  const bool windows = text.find('\\') != std::string::npos;
  const auto cut = windows ? text.find_last_of("\\/") : text.find_last_of('/');
  return cut == std::string::npos ? text : text.substr(cut + 1);
}

std::optional<TaskResultRequest> build_task_result_sync_request(const TaskRecord& task) {
  if (task.status == "success") {
    Json body = Json::object();
    body["invoice_number"] = task.invoice_number;
    body["local_path"] = task.local_pdf_path;
    body["file_name"] = _file_name_from_path(task.local_pdf_path);
    body["logs"] = Json::array({Json{{"level", "info"}, {"message", "开票客户端上报开票成功"}}});
    return TaskResultRequest{executor_complete_path(task.task_id), body};
  }
  if (task.status == "failed") {
    // One text serves both the body and its log entry, so the two agree even when the task has no
    // reason of its own.
    const std::string reason = task.failure_reason.empty() ? "开票客户端上报开票失败" : task.failure_reason;
    Json body = Json::object();
    body["failure_reason"] = reason;
    body["need_manual"] = false;
    body["logs"] = Json::array({Json{{"level", "error"}, {"message", reason}}});
    return TaskResultRequest{executor_fail_path(task.task_id), body};
  }
  return std::nullopt;
}

// Sends all the listed fields whichever of them was edited.
Json build_task_edit_sync_payload(const TaskRecord& task) {
  Json payload = Json::object();
  payload["buyer_name"] = task.buyer_name;
  payload["buyer_tax_id"] = task.buyer_tax_id;
  payload["buyer_email"] = task.buyer_email;
  payload["total_amount"] = task.total_amount;
  payload["note"] = task.note;
  payload["items"] = task.items;
  return payload;
}

namespace {

// Read by truth, as the service's flags are everywhere: 1 and "true" count.
bool reply_ok(const Json& reply) { return json_member_truthy(reply, "ok"); }

std::string reply_error(const Json& reply) {
  std::string error = json_text(reply, "error");
  return error.empty() ? "未知错误" : error;
}

void upload_one(const SyncEnv& env, const TaskRecord& task) {
  const bool finished = task.status == "success" || task.status == "failed";
  // Every mark names the row as read here: an edit saved while the upload
  // is on its way keeps the task waiting for the next run.
  const std::string& read_at = task.updated_at;
  // Results and edits have separate failure marks in the store, so the choice must follow the same
  // test as the upload.
  auto mark_failed = [&](const std::string& text) {
    if (finished)
      env.store->mark_task_sync_failed(task.task_id, text, read_at);
    else
      env.store->mark_task_edit_sync_failed(task.task_id, text, read_at);
  };
  try {
    Json reply;
    if (!finished) {
      reply = env.build_api().save_task(task.task_id, build_task_edit_sync_payload(task));
    } else {
      auto request = build_task_result_sync_request(task);
      if (!request) return;
      reply = env.build_api().post_task_result(request->path, request->body);
    }
    if (!reply_ok(reply)) {
      mark_failed(reply_error(reply));
    } else if (env.store->mark_task_synced(task.task_id, read_at)) {
      // Posted only if the mark took effect; a row edited during the upload stays quiet although
      // the service accepted the older data.
      env.post(ui_events::TASK_SYNCED, task.task_id);
    }
  } catch (const std::exception& e) {
    try {
      // The text is cut to 1000 at a character boundary. Marking can throw as well, and without
      // the inner try that would end the run for the remaining tasks.
      mark_failed(utf8_prefix(e.what(), 1000));
    } catch (const std::exception&) {
      // The task keeps its waiting sync status and is tried again next run.
    }
  }
}

}  // namespace

void sync_task_results(const SyncEnv& env) {
  for (const auto& task : env.store->list_unsynced_tasks()) upload_one(env, task);
}

}  // namespace kavori::sync
