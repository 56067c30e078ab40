// Opening, schema, settings, session, tax-site pair.
#include "store/client_store.hpp"

#include "core/clock.hpp"
#include "store/store_internal.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <map>
#include <mutex>

namespace kavori {

namespace sd = store_detail;

namespace {

// Run at each opening, so every statement must tolerate a table that is already there. IF NOT
// EXISTS leaves an existing table's columns alone; a new column therefore belongs here for new
// files and in a migration list below for existing ones.
constexpr const char* BASE_SCRIPT = R"SQL(
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS invoice_requests (
  id TEXT PRIMARY KEY,
  invoice_subject_id TEXT DEFAULT '',
  payload_json TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'submitted',
  seen_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS approval_queue (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  local_operation_id TEXT NOT NULL UNIQUE,
  request_id TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'queued',
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS invoice_tasks (
  task_id TEXT PRIMARY KEY,
  buyer_name TEXT NOT NULL,
  buyer_tax_id TEXT NOT NULL,
  buyer_email TEXT DEFAULT '',
  total_amount TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  sync_status TEXT NOT NULL DEFAULT 'local',
  invoice_subject_id TEXT DEFAULT '',
  invoice_subject_name TEXT DEFAULT '',
  invoice_subject_tax_id TEXT DEFAULT '',
  invoice_subject_province TEXT DEFAULT '',
  invoice_subject_bank_name TEXT DEFAULT '',
  invoice_subject_bank_account TEXT DEFAULT '',
  items_json TEXT DEFAULT '[]',
  note TEXT DEFAULT '',
  invoice_number TEXT DEFAULT '',
  local_pdf_path TEXT DEFAULT '',
  failure_reason TEXT DEFAULT '',
  finished_at TEXT DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  issue_unconfirmed TEXT DEFAULT ''
);
)SQL";

const std::vector<sd::ColumnSpec> REQUEST_MIGRATION = {
    {"invoice_subject_id", "TEXT DEFAULT ''"},
};

// Columns that an existing invoice_tasks table may lack. Each definition must be one SQLite
// accepts in ADD COLUMN, so a NOT NULL column would need a default other than NULL. With the
// default '' used here, rows already stored read as empty text.
const std::vector<sd::ColumnSpec> TASK_MIGRATION = {
    {"invoice_subject_id", "TEXT DEFAULT ''"},
    {"invoice_subject_bank_name", "TEXT DEFAULT ''"},
    {"invoice_subject_bank_account", "TEXT DEFAULT ''"},
    {"finished_at", "TEXT DEFAULT ''"},
    {"issue_unconfirmed", "TEXT DEFAULT ''"},
};

// Keyed by task_id, so a task has at most one queued PDF.
constexpr const char* OFFICIAL_QUEUE_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS official_pdf_upload_queue (
  task_id TEXT PRIMARY KEY,
  pdf_path TEXT NOT NULL,
  file_name TEXT NOT NULL,
  file_size INTEGER NOT NULL DEFAULT 0,
  sha256 TEXT NOT NULL,
  reservation_id TEXT DEFAULT '',
  qiniu_key TEXT DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
)
)SQL";

}  // namespace

// ---------------------------------------------------------------------------
// free helpers

bool is_task_status(std::string_view status) {
  return std::find(TASK_STATUSES.begin(), TASK_STATUSES.end(), status) != TASK_STATUSES.end();
}

bool is_terminal_task_status(std::string_view status) {
  // "locked" shows the difference from is_task_status: it is a valid status but not a finished
  // one.
  return std::find(TERMINAL_TASK_STATUSES.begin(), TERMINAL_TASK_STATUSES.end(), status) !=
         TERMINAL_TASK_STATUSES.end();
}

std::string invoice_subject_id_from_payload(const Json& payload) {
  if (!payload.is_object()) return {};
  auto it = payload.find("invoice_subject");
  if (it == payload.end() || !it->is_object()) return {};
  std::string id = json_text(*it, "id");
  // The trim decides whether id counts as blank, so spaces alone also fall through. For {"id": "
  // ", "public_id": " S7 "} the first text is blank, the second is read, and the result is "S7".
  if (trim_ascii_ideographic(id).empty()) id = json_text(*it, "public_id");
  return trim_ascii_ideographic(id);
}

namespace store_detail {

// Compares the list with the table's actual columns and adds the ones not found, so running it
// again changes nothing. The table must exist already.
void migrate_columns(db::Connection& db, std::string_view table, const std::vector<ColumnSpec>& columns) {
  auto present = db.table_columns(table);
  for (const auto& col : columns) {
    if (std::find(present.begin(), present.end(), col.name) != present.end()) continue;
    // Table and column names come from the fixed lists of this program.
    db.exec_script("ALTER TABLE " + std::string(table) + " ADD COLUMN " + col.name + " " + col.definition);
    // Keeps the list in step with the table, so a name given twice is not added twice, which
    // SQLite would refuse.
    present.emplace_back(col.name);
  }
}

// Works on the caller's connection and does not commit, which lets save_session write several keys
// as one transaction.
void set_setting(db::Connection& db, std::string_view key, std::string_view value) {
  db.execute(
      "INSERT INTO settings (key, value) VALUES (?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {key, value});
}

std::string get_setting(db::Connection& db, std::string_view key, std::string_view default_value) {
  auto row = db.query_one("SELECT value FROM settings WHERE key = ?", {key});
  // The default stands in for a missing row only; a key stored with empty text gives "".
  if (!row) return std::string(default_value);
  return row->text("value");
}

}  // namespace store_detail

// ---------------------------------------------------------------------------
// ClientStore: opening

namespace {

// One counter per database file, shared by every store of it in the process.
std::shared_ptr<db::ChangeCounter> task_change_counter(const std::filesystem::path& path) {
  // Both statics live until the process ends and entries are not removed, so a store opened again
  // on the same file continues the same count.
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<db::ChangeCounter>> counters;
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(path, ec);
  // Without an absolute form the path as given becomes the key.
  if (ec) full = path;
  std::lock_guard lock(mutex);
  // Normalising lets different spellings of a path share a counter: "data/../client.db" and
  // "client.db" give the same key. It is purely textual and does not resolve symbolic links. A new
  // entry starts as a null pointer, which the next line fills.
  auto& counter = counters[full.lexically_normal().string()];
  if (!counter) counter = std::make_shared<db::ChangeCounter>(0);
  return counter;
}

// Must match the table name in BASE_SCRIPT, or task writes would go uncounted.
constexpr const char* TASKS_TABLE = "invoice_tasks";

}  // namespace

// Members are initialised in the order the class declares them, and this constructor relies on it:
// db_path_ is needed by all the others, and the lambda for crypto_ creates the directory before
// the pool is made for a file in it. Moving the declarations would break that.
ClientStore::ClientStore(std::filesystem::path db_path)
    : db_path_(std::move(db_path)),
      crypto_([this] {
        auto dir = db_path_.parent_path();
        // A bare file name such as "client.db" has an empty parent path, which means the current
        // directory.
        if (dir.empty()) dir = ".";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        return CredentialCrypto(dir);
      }()),
      task_changes_(task_change_counter(db_path_)),
      pool_(std::make_shared<db::ConnectionPool>(db_path_, BUSY_TIMEOUT_MS)) {
  // Set before open_schema takes the first connection from the pool.
  pool_->count_writes(TASKS_TABLE, task_changes_);
  open_schema();
}

// Switches the journal mode on its own, then does all schema work in one write transaction, so an
// exception in any step discards the whole set and the next opening starts over.
void ClientStore::open_schema() const {
  {
    // The journal mode cannot change inside a transaction.
    db::Connection conn = pool_->take();
    conn.use_write_ahead_log();
    pool_->give_back(std::move(conn));
  }
  auto tx = connection(db::TxMode::Write);
  auto& db = tx.db();
  db.exec_script(BASE_SCRIPT);
  // Tables first, then missing columns, then indexes, because an index can only name a column that
  // exists.
  sd::migrate_columns(db, "invoice_requests", REQUEST_MIGRATION);
  sd::migrate_columns(db, "invoice_tasks", TASK_MIGRATION);
  sd::ensure_history_order_index(db);
  sd::ensure_task_status_index(db);
  sd::ensure_request_indexes(db);
  // Must come before the recovery step, which works on this table's rows.
  ensure_official_pdf_upload_queue_table(db);
  sd::recover_interrupted_official_uploads(db);
  sd::ensure_tax_region_table(db);
  sd::ensure_announcements_table(db);
  tx.commit();
}

void ClientStore::ensure_official_pdf_upload_queue_table(db::Connection& db) { db.exec_script(OFFICIAL_QUEUE_SQL); }

db::Connection ClientStore::connect() const {
  db::Connection conn = db::Connection::open(db_path_, BUSY_TIMEOUT_MS);
  // This connection does not come from the pool, so it needs the counter attached itself;
  // otherwise task_change_count would miss writes made through it.
  conn.count_writes(TASKS_TABLE, task_changes_);
  return conn;
}

db::Transaction ClientStore::connection(db::TxMode mode, db::Commit commit) const {
  return db::Transaction(pool_, mode, commit);
}

void ClientStore::release_idle_memory() const { pool_->release_idle_memory(); }

// ---------------------------------------------------------------------------
// settings

void ClientStore::set_setting(std::string_view key, std::string_view value) const {
  auto tx = connection(db::TxMode::Write);
  sd::set_setting(tx.db(), key, value);
  tx.commit();
}

std::string ClientStore::get_setting(std::string_view key, std::string_view default_value) const {
  auto tx = connection(db::TxMode::Read);
  auto value = sd::get_setting(tx.db(), key, default_value);
  tx.commit();
  return value;
}

// ---------------------------------------------------------------------------
// session

void ClientStore::save_session(const SessionSave& s) const {
  // Encrypt before taking the write lock.
  std::string stored_password = s.remember_password ? crypto_.encrypt(s.password) : std::string();
  // The token is encrypted and stored whether or not the password is to be remembered.
  std::string stored_token = crypto_.encrypt(s.device_token);
  auto tx = connection(db::TxMode::Write);
  auto& db = tx.db();
  // All seven keys go into one transaction, so a reader never meets the new user name with the
  // previous device token.
  sd::set_setting(db, "base_url", s.base_url);
  sd::set_setting(db, "username", s.username);
  // When the password is not to be remembered this writes "", which also overwrites one saved
  // earlier.
  sd::set_setting(db, "password", stored_password);
  sd::set_setting(db, "remember_password", s.remember_password ? "1" : "0");
  sd::set_setting(db, "device_id", s.device_id);
  sd::set_setting(db, "device_token", stored_token);
  sd::set_setting(db, "account_name", s.account_name);
  tx.commit();
}

SessionRecord ClientStore::load_session() const {
  SessionRecord r;
  {
    // One read transaction gives all seven values from the same commit. The block ends it before
    // the decryption, which needs no database.
    auto tx = connection(db::TxMode::Read);
    auto& db = tx.db();
    r.base_url = sd::get_setting(db, "base_url");
    r.username = sd::get_setting(db, "username");
    r.password = sd::get_setting(db, "password");
    r.remember_password = sd::get_setting(db, "remember_password");
    r.device_id = sd::get_setting(db, "device_id");
    r.device_token = sd::get_setting(db, "device_token");
    r.account_name = sd::get_setting(db, "account_name");
    tx.commit();
  }
  // Whatever decrypt returns replaces the stored text, even an empty result; the token below is
  // treated differently and keeps its stored text in that case.
  if (!r.password.empty()) r.password = crypto_.decrypt(r.password);
  if (!r.device_token.empty()) {
    // A token kept in the clear by an older version still signs in.
    std::string plain = crypto_.decrypt(r.device_token);
    if (!plain.empty()) r.device_token = plain;
  }
  return r;
}

void ClientStore::clear_session(bool clear_saved_password) const {
  auto tx = connection(db::TxMode::Write);
  // Both branches keep base_url and username. remember_password is deleted together with the
  // password, so remembers_password() is false after the next load.
  if (clear_saved_password) {
    tx->execute(
        "DELETE FROM settings WHERE key IN ('device_id', 'device_token', 'account_name', 'password', "
        "'remember_password')");
  } else {
    tx->execute("DELETE FROM settings WHERE key IN ('device_id', 'device_token', 'account_name')");
  }
  tx.commit();
}

// ---------------------------------------------------------------------------
// tax-site configuration

void ClientStore::save_tax_config(std::string_view province, std::string_view tax_url) const {
  // Province and address are written together, so load_tax_config cannot pair a new province with
  // the old address.
  auto tx = connection(db::TxMode::Write);
  sd::set_setting(tx.db(), "tax_province", province);
  sd::set_setting(tx.db(), "tax_url", tax_url);
  tx.commit();
}

TaxConfig ClientStore::load_tax_config() const {
  auto tx = connection(db::TxMode::Read);
  // The values fill TaxConfig by position, so their order must follow its members: province, then
  // tax_url.
  TaxConfig c{sd::get_setting(tx.db(), "tax_province"), sd::get_setting(tx.db(), "tax_url")};
  tx.commit();
  return c;
}

}  // namespace kavori
