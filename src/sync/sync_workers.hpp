#pragma once
// The long-poll loop, the sync loop and the start-up pass of one login
// session. Each session has its own stop signal, so a poll call of a previous
// session that is still returning can neither stop nor block the new one.
#include "sync/sync_env.hpp"

#include <atomic>
#include <memory>

namespace kavori::sync {

inline constexpr int SYNC_SECONDS = 30;
inline constexpr int POLL_SECONDS = 0;

class SyncWorkers {
 public:
  // Starts both loops and one start-up pass with the given stop signal, unless
  // loops of that same signal are still running. The loops run in the background.
  void start(const SyncEnv& env, std::shared_ptr<StopSignal> stop);
  // A start-up pass on a thread of its own (immediate sync).
  static void run_startup_pass_async(const SyncEnv& env);
  // The pass on the current thread, with any escaping error reported.
  static void run_guarded(const SyncEnv& env, void (*pass)(const SyncEnv&));

  // Loops alive in this process (for diagnostics and tests).
  static int live_poll_loops();
  static int live_sync_loops();

 private:
  std::shared_ptr<StopSignal> running_for_;
  std::shared_ptr<std::atomic<int>> running_loops_;
};

void poll_loop(const SyncEnv& env, const StopSignal& stop);
void sync_loop(const SyncEnv& env, const StopSignal& stop);

}  // namespace kavori::sync
