#include "history/history_export.hpp"

#include "core/background.hpp"
#include "core/decimal.hpp"
#include "core/formatting.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "history/xlsx_library.hpp"
#include "invoicing/task_rows.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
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

consteval std::size_t column_of(std::string_view key) {
  for (std::size_t c = 0; c < HISTORY_EXPORT_COLUMNS.size(); ++c)
    if (HISTORY_EXPORT_COLUMNS[c].key == key) return c;
  throw "no such export column";
}
constexpr std::size_t AMOUNT_COLUMN = column_of("total_amount");
constexpr std::size_t FINISHED_COLUMN = column_of("finished_at");

// Rows of the sheet made ready off the writing thread, many in one buffer:
// every text of a block sits in `text`, each ended by a NUL, so a block is a
// handful of allocations (freeing memory that another thread allocated is
// slow, and the writing thread frees the blocks).
struct ExportCell {
  std::size_t offset = 0;
  double width = 0;
};
struct ExportRow {
  std::array<ExportCell, HISTORY_EXPORT_COLUMNS.size()> cells{};
  double amount = 0;  // the total, when has_amount
  bool has_amount = false;
  lxw_datetime finished{};  // the finish time, when has_finished
  bool has_finished = false;
};
struct ExportBlock {
  std::string text;
  std::vector<ExportRow> rows;
  const char* cell_text(const ExportRow& row, std::size_t c) const { return text.data() + row.cells[c].offset; }
};

void append_export_row(ExportBlock& block, const TaskRecord& task) {
  TaskLineTexts lines = task_line_texts(task);
  const std::string amount = trim_ascii(task.total_amount);
  const std::string finished =
      format_client_datetime(task.finished_at.empty() ? task.updated_at : task.finished_at, true);
  const std::string status = task_row_status(task);
  std::array<const std::string*, HISTORY_EXPORT_COLUMNS.size()> texts{};
  texts[column_of("buyer_name")] = &task.buyer_name;
  texts[column_of("buyer_tax_id")] = &task.buyer_tax_id;
  texts[column_of("buyer_email")] = &task.buyer_email;
  texts[column_of("invoice_subject_name")] = &task.invoice_subject_name;
  texts[column_of("product_names")] = &lines.product_names;
  texts[column_of("quantities")] = &lines.quantities;
  texts[column_of("unit_prices")] = &lines.unit_prices;
  texts[AMOUNT_COLUMN] = &amount;
  texts[column_of("invoice_number")] = &task.invoice_number;
  texts[column_of("status")] = &status;
  texts[FINISHED_COLUMN] = &finished;
  ExportRow& row = block.rows.emplace_back();
  for (std::size_t c = 0; c < texts.size(); ++c) {
    row.cells[c] = {block.text.size(), display_width(*texts[c])};
    block.text.append(*texts[c]).push_back('\0');
  }
  if (Decimal::parse(amount)) {
    row.has_amount = true;
    row.amount = std::strtod(amount.c_str(), nullptr);
  }
  row.has_finished = parse_display_datetime(finished, row.finished);
}

// Blocks of rows go from the reading job to the writing thread, so that
// reading the store and the library's writing overlap. At most PIPE_BLOCKS
// blocks wait: memory stays flat for any number of rows.
constexpr std::size_t PIPE_BLOCK_ROWS = 256;
constexpr std::size_t PIPE_BLOCKS = 4;

class RowPipe {
 public:
  // Reading side: false once the writing side has stopped.
  bool push(ExportBlock block) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stopped_ || blocks_.size() < PIPE_BLOCKS; });
    if (stopped_) return false;
    blocks_.push_back(std::move(block));
    changed_.notify_all();
    return true;
  }
  // The reading is done, with the error it failed with (or none).
  void finish(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    finished_ = true;
    error_ = std::move(error);
    changed_.notify_all();
  }
  // Writing side: the next block; false when the reading is done and every
  // block was taken. Throws what the reading failed with.
  bool pop(ExportBlock& block) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return finished_ || !blocks_.empty(); });
    if (!blocks_.empty()) {
      block = std::move(blocks_.front());
      blocks_.pop_front();
      changed_.notify_all();
      return true;
    }
    if (error_) std::rethrow_exception(error_);
    return false;
  }
  // The writing side gives up (or is done): the reading stops at its next
  // block, and this returns once it has finished.
  void stop_and_wait() {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return finished_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ExportBlock> blocks_;
  bool stopped_ = false;
  bool finished_ = false;
  std::exception_ptr error_;
};

// The writing side stopped: ends the reading from inside the store's callback.
struct ReadingStopped {};

ExportBlock new_export_block() {
  ExportBlock block;
  block.rows.reserve(PIPE_BLOCK_ROWS);
  block.text.reserve(PIPE_BLOCK_ROWS * 256);
  return block;
}

// The reading job: every match of the query as sheet rows, block by block.
void read_export_rows(const ClientStore& store, const HistoryQuery& query, RowPipe& out) {
  std::exception_ptr error;
  try {
    ExportBlock block = new_export_block();
    store.for_each_history_task(query.subject_id, query.search_field, query.keyword, [&](TaskRecord&& task) {
      append_export_row(block, task);
      if (block.rows.size() < PIPE_BLOCK_ROWS) return;
      if (!out.push(std::move(block))) throw ReadingStopped{};
      block = new_export_block();
    });
    if (!block.rows.empty()) out.push(std::move(block));
  } catch (const ReadingStopped&) {
  } catch (...) {
    error = std::current_exception();
  }
  out.finish(error);
}

const XlsxLibrary& xlsx() {
  const char* why = "";
  const XlsxLibrary* lib = xlsx_library(&why);
  if (!lib) throw HistoryExportError(std::string("无法加载Excel组件：") + why);
  return *lib;
}

struct WorkbookCloser {
  const XlsxLibrary* x = nullptr;
  void operator()(lxw_workbook* wb) const {
    if (wb) x->workbook_close(wb);
  }
};

class SheetWriter {
 public:
  explicit SheetWriter(const fs::path& file)
      : x_(xlsx()), file_text_(path_to_utf8(file)), workbook_(nullptr, WorkbookCloser{&x_}) {
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    workbook_.reset(x_.workbook_new_opt(file_text_.c_str(), &options));
    if (!workbook_) throw HistoryExportError("无法创建Excel文件");
    sheet_ = x_.workbook_add_worksheet(workbook_.get(), HISTORY_EXPORT_SHEET);
    if (!sheet_) throw HistoryExportError("无法创建工作表");
    header_ = x_.workbook_add_format(workbook_.get());
    x_.format_set_bold(header_);
    amount_ = x_.workbook_add_format(workbook_.get());
    x_.format_set_num_format(amount_, "0.00");
    time_ = x_.workbook_add_format(workbook_.get());
    x_.format_set_num_format(time_, "yyyy-mm-dd hh:mm:ss");
    for (std::size_t c = 0; c < HISTORY_EXPORT_COLUMNS.size(); ++c) {
      widths_[c] = display_width(HISTORY_EXPORT_COLUMNS[c].header);
      check(x_.worksheet_write_string(sheet_, 0, col(c), HISTORY_EXPORT_COLUMNS[c].header, header_), "写入表头失败");
    }
    x_.worksheet_freeze_panes(sheet_, 1, 0);
  }

  void write(const ExportBlock& block, const ExportRow& cells) {
    const lxw_row_t row = ++row_;
    for (std::size_t c = 0; c < HISTORY_EXPORT_COLUMNS.size(); ++c) {
      widths_[c] = std::max(widths_[c], cells.cells[c].width);
      const char* text = block.cell_text(cells, c);
      if (*text == '\0') continue;
      lxw_error err = LXW_NO_ERROR;
      if (c == AMOUNT_COLUMN && cells.has_amount) {
        err = x_.worksheet_write_number(sheet_, row, col(c), cells.amount, amount_);
      } else if (c == FINISHED_COLUMN && cells.has_finished) {
        lxw_datetime when = cells.finished;
        err = x_.worksheet_write_datetime(sheet_, row, col(c), &when, time_);
      } else {
        err = x_.worksheet_write_string(sheet_, row, col(c), text, nullptr);
      }
      check(err, "写入数据失败");
    }
  }

  // Column widths are only known at the end; the workbook places them before
  // the rows when it assembles the sheet.
  void close() {
    for (std::size_t c = 0; c < HISTORY_EXPORT_COLUMNS.size(); ++c)
      check(x_.worksheet_set_column(sheet_, col(c), col(c), std::min(widths_[c], MAX_COLUMN_WIDTH) + 2, nullptr),
            "设置列宽失败");
    const lxw_error err = x_.workbook_close(workbook_.release());
    check(err, "保存Excel文件失败");
  }

 private:
  static lxw_col_t col(std::size_t c) { return static_cast<lxw_col_t>(c); }
  void check(lxw_error err, const char* what) const {
    if (err != LXW_NO_ERROR) throw HistoryExportError(std::string(what) + "：" + x_.lxw_strerror(err));
  }

  const XlsxLibrary& x_;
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
  ExportBlock block;
  append_export_row(block, task);
  std::map<std::string, std::string> values;
  for (std::size_t c = 0; c < HISTORY_EXPORT_COLUMNS.size(); ++c)
    values[HISTORY_EXPORT_COLUMNS[c].key] = block.cell_text(block.rows.front(), c);
  return values;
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
    RowPipe rows;
    run_in_background([&store, &query, &rows] { read_export_rows(store, query, rows); });
    // The job reads through references to this frame: the guard waits for
    // its end on every way out of this block.
    struct StopReading {
      RowPipe& rows;
      ~StopReading() { rows.stop_and_wait(); }
    } reading{rows};
    ExportBlock block;
    while (rows.pop(block)) {
      for (const ExportRow& row : block.rows) {
        writer.write(block, row);
        ++result.rows;
        if (progress && result.rows % HISTORY_EXPORT_PROGRESS_STEP == 0 &&
            !progress(result.rows, std::max(total, result.rows)))
          throw ExportCancelled{};
      }
    }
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
