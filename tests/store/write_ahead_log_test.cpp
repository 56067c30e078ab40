// The store's file keeps a write-ahead log: every commit is on disk and seen
// by any other connection or process once the call returns, a reader never
// holds up a writer, and a copy of the data folder carries every committed
// row, whether the log is still open beside the file or already folded in.
#include "core/platform.hpp"
#include "store_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kavori::test {
namespace {

namespace fs = std::filesystem;

Json request(const std::string& id) { return {{"id", id}, {"buyer", {{"name", "公司" + id}}}}; }

long long requests_in(db::Connection& db) {
  return db.query_one("SELECT count(*) AS n FROM invoice_requests")->integer("n");
}

TEST_F(StoreFixture, EveryConnectionOfTheStoreSyncsEachCommitInTheWriteAheadLog) {
  // Taken at once: the pool opens as many connections as are asked for.
  auto a = store().connection(db::TxMode::Read);
  auto b = store().connection(db::TxMode::Write);
  auto raw = store().connect();
  for (db::Connection* c : {&a.db(), &b.db(), &raw}) {
    EXPECT_EQ(c->query_one("PRAGMA journal_mode")->text_at(0), "wal");
    EXPECT_EQ(c->query_one("PRAGMA synchronous")->integer("synchronous"), 2) << "FULL";
  }
  b.commit();
  a.commit();
  // Kept in the file: a plain connection of anyone reads it too.
  auto other = db::Connection::open(db_path());
  EXPECT_EQ(other.query_one("PRAGMA journal_mode")->text_at(0), "wal");
}

#ifndef _WIN32
// Another process opens the file right after the call returned, while the
// store's connections stay open and the rows are in the log only.
TEST_F(StoreFixture, ACommitIsThereForAnotherProcessOnceTheCallReturns) {
  store().upsert_pending_requests(Json::array({request("r1")}));
  for (int round = 2; round <= 4; ++round) {
    store().upsert_pending_requests(Json::array({request("r" + std::to_string(round))}));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int code = 3;
      try {
        auto db = db::Connection::open(db_path(), 1000);
        code = requests_in(db) == round ? 0 : 1;
      } catch (...) {
        code = 2;
      }
      ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round << " (1: rows missing, 2: could not read)";
  }
  EXPECT_TRUE(fs::exists(fs::path(db_path()).concat("-wal")));
}
#endif

// A read transaction left open (a long reload) neither holds up the store's
// writes nor sees them; the next read does.
TEST_F(StoreFixture, AnOpenReaderDoesNotHoldUpAWriterAndKeepsWhatItRead) {
  store().upsert_pending_requests(Json::array({request("r1")}));
  auto reader = db::Connection::open(db_path());
  reader.exec_script("BEGIN");
  ASSERT_EQ(requests_in(reader), 1);
  const auto start = std::chrono::steady_clock::now();
  store().upsert_pending_requests(Json::array({request("r2")}));
  store().set_setting("k", "v");
  // A journal would have made each write wait out the 5 s and fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(requests_in(reader), 1);
  reader.exec_script("COMMIT");
  EXPECT_EQ(requests_in(reader), 2);
  EXPECT_EQ(store().get_setting("k"), "v");
}

// Rows committed while the store is open live in the log beside the file: a
// copy of the data folder made then, or of the file alone once the store has
// closed, holds them all.
TEST_F(StoreFixture, ACopyOfTheDataFolderCarriesEveryCommittedRow) {
  for (int i = 1; i <= 30; ++i) store().upsert_pending_requests(Json::array({request("r" + std::to_string(i))}));
  store().set_setting("k", "v");
  const fs::path log = fs::path(db_path()).concat("-wal");
  ASSERT_TRUE(fs::exists(log));

  struct Case {
    const char* name;
    bool store_open;
  };
  for (const Case c : {Case{"store open", true}, Case{"store closed", false}}) {
    if (!c.store_open) {
      store_.reset();
      // The last connection folds the log into the file and removes it.
      EXPECT_FALSE(fs::exists(log)) << c.name;
    }
    const fs::path target = root_ / (std::string("copy-") + (c.store_open ? "open" : "closed"));
    // The carry-over of a legacy folder, with a stale log of another file
    // waiting in the target.
    fs::create_directories(target);
    {
      ClientStore other(root_ / "other" / "client.db");
      other.set_setting("k", "other");
      fs::copy_file(root_ / "other" / "client.db-wal", target / "client.db-wal");
    }
    migrate_legacy_data_dir(data_dir_, target);
    fs::remove_all(root_ / "other");
    ClientStore copy(target / "client.db");
    auto db = copy.connect();
    EXPECT_EQ(db.query_one("PRAGMA integrity_check")->text_at(0), "ok") << c.name;
    EXPECT_EQ(requests_in(db), 30) << c.name;
    EXPECT_EQ(copy.get_setting("k"), "v") << c.name;
  }
  // The folder copied from is as it was.
  reopen();
  EXPECT_EQ(store().get_setting("k"), "v");
  auto db = store().connect();
  EXPECT_EQ(requests_in(db), 30);
}

}  // namespace
}  // namespace kavori::test
