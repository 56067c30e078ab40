#pragma once
// How tasks read in the client's tables: status labels and the display texts
// of a row (the tasks and history sections).
#include "store/client_store.hpp"

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavori {

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> TASK_STATUS_LABELS = {{
    {"pending", "等待开票"},
    {"running", "开票中"},
    {"success", "开票成功"},
    {"failed", "开票失败"},
    {"need_manual", "需人工处理"},
    {"cancelled", "已取消"},
    {"locked", "已领取"},
}};
// Status text of a task whose invoice may have been issued: it waits for the
// merchant's word in the task editor.
inline constexpr const char* TASK_ISSUE_UNCONFIRMED_LABEL = "待确认开具";
// The statuses the tasks section lists.
inline constexpr std::array<std::string_view, 2> TASKS_WAITING_STATUSES = {"pending", "running"};

// Display text of a task status; an unknown status is shown as it is.
std::string task_status_label(std::string_view status);
// Marked as possibly issued and not being issued: the mark of a running task
// is the run's own guard around the submit click.
bool awaits_issue_confirmation(const TaskRecord& task);
bool awaits_issue_confirmation(const WaitingTaskRow& task);
bool is_tasks_waiting_status(std::string_view status);

// The product names, quantities and unit prices of a task's lines, each
// joined with " / " (numbers without trailing zeros).
struct TaskLineTexts {
  std::string product_names;
  std::string quantities;
  std::string unit_prices;
};
TaskLineTexts task_line_texts(const TaskRecord& task);
TaskLineTexts task_line_texts(const std::vector<TaskLineFields>& lines);
// The status column's text: the label, or that of an unconfirmed issue.
std::string task_row_status(const TaskRecord& task);
std::string task_row_status(const WaitingTaskRow& task);

// The display texts of a task's row: buyer_name, buyer_email, product_names,
// quantities, unit_prices, total_amount, invoice_number, status,
// failure_reason, created_at, updated_at.
std::map<std::string, std::string> task_table_values(const TaskRecord& task);
// The text task_table_values gives under `key` for the same task, for the
// keys a waiting row holds (all but invoice_number and the times); empty for
// any other key. lines: task_line_texts(task.lines).
std::string waiting_task_text(const WaitingTaskRow& task, const TaskLineTexts& lines, std::string_view key);

// "[HH:MM:SS] " of a wall-clock time in local time.
std::string log_time_prefix(std::chrono::system_clock::time_point t);

}  // namespace kavori
