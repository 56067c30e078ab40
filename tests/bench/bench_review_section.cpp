// The review section over 10,000 requests (offscreen): a refresh reloads the
// list off the GUI thread; the time until it is shown and the GUI thread's
// longest stretch meanwhile, when nothing changed, when a new request came
// and when one changed. The heap the listed requests take. And the whole road
// of a new request: posted at the sandbox, answered to the long poll, merged,
// its event drained on the GUI thread, its row in the model; beside the
// service's own answer to the long poll, in the same run.
#include "bench_gui.hpp"
#include "bench_tasks.hpp"
#include "core/background.hpp"
#include "core/ui_event_queue.hpp"
#include "support/sandbox_process.hpp"
#include "sync/sync_steps.hpp"
#include "sync/sync_workers.hpp"
#include "ui/app_sync.hpp"
#include "ui/main_window.hpp"
#include "ui/review_tab.hpp"
#include "ui/subject_filter.hpp"

#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kavori;
using namespace kavori::bench;
using SteadyClock = std::chrono::steady_clock;

MerchantClientApi no_api() { return MerchantClientApi("http://127.0.0.1:1", "", "", "0"); }

double median_ms(std::vector<double> ms) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  const std::size_t mid = ms.size() / 2;
  return ms.size() % 2 ? ms[mid] : (ms[mid - 1] + ms[mid]) / 2;
}

// Runs the GUI thread's events for a while, as an idle window would between
// two changes (not timed).
void settle_gui() {
  const auto until = SteadyClock::now() + std::chrono::milliseconds(50);
  while (SteadyClock::now() < until) {
    QApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

// 50 ms with the GUI thread asleep in its event loop, as an idle window's is
// between two buyers, not woken every 500 µs (not timed).
void idle_gui() {
  QEventLoop idle;
  QTimer::singleShot(50, &idle, &QEventLoop::quit);
  idle.exec();
}

// Arg 0: nothing changed since the last reload; 1: one new request each time;
// 2: one request's payload changed each time; 3: nothing changed, the whole
// list read (the periodic full refresh's reload).
void BM_ReviewSectionRefresh_10000(benchmark::State& state) {
  offscreen_app();
  std::shared_ptr<ClientStore> store = fresh_store("review-section-" + std::to_string(state.range(0)));
  Json list = pending_request_list(10000);
  store->upsert_pending_requests(list);
  ui::ReviewTab tab(store, no_api, std::make_shared<UiEventQueue>(), {});
  tab.resize(1180, 700);
  tab.show();
  double ignored = 0;
  gui_reload_seconds([&] { tab.reload_request_list(); }, [&] { return tab.reload_running(); }, ignored);
  settle_gui();  // the first list's layout and paint
  double gui_max_ms = 0;
  int n = 0;
  for (auto _ : state) {
    if (state.range(0) == 1) {
      Json fresh = pending_request_list(1)[0];
      fresh["id"] = "new-" + std::to_string(n++);
      store->upsert_pending_requests(Json::array({fresh}));
    } else if (state.range(0) == 2) {
      Json changed = list[5000];
      changed["buyer"]["name"] = "改名公司" + std::to_string(n++);
      store->upsert_pending_requests(Json::array({changed}));
    }
    const auto scope = state.range(0) == 3 ? ui::ReviewTab::ReadScope::whole : ui::ReviewTab::ReadScope::written_since;
    state.SetIterationTime(gui_reload_seconds([&] { tab.reload_request_list({}, scope); },
                                              [&] { return tab.reload_running(); }, gui_max_ms));
    // The next change comes once the view has laid out and painted this one.
    settle_gui();
  }
  if (tab.row_ids().size() < 10000u) state.SkipWithError("the list does not show the 10,000 requests");
  state.counters["gui_max_ms"] = gui_max_ms;
}
BENCHMARK(BM_ReviewSectionRefresh_10000)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

double heap_mib() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

// Heap held by the listed 10,000 requests: the whole section once its list
// is shown (packed rows and a digest per request), and two ways of keeping
// the requests beside the rows that it used before — the stored texts and
// the parsed objects by id.
void BM_ReviewListHeap_10000(benchmark::State& state) {
  offscreen_app();
  std::shared_ptr<ClientStore> store = fresh_store("review-heap");
  store->upsert_pending_requests(pending_request_list(10000));
  const std::vector<ClientStore::StoredRequest> rows = store->list_request_rows().rows;
  double section = 0, texts = 0, objects = 0;
  for (auto _ : state) {
    malloc_trim(0);
    double before = heap_mib();
    {
      ui::ReviewTab tab(store, no_api, std::make_shared<UiEventQueue>(), {});
      double ignored = 0;
      gui_reload_seconds([&] { tab.reload_request_list(); }, [&] { return tab.reload_running(); }, ignored);
      section = heap_mib() - before;
    }
    before = heap_mib();
    {
      const std::vector<ClientStore::StoredRequest> copy = rows;
      texts = heap_mib() - before;
    }
    before = heap_mib();
    {
      std::map<std::string, Json> by_id;
      for (const auto& row : rows) by_id.emplace(row.id, ClientStore::request_object(row));
      objects = heap_mib() - before;
    }
  }
  state.counters["section_mib"] = section;
  state.counters["stored_text_mib"] = texts;
  state.counters["parsed_by_id_mib"] = objects;
}
BENCHMARK(BM_ReviewListHeap_10000)->Iterations(1)->Unit(benchmark::kMillisecond);

// A sandbox with a signed-in device, and buyers submitting one request at a time.
struct NewRequestRoad {
  test::SandboxProcess sandbox{[] {
    test::SandboxOptions options;
    options.long_poll_seconds = 5;
    return options;
  }()};
  test::SandboxProcess::Login device = sandbox.login();
  int submitted = 0;

  MerchantClientApi api() const {
    return MerchantClientApi(sandbox.base_url(), device.device_id, device.device_token, "0.2.46");
  }
  // Submits a request on a thread of its own (the buyer's), returns at once.
  std::thread submit() {
    const int n = submitted++;
    return std::thread([this, n] {
      sandbox.create_request({{"qrcode_id", "qr-demo-1"},
                              {"buyer",
                               {{"name", "基准公司" + std::to_string(n)},
                                {"tax_id", "91310000MA1K00000X"},
                                {"email", "bench@example.cn"}}},
                              {"total_amount", "1.00"}});
    });
  }
};

// From the buyer's submit to the request's row in the review list's model,
// 10,000 requests listed, in the signed-in window: its long-poll loop gets
// the answer, the store merges, the event wakes the GUI thread, whose drain
// runs the window's reactions (the status bar's service state; the review
// list's read of what was written and the notification), the row goes in.
// Medians of the iterations: median_ms of the whole road, painted_median_ms
// until the GUI thread has also laid out and painted it, answer_median_ms
// until the long poll's answer was in hand, client_median_ms from there to
// the row.
void BM_NewRequestShown_10000(benchmark::State& state) {
  offscreen_app();
  NewRequestRoad road;
  std::shared_ptr<ClientStore> store = fresh_store("review-road");
  store->upsert_pending_requests(pending_request_list(10000));
  store->save_session({.base_url = road.sandbox.base_url(),
                       .username = "demo",
                       .password = "",
                       .device_id = road.device.device_id,
                       .device_token = road.device.device_token,
                       .account_name = "基准商户",
                       .remember_password = false});
  ui::AppHooks hooks = ui::client_app_hooks();
  // The loop below is the window's long poll; the other workers and the
  // checks after start are not on this road.
  hooks.start_workers_after_update_check = [](ui::MerchantClientApp&) {};
  hooks.startup_update_check = nullptr;
  hooks.updater_runtime_maintenance = nullptr;
  std::unique_ptr<ui::MerchantClientApp> window(new ui::MerchantClientApp(store, hooks));
  window->drain_when_posted();  // as the program does
  window->resize(1180, 760);
  window->show();
  ui::ReviewTab* tab = ui::review_tab(*window);
  if (!tab) {
    state.SkipWithError("the window shows no review list");
    return;
  }
  double ignored = 0;
  gui_reload_seconds([] {}, [&] { return tab->reload_running() || tab->row_ids().size() < 10000u; }, ignored);
  settle_gui();
  sync::SyncEnv env = ui::sync_env_for(*window);
  // The loop reads the review filter before each wait and again with its
  // answer. The first read after a submit is the answer's: the moment the
  // answer is in hand.
  std::atomic<bool> waiting_for_answer{false};
  std::optional<SteadyClock::time_point> answer_at;  // written before the answer's events, read after the row
  env.review_query_id = [read = env.review_query_id, &waiting_for_answer, &answer_at] {
    if (waiting_for_answer.exchange(false)) answer_at = SteadyClock::now();
    return read();
  };
  StopSignal stop;
  std::thread poller([&] { sync::poll_loop(env, stop); });
  // The GUI thread waits in its event loop, as the window's does; it stops
  // when the row goes into the model. The view lays out and paints it
  // afterwards (counted apart: painted_median_ms).
  std::optional<SteadyClock::time_point> in_model;
  QEventLoop loop;
  QObject::connect(tab->model(), &QAbstractItemModel::rowsInserted, tab, [&] {
    in_model = SteadyClock::now();
    loop.quit();
  });
  QTimer give_up;
  give_up.setSingleShot(true);
  QObject::connect(&give_up, &QTimer::timeout, &loop, &QEventLoop::quit);
  std::vector<double> road_ms, answer_ms, client_ms, painted_ms;
  for (auto _ : state) {
    in_model.reset();
    answer_at.reset();
    waiting_for_answer = true;
    const auto start = SteadyClock::now();
    std::thread buyer = road.submit();
    give_up.start(10000);
    loop.exec();
    give_up.stop();
    if (!in_model) {
      buyer.join();
      state.SkipWithError("the new request did not reach the list in 10 s");
      break;
    }
    QApplication::processEvents();  // the layout and paint the new row asked for
    painted_ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
    state.SetIterationTime(std::chrono::duration<double>(*in_model - start).count());
    road_ms.push_back(std::chrono::duration<double, std::milli>(*in_model - start).count());
    if (answer_at) {
      answer_ms.push_back(std::chrono::duration<double, std::milli>(*answer_at - start).count());
      client_ms.push_back(std::chrono::duration<double, std::milli>(*in_model - *answer_at).count());
    }
    buyer.join();
    // The next buyer comes once the window is idle again and the
    // notification has closed (a merchant's buyers come minutes apart).
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == QLatin1String("RequestToast")) w->close();
    idle_gui();
  }
  state.counters["painted_median_ms"] = median_ms(painted_ms);
  state.counters["median_ms"] = median_ms(road_ms);
  state.counters["answer_median_ms"] = median_ms(answer_ms);
  state.counters["client_median_ms"] = median_ms(client_ms);
  stop.set();
  road.submit().join();  // the last long poll returns
  poller.join();
}
BENCHMARK(BM_NewRequestShown_10000)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

// Floor: from the buyer's submit to the long poll's answer in hand (the
// service's own time, before the client does anything with it). `idle`: the
// next buyer comes after the same 50 ms idle as in the road above, when the
// long poll has long been waiting again; otherwise right after the answer.
void new_request_answer_floor(benchmark::State& state, bool idle) {
  if (idle) offscreen_app();
  NewRequestRoad road;
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<SteadyClock::time_point> answer_at;
  std::atomic<bool> stop{false};
  std::vector<double> answer_ms;
  std::thread poller([&] {
    MerchantClientApi api = road.api();
    while (!stop) {
      const Json answer = api.wait_notifications("");
      const auto at = SteadyClock::now();
      if (!answer.is_array() || answer.empty()) continue;
      std::lock_guard lock(mutex);
      answer_at = at;
      answered.notify_all();
    }
  });
  if (idle) idle_gui();  // the first long poll is waiting, as in the road
  for (auto _ : state) {
    const auto start = SteadyClock::now();
    std::thread buyer = road.submit();
    std::unique_lock lock(mutex);
    answered.wait(lock, [&] { return answer_at.has_value(); });
    state.SetIterationTime(std::chrono::duration<double>(*answer_at - start).count());
    answer_ms.push_back(std::chrono::duration<double, std::milli>(*answer_at - start).count());
    answer_at.reset();
    lock.unlock();
    buyer.join();
    if (idle) idle_gui();
  }
  stop = true;
  road.submit().join();
  poller.join();
  state.counters["median_ms"] = median_ms(answer_ms);
}

// The road's floor. A merchant's buyers come at an idle client, and so do the
// road's; the floor's come after the same idle, or it would time a service
// whose threads are still warm: where an idle CPU halts at once and wakes
// slowly (virtual machines), the service's steps after idle take up to twice
// their back-to-back time, while the road's part until the answer is in hand
// is the same as this floor.
void BM_NewRequestShown_10000_floor(benchmark::State& state) { new_request_answer_floor(state, true); }
BENCHMARK(BM_NewRequestShown_10000_floor)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same answer with the buyers back to back (the floor as it was measured
// before), kept beside it.
void BM_NewRequestShown_10000_floor_back_to_back(benchmark::State& state) { new_request_answer_floor(state, false); }
BENCHMARK(BM_NewRequestShown_10000_floor_back_to_back)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
