#pragma once
// Pieces shared by the ClientStore source files; not part of the interface.
#include "core/json.hpp"
#include "core/text.hpp"
#include "store/sqlite_db.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavori::store_detail {

// One entry of a column migration: name and the type-and-default clause.
struct ColumnSpec {
  const char* name;
  const char* definition;
};

// Adds, in list order, every listed column the table lacks.
void migrate_columns(db::Connection& db, std::string_view table, const std::vector<ColumnSpec>& columns);

void set_setting(db::Connection& db, std::string_view key, std::string_view value);
// The value when the key exists; otherwise the default.
std::string get_setting(db::Connection& db, std::string_view key, std::string_view default_value = "");

// Cache tables created (with their migrations) at the start of their operations.
void ensure_tax_region_table(db::Connection& db);
void ensure_announcements_table(db::Connection& db);
void ensure_subject_table(db::Connection& db);
void ensure_product_table(db::Connection& db);
void ensure_qrcode_table(db::Connection& db);
// The index the history pages walk in their order (after the task migration).
void ensure_history_order_index(db::Connection& db);
// The index of the waiting-task lists (after the task migration).
void ensure_task_status_index(db::Connection& db);

// Rows of the official upload queue caught in a step by the end of the
// program go back to that step's failed status.
void recover_interrupted_official_uploads(db::Connection& db);

using kavori::json_has_member;
using kavori::json_member_truthy;
using kavori::json_truthy;

}  // namespace kavori::store_detail
