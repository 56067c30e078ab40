// The store's file keeps a write-ahead log: every commit is seen by any other
// connection or process once the call returns, and on disk by then (but a
// merge of the service's pending requests, which the next durable commit
// syncs), a reader never holds up a writer, and a copy of the data folder
// carries every committed row, whether the log is still open beside the file
// or already folded in.
#include "core/platform.hpp"
#include "store_fixture.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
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

// The default file system of SQLite, counting the opens of main files and
// the syncs of each kind of file, while it is installed.
struct SyncCounter {
  static inline std::atomic<int> main_opens{0}, log_syncs{0}, other_syncs{0};
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    bool log;
  };
  static inline sqlite3_vfs* real_vfs = nullptr;
  static inline sqlite3_vfs vfs{};
  static inline sqlite3_io_methods methods{};

  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
  static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    auto* f = reinterpret_cast<File*>(file);
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    f->log = (flags & SQLITE_OPEN_WAL) != 0;
    if (flags & SQLITE_OPEN_MAIN_DB) ++main_opens;
    const int rc = real_vfs->xOpen(real_vfs, name, f->real, flags, out_flags);
    f->base.pMethods = f->real->pMethods ? &methods : nullptr;
    return rc;
  }
  static int sync(sqlite3_file* f, int flags) {
    ++(reinterpret_cast<File*>(f)->log ? log_syncs : other_syncs);
    return real(f)->pMethods->xSync(real(f), flags);
  }

  SyncCounter() {
    real_vfs = sqlite3_vfs_find(nullptr);
    methods.iVersion = 3;
    methods.xSync = sync;
    // Every other call goes straight to the real file.
#define KAVORI_FORWARD(name, ret, params, args) \
  methods.name = [] params -> ret { return real(f)->pMethods->name args; };
    KAVORI_FORWARD(xClose, int, (sqlite3_file * f), (real(f)))
    KAVORI_FORWARD(xRead, int, (sqlite3_file * f, void* p, int n, sqlite3_int64 o), (real(f), p, n, o))
    KAVORI_FORWARD(xWrite, int, (sqlite3_file * f, const void* p, int n, sqlite3_int64 o), (real(f), p, n, o))
    KAVORI_FORWARD(xTruncate, int, (sqlite3_file * f, sqlite3_int64 n), (real(f), n))
    KAVORI_FORWARD(xFileSize, int, (sqlite3_file * f, sqlite3_int64 * n), (real(f), n))
    KAVORI_FORWARD(xLock, int, (sqlite3_file * f, int l), (real(f), l))
    KAVORI_FORWARD(xUnlock, int, (sqlite3_file * f, int l), (real(f), l))
    KAVORI_FORWARD(xCheckReservedLock, int, (sqlite3_file * f, int* r), (real(f), r))
    KAVORI_FORWARD(xFileControl, int, (sqlite3_file * f, int op, void* a), (real(f), op, a))
    KAVORI_FORWARD(xSectorSize, int, (sqlite3_file * f), (real(f)))
    KAVORI_FORWARD(xDeviceCharacteristics, int, (sqlite3_file * f), (real(f)))
    KAVORI_FORWARD(xShmMap, int, (sqlite3_file * f, int r, int s, int e, void volatile** p), (real(f), r, s, e, p))
    KAVORI_FORWARD(xShmLock, int, (sqlite3_file * f, int o, int n, int fl), (real(f), o, n, fl))
    KAVORI_FORWARD(xShmBarrier, void, (sqlite3_file * f), (real(f)))
    KAVORI_FORWARD(xShmUnmap, int, (sqlite3_file * f, int d), (real(f), d))
    KAVORI_FORWARD(xFetch, int, (sqlite3_file * f, sqlite3_int64 o, int n, void** p), (real(f), o, n, p))
    KAVORI_FORWARD(xUnfetch, int, (sqlite3_file * f, sqlite3_int64 o, void* p), (real(f), o, p))
#undef KAVORI_FORWARD
    vfs = *real_vfs;
    vfs.zName = "kavori-sync-counter";
    vfs.szOsFile = static_cast<int>(sizeof(File)) + real_vfs->szOsFile;
    vfs.xOpen = open;
    sqlite3_vfs_register(&vfs, 1);
  }
  ~SyncCounter() {
    sqlite3_vfs_unregister(&vfs);
    sqlite3_vfs_register(real_vfs, 1);
  }
  static void reset() { main_opens = log_syncs = other_syncs = 0; }
};

// A merge of the service's pending requests commits without waiting for the
// disk; every operation after it on the same pooled connection syncs its
// commit, and with it the merge. The merge is there for any other connection.
TEST_F(StoreFixture, AMergeOfPendingRequestsDoesNotWaitForTheDiskAndTheNextCommitSyncsIt) {
  store().upsert_pending_requests(Json::array({request("r0")}));
  SyncCounter counter;
  reopen();  // connections of the counted file system from here on
  // A log begun afresh (the last close folded it in) has its header synced
  // once by its first write, whatever the commit.
  store().set_setting("k", "");
  struct Case {
    const char* name;
    std::function<void(ClientStore&, const std::string& id)> op;
  };
  const Case cases[] = {
      {"queue_approval",
       [](ClientStore& s, const std::string& id) {
         s.queue_approval(id, {{"note", "ok"}});
       }},
      {"update_request_payload",
       [](ClientStore& s, const std::string& id) {
         s.update_request_payload(id, {{"id", id}, {"buyer", {{"name", "改过的公司"}}}});
       }},
      {"hiding a request",
       [](ClientStore& s, const std::string&) { s.mark_missing_pending_requests_synced({}, "", ""); }},
      {"set_setting", [](ClientStore& s, const std::string& id) { s.set_setting("k", id); }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "r" + std::to_string(++round);
    SyncCounter::reset();
    ASSERT_EQ(store().upsert_pending_requests(Json::array({request(id), request("r0")})).size(), 1u);
    EXPECT_EQ(SyncCounter::log_syncs, 0);
    EXPECT_EQ(SyncCounter::other_syncs, 0);
    {
      auto other = db::Connection::open(db_path());
      auto row = other.query_one("SELECT status, payload_json FROM invoice_requests WHERE id = ?", {id});
      ASSERT_TRUE(row);
      EXPECT_EQ(row->text("status"), "submitted");
      EXPECT_EQ(parse_json_or_discarded(row->text("payload_json")), request(id));
    }
    const int opens = SyncCounter::main_opens;
    c.op(store(), id);
    EXPECT_EQ(SyncCounter::log_syncs, 1);
    EXPECT_EQ(SyncCounter::main_opens, opens) << "the merge's pooled connection did it";
  }
  // After a restart every merged request is there.
  reopen();
  auto db = store().connect();
  EXPECT_EQ(requests_in(db), round + 1);
}

}  // namespace
}  // namespace kavori::test
