/*
 * Brings the stored tasks in line with the service in three stages that callers can run singly or
 * through pull_tasks_now. Events are applied first, then the waiting tasks are merged, and what is
 * still pending locally but was not returned is asked about by id. The store is the only state the
 * stages share, including the id of the last event seen.
 */
#include "sync/task_pull.hpp"

#include "core/json.hpp"

#include <algorithm>
#include <iterator>

namespace kavori::sync {

TaskEventsResult apply_task_events(ClientStore& store, const MerchantClientApi& api) {
  Json reply = api.task_events(store.get_setting(LAST_TASK_EVENT_ID_KEY, ""));
  // A reply of another shape then counts as no events and leaves the stored id as it was.
  if (!reply.is_object()) reply = Json::object();
  TaskEventsResult result;
  for (const Json& event : json_array_member(reply, "events")) {
    ++result.count;
    if (event.is_object() && store.apply_task_event(event)) ++result.applied;
  }
  const std::string latest = json_text(reply, "latest_event_id");
  // Saved only after the loop, so if the store throws midway the next call asks for the same
  // events again.
  if (!latest.empty()) store.set_setting(LAST_TASK_EVENT_ID_KEY, latest);
  // Read by truth, as every flag of the service: 1 and "true" count.
  result.need_reconcile = json_member_truthy(reply, "need_reconcile");
  return result;
}

WaitingPullResult pull_waiting(ClientStore& store, const MerchantClientApi& api, const std::string& query_id) {
  const Json answer = api.pull_waiting_tasks(query_id);
  WaitingPullResult result;
  // Returns an empty set, so pull_tasks_now then treats every pending task as stale.
  if (!answer.is_array()) return result;
  TaskMergeResult merged = store.merge_invoice_tasks(answer);
  result.count = static_cast<int>(merged.merged.size());
  result.skipped = merged.skipped;
  // New is what this merge inserted: two passes pulling at once count a
  // new task once, in the pass whose merge stored it.
  result.new_count = static_cast<int>(merged.inserted.size());
  result.returned.insert(std::make_move_iterator(merged.merged.begin()), std::make_move_iterator(merged.merged.end()));
  return result;
}

ReconcileResult reconcile_tasks(ClientStore& store, const MerchantClientApi& api, const std::vector<std::string>& ids) {
  ReconcileResult result;
  // With 1200 ids the calls carry 0-499, 500-999 and 1000-1199; no ids means no call.
  for (std::size_t start = 0; start < ids.size(); start += RECONCILE_BATCH_SIZE) {
    const std::size_t end = std::min(ids.size(), start + RECONCILE_BATCH_SIZE);
    const Json answer = api.reconcile_tasks(std::vector<std::string>(ids.begin() + start, ids.begin() + end));
    if (!answer.is_array()) continue;
    const int count = static_cast<int>(answer.size());
    result.count += count;
    result.skipped += store.merge_invoice_tasks(answer).skipped;
  }
  return result;
}

std::vector<std::string> pending_task_ids(const ClientStore& store, const std::string& query_id) {
  std::vector<std::string> ids = store.list_pending_task_ids(query_id);
  std::erase(ids, std::string());
  return ids;
}

TaskPullResult pull_tasks_now(ClientStore& store, const MerchantClientApi& api, const std::string& query_id) {
  TaskPullResult result;
  const TaskEventsResult events = apply_task_events(store, api);
  result.event_count = events.count;
  const WaitingPullResult pulled = pull_waiting(store, api, query_id);
  result.pulled = pulled.count;
  result.skipped = pulled.skipped;
  // Read after the events and the merge, so tasks they have moved out of waiting are not asked
  // about.
  const std::vector<std::string> pending = pending_task_ids(store, query_id);
  std::vector<std::string> stale;
  for (const std::string& id : pending)
    if (!pulled.returned.count(id)) stale.push_back(id);
  // With A, B and C pending and A and B returned, only C is reconciled. If all three were
  // returned, a reconcile happens only when the feed asked for it, and then covers all three.
  if (!stale.empty() || events.need_reconcile) {
    const ReconcileResult reconciled = reconcile_tasks(store, api, stale.empty() ? pending : stale);
    result.reconciled = reconciled.count;
    result.skipped += reconciled.skipped;
  }
  return result;
}

std::string task_pull_summary(const TaskPullResult& result) {
  std::string line = "已从服务器同步 " + std::to_string(result.pulled) + " 条等待开票任务";
  // Either count brings in both: 2 events and no corrections still prints the 0.
  if (result.event_count > 0 || result.reconciled > 0)
    line +=
        "，任务事件 " + std::to_string(result.event_count) + " 条，修正 " + std::to_string(result.reconciled) + " 条";
  if (result.skipped > 0) line += "，跳过无法读取的任务 " + std::to_string(result.skipped) + " 条（缺少 task_id）";
  return line;
}

}  // namespace kavori::sync
