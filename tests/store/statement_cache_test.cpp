// A connection keeps its prepared statements for the next call with the same
// text: a kept one holds no lock or snapshot between calls, takes new
// parameters each time, still counts the writes it makes, and a call nested
// in another of the same text gets a statement of its own.
#include "store_fixture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kavori::test {
namespace {

constexpr const char* COUNT_SETTINGS = "SELECT count(*) AS n FROM settings";

TEST_F(StoreFixture, AKeptStatementReadsTheLatestCommitAndHoldsUpNoWriter) {
  auto reader = db::Connection::open(db_path());
  auto writer = db::Connection::open(db_path(), 200);
  const long long before = reader.query_one(COUNT_SETTINGS)->integer("n");
  for (int i = 0; i < 3; ++i) {
    // A statement left unreset would keep its snapshot (and, with a
    // journal, its lock).
    writer.execute("INSERT INTO settings (key, value) VALUES (?, 'v')", {"k" + std::to_string(i)});
    EXPECT_EQ(reader.query_one(COUNT_SETTINGS)->integer("n"), before + i + 1);
  }
  // Read outside a transaction and kept: the log folds back into the file.
  auto row = writer.query_one("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_EQ(row->integer("busy"), 0);
  EXPECT_EQ(row->integer("log"), 0);
  EXPECT_GE(reader.prepared_count(), 1u);
}

TEST_F(StoreFixture, AKeptStatementTakesEachCallsParametersAndSurvivesAFailure) {
  auto db = db::Connection::open(db_path());
  db.exec_script("CREATE TABLE kept (key TEXT PRIMARY KEY, value)");
  const std::string insert = "INSERT INTO kept (key, value) VALUES (?, ?)";
  db.execute(insert, {"a", "1"});
  EXPECT_THROW(db.execute(insert, {"a", "2"}), db::DbError);  // the key is taken
  db.execute(insert, {"b", nullptr});
  const std::string read = "SELECT value FROM kept WHERE key = ?";
  EXPECT_EQ(db.query_one(read, {"a"})->text("value"), "1");
  EXPECT_TRUE(db.query_one(read, {"b"})->is_null("value"));
  EXPECT_FALSE(db.query_one(read, {"c"}));
  EXPECT_THROW(db.query_one(read, {}), db::DbError);  // one parameter is needed
  EXPECT_EQ(db.query_one(read, {"a"})->text("value"), "1");
}

TEST_F(StoreFixture, ACallNestedInOneOfTheSameTextGetsAStatementOfItsOwn) {
  for (const char* key : {"a", "b", "c"}) store().set_setting(key, std::string(key) + "!");
  auto db = db::Connection::open(db_path());
  const std::string each = "SELECT key, value FROM settings WHERE key IN ('a', 'b', 'c') ORDER BY key";
  std::vector<std::string> seen;
  db.query_each(each, {}, [&](db::Row& outer) {
    db.query_each(each, {}, [&](db::Row& inner) {
      // One statement for both would start the outer walk over, endlessly.
      if (seen.size() == 9) throw std::runtime_error("the outer walk started over");
      seen.push_back(outer.text("key") + inner.text("value"));
    });
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"aa!", "ab!", "ac!", "ba!", "bb!", "bc!", "ca!", "cb!", "cc!"}));
  // And the kept one runs again from its first row.
  seen.clear();
  db.query_each(each, {}, [&](db::Row& r) { seen.push_back(r.text("key")); });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
}

// Emptying the table may skip the row hook: the kept DELETE counts each run.
TEST_F(StoreFixture, AKeptDeleteOfTheTasksCountsEveryTimeItRuns) {
  for (int round = 0; round < 3; ++round) {
    store().upsert_invoice_task(
        {{"task_id", "t" + std::to_string(round)},
         {"buyer_name", "买方"},
         {"total_amount", "1.00"},
         {"items", Json::array({{{"product_name", "咨询服务"}, {"quantity", "1"}, {"unit_price", "1.00"}}})},
         {"status", "pending"},
         {"created_at", "2026-07-15T10:00:00+08:00"}});
    const auto before = store().task_change_count();
    store().transact([](db::Connection& db) { db.execute("DELETE FROM invoice_tasks"); });
    EXPECT_GT(store().task_change_count(), before) << "round " << round;
    EXPECT_TRUE(store().list_all_tasks("").empty());
  }
}

TEST_F(StoreFixture, TextsMadePerCallDoNotPileUpInTheConnection) {
  auto db = db::Connection::open(db_path());
  const std::string key = "k";
  for (int n = 1; n <= 300; ++n) {
    std::string sql = "SELECT count(*) AS n FROM settings WHERE key IN (?";
    std::vector<db::Param> params{key};
    for (int i = 1; i < n % 40 + 1; ++i) {
      sql += ", ?";
      params.emplace_back(key);
    }
    sql += ") AND " + std::to_string(n) + " > 0";
    EXPECT_EQ(db.query_one(sql, params)->integer("n"), 0);
  }
  EXPECT_LE(db.prepared_count(), 64u);
}

}  // namespace
}  // namespace kavori::test
