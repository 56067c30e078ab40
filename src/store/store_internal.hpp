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

// Order of the review list: the text of the request's created_at (its stamp
// when that is empty or missing), newest first; equal keys by the stamp,
// then the id, both newest first. The index and the query share the key.
#define KAVORI_REQUEST_CREATED_TEXT                                                       \
  "CASE WHEN json_valid(payload_json) THEN CASE json_type(payload_json, '$.created_at') " \
  "WHEN 'text' THEN json_extract(payload_json, '$.created_at') WHEN 'null' THEN '' "      \
  "ELSE payload_json -> '$.created_at' END END"
inline constexpr const char* REQUEST_REVIEW_KEY = "(COALESCE(NULLIF(" KAVORI_REQUEST_CREATED_TEXT ", ''), updated_at))";
inline constexpr const char* REQUEST_REVIEW_ORDER =
    "COALESCE(NULLIF(" KAVORI_REQUEST_CREATED_TEXT ", ''), updated_at) DESC, updated_at DESC, id DESC";
#undef KAVORI_REQUEST_CREATED_TEXT
// The statuses the review list shows.
inline constexpr const char* REQUEST_LISTED = "status IN ('submitted', 'approved_local', 'sync_failed')";
// The review order's index and the index of the rows by stamp.
void ensure_request_indexes(db::Connection& db);

// Rows of the official upload queue caught in a step by the end of the
// program go back to that step's failed status.
void recover_interrupted_official_uploads(db::Connection& db);

using kavori::json_has_member;
using kavori::json_member_truthy;
using kavori::json_truthy;

}  // namespace kavori::store_detail
