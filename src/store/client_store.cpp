// Opening, schema, settings, session, tax-site pair, time stamps.
#include "store/client_store.hpp"

#include "core/clock.hpp"
#include "store/store_internal.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>

namespace kavori {

namespace sd = store_detail;

namespace {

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

const std::vector<sd::ColumnSpec> TASK_MIGRATION = {
    {"invoice_subject_id", "TEXT DEFAULT ''"},
    {"invoice_subject_bank_name", "TEXT DEFAULT ''"},
    {"invoice_subject_bank_account", "TEXT DEFAULT ''"},
    {"finished_at", "TEXT DEFAULT ''"},
    {"issue_unconfirmed", "TEXT DEFAULT ''"},
};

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
  return std::find(TERMINAL_TASK_STATUSES.begin(), TERMINAL_TASK_STATUSES.end(), status) !=
         TERMINAL_TASK_STATUSES.end();
}

std::string format_iso_utc(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(tp.time_since_epoch()).count();
  long long secs = us / 1000000;
  long long frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (frac != 0) {
    char fb[16];
    std::snprintf(fb, sizeof fb, ".%06lld", frac);
    out += fb;
  }
  out += "+00:00";
  return out;
}

std::string now_iso() { return format_iso_utc(default_clock().wall_now()); }

namespace {

bool read_digits(std::string_view s, std::size_t& pos, std::size_t count, int& value) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  value = v;
  pos += count;
  return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long days_from_civil(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_iso_datetime(std::string_view text) {
  std::string trimmed = sd::trim(text);
  std::string_view s = trimmed;
  std::size_t pos = 0;
  int year, month, day, hour = 0, minute = 0, second = 0;
  long long micros = 0;
  if (!read_digits(s, pos, 4, year)) return std::nullopt;
  if (pos >= s.size() || s[pos] != '-') return std::nullopt;
  ++pos;
  if (!read_digits(s, pos, 2, month)) return std::nullopt;
  if (pos >= s.size() || s[pos] != '-') return std::nullopt;
  ++pos;
  if (!read_digits(s, pos, 2, day)) return std::nullopt;
  int offset_minutes = 0;
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ') return std::nullopt;
    ++pos;
    if (!read_digits(s, pos, 2, hour)) return std::nullopt;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!read_digits(s, pos, 2, minute)) return std::nullopt;
      if (pos < s.size() && s[pos] == ':') {
        ++pos;
        if (!read_digits(s, pos, 2, second)) return std::nullopt;
        if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
          ++pos;
          std::size_t start = pos;
          long long frac = 0;
          int digits = 0;
          while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (digits < 6) {
              frac = frac * 10 + (s[pos] - '0');
              ++digits;
            }
            ++pos;
          }
          if (pos == start) return std::nullopt;
          while (digits < 6) {
            frac *= 10;
            ++digits;
          }
          micros = frac;
        }
      }
    }
    if (pos < s.size()) {
      char c = s[pos];
      if (c == 'Z' || c == 'z') {
        ++pos;
      } else if (c == '+' || c == '-') {
        ++pos;
        int oh = 0, om = 0;
        if (!read_digits(s, pos, 2, oh)) return std::nullopt;
        if (pos < s.size() && s[pos] == ':') ++pos;
        if (pos < s.size() && !read_digits(s, pos, 2, om)) return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offset_minutes = (oh * 60 + om) * (c == '-' ? -1 : 1);
      } else {
        return std::nullopt;
      }
    }
    if (pos != s.size()) return std::nullopt;
  }
  static const int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > month_days[month - 1]) return std::nullopt;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  long long days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  long long total_seconds = days * 86400 + hour * 3600LL + minute * 60LL + second - offset_minutes * 60LL;
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(total_seconds) + microseconds(micros)));
}

std::string invoice_subject_id_from_payload(const Json& payload) {
  if (!payload.is_object()) return {};
  auto it = payload.find("invoice_subject");
  if (it == payload.end() || !it->is_object()) return {};
  std::string id = json_text(*it, "id");
  if (sd::trim(id).empty()) id = json_text(*it, "public_id");
  return sd::trim(id);
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (chars == max_chars) return std::string(text.substr(0, i));
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    i += len;
    ++chars;
  }
  return std::string(text);
}

namespace store_detail {

std::string trim(std::string_view text) {
  // ASCII white space plus the ideographic space a Chinese keyboard types.
  auto strip_front = [&]() -> bool {
    if (text.empty()) return false;
    unsigned char c = static_cast<unsigned char>(text.front());
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      text.remove_prefix(1);
      return true;
    }
    if (text.substr(0, 3) == "\xE3\x80\x80") {
      text.remove_prefix(3);
      return true;
    }
    return false;
  };
  auto strip_back = [&]() -> bool {
    if (text.empty()) return false;
    unsigned char c = static_cast<unsigned char>(text.back());
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      text.remove_suffix(1);
      return true;
    }
    if (text.size() >= 3 && text.substr(text.size() - 3) == "\xE3\x80\x80") {
      text.remove_suffix(3);
      return true;
    }
    return false;
  };
  while (strip_front()) {
  }
  while (strip_back()) {
  }
  return std::string(text);
}

bool json_truthy(const Json& value) {
  if (value.is_null() || value.is_discarded()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<long long>() != 0;
  if (value.is_number_unsigned()) return value.get<unsigned long long>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();
}

bool json_has_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

bool json_member_truthy(const Json& object, std::string_view key, bool missing) {
  if (!json_has_member(object, key)) return missing;
  return json_truthy(*object.find(key));
}

void migrate_columns(db::Connection& db, std::string_view table, const std::vector<ColumnSpec>& columns) {
  auto present = db.table_columns(table);
  for (const auto& col : columns) {
    if (std::find(present.begin(), present.end(), col.name) != present.end()) continue;
    // Table and column names come from the fixed lists of this program.
    db.exec_script("ALTER TABLE " + std::string(table) + " ADD COLUMN " + col.name + " " + col.definition);
    present.emplace_back(col.name);
  }
}

void set_setting(db::Connection& db, std::string_view key, std::string_view value) {
  db.execute(
      "INSERT INTO settings (key, value) VALUES (?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {key, value});
}

std::string get_setting(db::Connection& db, std::string_view key, std::string_view default_value) {
  auto row = db.query_one("SELECT value FROM settings WHERE key = ?", {key});
  if (!row) return std::string(default_value);
  return row->text("value");
}

}  // namespace store_detail

// ---------------------------------------------------------------------------
// ClientStore: opening

ClientStore::ClientStore(std::filesystem::path db_path)
    : db_path_(std::move(db_path)), crypto_([this] {
        auto dir = db_path_.parent_path();
        if (dir.empty()) dir = ".";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        return CredentialCrypto(dir);
      }()) {
  open_schema();
}

void ClientStore::open_schema() const {
  auto tx = connection(db::TxMode::Write);
  auto& db = tx.db();
  db.exec_script(BASE_SCRIPT);
  sd::migrate_columns(db, "invoice_requests", REQUEST_MIGRATION);
  sd::migrate_columns(db, "invoice_tasks", TASK_MIGRATION);
  sd::ensure_history_order_index(db);
  ensure_official_pdf_upload_queue_table(db);
  sd::recover_interrupted_official_uploads(db);
  sd::ensure_tax_region_table(db);
  sd::ensure_announcements_table(db);
  tx.commit();
}

void ClientStore::ensure_official_pdf_upload_queue_table(db::Connection& db) { db.exec_script(OFFICIAL_QUEUE_SQL); }

db::Connection ClientStore::connect() const { return db::Connection::open(db_path_, BUSY_TIMEOUT_MS); }

db::Transaction ClientStore::connection(db::TxMode mode) const {
  return db::Transaction(db_path_, mode, BUSY_TIMEOUT_MS);
}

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
  std::string stored_token = crypto_.encrypt(s.device_token);
  auto tx = connection(db::TxMode::Write);
  auto& db = tx.db();
  sd::set_setting(db, "base_url", s.base_url);
  sd::set_setting(db, "username", s.username);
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
  auto tx = connection(db::TxMode::Write);
  sd::set_setting(tx.db(), "tax_province", province);
  sd::set_setting(tx.db(), "tax_url", tax_url);
  tx.commit();
}

TaxConfig ClientStore::load_tax_config() const {
  auto tx = connection(db::TxMode::Read);
  TaxConfig c{sd::get_setting(tx.db(), "tax_province"), sd::get_setting(tx.db(), "tax_url")};
  tx.commit();
  return c;
}

}  // namespace kavori
