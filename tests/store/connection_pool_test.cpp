// Connections the pool opens keep a small page cache of their own (the
// operating system caches the file): one that has read a table of several
// MiB holds at most about 512 KiB of its pages, where a connection opened on
// its own keeps SQLite's default 2 MiB; idle ones free theirs when asked.
#include "store_fixture.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace kavori::test {
namespace {

int cache_bytes(const db::Connection& conn) {
  int current = 0, highest = 0;
  sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0);
  return current;
}

// A table "big" of rows of 1000 bytes each.
void write_big_table(const std::filesystem::path& path, int rows) {
  auto db = db::Connection::open(path);
  db.exec_script("CREATE TABLE big (v TEXT); BEGIN");
  for (int i = 0; i < rows; ++i) db.execute("INSERT INTO big (v) VALUES (?)", {std::string(1000, 'a')});
  db.exec_script("COMMIT");
}

TEST_F(StoreFixture, APooledConnectionKeepsASmallPageCache) {
  write_big_table(db_path(), 4000);
  const std::string scan = "SELECT count(*) AS n, sum(length(v)) AS bytes FROM big";
  auto own = db::Connection::open(db_path());
  EXPECT_EQ(own.query_one(scan)->integer("bytes"), 4000000);
  EXPECT_GT(cache_bytes(own), 1536 * 1024);

  auto pool = std::make_shared<db::ConnectionPool>(db_path(), 5000);
  for (int round = 0; round < 2; ++round) {  // a new connection, then the same one again
    db::Transaction tx(pool, db::TxMode::Read);
    EXPECT_EQ(tx->query_one(scan)->integer("bytes"), 4000000);
    EXPECT_LE(cache_bytes(tx.db()), 640 * 1024);
    tx.commit();
  }
  EXPECT_EQ(pool->idle_count(), 1u);
}

// Asked to, the idle connections free their page caches and go on reading as
// before; the one in use keeps its pages.
TEST_F(StoreFixture, IdleConnectionsFreeTheirPagesWhenAsked) {
  write_big_table(db_path(), 1000);
  const std::string scan = "SELECT sum(length(v)) AS bytes FROM big";
  auto pool = std::make_shared<db::ConnectionPool>(db_path(), 5000);
  db::Connection idle = pool->take();
  db::Connection busy = pool->take();
  EXPECT_EQ(idle.query_one(scan)->integer("bytes"), 1000000);
  EXPECT_EQ(busy.query_one(scan)->integer("bytes"), 1000000);
  const int busy_pages = cache_bytes(busy);
  EXPECT_GT(cache_bytes(idle), 256 * 1024);
  pool->give_back(std::move(idle));

  pool->release_idle_memory();
  EXPECT_EQ(cache_bytes(busy), busy_pages);
  EXPECT_EQ(pool->idle_count(), 1u);
  idle = pool->take();
  EXPECT_LT(cache_bytes(idle), 16 * 1024);
  EXPECT_EQ(idle.query_one(scan)->integer("bytes"), 1000000);
}

int synchronous_of(db::Connection& conn) {
  return static_cast<int>(conn.query_one("PRAGMA synchronous")->integer("synchronous"));
}

long long rows_of_t(db::Connection& conn) { return conn.query_one("SELECT count(*) AS n FROM t")->integer("n"); }

// However a transaction that committed without a sync ends (committed,
// abandoned, failed inside, or refused at its begin), its connection goes back
// to the pool committing durably again, and what it committed is there for
// every other connection. Without a write-ahead log it commits durably.
TEST_F(StoreFixture, AnUnsyncedTransactionHandsItsConnectionBackDurable) {
  {
    auto db = db::Connection::open(db_path());
    ASSERT_TRUE(db.use_write_ahead_log());
    db.exec_script("CREATE TABLE t (v INTEGER)");
  }
  struct Case {
    const char* name;
    std::function<void(db::ConnectionPool&, db::Transaction&)> end;  // may throw
    bool begins;
    long long rows_after;
  };
  const Case cases[] = {
      {"committed", [](db::ConnectionPool&, db::Transaction& tx) { tx.commit(); }, true, 1},
      {"left without commit", [](db::ConnectionPool&, db::Transaction&) {}, true, 0},
      {"failed inside",
       [](db::ConnectionPool&, db::Transaction& tx) { tx->execute("INSERT INTO nowhere (v) VALUES (1)"); }, true, 0},
      {"refused at its begin", nullptr, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto db = db::Connection::open(db_path());
      db.exec_script("DELETE FROM t");
    }
    // No lock wait: a begin against a held write lock fails at once.
    auto pool = std::make_shared<db::ConnectionPool>(db_path(), 0, 1);
    sqlite3* handle = nullptr;
    {
      db::Transaction first(pool, db::TxMode::Read);
      handle = first.db().handle();
      EXPECT_EQ(synchronous_of(first.db()), 2) << "FULL";
      first.commit();
    }
    if (c.begins) {
      try {
        db::Transaction tx(pool, db::TxMode::Write, db::Commit::unsynced);
        EXPECT_EQ(tx.db().handle(), handle);
        EXPECT_EQ(synchronous_of(tx.db()), 1) << "NORMAL";
        tx->execute("INSERT INTO t (v) VALUES (1)");
        c.end(*pool, tx);
      } catch (const db::DbError&) {
      }
    } else {
      auto holder = db::Connection::open(db_path());
      holder.exec_script("BEGIN IMMEDIATE");
      EXPECT_THROW(db::Transaction(pool, db::TxMode::Write, db::Commit::unsynced), db::DbError);
      holder.exec_script("ROLLBACK");
    }
    ASSERT_EQ(pool->idle_count(), 1u);
    auto other = db::Connection::open(db_path());
    EXPECT_EQ(rows_of_t(other), c.rows_after);
    for (const db::TxMode mode : {db::TxMode::Write, db::TxMode::Read}) {
      db::Transaction next(pool, mode);
      EXPECT_EQ(next.db().handle(), handle) << "the same pooled connection";
      EXPECT_EQ(synchronous_of(next.db()), 2) << "FULL";
      EXPECT_EQ(rows_of_t(next.db()), c.rows_after);
      next.commit();
    }
  }
  // A file that keeps its rollback journal syncs such a commit all the same.
  const auto journal_file = root_ / "journal.db";
  db::Connection::open(journal_file).exec_script("CREATE TABLE t (v INTEGER)");
  auto pool = std::make_shared<db::ConnectionPool>(journal_file, 0, 1);
  db::Transaction tx(pool, db::TxMode::Write, db::Commit::unsynced);
  EXPECT_EQ(tx->query_one("PRAGMA journal_mode")->text_at(0), "delete");
  EXPECT_EQ(synchronous_of(tx.db()), 2) << "FULL";
  tx->execute("INSERT INTO t (v) VALUES (1)");
  tx.commit();
  auto reader = db::Connection::open(journal_file);
  EXPECT_EQ(rows_of_t(reader), 1);
}

}  // namespace
}  // namespace kavori::test
