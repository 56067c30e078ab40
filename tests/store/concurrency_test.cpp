// Several threads writing the same rows at once through one store object.
#include "store/client_store.hpp"
#include "store/sqlite_db.hpp"
#include "store_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace kavori;
using kavori::test::StoreFixture;

namespace {

// Builds the service's copy of task number i in a waiting state. The round picks the status by its
// remainder: 0 is pending, 1 running, 2 locked, 3 pending again. The empty note and the amount
// "10.00" differ from the later local edits, so an edit overwritten by a sync shows up in the
// final checks.
Json waiting_copy(int i, int round) {
  static const char* statuses[] = {"pending", "running", "locked"};
  return {{"task_id", "t" + std::to_string(i)},
          {"status", statuses[round % 3]},
          {"buyer_name", "服务端名称-" + std::to_string(round)},
          {"buyer_tax_id", "91X"},
          {"total_amount", "10.00"},
          {"note", ""},
          {"items", Json::array()},
          {"invoice_subject", {{"id", "A"}}},
          {"created_at", "2026-07-15T10:00:00+08:00"}};
}

// Collects failures of worker threads instead of letting them vanish.
struct Failures {
  std::atomic<int> count{0};
  std::mutex mutex;
  std::vector<std::string> messages;
  // Runs f and records a std::exception it throws. An exception leaving a thread's function would
  // end the whole process through std::terminate, so the worker bodies go through here.
  template <class F>
  void guard(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      // The counter is atomic and rises outside the lock, so it covers failures beyond the ten
      // whose messages are kept.
      ++count;
      std::lock_guard<std::mutex> lock(mutex);
      if (messages.size() < 10) messages.push_back(e.what());
    }
  }
};

}  // namespace

// Syncs, events, results, edits and reads hit the same tasks at once. Whatever the interleaving, a
// finished result and a local edit must outlast the waiting copies that keep arriving from the
// service, and no call may fail.
TEST_F(StoreFixture, ConcurrentMergesEventsAndResultsLoseNothing) {
  constexpr int TASKS = 24;  // t0..t11 get results, t12..t23 get edits
  constexpr int ROUNDS = 12;
  // The rows must exist before the threads start, because events, results and edits refer to them
  // by id.
  for (int i = 0; i < TASKS; ++i) store().upsert_invoice_task(waiting_copy(i, 0));

  Failures failures;
  std::atomic<int> done_ops{0};
  std::vector<std::thread> threads;
  // Two sync threads pull waiting copies of every task again and again.
  for (int puller = 0; puller < 2; ++puller) {
    // The puller number is captured by value because the loop variable changes while the thread
    // runs. The other captures are references, which hold because the threads are joined before
    // those variables go out of scope.
    threads.emplace_back([&, puller] {
      for (int round = 0; round < ROUNDS; ++round)
        for (int i = 0; i < TASKS; ++i)
          failures.guard([&] {
            // Adding the puller number keeps the two threads one status apart: in round 0 one
            // sends pending while the other sends running.
            store().upsert_invoice_task(waiting_copy(i, round + puller));
            // Counted after the call, so an operation that throws is missing from the total.
            ++done_ops;
          });
    });
  }
  // One thread applies waiting events that move tasks around.
  threads.emplace_back([&] {
    static const char* statuses[] = {"running", "locked", "pending"};
    for (int round = 0; round < ROUNDS; ++round)
      for (int i = 0; i < TASKS; ++i)
        failures.guard([&] {
          // The status depends on round and task together, so neighbouring tasks get different
          // events within a round.
          store().apply_task_event({{"task_id", "t" + std::to_string(i)}, {"status", statuses[(round + i) % 3]}});
          ++done_ops;
        });
  });
  // The runner issues the first half: running, then success.
  threads.emplace_back([&] {
    for (int i = 0; i < TASKS / 2; ++i)
      failures.guard([&] {
        std::string id = "t" + std::to_string(i);
        // Tries that fail and return to the queue, then the one that succeeds.
        for (int k = 0; k < 4; ++k) {
          // Four failed tries move the task back and forth between running and waiting, giving the
          // other threads many chances to interfere before the result is stored.
          store().mark_task_running(id);
          store().mark_task_retry_pending(id, "重试");
        }
        store().mark_task_running(id);
        store().mark_task_success(id, "INV-" + id, "/pdf/" + id + ".pdf");
        ++done_ops;
      });
  });
  // The GUI edits the second half and the reader thread lists meanwhile.
  threads.emplace_back([&] {
    for (int i = TASKS / 2; i < TASKS; ++i)
      failures.guard([&] {
        std::string id = "t" + std::to_string(i);
        // Draft notes are written first so that the final text has earlier versions it must
        // replace.
        for (int k = 0; k < 4; ++k) store().update_task_fields(id, {{"note", "草稿-" + std::to_string(k)}});
        // The last edit passes true, and the checks below expect the task to be waiting for upload
        // as an edit.
        store().update_task_fields(id, {{"note", "本地修改-" + id}, {"total_amount", "99.00"}}, true);
        ++done_ops;
      });
  });
  threads.emplace_back([&] {
    for (int round = 0; round < ROUNDS; ++round)
      failures.guard([&] {
        store().list_pending_tasks();
        store().list_unsynced_tasks();
        store().count_history_tasks();
        ++done_ops;
      });
  });
  // After the joins no worker is left, so the failure messages can be read without the mutex.
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.count.load(), 0) << (failures.messages.empty() ? "" : failures.messages.front());
  // With 24 tasks and 12 rounds this is 576 pulls, 288 events, 12 results, 12 edits and 12 read
  // rounds, 900 in total.
  EXPECT_EQ(done_ops.load(), 2 * ROUNDS * TASKS + ROUNDS * TASKS + TASKS / 2 + TASKS / 2 + ROUNDS);

  for (int i = 0; i < TASKS / 2; ++i) {
    std::string id = "t" + std::to_string(i);
    auto t = store().get_task(id);
    ASSERT_TRUE(t);
    // A pull or event may well have come after the success with a status such as "running"; it
    // must not reopen the task.
    EXPECT_EQ(t->status, "success") << id;
    EXPECT_EQ(t->sync_status, "pending_sync") << id;
    EXPECT_EQ(t->invoice_number, "INV-" + id) << id;
    EXPECT_EQ(t->local_pdf_path, "/pdf/" + id + ".pdf") << id;
  }
  for (int i = TASKS / 2; i < TASKS; ++i) {
    std::string id = "t" + std::to_string(i);
    auto t = store().get_task(id);
    ASSERT_TRUE(t);
    // The service kept sending an empty note and "10.00" for this task, so these values prove that
    // the merge left the local edit alone.
    EXPECT_EQ(t->note, "本地修改-" + id) << id;
    EXPECT_EQ(t->total_amount, "99.00") << id;
    EXPECT_EQ(t->sync_status, "pending_edit_sync") << id;
  }
  // Every result and edit waits for upload (the list is capped at 10).
  EXPECT_EQ(store().list_unsynced_tasks().size(), 10u);
}

// Six threads queue the same approval 15 times each. The 90 calls must share one operation id,
// otherwise a single request could be approved more than once.
TEST_F(StoreFixture, ConcurrentApprovalsOfOneRequestMakeOneOperation) {
  store().upsert_pending_requests(Json::array({{{"id", "r1"}}}));
  constexpr int THREADS = 6;
  constexpr int EACH = 15;
  Failures failures;
  std::mutex ids_mutex;
  std::set<std::string> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < EACH; ++k)
        failures.guard([&] {
          auto id = store().queue_approval("r1", {{"by", t}, {"k", k}});
          std::lock_guard<std::mutex> lock(ids_mutex);
          ids.insert(id);
        });
    });
  // Meanwhile a sync thread keeps failing the queued approval.
  threads.emplace_back([&] {
    for (int k = 0; k < EACH; ++k)
      failures.guard([&] {
        // The list is a snapshot: another thread may queue the approval again before it is marked
        // as failed here. Neither side may throw, and queuing after a failure must reuse the
        // existing operation.
        for (const auto& a : store().queued_approvals())
          store().mark_failed(json_text(a, "local_operation_id"), "超时");
      });
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.count.load(), 0) << (failures.messages.empty() ? "" : failures.messages.front());
  EXPECT_EQ(ids.size(), 1u);
  auto db = store().connect();
  // Counting the table directly also catches an extra row whose id was never handed back to a
  // caller.
  EXPECT_EQ(db.query_one("SELECT count(*) AS n FROM approval_queue")->integer("n"), 1);
}

TEST_F(StoreFixture, LockWaitThatRunsOutSurfacesAsError) {
  // Another connection holds the write lock for longer than the 5 s wait.
  auto blocker = db::Connection::open(db_path());
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write.
  blocker.exec_script("BEGIN IMMEDIATE");
  auto start = std::chrono::steady_clock::now();
  try {
    store().set_setting("k", "v");
    FAIL() << "the write went through a held lock";
  } catch (const db::DbError& e) {
    // busy() separates a lock that was not free in time from other database errors.
    EXPECT_TRUE(e.busy()) << e.what();
  }
  auto waited = std::chrono::steady_clock::now() - start;
  // The bound is half a second below the 5 s wait to allow for timer inaccuracy, yet still rules
  // out a write that gives up at once.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  blocker.exec_script("ROLLBACK");
  // The same store can write again once the lock is free, so the timeout left nothing behind that
  // blocks it.
  store().set_setting("k", "v");
  EXPECT_EQ(store().get_setting("k"), "v");
}

// A thread that comes straight back for the lock does not overtake a writer
// that asked for it first (SQLite's own lock lets it, again and again).
TEST_F(StoreFixture, WritersOfAProcessTakeTheLockInTheOrderTheyAskedForIt) {
  // Both threads must share one pool, because the queue of waiting writers belongs to it.
  auto pool = std::make_shared<db::ConnectionPool>(db_path(), 5000);
  std::mutex mutex;
  std::vector<std::string> order;
  // Called while the caller's write transaction is open, so the list shows the order in which the
  // lock was granted.
  auto note = [&](const std::string& who) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(who);
  };
  db::Transaction first(pool, db::TxMode::Write);
  note("A1");
  std::thread other([&] {
    db::Transaction tx(pool, db::TxMode::Write);
    note("B");
    tx.commit();
  });
  while (pool->writers().waiting() == 0) std::this_thread::yield();
  // The loop above guarantees that B is already queued when the lock is released. Without it, A2
  // might ask first and the expected order would depend on thread timing.
  first.commit();
  // A2 asks right after the first commit but finds B ahead of it, which gives A1, B, A2, A3, A4.
  for (int n = 2; n <= 4; ++n) {
    db::Transaction again(pool, db::TxMode::Write);
    note("A" + std::to_string(n));
    again.commit();
  }
  other.join();
  EXPECT_EQ(order, (std::vector<std::string>{"A1", "B", "A2", "A3", "A4"}));
}

TEST_F(StoreFixture, WriterWhoseTurnDoesNotComeInTimeGivesUpItsPlace) {
  // A wait of 30 ms keeps the test short; the holder stays open well past it.
  auto pool = std::make_shared<db::ConnectionPool>(db_path(), 30);
  // Held by pointer so that the transaction can be ended partway through the test.
  auto holder = std::make_unique<db::Transaction>(pool, db::TxMode::Write);
  try {
    db::Transaction late(pool, db::TxMode::Write);
    FAIL() << "two writers at once";
  } catch (const db::DbError& e) {
    EXPECT_TRUE(e.busy()) << e.what();
  }
  // A writer that timed out must leave the queue, or those behind it would wait for a turn that
  // nobody takes.
  EXPECT_EQ(pool->writers().waiting(), 0u);
  holder->commit();
  holder.reset();
  db::Transaction next(pool, db::TxMode::Write);  // the queue is free again
  next->execute("INSERT INTO settings (key, value) VALUES ('k', 'v')");
  next.commit();
}

namespace {

// While the hook runs the operation has just begun its transaction; a second
// writer must find the write lock taken already, before the first read.
struct WriteLockProbe {
  std::filesystem::path db;
  // Counts the write transactions begun, so an operation that never opens one is noticed as well.
  int write_begins = 0;
  int competitor_got_in = 0;
  void install() {
    // The hook is shared by all transactions, not tied to one store, and it captures this. The
    // probe must therefore stay in place and alive while the hook is installed.
    db::Transaction::set_begin_hook([this](db::TxMode mode) {
      if (mode != db::TxMode::Write) return;
      ++write_begins;
      // A wait of 0 makes the competitor fail at once if the lock is held, instead of stalling the
      // operation under test.
      auto other = db::Connection::open(db, 0);
      try {
        other.exec_script("BEGIN IMMEDIATE");
        ++competitor_got_in;
        // Gives the lock back so that the operation can carry on and the failure is reported by
        // the count, not by a blocked write.
        other.exec_script("ROLLBACK");
      } catch (const db::DbError& e) {
        // Busy is the wanted outcome; other errors would hide a broken probe and are passed on.
        if (!e.busy()) throw;
      }
    });
  }
  // Clears the hook before the probe is gone, since a later transaction would otherwise call into
  // a destroyed object.
  ~WriteLockProbe() { db::Transaction::set_begin_hook(nullptr); }
};

}  // namespace

// An operation that reads first and asks for the write lock later could decide on data that
// another writer has changed in between. Each listed operation must hold the lock from the start
// of its transaction.
TEST_F(StoreFixture, ReadThenWriteOperationsTakeTheWriteLockBeforeReading) {
  store().upsert_pending_requests(Json::array({{{"id", "r1"}}}));
  store().upsert_invoice_task(waiting_copy(1, 0));
  struct Case {
    const char* name;
    std::function<void(ClientStore&)> op;
  };
  // Filled by the queue_approval case and used by mark_failed and mark_synced, which therefore
  // have to come after it.
  std::string op_id;
  // The cases run in order on one store and build on each other: delete_cached_subject, for
  // example, removes the subject "s" that sync_subject_cache added.
  const Case cases[] = {
      {"upsert_pending_requests",
       [](ClientStore& s) {
         s.upsert_pending_requests(Json::array({{{"id", "r2"}}}));
       }},
      {"update_request_payload",
       [](ClientStore& s) {
         s.update_request_payload("r1", {{"id", "r1"}});
       }},
      {"queue_approval", [&](ClientStore& s) { op_id = s.queue_approval("r1", Json::object()); }},
      {"mark_failed", [&](ClientStore& s) { s.mark_failed(op_id, "x"); }},
      {"mark_synced", [&](ClientStore& s) { s.mark_synced(op_id); }},
      {"mark_missing_pending_requests_synced", [](ClientStore& s) { s.mark_missing_pending_requests_synced({}); }},
      {"upsert_invoice_task", [](ClientStore& s) { s.upsert_invoice_task(waiting_copy(1, 1)); }},
      {"apply_task_event",
       [](ClientStore& s) {
         s.apply_task_event({{"task_id", "t1"}, {"status", "locked"}});
       }},
      {"mark_task_success", [](ClientStore& s) { s.mark_task_success("t1", "N", "p"); }},
      {"update_task_fields",
       [](ClientStore& s) {
         s.update_task_fields("t1", {{"note", "n"}}, true);
       }},
      {"sync_subject_cache",
       [](ClientStore& s) {
         s.sync_subject_cache(Json::array({{{"public_id", "s"}}}));
       }},
      {"sync_sidebar_announcements", [](ClientStore& s) { s.sync_sidebar_announcements(Json::array()); }},
      {"delete_cached_subject", [](ClientStore& s) { s.delete_cached_subject("s"); }},
      {"save_email_config", [](ClientStore& s) { s.save_email_config({.provider = "qq", .password = "c"}); }},
      {"import_email_config_from_cloud",
       [](ClientStore& s) {
         s.import_email_config_from_cloud({{"provider", "qq"}});
       }},
      {"import_email_configs_from_cloud",
       [](ClientStore& s) {
         s.import_email_configs_from_cloud(Json::array({{{"provider", "qq"}}}));
       }},
      {"mark_email_config_sync_failed", [](ClientStore& s) { s.mark_email_config_sync_failed("x"); }},
      {"save_session", [](ClientStore& s) { s.save_session({.username = "u"}); }},
      {"set_setting", [](ClientStore& s) { s.set_setting("k", "v"); }},
  };
  for (const auto& c : cases) {
    // A new probe for each case starts both counters at zero and removes its hook at the end of
    // the pass.
    WriteLockProbe probe{db_path()};
    probe.install();
    c.op(store());
    // At least one, because an operation may use more than one write transaction.
    EXPECT_GE(probe.write_begins, 1) << c.name << " wrote outside a write transaction";
    EXPECT_EQ(probe.competitor_got_in, 0) << c.name << " let another writer in before its read";
  }
}
