// The tasks section over 10,000 tasks: the store's list of the rows it shows
// beside the same SQL on the file, and the GUI thread's longest stretch while
// a sync event reloads a table whose rows did not change (the section runs
// offscreen). Then the reconcile a sync pass sends for 10,000 waiting tasks,
// beside the service's own answers to the same calls.
#include "bench_gui.hpp"
#include "bench_tasks.hpp"
#include "support/sandbox_process.hpp"
#include "sync/sync_steps.hpp"
#include "sync/task_pull.hpp"
#include "ui/tasks_tab.hpp"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <thread>

namespace {

using namespace kavori;
using namespace kavori::bench;
using SteadyClock = std::chrono::steady_clock;

// 10,000 tasks of which `percent` wait (pending), the rest are finished.
std::shared_ptr<ClientStore> section_store(int percent) {
  static std::map<int, std::shared_ptr<ClientStore>> stores;
  auto& slot = stores[percent];
  if (!slot) {
    slot = fresh_store("section-" + std::to_string(percent));
    const int waiting = 10000 * percent / 100;
    bulk_tasks(*slot, waiting, "pending", "w");
    if (waiting < 10000) bulk_tasks(*slot, 10000 - waiting, "success", "s");
  }
  return slot;
}

// Arg: percent of the 10,000 tasks that wait.
void BM_TaskSectionList_10000(benchmark::State& state) {
  auto store = section_store(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(store->list_waiting_tasks(""));
}
BENCHMARK(BM_TaskSectionList_10000)->Arg(100)->Arg(10)->Unit(benchmark::kMillisecond);

// The waiting rows with the columns the section shows, in its order.
void BM_TaskSectionList_10000_floor(benchmark::State& state) {
  auto db = section_store(static_cast<int>(state.range(0)))->connect();
  for (auto _ : state) {
    db.exec_script("BEGIN");
    benchmark::DoNotOptimize(
        db.query("SELECT task_id, buyer_name, buyer_email, total_amount, status, failure_reason, issue_unconfirmed, "
                 "items_json FROM invoice_tasks WHERE status IN ('pending', 'running') AND (? = '' OR "
                 "invoice_subject_id = ?) ORDER BY created_at DESC, updated_at DESC, rowid DESC",
                 {"", ""}));
    db.exec_script("COMMIT");
  }
}
BENCHMARK(BM_TaskSectionList_10000_floor)->Arg(100)->Arg(10)->Unit(benchmark::kMillisecond);

// A sync event's reload when nothing changed, 10,000 waiting tasks shown.
// Time: the whole reload; counter gui_max_ms: the longest the GUI thread
// was busy in one go (the call itself or one turn of its event loop);
// cpu_ms: the process's CPU per reload, every thread.
void BM_TaskSectionIdleSyncReload_10000(benchmark::State& state) {
  offscreen_app();
  auto store = section_store(100);
  ui::TasksTab tab(
      nullptr, store, [] { return MerchantClientApi("http://127.0.0.1:1", "", "", "0"); },
      [store] { return store->load_email_config(); }, store->data_dir());
  tab.resize(1180, 700);
  tab.show();
  // The first list arrives off the GUI thread; it is no idle reload.
  while (tab.reload_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    QApplication::processEvents();
  }
  double gui_max_ms = 0;
  const unsigned long long reads = tab.list_reads();
  const std::clock_t cpu_start = std::clock();  // every thread of the process
  for (auto _ : state)
    state.SetIterationTime(
        gui_reload_seconds([&] { tab.reload_in_background(); }, [&] { return tab.reload_running(); }, gui_max_ms));
  state.counters["cpu_ms"] =
      1000.0 * static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC / static_cast<double>(state.iterations());
  if (tab.table_rows().size() != 10000u) state.SkipWithError("the table does not show the 10,000 tasks");
  state.counters["gui_max_ms"] = gui_max_ms;
  // Reads of the list the reloads made (none while no task is written).
  state.counters["list_reads"] = static_cast<double>(tab.list_reads() - reads);
}
BENCHMARK(BM_TaskSectionIdleSyncReload_10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The task-event step of a pass that must reconcile: 10,000 local waiting
// tasks, 500 ids a call, each answer stored.
struct ReconcileSetup {
  test::SandboxProcess sandbox;
  test::SandboxProcess::Login device = sandbox.login();
  std::shared_ptr<ClientStore> store = section_store(100);
  MerchantClientApi api() const {
    return MerchantClientApi(sandbox.base_url(), device.device_id, device.device_token, "0.2.46");
  }
};

void BM_ReconcileStep_10000(benchmark::State& state) {
  ReconcileSetup setup;
  sync::SyncEnv env;
  env.store = setup.store;
  env.ui_queue = std::make_shared<UiEventQueue>();
  env.session_api = [&] { return setup.api(); };
  env.build_api = env.session_api;
  bool failed = false;
  for (auto _ : state) {
    // Without a cursor the feed asks for a reconcile.
    setup.store->set_setting(sync::LAST_TASK_EVENT_ID_KEY, "");
    failed |= !sync::sync_task_events(env);
    while (auto event = env.ui_queue->take()) failed |= event->kind != ui_events::TASK_EVENTS_SYNCED;
  }
  if (failed) state.SkipWithError("the step failed");
}
BENCHMARK(BM_ReconcileStep_10000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ReconcileStep_10000_floor(benchmark::State& state) {
  ReconcileSetup setup;
  const std::vector<std::string> ids = setup.store->list_pending_task_ids("");
  const MerchantClientApi api = setup.api();
  for (auto _ : state) {
    benchmark::DoNotOptimize(api.task_events(""));
    for (std::size_t start = 0; start < ids.size(); start += sync::RECONCILE_BATCH_SIZE) {
      const std::size_t end = std::min(ids.size(), start + sync::RECONCILE_BATCH_SIZE);
      benchmark::DoNotOptimize(api.reconcile_tasks(std::vector<std::string>(ids.begin() + start, ids.begin() + end)));
    }
  }
}
BENCHMARK(BM_ReconcileStep_10000_floor)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
