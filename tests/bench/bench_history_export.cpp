// The Excel export of the whole history (100,000 finished tasks) from the
// store, beside the floor: the library writing the same cells, already in
// memory, in the same constant-memory mode.
#include "bench_tasks.hpp"
#include "history/history_export.hpp"

#include <xlsxwriter.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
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

}  // namespace
