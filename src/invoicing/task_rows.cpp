#include "invoicing/task_rows.hpp"

#include "core/formatting.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

#include <QDateTime>
#include <QString>

#include <vector>

namespace kavori {

std::string task_status_label(std::string_view status) {
  for (const auto& [key, label] : TASK_STATUS_LABELS)
    if (key == status) return std::string(label);
  return std::string(status);
}

bool awaits_issue_confirmation(const TaskRecord& task) { return task.issue_unconfirmed && task.status != "running"; }

bool is_tasks_waiting_status(std::string_view status) {
  for (auto s : TASKS_WAITING_STATUSES)
    if (s == status) return true;
  return false;
}

TaskLineTexts task_line_texts(const TaskRecord& task) {
  std::vector<std::string> names, quantities, prices;
  if (task.items.is_array()) {
    for (const Json& line : task.items) {
      if (!line.is_object()) continue;
      names.push_back(json_text(line, "product_name"));
      quantities.push_back(format_quantity_display(json_text(line, "quantity")));
      prices.push_back(format_decimal_display(json_text(line, "unit_price")));
    }
  }
  return {join(names, " / "), join(quantities, " / "), join(prices, " / ")};
}

std::string task_row_status(const TaskRecord& task) {
  return awaits_issue_confirmation(task) ? std::string(TASK_ISSUE_UNCONFIRMED_LABEL) : task_status_label(task.status);
}

std::map<std::string, std::string> task_table_values(const TaskRecord& task) {
  TaskLineTexts lines = task_line_texts(task);
  const std::string finished = task.finished_at.empty() ? task.updated_at : task.finished_at;
  return {
      {"buyer_name", task.buyer_name},
      {"buyer_email", task.buyer_email},
      {"product_names", std::move(lines.product_names)},
      {"quantities", std::move(lines.quantities)},
      {"unit_prices", std::move(lines.unit_prices)},
      {"total_amount", format_decimal_display(task.total_amount)},
      {"invoice_number", task.invoice_number},
      {"status", task_row_status(task)},
      {"failure_reason", task.failure_reason},
      {"created_at", format_client_datetime(task.created_at, false)},
      {"updated_at", format_client_datetime(finished, false)},
  };
}

std::string log_time_prefix(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return "[" + QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(QStringLiteral("HH:mm:ss")).toStdString() +
         "] ";
}

}  // namespace kavori
