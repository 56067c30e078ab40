// The Excel export of the whole history (100,000 finished tasks) from the
// store, beside the floor: the library writing the same cells, already in
// memory, in the same constant-memory mode. The export's peak memory at
// 10,000 and 100,000 rows, and the statistics over the same store.
#include "bench_tasks.hpp"
#include "history/history_export.hpp"
#include "history/history_statistics.hpp"

#include <xlsxwriter.h>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace kavori;
using namespace kavori::bench;
namespace fs = std::filesystem;

void BM_HistoryExport_100000(benchmark::State& state) {
  ClientStore& store = history_store();
  const fs::path target = bench_root() / "history-export.xlsx";
  int rows = 0;
  for (auto _ : state) rows = history::export_history_xlsx(store, {}, target).rows;
  state.counters["rows"] = rows;
  fs::remove(target);
}
BENCHMARK(BM_HistoryExport_100000)->Unit(benchmark::kMillisecond)->Iterations(3);

struct FloorCell {
  enum Kind { text, number, datetime } kind = text;
  std::string value;
  double number_value = 0;
  lxw_datetime when{};
};

void BM_HistoryExport_100000_floor(benchmark::State& state) {
  // The rows are read and turned into cells before the clock runs.
  std::vector<std::vector<FloorCell>> rows;
  history_store().for_each_history_task("", "buyer_name", "", [&](const TaskRecord& task) {
    const auto values = history::history_export_values(task);
    std::vector<FloorCell> cells;
    for (const auto& column : history::HISTORY_EXPORT_COLUMNS) {
      FloorCell cell;
      cell.value = values.at(column.key);
      if (std::string(column.key) == "total_amount") {
        cell.kind = FloorCell::number;
        cell.number_value = std::strtod(cell.value.c_str(), nullptr);
      } else if (std::string(column.key) == "finished_at") {
        int y, mo, d, h, mi, s;
        if (std::sscanf(cell.value.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) == 6) {
          cell.kind = FloorCell::datetime;
          cell.when = {y, mo, d, h, mi, static_cast<double>(s)};
        }
      }
      cells.push_back(std::move(cell));
    }
    rows.push_back(std::move(cells));
  });
  const std::string target = (bench_root() / "history-export-floor.xlsx").string();
  for (auto _ : state) {
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    lxw_workbook* wb = workbook_new_opt(target.c_str(), &options);
    lxw_worksheet* ws = workbook_add_worksheet(wb, history::HISTORY_EXPORT_SHEET);
    lxw_format* amount = workbook_add_format(wb);
    format_set_num_format(amount, "0.00");
    lxw_format* time = workbook_add_format(wb);
    format_set_num_format(time, "yyyy-mm-dd hh:mm:ss");
    for (lxw_col_t c = 0; c < history::HISTORY_EXPORT_COLUMNS.size(); ++c)
      worksheet_write_string(ws, 0, c, history::HISTORY_EXPORT_COLUMNS[c].header, nullptr);
    worksheet_freeze_panes(ws, 1, 0);
    lxw_row_t r = 0;
    for (auto& cells : rows) {
      ++r;
      for (lxw_col_t c = 0; c < cells.size(); ++c) {
        FloorCell& cell = cells[c];
        if (cell.value.empty()) continue;
        if (cell.kind == FloorCell::number)
          worksheet_write_number(ws, r, c, cell.number_value, amount);
        else if (cell.kind == FloorCell::datetime)
          worksheet_write_datetime(ws, r, c, &cell.when, time);
        else
          worksheet_write_string(ws, r, c, cell.value.c_str(), nullptr);
      }
    }
    if (workbook_close(wb) != LXW_NO_ERROR) state.SkipWithError("the floor's workbook was not written");
  }
  state.counters["rows"] = static_cast<double>(rows.size());
  fs::remove(target);
}
BENCHMARK(BM_HistoryExport_100000_floor)->Unit(benchmark::kMillisecond)->Iterations(3);

// Resident memory of this process now, or its peak since the last reset, in KiB.
long proc_status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0)
      return std::strtol(line.c_str() + std::char_traits<char>::length(field), nullptr, 10);
  return -1;
}
// Linux: writing 5 to clear_refs starts the peak (VmHWM) again from VmRSS.
bool reset_peak_rss() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

// 10,000 finished tasks of the kind history_store() holds 100,000 of.
ClientStore& small_history_store() {
  static auto store = [] {
    auto s = fresh_store("history-10000");
    bulk_tasks(*s, 10000, "success", "h");
    return s;
  }();
  return *store;
}

// How far the export raises the peak above what the process held before it.
// Run each size in a process of its own (--benchmark_filter=.../10000$), so
// that pages one size left behind cannot hide the other's growth.
void BM_HistoryExportPeakMemory(benchmark::State& state) {
  const int wanted = static_cast<int>(state.range(0));
  ClientStore& store = wanted == 100000 ? history_store() : small_history_store();
  const fs::path target = bench_root() / ("history-export-" + std::to_string(wanted) + ".xlsx");
  long before = 0, peak = 0;
  int rows = 0;
  for (auto _ : state) {
    malloc_trim(0);
    before = proc_status_kb("VmRSS:");
    if (!reset_peak_rss()) state.SkipWithError("/proc/self/clear_refs cannot be written");
    rows = history::export_history_xlsx(store, {}, target).rows;
    peak = proc_status_kb("VmHWM:");
  }
  state.counters["rows"] = rows;
  state.counters["rss_before_kib"] = static_cast<double>(before);
  state.counters["peak_growth_kib"] = static_cast<double>(peak - before);
  fs::remove(target);
}
BENCHMARK(BM_HistoryExportPeakMemory)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The statistics over the 100,000 finished tasks, all of them inside the
// period (finished in July 2026).
void BM_HistoryStatistics_100000(benchmark::State& state) {
  ClientStore& store = history_store();
  const auto period =
      state.range(0) == 0 ? history::StatisticsPeriod::last_30_days : history::StatisticsPeriod::last_12_months;
  using namespace std::chrono;
  const system_clock::time_point now = sys_days(2026y / 7 / 31) + hours(4);
  int invoices = 0;
  for (auto _ : state) invoices = history::load_history_statistics(store, "", period, now).invoices;
  state.counters["invoices"] = invoices;
}
BENCHMARK(BM_HistoryStatistics_100000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
