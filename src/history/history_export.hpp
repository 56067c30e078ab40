#pragma once
// The history search written to an Excel workbook for the merchant's
// accountant: every match of the search (not one page), one row per invoice.
#include "history/history_orders.hpp"

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

namespace kavori::history {

struct ExportColumn {
  const char* key;
  const char* header;
};
// The columns of the sheet, in order.
inline constexpr std::array<ExportColumn, 11> HISTORY_EXPORT_COLUMNS = {{
    {"buyer_name", "购方名称"},
    {"buyer_tax_id", "税号"},
    {"buyer_email", "邮箱"},
    {"invoice_subject_name", "开票主体"},
    {"product_names", "商品"},
    {"quantities", "数量"},
    {"unit_prices", "单价"},
    {"total_amount", "总金额"},
    {"invoice_number", "发票号码"},
    {"status", "状态"},
    {"finished_at", "完成时间"},
}};
inline constexpr const char* HISTORY_EXPORT_SHEET = "历史订单";
// Progress is reported after every this many rows.
inline constexpr int HISTORY_EXPORT_PROGRESS_STEP = 500;

// The texts of a task's export row by column key (total and finish time as
// the display text; the sheet writes them as a number and a date-time).
std::map<std::string, std::string> history_export_values(const TaskRecord& task);

class HistoryExportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Called with the rows written so far and the number of matches; false stops
// the export (nothing is left at the target then).
using ExportProgressFn = std::function<bool(int done, int total)>;

struct HistoryExportResult {
  int rows = 0;
  bool cancelled = false;
};

// Writes every match of the query to an .xlsx file at target, streaming rows
// (memory does not grow with their number). The file is written beside the
// target and moved over it when complete, so a failure leaves no half file
// and an earlier file stays as it was. Throws HistoryExportError (a text for
// the merchant) and db::DbError.
HistoryExportResult export_history_xlsx(const ClientStore& store, const HistoryQuery& query,
                                        const std::filesystem::path& target, const ExportProgressFn& progress = {});

std::string history_export_done_text(int rows, const std::filesystem::path& target);
std::string history_export_failed_text(const std::string& error);

}  // namespace kavori::history
