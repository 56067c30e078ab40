// Connections the pool opens keep a small page cache of their own (the
// operating system caches the file): one that has read a table of several
// MiB holds at most about 512 KiB of its pages, where a connection opened on
// its own keeps SQLite's default 2 MiB; idle ones free theirs when asked.
#include "store_fixture.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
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

}  // namespace
}  // namespace kavori::test
