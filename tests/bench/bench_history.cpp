// The history section over 100,000 finished tasks with a keyword: from the
// click on "下一页" to the redrawn table, beside the raw SQL of the same count
// and page (the floor). The section runs offscreen.
#include "bench_gui.hpp"
#include "bench_tasks.hpp"
#include "ui/history_orders_tab.hpp"
#include "ui/prompter.hpp"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace kavori;
using namespace kavori::bench;

// Arg: 0 without keyword, 1 with one. Pages 3 and 4 in turn.
void BM_HistoryPageClick_100000(benchmark::State& state) {
  offscreen_app();
  std::shared_ptr<ClientStore> store(&history_store(), [](ClientStore*) {});
  ui::HistoryOrdersTab tab(
      nullptr, store, [] { return MerchantClientApi("http://127.0.0.1:1", "", "", "0"); },
      [store] { return store->load_email_config(); }, store->data_dir(), {});
  tab.resize(1180, 700);
  tab.show();
  tab.keyword_entry()->setText(QString::fromUtf8(state.range(0) ? HISTORY_BENCH_KEYWORD : ""));
  tab.search();
  tab.next_page();
  tab.next_page();
  QPushButton* next = tab.button(QStringLiteral("下一页"));
  QPushButton* previous = tab.button(QStringLiteral("上一页"));
  QApplication::processEvents();
  bool forward = true;
  for (auto _ : state) {
    (forward ? next : previous)->click();
    tab.table()->viewport()->repaint();
    forward = !forward;
  }
  if (tab.current_page() != 3 && tab.current_page() != 4) state.SkipWithError("the pages did not turn");
}
BENCHMARK(BM_HistoryPageClick_100000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_HistoryPageClick_100000_floor(benchmark::State& state) {
  auto db = history_store().connect();
  const std::string keyword = state.range(0) ? HISTORY_BENCH_KEYWORD : "";
  int page = 4;
  for (auto _ : state) {
    benchmark::DoNotOptimize(history_page_floor(db, keyword, page));
    page = page == 4 ? 3 : 4;
  }
}
BENCHMARK(BM_HistoryPageClick_100000_floor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
