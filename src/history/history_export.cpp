#include "history/history_export.hpp"

#include "core/decimal.hpp"
#include "core/formatting.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "invoicing/task_rows.hpp"

#include <xlsxwriter.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

namespace kavori::history {
namespace {

namespace fs = std::filesystem;

constexpr double MAX_COLUMN_WIDTH = 60;

// Width of a text in Excel's character units: wide (CJK) characters take two.
double display_width(std::string_view text) {
  double width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Three- and four-byte sequences are the CJK ranges and the like.
    width += len >= 3 ? 2 : 1;
    i += len;
  }
  return width;
}

// "2026-07-28 17:32:04" into the parts of an Excel date-time; false for any
// other text (a stamp that could not be read is written as text).
bool parse_display_datetime(const std::string& text, lxw_datetime& out) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char tail = 0;
  if (text.size() != 19 || std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6)
    return false;
  out = lxw_datetime{y, mo, d, h, mi, static_cast<double>(s)};
  return true;
}

struct WorkbookCloser {
  void operator()(lxw_workbook* wb) const {
    if (wb) workbook_close(wb);
  }
};

void check(lxw_error err, const char* what) {
  if (err != LXW_NO_ERROR) throw HistoryExportError(std::string(what) + "：" + lxw_strerror(err));
}

class SheetWriter {
 public:
  explicit SheetWriter(const fs::path& file) : file_text_(path_to_utf8(file)) {
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    workbook_.reset(workbook_new_opt(file_text_.c_str(), &options));
    if (!workbook_) throw HistoryExportError("无法创建Excel文件");
    sheet_ = workbook_add_worksheet(workbook_.get(), HISTORY_EXPORT_SHEET);
    if (!sheet_) throw HistoryExportError("无法创建工作表");
    header_ = workbook_add_format(workbook_.get());
    format_set_bold(header_);
    amount_ = workbook_add_format(workbook_.get());
    format_set_num_format(amount_, "0.00");
    time_ = workbook_add_format(workbook_.get());
    format_set_num_format(time_, "yyyy-mm-dd hh:mm:ss");
    for (std::size_t c = 0; c < HISTORY_EXPORT_COLUMNS.size(); ++c) {
      widths_[c] = display_width(HISTORY_EXPORT_COLUMNS[c].header);
      check(worksheet_write_string(sheet_, 0, col(c), HISTORY_EXPORT_COLUMNS[c].header, header_), "写入表头失败");
    }
    worksheet_freeze_panes(sheet_, 1, 0);
  }

  void write(const TaskRecord& task) {
    const lxw_row_t row = ++row_;
    const auto values = history_export_values(task);
    for (std::size_t c = 0; c < HISTORY_EXPORT_COLUMNS.size(); ++c) {
      const std::string key = HISTORY_EXPORT_COLUMNS[c].key;
      const std::string& text = values.at(key);
      widths_[c] = std::max(widths_[c], display_width(text));
      if (text.empty()) continue;
      lxw_error err = LXW_NO_ERROR;
      lxw_datetime when{};
      if (key == "total_amount" && Decimal::parse(text)) {
        err = worksheet_write_number(sheet_, row, col(c), std::strtod(text.c_str(), nullptr), amount_);
      } else if (key == "finished_at" && parse_display_datetime(text, when)) {
        err = worksheet_write_datetime(sheet_, row, col(c), &when, time_);
      } else {
        err = worksheet_write_string(sheet_, row, col(c), text.c_str(), nullptr);
      }
      check(err, "写入数据失败");
    }
  }

  // Column widths are only known at the end; the workbook places them before
  // the rows when it assembles the sheet.
  void close() {
    for (std::size_t c = 0; c < HISTORY_EXPORT_COLUMNS.size(); ++c)
      check(worksheet_set_column(sheet_, col(c), col(c), std::min(widths_[c], MAX_COLUMN_WIDTH) + 2, nullptr),
            "设置列宽失败");
    const lxw_error err = workbook_close(workbook_.release());
    check(err, "保存Excel文件失败");
  }

 private:
  static lxw_col_t col(std::size_t c) { return static_cast<lxw_col_t>(c); }

  std::string file_text_;
  std::unique_ptr<lxw_workbook, WorkbookCloser> workbook_;
  lxw_worksheet* sheet_ = nullptr;
  lxw_format* header_ = nullptr;
  lxw_format* amount_ = nullptr;
  lxw_format* time_ = nullptr;
  lxw_row_t row_ = 0;
  std::array<double, HISTORY_EXPORT_COLUMNS.size()> widths_{};
};

// Stops the row loop from inside the store's callback.
struct ExportCancelled {};

}  // namespace

std::map<std::string, std::string> history_export_values(const TaskRecord& task) {
  auto values = task_table_values(task);
  const std::string finished = task.finished_at.empty() ? task.updated_at : task.finished_at;
  return {
      {"buyer_name", task.buyer_name},
      {"buyer_tax_id", task.buyer_tax_id},
      {"buyer_email", task.buyer_email},
      {"invoice_subject_name", task.invoice_subject_name},
      {"product_names", values["product_names"]},
      {"quantities", values["quantities"]},
      {"unit_prices", values["unit_prices"]},
      {"total_amount", trim_ascii(task.total_amount)},
      {"invoice_number", task.invoice_number},
      {"status", values["status"]},
      {"finished_at", format_client_datetime(finished, true)},
  };
}

HistoryExportResult export_history_xlsx(const ClientStore& store, const HistoryQuery& query, const fs::path& target,
                                        const ExportProgressFn& progress) {
  const int total = store.count_history_tasks(query.subject_id, query.search_field, query.keyword);
  fs::path partial = target;
  partial += ".part";
  std::error_code ignored;
  HistoryExportResult result;
  try {
    SheetWriter writer(partial);
    if (progress && !progress(0, total)) throw ExportCancelled{};
    store.for_each_history_task(query.subject_id, query.search_field, query.keyword, [&](const TaskRecord& task) {
      writer.write(task);
      ++result.rows;
      if (progress && result.rows % HISTORY_EXPORT_PROGRESS_STEP == 0 &&
          !progress(result.rows, std::max(total, result.rows)))
        throw ExportCancelled{};
    });
    writer.close();
  } catch (const ExportCancelled&) {
    fs::remove(partial, ignored);
    return {result.rows, true};
  } catch (...) {
    fs::remove(partial, ignored);
    throw;
  }
  std::error_code moved;
  fs::rename(partial, target, moved);
  if (moved) {
    fs::remove(partial, ignored);
    throw HistoryExportError("保存Excel文件失败：" + moved.message());
  }
  if (progress) progress(result.rows, result.rows);
  return result;
}

std::string history_export_done_text(int rows, const fs::path& target) {
  return "已导出 " + std::to_string(rows) + " 条历史订单到 " + path_to_utf8(target);
}

std::string history_export_failed_text(const std::string& error) { return "导出Excel失败：" + error; }

}  // namespace kavori::history
