// One invoice on the simulated tax site (kavori-sandbox) in headless Chromium,
// at full human pace (factor 1) and with pauses scaled down. Reports the time
// spent in our code and the browser beyond the mandated pauses:
//   overhead = wall time - real time slept in pauses and polls.
#include "browser/browser.hpp"
#include "core/clock.hpp"
#include "support/chromium_process.hpp"
#include "support/sandbox_process.hpp"
#include "taxsite/flow_driver.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

using namespace kavori;

// A scaled clock that also counts how long it really slept and how much pause it was asked for.
class CountingClock final : public Clock {
 public:
  explicit CountingClock(double factor) : inner_(factor), factor_(factor) {}
  TimePoint now() override { return inner_.now(); }
  std::chrono::system_clock::time_point wall_now() override { return inner_.wall_now(); }
  bool sleep_for(Millis d, const StopSignal* stop) override {
    asked_ms_ += d.count();
    auto start = std::chrono::steady_clock::now();
    bool r = inner_.sleep_for(d, stop);
    slept_us_ +=
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    return r;
  }
  double slept_seconds() const { return slept_us_.load() / 1e6; }
  double asked_seconds() const { return asked_ms_.load() / 1e3; }
  double factor() const { return factor_; }

 private:
  ScaledClock inner_;
  double factor_;
  std::atomic<long long> asked_ms_{0};
  std::atomic<long long> slept_us_{0};
};

struct Setup {
  std::unique_ptr<test::SandboxProcess> sandbox;
  std::unique_ptr<test::ChromiumProcess> chromium;
  std::unique_ptr<test::TempDir> pdfs;
};

Setup& setup() {
  static Setup s = [] {
    Setup x;
    x.sandbox = std::make_unique<test::SandboxProcess>();
    x.chromium = std::make_unique<test::ChromiumProcess>();
    x.pdfs = std::make_unique<test::TempDir>("kavori-bench-pdf");
    return x;
  }();
  return s;
}

Json form_data(int i) {
  return Json{{"client_name", "基准购方" + std::to_string(i)},
              {"tax_id", "91340100BENCH" + std::to_string(10000 + i)},
              {"project_name", "蔬菜"},
              {"guige_xinghao", ""},
              {"danwei", "项"},
              {"shuliang", "1"},
              {"danjia", "100"},
              {"jine", "100"},
              {"merchant_bank_name", "中国工商银行合肥高新区支行"},
              {"merchant_bank_account", "1302010109000123456"}};
}

Json merchant_config() {
  return Json{{"shanghu_ming", "合肥星河信息科技有限公司"},
              {"shangpin_list", Json::array({Json{{"shangpin_jiancheng", "蔬菜"},
                                                  {"shousuo_guanjianci", "*蔬菜*蔬菜"},
                                                  {"guige_xinghao", ""},
                                                  {"danwei", "项"}}})}};
}

// range(0): pace in thousandths (1000 = full human pace).
void BM_OneInvoiceOnTheFormPage(benchmark::State& state) {
  Setup& s = setup();
  s.sandbox->control("POST", "/tax-control/reset", Json{{"logged_in", true}});
  CountingClock clock(state.range(0) / 1000.0);
  browser::PageOptions options;
  options.clock = &clock;
  auto browser = browser::Browser::attach(s.chromium->host(), s.chromium->port(), options);
  auto page = browser.new_page();
  page.navigate(s.sandbox->tax_base_url() + "/blue-invoice-makeout/invoice-makeout");
  int i = 0;
  double wall = 0, slept = 0, asked = 0;
  for (auto _ : state) {
    double slept_before = clock.slept_seconds(), asked_before = clock.asked_seconds();
    auto start = std::chrono::steady_clock::now();
    auto result = taxsite::run_tax_site_flow(page, form_data(i++), merchant_config(), s.pdfs->path() / "2026-01-01");
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    slept += clock.slept_seconds() - slept_before;
    asked += clock.asked_seconds() - asked_before;
    benchmark::DoNotOptimize(result);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["wall_s"] = wall / n;
  state.counters["mandated_pause_s"] = asked / n;
  state.counters["slept_s"] = slept / n;
  state.counters["overhead_s"] = (wall - slept) / n;
  page.close_tab();
}

BENCHMARK(BM_OneInvoiceOnTheFormPage)->Arg(1000)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
