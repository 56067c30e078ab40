// The review section over 10,000 requests (offscreen): a refresh reloads the
// list off the GUI thread; the time until it is shown and the GUI thread's
// longest stretch meanwhile, when nothing changed and when a new request
// came (every row is shown again).
#include "bench_gui.hpp"
#include "bench_tasks.hpp"
#include "core/ui_event_queue.hpp"
#include "ui/review_tab.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

using namespace kavori;
using namespace kavori::bench;

// Arg 0: nothing changed since the last reload; 1: one new request each time.
void BM_ReviewSectionRefresh_10000(benchmark::State& state) {
  offscreen_app();
  std::shared_ptr<ClientStore> store = fresh_store("review-section-" + std::to_string(state.range(0)));
  store->upsert_pending_requests(pending_request_list(10000));
  ui::ReviewTab tab(store, [] { return MerchantClientApi("http://127.0.0.1:1", "", "", "0"); },
                    std::make_shared<UiEventQueue>(), {});
  tab.resize(1180, 700);
  tab.show();
  double ignored = 0;
  gui_reload_seconds([&] { tab.reload_request_list(); }, [&] { return tab.reload_running(); }, ignored);
  double gui_max_ms = 0;
  int n = 0;
  for (auto _ : state) {
    if (state.range(0) == 1) {
      Json fresh = pending_request_list(1)[0];
      fresh["id"] = "new-" + std::to_string(n++);
      store->upsert_pending_requests(Json::array({fresh}));
    }
    state.SetIterationTime(
        gui_reload_seconds([&] { tab.reload_request_list(); }, [&] { return tab.reload_running(); }, gui_max_ms));
  }
  if (tab.row_ids().size() < 10000u) state.SkipWithError("the list does not show the 10,000 requests");
  state.counters["gui_max_ms"] = gui_max_ms;
}
BENCHMARK(BM_ReviewSectionRefresh_10000)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
