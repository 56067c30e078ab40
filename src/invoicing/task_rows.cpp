/*
 * Produces the texts a task shows in the client's tables. Stored tasks and the lighter waiting
 * rows come in through paired overloads that meet in the same private helpers, so a task reads
 * alike whichever type it arrives in. Line texts are gathered by one builder into three parallel
 * columns, and the status text gives an unconfirmed issue precedence over the plain label. No
 * state is kept between calls.
 */
#include "invoicing/task_rows.hpp"

#include "core/formatting.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

#include <QDateTime>
#include <QString>

#include <utility>
#include <vector>

namespace kavori {

std::string task_status_label(std::string_view status) {
  for (const auto& [key, label] : TASK_STATUS_LABELS)
    if (key == status) return std::string(label);
  return std::string(status);
}

namespace {

// The single place for this rule; both public overloads and the status column use it, so the label
// and the question cannot disagree.
bool awaits_confirmation(bool issue_unconfirmed, std::string_view status) {
  return issue_unconfirmed && status != "running";
}

std::string row_status(bool issue_unconfirmed, std::string_view status) {
  return awaits_confirmation(issue_unconfirmed, status) ? std::string(TASK_ISSUE_UNCONFIRMED_LABEL)
                                                        : task_status_label(status);
}

// The three column texts, each line's part appended as it comes.
class LineTextsBuilder {
 public:
  void add(std::string_view product_name, std::string_view quantity, std::string_view unit_price) {
    // A flag is used instead of looking for empty text, because a first line with an empty name
    // must still count: the names "" and "Tea" give " / Tea". That way the three columns keep the
    // same number of parts and part n belongs to line n in each.
    if (any_) {
      texts_.product_names += SEPARATOR;
      texts_.quantities += SEPARATOR;
      texts_.unit_prices += SEPARATOR;
    }
    any_ = true;
    texts_.product_names += product_name;
    texts_.quantities += format_quantity_display(quantity);
    texts_.unit_prices += format_decimal_display(unit_price);
  }
  // Moves the texts out, so the builder is finished after this call.
  TaskLineTexts take() { return std::move(texts_); }

 private:
  static constexpr std::string_view SEPARATOR = " / ";
  TaskLineTexts texts_;
  bool any_ = false;
};

}  // namespace

bool awaits_issue_confirmation(const TaskRecord& task) {
  return awaits_confirmation(task.issue_unconfirmed, task.status);
}

bool awaits_issue_confirmation(const WaitingTaskRow& task) {
  return awaits_confirmation(task.issue_unconfirmed, task.status);
}

bool is_tasks_waiting_status(std::string_view status) {
  for (auto s : TASKS_WAITING_STATUSES)
    if (s == status) return true;
  return false;
}

TaskLineTexts task_line_texts(const TaskRecord& task) { return task_line_texts(task_line_fields(task.items)); }

TaskLineTexts task_line_texts(const std::vector<TaskLineFields>& lines) {
  LineTextsBuilder texts;
  for (const TaskLineFields& line : lines) texts.add(line.product_name, line.quantity, line.unit_price);
  return texts.take();
}

std::string task_row_status(const TaskRecord& task) { return row_status(task.issue_unconfirmed, task.status); }

std::string task_row_status(const WaitingTaskRow& task) { return row_status(task.issue_unconfirmed, task.status); }

std::map<std::string, std::string> task_table_values(const TaskRecord& task) {
  TaskLineTexts lines = task_line_texts(task);
  // The updated_at column shows when the task finished and falls back on its last update while
  // there is no such time.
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

// The line texts are passed in so that a caller asking for several keys of one row can build them
// once. A key added here must give the same text as in task_table_values().
std::string waiting_task_text(const WaitingTaskRow& task, const TaskLineTexts& lines, std::string_view key) {
  if (key == "buyer_name") return task.buyer_name;
  if (key == "buyer_email") return task.buyer_email;
  if (key == "product_names") return lines.product_names;
  if (key == "quantities") return lines.quantities;
  if (key == "unit_prices") return lines.unit_prices;
  if (key == "total_amount") return format_decimal_display(task.total_amount);
  if (key == "status") return task_row_status(task);
  if (key == "failure_reason") return task.failure_reason;
  return {};
}

std::string log_time_prefix(std::chrono::system_clock::time_point t) {
  // Fractions of a millisecond are dropped; Qt then converts the instant to local time, so
  // 09:05:07 on the local clock gives "[09:05:07] ".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return "[" + QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(QStringLiteral("HH:mm:ss")).toStdString() +
         "] ";
}

}  // namespace kavori
