#pragma once
// Ties the sync engine to the window: the workers (started through the
// update gate of app_update), the upload trigger, immediate syncs and the
// notification of a new invoice request.
#include "core/json.hpp"
#include "mail/official_email.hpp"
#include "sync/sync_env.hpp"
#include "ui/main_window.hpp"

class QWidget;

namespace kavori::ui {

// Sets the sync-related hooks (result and official upload triggers).
void install_sync_hooks(AppHooks& hooks);
// Registers the window's own reactions: the notification of the full
// refresh (the long poll's goes through the review list), and the return of
// the heap memory a pass freed (HEAP_TRIM_AFTER_SYNC_MS after its last event).
void register_sync_reactions(MerchantClientApp& app);

// The passes' view of the window: widget-free, safe on any thread.
sync::SyncEnv sync_env_for(const MerchantClientApp& app);
// The official mail channel's view of the window.
OfficialChannelEnv official_channel_env(const WorkerContext& ctx);
// Starts both loops and the start-up pass for the current session.
void start_workers(MerchantClientApp& app);
// One start-up pass on a thread of its own.
void sync_and_refresh_async(const MerchantClientApp& app);
// The small always-on-top window announcing a new request.
QWidget* show_toast(MerchantClientApp& app, const Json& request);

inline constexpr int TOAST_CLOSE_MS = 10000;
inline constexpr int HEAP_TRIM_AFTER_SYNC_MS = 2000;

}  // namespace kavori::ui
