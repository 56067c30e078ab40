// Delay from a new request at the service to its UI event being drained: the
// long poll answers, the store merges, the event waits for the next drain
// (every 300 ms, as on the GUI thread).
#include "support/sandbox_process.hpp"
#include "sync/sync_steps.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

namespace {

using namespace kavori;
using SteadyClock = std::chrono::steady_clock;

void BM_LongPollToDrainedEvent(benchmark::State& state) {
  test::SandboxOptions options;
  options.long_poll_seconds = 5;
  test::SandboxProcess sandbox(options);
  auto device = sandbox.login();
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() / ("kavori-bench-sync-" + std::to_string(rd()));
  sync::SyncEnv env;
  env.store = std::make_shared<ClientStore>(dir / "client.db");
  env.ui_queue = std::make_shared<UiEventQueue>();
  env.session_api = [&] {
    return MerchantClientApi(sandbox.base_url(), device.device_id, device.device_token, "0.2.46");
  };
  env.build_api = env.session_api;

  std::atomic<bool> stop{false};
  std::thread poller([&] {
    while (!stop) sync::refresh_pending(env);
  });
  const bool drain_model = state.range(0) != 0;
  double network_ms = 0, drained_ms = 0;
  int n = 0;
  for (auto _ : state) {
    auto start = SteadyClock::now();
    sandbox.create_request(
        {{"qrcode_id", "qr-demo-1"},
         {"buyer",
          {{"name", "基准公司" + std::to_string(n)}, {"tax_id", "91310000MA1K00000X"}, {"email", "bench@example.cn"}}},
         {"total_amount", "1.00"}});
    // Arg 0: the event is taken as soon as it is posted. Arg 1: a drain runs
    // every 300 ms, as the GUI thread's timer does, unrelated in phase.
    SteadyClock::time_point posted{}, drained{};
    auto next_drain = start + std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(rd));
    while (drained == SteadyClock::time_point{}) {
      if (posted == SteadyClock::time_point{} && env.ui_queue->size() > 0) posted = SteadyClock::now();
      if (!drain_model || SteadyClock::now() >= next_drain) {
        if (auto event = env.ui_queue->take()) {
          drained = SteadyClock::now();
          if (posted == SteadyClock::time_point{}) posted = drained;
        }
        if (drain_model && SteadyClock::now() >= next_drain) next_drain += std::chrono::milliseconds(300);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    network_ms += std::chrono::duration<double, std::milli>(posted - start).count();
    drained_ms += std::chrono::duration<double, std::milli>(drained - start).count();
    state.SetIterationTime(std::chrono::duration<double>(drained - start).count());
    ++n;
  }
  stop = true;
  sandbox.create_request({{"qrcode_id", "qr-demo-1"},
                          {"buyer", {{"name", "收尾"}, {"tax_id", "91310000MA1K00000X"}, {"email", "b@example.cn"}}},
                          {"total_amount", "1.00"}});
  poller.join();
  state.counters["to_store_and_queue_ms"] = network_ms / n;
  state.counters["to_drained_ms"] = drained_ms / n;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_LongPollToDrainedEvent)->Arg(0)->Arg(1)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
