#include "store/sqlite_db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace kavori::db {

struct BusyState {
  int timeout_ms = 0;
  std::chrono::steady_clock::time_point started;
};

struct WriteCount {
  std::string table;
  std::shared_ptr<ChangeCounter> counter;
  bool written = false;          // by the transaction (or statement) not yet ended
  bool delete_prepared = false;  // by the statement being prepared
};

// A connection's prepared statements by their text. Preparing costs more
// than running most of the store's statements; a kept one is reset after
// each use, so it holds no lock and no result in between.
struct StatementCache {
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
    bool deletes_counted = false;  // a DELETE of the counted table
  };
  // Enough for every fixed statement of the store; texts made per call (a
  // list of placeholders) would otherwise pile up.
  static constexpr std::size_t MAX = 64;
  std::unordered_map<std::string, Entry> entries;

  void clear() {
    std::erase_if(entries, [](auto& e) {
      if (e.second.in_use) return false;
      sqlite3_finalize(e.second.stmt);
      return true;
    });
  }
  ~StatementCache() { clear(); }
};

namespace {

[[noreturn]] void fail(sqlite3* db, int rc, std::string_view what) {
  std::string message(what);
  message += ": ";
  message += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db ? sqlite3_extended_errcode(db) : rc;
  throw DbError(code, message);
}

// Counts a write of the watched table once its transaction has ended; a
// failed one counts too (a needless reload, never a missed one).
void settle_writes(sqlite3* db, WriteCount* writes) {
  if (writes && writes->written && sqlite3_get_autocommit(db)) {
    writes->written = false;
    writes->counter->fetch_add(1);
  }
}

void note_write(void* arg, int, const char*, const char* table, sqlite3_int64) {
  auto* writes = static_cast<WriteCount*>(arg);
  if (!writes->written && writes->table == table) writes->written = true;
}

// A DELETE of every row may empty the table without a row hook: any DELETE
// of the table counts as a write once it is prepared (and at each later run
// of the kept statement).
int note_delete(void* arg, int action, const char* table, const char*, const char*, const char*) {
  auto* writes = static_cast<WriteCount*>(arg);
  if (action == SQLITE_DELETE && table && writes->table == table) {
    writes->written = true;
    writes->delete_prepared = true;
  }
  return SQLITE_OK;
}

}  // namespace

// A statement of the connection for the length of one call: the kept one of
// its text, or one of its own while that one is in use (a nested call).
class Statement {
 public:
  Statement(Connection& conn, std::string_view sql) : db_(conn.db_), writes_(conn.writes_.get()) {
    if (!conn.prepared_) conn.prepared_ = std::make_unique<StatementCache>();
    StatementCache& cache = *conn.prepared_;
    std::string text(sql);
    auto it = cache.entries.find(text);
    if (it != cache.entries.end() && !it->second.in_use) {
      entry_ = &it->second;
      entry_->in_use = true;
      stmt_ = entry_->stmt;
      if (entry_->deletes_counted && writes_) writes_->written = true;
      return;
    }
    const bool keep = it == cache.entries.end();
    if (writes_) writes_->delete_prepared = false;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), keep ? SQLITE_PREPARE_PERSISTENT : 0,
                                &stmt_, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt_);
      fail(db_, rc, "SQL prepare failed");
    }
    if (!keep || !stmt_) return;
    if (cache.entries.size() >= StatementCache::MAX) cache.clear();
    entry_ = &cache.entries[std::move(text)];
    entry_->stmt = stmt_;
    entry_->in_use = true;
    entry_->deletes_counted = writes_ && writes_->delete_prepared;
  }
  ~Statement() {
    // A statement outside a transaction commits when it is reset.
    if (entry_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
      entry_->in_use = false;
    } else {
      sqlite3_finalize(stmt_);
    }
    settle_writes(db_, writes_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(const std::vector<Param>& params) {
    int expected = sqlite3_bind_parameter_count(stmt_);
    if (expected != static_cast<int>(params.size()))
      throw DbError(SQLITE_RANGE, "SQL parameter count mismatch: expected " + std::to_string(expected) + ", given " +
                                      std::to_string(params.size()));
    int i = 1;
    for (const auto& p : params) {
      int rc = std::visit(
          [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              return sqlite3_bind_null(stmt_, i);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              return sqlite3_bind_int64(stmt_, i, v);
            } else if constexpr (std::is_same_v<T, double>) {
              return sqlite3_bind_double(stmt_, i, v);
            } else {
              // An empty view may have no data: it is still the empty text, not NULL.
              return sqlite3_bind_text64(stmt_, i, v.data() ? v.data() : "", v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            }
          },
          p.value());
      if (rc != SQLITE_OK) fail(db_, rc, "SQL bind failed");
      ++i;
    }
  }

  // True while a row is available.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, rc, "SQL step failed");
  }

  std::shared_ptr<const std::vector<std::string>> names() {
    auto names = std::make_shared<std::vector<std::string>>();
    int n = sqlite3_column_count(stmt_);
    for (int c = 0; c < n; ++c) names->emplace_back(sqlite3_column_name(stmt_, c));
    return names;
  }

  // The columns of the current row as texts owned by SQLite until the next step.
  void texts(std::vector<std::string_view>& out) {
    const int n = sqlite3_column_count(stmt_);
    out.resize(static_cast<std::size_t>(n));
    for (int c = 0; c < n; ++c) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
      out[static_cast<std::size_t>(c)] =
          text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, c)))
               : std::string_view("");
    }
  }

  std::vector<Row::Value> values() {
    std::vector<Row::Value> out;
    int n = sqlite3_column_count(stmt_);
    out.reserve(n);
    for (int c = 0; c < n; ++c) {
      switch (sqlite3_column_type(stmt_, c)) {
        case SQLITE_NULL:
          out.emplace_back(std::monostate{});
          break;
        case SQLITE_INTEGER:
          out.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, c)));
          break;
        case SQLITE_FLOAT:
          out.emplace_back(sqlite3_column_double(stmt_, c));
          break;
        default: {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
          int len = sqlite3_column_bytes(stmt_, c);
          out.emplace_back(std::string(text ? text : "", static_cast<std::size_t>(len)));
        }
      }
    }
    return out;
  }

 private:
  sqlite3* db_;
  WriteCount* writes_;
  StatementCache::Entry* entry_ = nullptr;  // kept in the connection's cache
  sqlite3_stmt* stmt_ = nullptr;
};

namespace {

// Lock wait of one connection. SQLite's own handler backs off to 100 ms
// naps, so under steady write traffic a waiting thread keeps missing the
// short gaps between other writers and can starve until the time-out; short
// naps catch those gaps while the total wait stays the same.
int busy_wait(void* arg, int count) {
  auto* state = static_cast<BusyState*>(arg);
  auto now = std::chrono::steady_clock::now();
  if (count == 0) state->started = now;
  if (now - state->started >= std::chrono::milliseconds(state->timeout_ms)) return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(count < 20 ? 200 : 1000));
  return 1;
}

constexpr const char* SYNC_DURABLE = "PRAGMA synchronous = FULL";
// In a write-ahead log: the log is synced at checkpoints only, and stays whole.
constexpr const char* SYNC_UNSYNCED = "PRAGMA synchronous = NORMAL";

}  // namespace

DbError::DbError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}

bool DbError::busy() const {
  int primary = code_ & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

int Row::index_of(std::string_view column) const {
  for (std::size_t i = 0; i < names_->size(); ++i)
    if ((*names_)[i] == column) return static_cast<int>(i);
  return -1;
}

std::string Row::text_at(std::size_t index) const {
  if (index >= values_.size()) return {};
  const auto& v = values_[index];
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return std::to_string(*d);
  return {};
}

std::string Row::take_text_at(std::size_t index) {
  if (index < values_.size())
    if (auto* s = std::get_if<std::string>(&values_[index])) return std::exchange(*s, std::string());
  return text_at(index);
}

std::string Row::text(std::string_view column) const {
  int i = index_of(column);
  if (i < 0) throw DbError(SQLITE_RANGE, "no column " + std::string(column) + " in result");
  return text_at(static_cast<std::size_t>(i));
}

std::int64_t Row::integer(std::string_view column) const {
  int i = index_of(column);
  if (i < 0) throw DbError(SQLITE_RANGE, "no column " + std::string(column) + " in result");
  const auto& v = values_[static_cast<std::size_t>(i)];
  if (auto* n = std::get_if<std::int64_t>(&v)) return *n;
  if (auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  if (auto* s = std::get_if<std::string>(&v)) {
    try {
      return std::stoll(*s);
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

bool Row::is_null(std::string_view column) const {
  int i = index_of(column);
  return i < 0 || std::holds_alternative<std::monostate>(values_[static_cast<std::size_t>(i)]);
}

Connection Connection::open(const std::filesystem::path& path, int busy_timeout_ms) {
  sqlite3* db = nullptr;
  // SQLite takes UTF-8 file names on every platform (Windows user folders
  // often hold Chinese names).
  auto u8 = path.u8string();
  std::string utf8_path(u8.begin(), u8.end());
  int rc = sqlite3_open_v2(utf8_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string message = "cannot open database " + utf8_path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    int code = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close(db);
    throw DbError(code, message);
  }
  sqlite3_extended_result_codes(db, 1);
  Connection conn(db);
  conn.busy_ = std::make_unique<BusyState>();
  conn.busy_->timeout_ms = busy_timeout_ms;
  if (busy_timeout_ms > 0) sqlite3_busy_handler(db, busy_wait, conn.busy_.get());
  // Every commit is on disk before it returns, in either journal mode (a
  // write-ahead log would sync only at its checkpoints otherwise); a
  // transaction may ask for less (Commit::unsynced).
  conn.exec_script(SYNC_DURABLE);
  return conn;
}

Connection::Connection(sqlite3* db) : db_(db) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      busy_(std::move(other.busy_)),
      writes_(std::move(other.writes_)),
      prepared_(std::move(other.prepared_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    busy_ = std::move(other.busy_);
    writes_ = std::move(other.writes_);
    prepared_ = std::move(other.prepared_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // Kept statements first: a connection closes only once they are gone.
  prepared_.reset();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

std::size_t Connection::prepared_count() const { return prepared_ ? prepared_->entries.size() : 0; }

void Connection::exec_script(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  settle_writes(db_, writes_.get());
  if (rc != SQLITE_OK) {
    int code = sqlite3_extended_errcode(db_);
    std::string message = std::string("SQL failed (") + std::to_string(code) +
                          "): " + (err ? err : sqlite3_errstr(rc)) + " [" + text.substr(0, 40) + "]";
    sqlite3_free(err);
    throw DbError(code, message);
  }
}

int Connection::execute(std::string_view sql, std::vector<Param> params) {
  Statement st(*this, sql);
  st.bind(params);
  while (st.step()) {
  }
  return sqlite3_changes(db_);
}

std::vector<Row> Connection::query(std::string_view sql, std::vector<Param> params) {
  Statement st(*this, sql);
  st.bind(params);
  std::vector<Row> rows;
  std::shared_ptr<const std::vector<std::string>> names;
  while (st.step()) {
    if (!names) names = st.names();
    rows.emplace_back(names, st.values());
  }
  return rows;
}

void Connection::query_each(std::string_view sql, std::vector<Param> params, const std::function<void(Row&)>& fn) {
  Statement st(*this, sql);
  st.bind(params);
  std::shared_ptr<const std::vector<std::string>> names;
  while (st.step()) {
    if (!names) names = st.names();
    Row row(names, st.values());
    fn(row);
  }
}

void Connection::query_each_text(std::string_view sql, std::vector<Param> params,
                                 const std::function<void(const std::vector<std::string_view>&)>& fn) {
  Statement st(*this, sql);
  st.bind(params);
  std::vector<std::string_view> texts;
  while (st.step()) {
    st.texts(texts);
    fn(texts);
  }
}

std::optional<Row> Connection::query_one(std::string_view sql, std::vector<Param> params) {
  Statement st(*this, sql);
  st.bind(params);
  if (!st.step()) return std::nullopt;
  return Row(st.names(), st.values());
}

std::vector<std::string> Connection::table_columns(std::string_view table) {
  std::vector<std::string> names;
  for (const auto& row : query("SELECT name FROM pragma_table_info(?)", {table})) names.push_back(row.text("name"));
  return names;
}

bool Connection::use_write_ahead_log() {
  auto mode = query_one("PRAGMA journal_mode = WAL");
  return mode && mode->text_at(0) == "wal";
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

void Connection::set_busy_timeout(int busy_timeout_ms) {
  if (busy_) busy_->timeout_ms = busy_timeout_ms;
}

void Connection::count_writes(std::string table, std::shared_ptr<ChangeCounter> counter) {
  if (!writes_) writes_ = std::make_unique<WriteCount>();
  writes_->table = std::move(table);
  writes_->counter = std::move(counter);
  writes_->written = false;
  // Kept statements were prepared without this table's DELETE check.
  if (prepared_) prepared_->clear();
  sqlite3_update_hook(db_, note_write, writes_.get());
  sqlite3_set_authorizer(db_, note_delete, writes_.get());
}

namespace {
std::atomic<bool> g_has_begin_hook{false};
std::mutex g_begin_hook_mutex;
Transaction::BeginHook g_begin_hook;
}  // namespace

void Transaction::set_begin_hook(BeginHook hook) {
  std::lock_guard<std::mutex> lock(g_begin_hook_mutex);
  g_begin_hook = std::move(hook);
  g_has_begin_hook = static_cast<bool>(g_begin_hook);
}

bool WriteQueue::enter(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  const unsigned long long ticket = next_ticket_++;
  waiting_.push_back(ticket);
  const bool turn = turn_.wait_until(lock, deadline, [&] { return !held_ && waiting_.front() == ticket; });
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
  if (turn) held_ = true;
  // The front may have changed (this one left, or gave up).
  turn_.notify_all();
  return turn;
}

void WriteQueue::leave() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
  }
  turn_.notify_all();
}

std::size_t WriteQueue::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}

namespace {
constexpr int POOLED_PAGE_CACHE_KIB = 512;
}  // namespace

ConnectionPool::ConnectionPool(std::filesystem::path path, int busy_timeout_ms, std::size_t max_idle)
    : path_(std::move(path)), busy_timeout_ms_(busy_timeout_ms), max_idle_(max_idle) {}

void ConnectionPool::count_writes(std::string table, std::shared_ptr<ChangeCounter> counter) {
  counted_table_ = std::move(table);
  write_counter_ = std::move(counter);
}

Connection ConnectionPool::take() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      Connection conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
  }
  Connection conn = Connection::open(path_, busy_timeout_ms_);
  // The operating system caches the file already; several pooled connections
  // sit idle between operations, each holding up to SQLite's default 2 MiB of
  // pages that a reading of the big lists filled.
  conn.exec_script("PRAGMA cache_size = -" + std::to_string(POOLED_PAGE_CACHE_KIB));
  if (write_counter_) conn.count_writes(counted_table_, write_counter_);
  return conn;
}

void ConnectionPool::give_back(Connection conn) {
  // A connection left inside a transaction (a failed rollback) is not reused.
  if (!conn.handle() || !sqlite3_get_autocommit(conn.handle())) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (idle_.size() < max_idle_) idle_.push_back(std::move(conn));
}

void ConnectionPool::release_idle_memory() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Connection& conn : idle_) sqlite3_db_release_memory(conn.handle());
}

std::size_t ConnectionPool::idle_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

Transaction::Transaction(const std::filesystem::path& path, TxMode mode, int busy_timeout_ms)
    : conn_(Connection::open(path, busy_timeout_ms)) {
  begin(mode);
}

Transaction::Transaction(std::shared_ptr<ConnectionPool> pool, TxMode mode, Commit commit)
    : pool_(std::move(pool)), conn_(pool_->take()) {
  try {
    // Only a write-ahead log stays whole at a power cut without the sync; a
    // file that kept its rollback journal syncs every commit.
    if (commit == Commit::unsynced) {
      auto journal = conn_.query_one("PRAGMA journal_mode");
      if (journal && journal->text_at(0) == "wal") {
        unsynced_ = true;
        conn_.exec_script(SYNC_UNSYNCED);
      }
    }
    if (mode == TxMode::Write) {
      // The queue is part of the lock wait: both together take at most its time.
      const auto started = std::chrono::steady_clock::now();
      const auto deadline = started + std::chrono::milliseconds(pool_->busy_timeout_ms());
      if (!pool_->writers().enter(deadline)) throw DbError(SQLITE_BUSY, "database is locked");
      queued_ = true;
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      conn_.set_busy_timeout(std::max(1, pool_->busy_timeout_ms() - static_cast<int>(waited.count())));
      begin(mode);
      conn_.set_busy_timeout(pool_->busy_timeout_ms());
    } else {
      begin(mode);
    }
  } catch (...) {
    conn_.set_busy_timeout(pool_->busy_timeout_ms());
    leave_queue();
    if (restore_durable()) pool_->give_back(std::move(conn_));
    throw;
  }
}

Transaction::Transaction(Transaction&& other) noexcept
    : pool_(std::move(other.pool_)),
      conn_(std::move(other.conn_)),
      done_(other.done_),
      queued_(std::exchange(other.queued_, false)),
      unsynced_(std::exchange(other.unsynced_, false)) {}

void Transaction::leave_queue() {
  if (queued_) pool_->writers().leave();
  queued_ = false;
}

void Transaction::begin(TxMode mode) {
  conn_.exec_script(mode == TxMode::Write ? "BEGIN IMMEDIATE" : "BEGIN");
  if (g_has_begin_hook) {
    BeginHook hook;
    {
      std::lock_guard<std::mutex> lock(g_begin_hook_mutex);
      hook = g_begin_hook;
    }
    if (hook) hook(mode);
  }
}

Transaction::~Transaction() {
  if (!done_ && conn_.handle()) {
    // Nothing of a failed or abandoned operation may land.
    sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    settle_writes(conn_.handle(), conn_.writes_.get());
  }
  leave_queue();
  // A connection that could not be set back is closed, not reused.
  if (pool_ && conn_.handle() && restore_durable()) pool_->give_back(std::move(conn_));
}

bool Transaction::restore_durable() noexcept {
  if (!unsynced_ || !conn_.handle()) return true;
  if (!sqlite3_get_autocommit(conn_.handle())) return false;
  if (sqlite3_exec(conn_.handle(), SYNC_DURABLE, nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  unsynced_ = false;
  return true;
}

void Transaction::commit() {
  if (done_) return;
  conn_.exec_script("COMMIT");
  done_ = true;
  leave_queue();
}

}  // namespace kavori::db
