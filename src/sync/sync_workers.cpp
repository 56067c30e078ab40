/*
 * Runs a login session's two endless loops and its one-off start-up pass on background threads.
 * SyncWorkers::start copies the environment, launches both loops with the session's stop signal
 * and then the start-up pass. Passes go through run_guarded, which turns an escaping error into a
 * posted message, while poll_loop treats one as a failed poll.
 */
#include "sync/sync_workers.hpp"

#include "core/background.hpp"
#include "sync/sync_steps.hpp"

namespace kavori::sync {
namespace {

std::atomic<int> g_poll_loops{0};
std::atomic<int> g_sync_loops{0};

// Takes no count on the session side: start has already set that to 2, so only the destructor
// touches it, on every way out of the loop.
struct LoopCount {
  std::atomic<int>& global;
  std::shared_ptr<std::atomic<int>> session;
  LoopCount(std::atomic<int>& g, std::shared_ptr<std::atomic<int>> s) : global(g), session(std::move(s)) { ++global; }
  ~LoopCount() {
    --global;
    --*session;
  }
};

}  // namespace

void poll_loop(const SyncEnv& env, const StopSignal& stop) {
  while (!stop.is_set()) {
    bool ok = false;
    try {
      ok = refresh_pending(env);
    } catch (...) {
      ok = false;
    }
    // The pause after an error is not cut short by a stop.
    if (!ok) env.pacer().sleep_for(Millis(POLL_ERROR_PAUSE_MS));
    // With POLL_SECONDS at 0 a good poll is followed by the next at once.
    if (POLL_SECONDS > 0) env.pacer().sleep_for(std::chrono::seconds(POLL_SECONDS), &stop);
  }
}

void sync_loop(const SyncEnv& env, const StopSignal& stop) {
  while (!stop.is_set()) {
    SyncWorkers::run_guarded(env, run_background_sync_once);
    if (!env.pacer().sleep_for(std::chrono::seconds(SYNC_SECONDS), &stop)) break;
  }
}

void SyncWorkers::run_guarded(const SyncEnv& env, void (*pass)(const SyncEnv&)) {
  try {
    pass(env);
  } catch (const std::exception& e) {
    env.post(ui_events::ERROR_MESSAGE, std::string("同步异常: ") + e.what());
  } catch (...) {
    env.post(ui_events::ERROR_MESSAGE, "同步异常");
  }
}

void SyncWorkers::start(const SyncEnv& env, std::shared_ptr<StopSignal> stop) {
  // This return skips the start-up pass too.
  if (running_for_ == stop && running_loops_ && running_loops_->load() > 0 && !stop->is_set()) return;
  running_for_ = stop;
  // Set before either thread runs, so a second start right afterwards already finds 2 loops alive.
  running_loops_ = std::make_shared<std::atomic<int>>(2);
  // The threads may outlive the caller's env, so they share a copy.
  auto shared_env = std::make_shared<SyncEnv>(env);
  run_in_background([shared_env, stop, count = running_loops_] {
    LoopCount alive(g_poll_loops, count);
    poll_loop(*shared_env, *stop);
  });
  run_in_background([shared_env, stop, count = running_loops_] {
    LoopCount alive(g_sync_loops, count);
    sync_loop(*shared_env, *stop);
  });
  run_startup_pass_async(env);
}

void SyncWorkers::run_startup_pass_async(const SyncEnv& env) {
  auto shared_env = std::make_shared<SyncEnv>(env);
  run_in_background([shared_env] { run_guarded(*shared_env, run_startup_sync_once); });
}

int SyncWorkers::live_poll_loops() { return g_poll_loops.load(); }
int SyncWorkers::live_sync_loops() { return g_sync_loops.load(); }

}  // namespace kavori::sync
