#include "sync/sync_steps.hpp"

#include "core/iso_time.hpp"
#include "sync/task_pull.hpp"
#include "sync/task_result_sync.hpp"

#include <optional>
#include <set>
#include <utility>

namespace kavori::sync {
namespace {

Json to_array(const std::vector<Json>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

std::string error_text(const std::exception& e) { return e.what(); }

// The requests of an answer that the store can take (objects with an id);
// one malformed entry must not keep the others out. Taken by value: the
// requests move out of the answer instead of being copied. `texts`, when
// given one per request, keep those of the readable ones.
Json readable_requests(Json answer, int& skipped, std::vector<WrittenJson>* texts = nullptr) {
  Json readable = Json::array();
  skipped = 0;
  if (texts && texts->size() != answer.size()) texts->clear();
  if (!answer.is_array()) return readable;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < answer.size(); ++i) {
    Json& request = answer[i];
    if (request.is_object() && !json_text(request, "id").empty()) {
      readable.push_back(std::move(request));
      if (texts && !texts->empty()) (*texts)[kept++] = (*texts)[i];
    } else {
      ++skipped;
    }
  }
  if (texts && !texts->empty()) texts->erase(texts->begin() + static_cast<std::ptrdiff_t>(kept), texts->end());
  return readable;
}

void report_skipped_requests(const SyncEnv& env, int skipped) {
  if (skipped > 0)
    env.post(ui_events::ERROR_MESSAGE,
             "服务返回的 " + std::to_string(skipped) + " 条开票申请无法读取（缺少 id），已跳过");
}

void report_skipped_tasks(const SyncEnv& env, int skipped) {
  if (skipped > 0)
    env.post(ui_events::ERROR_MESSAGE,
             "服务返回的 " + std::to_string(skipped) + " 条开票任务无法读取（缺少 task_id），已跳过");
}

}  // namespace

bool refresh_pending(const SyncEnv& env) {
  try {
    const std::string query_id = env.review_filter();
    Json answer = env.session_api().wait_notifications(query_id);
    // The merchant switched subjects during the wait: the answer is stale.
    if (env.review_filter() != query_id) return true;
    env.post(ui_events::SERVER_REACHED, true);
    if (answer.is_array() && !answer.empty()) {
      int skipped = 0;
      const Json readable = readable_requests(std::move(answer), skipped);
      env.post(ui_events::REFRESHED, to_array(env.store->upsert_pending_requests(readable)));
      report_skipped_requests(env, skipped);
    }
    return true;
  } catch (const MerchantClientApiError& e) {
    env.post(ui_events::SERVER_REACHED, false);
    env.post(ui_events::ERROR_MESSAGE, "等待通知异常（会自动重连）: " + error_text(e));
    return false;
  } catch (const std::exception& e) {
    env.post(ui_events::ERROR_MESSAGE, "等待通知异常（会自动重连）: " + error_text(e));
    return false;
  }
}

bool refresh_pending_direct(const SyncEnv& env) {
  try {
    const std::string query_id = env.review_filter();
    // A long poll may store a request after the list below was read; the
    // list cannot tell that one is gone.
    const std::string listed_at = now_iso();
    int skipped = 0;
    PendingRequests listed = env.build_api().pending_requests(query_id);
    std::vector<WrittenJson> texts = listed.texts();
    Json answer = readable_requests(std::move(listed.requests), skipped, &texts);
    std::vector<Json> fresh = env.store->upsert_pending_requests(answer, texts);
    std::set<std::string> ids;
    for (const auto& request : answer) ids.insert(json_text(request, "id"));
    env.store->mark_missing_pending_requests_synced(ids, query_id, listed_at);
    env.post(ui_events::REFRESHED_FULL, std::move(answer));
    if (!fresh.empty()) env.post(ui_events::TOAST, std::move(fresh.front()));
    // After the list reload, which writes a status line of its own.
    report_skipped_requests(env, skipped);
  } catch (const MerchantClientApiError& e) {
    env.post(ui_events::ERROR_MESSAGE, "刷新失败: " + error_text(e));
    return false;
  } catch (const std::exception& e) {
    env.post(ui_events::ERROR_MESSAGE, "刷新失败: " + error_text(e));
  }
  return true;
}

void sync_queued_approvals(const SyncEnv& env) {
  std::vector<Json> queued;
  std::optional<MerchantClientApi> session_api;
  try {
    queued = env.store->queued_approvals(5);
    if (queued.empty()) return;
    session_api = env.session_api();
  } catch (const std::exception& e) {
    env.post(ui_events::ERROR_MESSAGE, "同步失败: " + error_text(e));
    return;
  }
  const MerchantClientApi& api = *session_api;
  for (const auto& payload : queued) {
    const std::string operation_id = json_text(payload, "local_operation_id");
    try {
      bool unreadable_task = false;
      if (auto task = api.approve_request(payload)) {
        try {
          env.store->upsert_invoice_task(*task);
          env.post(ui_events::TASK_NEW, *task);
        } catch (const StoreInputError&) {
          // The service has the approval: sending it again would not help.
          unreadable_task = true;
        }
      }
      env.store->mark_synced(operation_id);
      env.post(ui_events::SYNCED, operation_id);
      if (unreadable_task)
        env.post(ui_events::ERROR_MESSAGE, "审核已同步，但服务返回的开票任务无法读取（缺少 task_id）");
    } catch (const std::exception& e) {
      try {
        env.store->mark_failed(operation_id, e.what());
      } catch (const std::exception&) {
        // The approval stays queued and is sent again next pass.
      }
      env.post(ui_events::ERROR_MESSAGE, "同步失败: " + error_text(e));
    }
  }
}

int reconcile_waiting_tasks(const SyncEnv& env, const MerchantClientApi& api, const std::string& query_id) {
  const ReconcileResult reconciled = reconcile_tasks(*env.store, api, pending_task_ids(*env.store, query_id));
  report_skipped_tasks(env, reconciled.skipped);
  return reconciled.count;
}

bool sync_task_events(const SyncEnv& env) {
  try {
    const MerchantClientApi api = env.build_api();
    const TaskEventsResult events = apply_task_events(*env.store, api);
    int reconciled = 0;
    if (events.need_reconcile) reconciled = reconcile_waiting_tasks(env, api, env.tasks_filter());
    env.post(ui_events::TASK_EVENTS_SYNCED,
             Json{{"count", events.count}, {"applied", events.applied}, {"reconciled", reconciled}});
  } catch (const MerchantClientApiError& e) {
    if (is_password_changed_error(e)) {
      env.post(ui_events::PASSWORD_CHANGED, PASSWORD_CHANGED_TEXT);
      return true;  // the service answered
    }
    env.post(ui_events::ERROR_MESSAGE, "同步任务事件失败: " + error_text(e));
    return false;
  } catch (const std::exception& e) {
    env.post(ui_events::ERROR_MESSAGE, "同步任务事件失败: " + error_text(e));
  }
  return true;
}

bool pull_waiting_tasks(const SyncEnv& env) {
  try {
    const WaitingPullResult pulled = pull_waiting(*env.store, env.build_api(), env.tasks_filter());
    env.post(ui_events::WAITING_TASKS_PULLED, Json{{"count", pulled.count}, {"new_count", pulled.new_count}});
    report_skipped_tasks(env, pulled.skipped);
  } catch (const MerchantClientApiError& e) {
    env.post(ui_events::ERROR_MESSAGE, "同步等待开票任务失败: " + error_text(e));
    return false;
  } catch (const std::exception& e) {
    env.post(ui_events::ERROR_MESSAGE, "同步等待开票任务失败: " + error_text(e));
  }
  return true;
}

void sync_subject_updates(const SyncEnv& env) {
  try {
    for (const auto& update : env.store->get_pending_subject_updates()) {
      try {
        env.build_api().update_subject(update.id, update.bank_name, update.bank_account);
        env.store->mark_subject_synced(update);
      } catch (const MerchantClientApiError&) {
        // Stays pending; the next periodic pass tries again.
      }
    }
  } catch (const std::exception&) {
    // A store failure leaves every subject pending for the next pass.
  }
}

void sync_email_config(const SyncEnv& env) {
  try {
    auto pending = env.store->get_pending_email_config_sync();
    if (!pending) return;
    try {
      env.build_api().save_email_config(to_json(*pending));
      env.store->mark_email_config_synced(pending);
    } catch (const MerchantClientApiError& e) {
      env.store->mark_email_config_sync_failed(e.what(), pending);
    }
  } catch (const std::exception&) {
    // Nothing is shown for this step; the upload stays pending.
  }
}

void sync_sidebar_announcements(const SyncEnv& env) {
  try {
    Json announcements = env.build_api().fetch_sidebar_announcements();
    env.store->sync_sidebar_announcements(announcements);
    env.post(ui_events::SIDEBAR_ANNOUNCEMENTS_SYNCED, announcements.size());
  } catch (const std::exception&) {
    // The cache stays as it was.
  }
}

namespace {

// A step that another part of the client supplies: its errors go to the
// review status line like every other step's, and the pass goes on.
void guarded_step(const SyncEnv& env, const std::function<void(const SyncEnv&)>& step) {
  if (!step) return;
  try {
    step(env);
  } catch (const std::exception& e) {
    env.post(ui_events::ERROR_MESSAGE, e.what());
  }
}

// Both passes: the same steps in the same order; the periodic one adds the
// subject bank data and e-mail configuration uploads before the announcements.
void run_pass(const SyncEnv& env, bool periodic) {
  sync_queued_approvals(env);
  guarded_step(env, sync_task_results);
  guarded_step(env, env.process_official_pdf_uploads);
  guarded_step(env, env.sync_official_email_quota);
  // The status bar's server item follows the three reads every pass makes.
  bool reached = refresh_pending_direct(env);
  reached = sync_task_events(env) && reached;
  reached = pull_waiting_tasks(env) && reached;
  env.post(ui_events::SERVER_REACHED, reached);
  if (periodic) {
    sync_subject_updates(env);
    sync_email_config(env);
  }
  sync_sidebar_announcements(env);
}

}  // namespace

void run_startup_sync_once(const SyncEnv& env) { run_pass(env, false); }

void run_background_sync_once(const SyncEnv& env) { run_pass(env, true); }

}  // namespace kavori::sync
