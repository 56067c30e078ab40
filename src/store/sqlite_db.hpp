#pragma once
// A thin layer over the SQLite C interface: one owned connection, statements
// with bound parameters only, result rows readable by column name, and a
// scoped transaction that rolls back unless committed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;

namespace kavori::db {

struct BusyState;
struct WriteCount;
struct StatementCache;

// How many transactions have written rows of one table (see count_writes).
using ChangeCounter = std::atomic<std::uint64_t>;

// Any failure reported by SQLite (cannot open, disk full, lock wait ran out,
// constraint violated). code() is the extended SQLite result code.
class DbError : public std::runtime_error {
 public:
  DbError(int code, const std::string& message);
  int code() const { return code_; }
  // The lock wait ran out (SQLITE_BUSY or SQLITE_LOCKED).
  bool busy() const;

 private:
  int code_;
};

// One bound parameter. Text is copied by SQLite when bound.
class Param {
 public:
  Param(std::nullptr_t) : value_(std::monostate{}) {}
  Param(const char* text) : value_(std::string_view(text)) {}
  Param(std::string_view text) : value_(text) {}
  Param(const std::string& text) : value_(std::string_view(text)) {}
  Param(int number) : value_(static_cast<std::int64_t>(number)) {}
  Param(long number) : value_(static_cast<std::int64_t>(number)) {}
  Param(long long number) : value_(static_cast<std::int64_t>(number)) {}
  Param(double number) : value_(number) {}
  using Value = std::variant<std::monostate, std::int64_t, double, std::string_view>;
  const Value& value() const { return value_; }

 private:
  Value value_;
};

using Params = std::initializer_list<Param>;

// One result row: values by column name. NULL reads as "" / 0.
class Row {
 public:
  using Value = std::variant<std::monostate, std::int64_t, double, std::string>;
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}
  bool has(std::string_view column) const { return index_of(column) >= 0; }
  std::string text(std::string_view column) const;
  std::int64_t integer(std::string_view column) const;
  bool is_null(std::string_view column) const;
  const std::vector<std::string>& columns() const { return *names_; }
  std::string text_at(std::size_t index) const;
  // As text_at, moving a text value out of the row (which then reads "").
  std::string take_text_at(std::size_t index);

 private:
  int index_of(std::string_view column) const;
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

class Connection {
 public:
  // Opens (creating when missing) the file with the given lock wait; every
  // commit is synced to disk before it returns.
  static Connection open(const std::filesystem::path& path, int busy_timeout_ms = 5000);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs SQL text without parameters (may hold several statements). Only for
  // fixed text of the program, never for anything built from input.
  void exec_script(std::string_view sql);
  // One statement with bound parameters; returns the number of changed rows.
  int execute(std::string_view sql, std::vector<Param> params = {});
  std::vector<Row> query(std::string_view sql, std::vector<Param> params = {});
  std::optional<Row> query_one(std::string_view sql, std::vector<Param> params = {});
  // As query, handing each row to fn as it is read: memory stays flat for
  // any number of rows.
  void query_each(std::string_view sql, std::vector<Param> params, const std::function<void(Row&)>& fn);
  // As query_each, handing each row's columns as texts read in place (NULL
  // reads as ""), valid only during the call: rows that are only compared
  // are never copied.
  void query_each_text(std::string_view sql, std::vector<Param> params,
                       const std::function<void(const std::vector<std::string_view>&)>& fn);
  // Names of the columns the table has now (empty when it does not exist).
  std::vector<std::string> table_columns(std::string_view table);
  // Switches the file to a write-ahead log (kept in the file, so every later
  // connection uses it too): readers and the writer no longer wait for each
  // other, and a commit syncs the log only. Writers still take SQLite's lock
  // one at a time. False when the file cannot use one (it keeps its journal).
  bool use_write_ahead_log();
  std::int64_t last_insert_rowid() const;
  sqlite3* handle() const { return db_; }
  // The lock wait of the statements that follow.
  void set_busy_timeout(int busy_timeout_ms);
  // From now on each transaction of this connection (or statement outside
  // one) that inserts, changes or deletes a row of the table adds one to the
  // counter once it has ended, after its commit. A reader that loads the
  // counter before it begins and later finds the same number has missed no
  // such write since. Replaces an earlier call's table and counter.
  void count_writes(std::string table, std::shared_ptr<ChangeCounter> counter);
  // Statements kept prepared for the next call with the same text.
  std::size_t prepared_count() const;

 private:
  friend class Transaction;
  friend class Statement;
  explicit Connection(sqlite3* db);
  void close();
  sqlite3* db_ = nullptr;
  std::unique_ptr<BusyState> busy_;
  std::unique_ptr<WriteCount> writes_;
  std::unique_ptr<StatementCache> prepared_;
};

// The write transactions of one process on one file, let in one at a time in
// the order they asked. SQLite's lock is not fair between the threads of a
// process: a writer polling in its lock wait keeps missing the short gaps
// between other threads' transactions and can wait out its whole time.
class WriteQueue {
 public:
  // Waits for this caller's turn; false when the deadline came first.
  bool enter(std::chrono::steady_clock::time_point deadline);
  void leave();
  // Writers waiting for their turn (diagnostics and tests).
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  std::deque<unsigned long long> waiting_;
  unsigned long long next_ticket_ = 0;
  bool held_ = false;
};

// Open connections to one file, kept for the next operation: opening a
// connection and loading the schema cost far more than a short transaction.
// A connection is used by one thread at a time (taken out while in use).
class ConnectionPool {
 public:
  ConnectionPool(std::filesystem::path path, int busy_timeout_ms, std::size_t max_idle = 4);
  // Every connection the pool opens counts the writes of the table (set it
  // before the first take()).
  void count_writes(std::string table, std::shared_ptr<ChangeCounter> counter);
  // An idle connection, or a new one when none is idle.
  Connection take();
  // Back for reuse; closed instead when it is still inside a transaction or
  // enough are idle already.
  void give_back(Connection conn);
  std::size_t idle_count() const;
  // Frees the page caches of the idle connections (the next use reads its
  // pages from the file again).
  void release_idle_memory();
  const std::filesystem::path& path() const { return path_; }
  int busy_timeout_ms() const { return busy_timeout_ms_; }
  WriteQueue& writers() { return writers_; }

 private:
  std::filesystem::path path_;
  int busy_timeout_ms_;
  WriteQueue writers_;
  std::size_t max_idle_;
  std::string counted_table_;
  std::shared_ptr<ChangeCounter> write_counter_;
  mutable std::mutex mutex_;
  std::vector<Connection> idle_;
};

enum class TxMode {
  Read,   // BEGIN (deferred): reads only
  Write,  // BEGIN IMMEDIATE: takes the write lock before the first read
};

// When a commit reaches the disk. Either way it is atomic, and visible to
// every connection once commit() returns.
enum class Commit {
  durable,  // synced to disk before commit() returns
  // Written to the write-ahead log without waiting for the disk; synced with
  // the next durable commit of any connection or the next checkpoint. A
  // power cut may lose the newest such commits (never a part of one, never
  // one older than a durable commit): only for writes of data that is fetched
  // again anyway. A file without the log syncs these commits too.
  unsynced,
};

// A connection with an open transaction. commit() makes the writes durable
// (unless begun with Commit::unsynced); leaving the scope without commit() (an
// exception, an early return) rolls everything back. The connection closes,
// or goes back to its pool with its durable commits again.
class Transaction {
 public:
  Transaction(const std::filesystem::path& path, TxMode mode, int busy_timeout_ms = 5000);
  Transaction(std::shared_ptr<ConnectionPool> pool, TxMode mode, Commit commit = Commit::durable);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Connection& db() { return conn_; }
  Connection* operator->() { return &conn_; }
  void commit();
  bool committed() const { return done_; }

  // Diagnostics: a function called on the opening thread right after each
  // transaction has begun (nullptr to remove). Not for production logic.
  using BeginHook = std::function<void(TxMode)>;
  static void set_begin_hook(BeginHook hook);

 private:
  void begin(TxMode mode);
  void leave_queue();
  // Back to durable commits once the transaction has ended (SQLite refuses
  // the change inside one); false when that failed.
  bool restore_durable() noexcept;
  std::shared_ptr<ConnectionPool> pool_;
  Connection conn_;
  bool done_ = false;
  bool queued_ = false;    // holds its turn in the pool's write queue
  bool unsynced_ = false;  // the connection commits without a sync until restored
};

}  // namespace kavori::db
