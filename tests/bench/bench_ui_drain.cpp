// The GUI thread's drain of a full refresh's event in a signed-in window with
// the client's own reactions: the event carries every request the service
// listed (10,000 here). Beside it, the same event with an empty list: what the
// reactions alone cost the GUI thread.
#include "bench_gui.hpp"
#include "bench_tasks.hpp"
#include "core/ui_events.hpp"
#include "gui/signed_in_window.hpp"
#include "ui/main_window.hpp"
#include "ui/review_tab.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {

using namespace kavori;
using namespace kavori::bench;

// Arg: the number of requests the event carries.
void BM_DrainFullRefreshEvent(benchmark::State& state) {
  offscreen_app();
  std::shared_ptr<ClientStore> store = fresh_store("drain-" + std::to_string(state.range(0)));
  // The window and its sections, no workers.
  std::unique_ptr<ui::MerchantClientApp> app(test::open_signed_in_window(store));
  app->show();
  auto settle = [&] {
    // The sections come one per turn of the event loop; the list reloads
    // off the GUI thread.
    for (int turn = 0; turn < 50; ++turn) QApplication::processEvents();
    ui::ReviewTab* review = ui::review_tab(*app);
    while (review && review->reload_running()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      QApplication::processEvents();
    }
  };
  settle();
  const Json list = pending_request_list(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    // Made and posted by a worker, as the sync pass does: the list's memory
    // is that thread's.
    std::thread([&] { app->ui_queue()->post(ui_events::REFRESHED_FULL, Json(list)); }).join();
    state.ResumeTiming();
    app->drain_ui_queue_once();
    state.PauseTiming();
    settle();
    // Passes are 30 s apart: whatever the drain left to do is done by the next.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DrainFullRefreshEvent)->Arg(10000)->Arg(0)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
