#pragma once
// Upload of issued or failed task results and of edits to waiting tasks.
#include "sync/sync_env.hpp"

#include <optional>

namespace kavori::sync {

struct TaskResultRequest {
  std::string path;
  Json body;
};

// The executor endpoint and body for a finished task; none for other statuses.
std::optional<TaskResultRequest> build_task_result_sync_request(const TaskRecord& task);
// buyer_name, buyer_tax_id, buyer_email, total_amount, note, items.
Json build_task_edit_sync_payload(const TaskRecord& task);
// Last component of a Windows or POSIX path ("D:\\a\\b.pdf" -> "b.pdf").
std::string _file_name_from_path(std::string_view path);

// One upload run over the store's unsynced tasks; posts task_synced for each
// task the service accepted. No failure ends the run.
void sync_task_results(const SyncEnv& env);

}  // namespace kavori::sync
