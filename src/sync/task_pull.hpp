#pragma once
// Bringing the local task list up to date with the service: the task event
// feed, the waiting tasks, and the reconcile of local tasks the service may
// have moved on. Used by the sync passes and by the tasks section's button.
#include "api/merchant_client_api.hpp"
#include "store/client_store.hpp"

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace kavori::sync {

inline constexpr const char* LAST_TASK_EVENT_ID_KEY = "last_task_event_id";

struct TaskEventsResult {
  int count = 0;    // events in the reply
  int applied = 0;  // events the store applied
  bool need_reconcile = false;
};
// Applies the events after the last one seen and remembers the newest.
TaskEventsResult apply_task_events(ClientStore& store, const MerchantClientApi& api);

struct WaitingPullResult {
  int count = 0;      // tasks returned
  int new_count = 0;  // of those, tasks this pull stored for the first time
  int skipped = 0;    // entries that could not be read (no task_id), left out
  std::set<std::string> returned;
};
// Stores the service's waiting tasks of the filter (empty for all subjects).
WaitingPullResult pull_waiting(ClientStore& store, const MerchantClientApi& api, const std::string& query_id);

// Ids per reconcile call: the service refuses long lists.
inline constexpr std::size_t RECONCILE_BATCH_SIZE = 500;

struct ReconcileResult {
  int count = 0;    // tasks the service answered (0 without a call for no ids)
  int skipped = 0;  // of those, entries that could not be read, left out
};
// Asks the service for the current state of the tasks, RECONCILE_BATCH_SIZE
// ids a call, and stores each answer before the next call. A failed call
// throws; the batches before it stay stored.
ReconcileResult reconcile_tasks(ClientStore& store, const MerchantClientApi& api, const std::vector<std::string>& ids);
// The ids of the local waiting tasks of the filter.
std::vector<std::string> pending_task_ids(const ClientStore& store, const std::string& query_id);

struct TaskPullResult {
  int event_count = 0;
  int pulled = 0;
  int reconciled = 0;
  int skipped = 0;
};
// The on-demand pull: events, waiting tasks, then a reconcile of the local
// waiting tasks the pull did not return (of all of them when the feed asks).
TaskPullResult pull_tasks_now(ClientStore& store, const MerchantClientApi& api, const std::string& query_id);
// The log line of an on-demand pull.
std::string task_pull_summary(const TaskPullResult& result);

}  // namespace kavori::sync
