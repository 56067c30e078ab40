// One invoice on the simulated tax site (kavori-sandbox) in headless Chromium,
// at full human pace (factor 1) and with pauses scaled down. Reports the time
// spent in our code and the browser beyond the mandated pauses:
//   overhead = wall time - real time slept in pauses and polls.
#include "browser/browser.hpp"
#include "core/clock.hpp"
#include "invoicing/task_mapping.hpp"
#include "store/client_store.hpp"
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

// A task of `lines` lines for buyer i, mapped as the runner maps it.
Json task(int i, int lines) {
  static const char* const products[][2] = {
      {"蔬菜", "*蔬菜*蔬菜"}, {"苹果", "*水果*苹果"}, {"咨询", "*现代服务*咨询服务"}, {"餐费", "*餐饮服务*餐费"}};
  Json items = Json::array();
  for (int k = 0; k < lines; ++k)
    items.push_back(Json{{"product_name", products[k % 4][0]},
                         {"search_keyword", products[k % 4][1]},
                         {"unit", "项"},
                         {"quantity", std::to_string(k + 1)},
                         {"unit_price", "100"},
                         {"amount", std::to_string(100 * (k + 1))}});
  return Json{{"buyer_name", "基准购方" + std::to_string(i)},
              {"buyer_tax_id", "91340100BENCH" + std::to_string(10000 + i)},
              {"total_amount", std::to_string(100 * lines * (lines + 1) / 2)},
              {"invoice_subject_name", "合肥星河信息科技有限公司"},
              {"invoice_subject_bank_name", "中国工商银行合肥高新区支行"},
              {"invoice_subject_bank_account", "1302010109000123456"},
              {"items", items}};
}

// range(0): pace in thousandths (1000 = full human pace); range(1): invoice lines.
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
    const Json t = task(i++, static_cast<int>(state.range(1)));
    auto result = taxsite::run_tax_site_flow(page, task_to_rpa_data(t).to_json(), task_to_merchant_config(t).to_json(),
                                             s.pdfs->path() / "2026-01-01");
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

BENCHMARK(BM_OneInvoiceOnTheFormPage)
    ->Args({1000, 1})
    ->Args({20, 1})
    ->Args({1000, 8})
    ->Args({20, 8})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
