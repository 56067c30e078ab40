#pragma once
// The steps of the start-up and periodic passes. Every step handles its own
// failures (service errors and any other error alike), so a pass always runs
// to its end and no worker thread dies of a failed step.
#include "sync/sync_env.hpp"
#include "sync/task_pull.hpp"

namespace kavori::sync {

inline constexpr const char* PASSWORD_CHANGED_TEXT = "账号密码已修改，请重新登录。";
inline constexpr int POLL_ERROR_PAUSE_MS = 3000;

// One long-poll step; returns false when the call failed (the caller pauses).
bool refresh_pending(const SyncEnv& env);
// These three return false when the service could not be reached or
// answered with an error (any other failure counts as reached).
bool refresh_pending_direct(const SyncEnv& env);
void sync_queued_approvals(const SyncEnv& env);
bool sync_task_events(const SyncEnv& env);
// Returns the number of tasks the service returned (0 without a call).
int reconcile_waiting_tasks(const SyncEnv& env, const MerchantClientApi& api, const std::string& query_id);
bool pull_waiting_tasks(const SyncEnv& env);
void sync_subject_updates(const SyncEnv& env);
void sync_email_config(const SyncEnv& env);
void sync_sidebar_announcements(const SyncEnv& env);

void run_startup_sync_once(const SyncEnv& env);
void run_background_sync_once(const SyncEnv& env);

}  // namespace kavori::sync
