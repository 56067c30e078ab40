// The task change count: every write of the tasks table moves it, whoever
// makes it in this process; other writes and writes that change nothing
// leave it, so a list read under the same count can be kept.
#include "store/client_store.hpp"
#include "store_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace kavori;
using kavori::test::StoreFixture;

namespace {

// Two calls with the same arguments give equal objects. The unchanged merge case relies on this:
// its copies have to bring nothing that the stored rows lack.
Json task(const std::string& id, const std::string& status = "pending") {
  return {{"task_id", id},
          {"buyer_name", "买方" + id},
          {"buyer_email", id + "@example.cn"},
          {"total_amount", "88.50"},
          {"items", Json::array({{{"product_name", "咨询服务"}, {"quantity", "1"}, {"unit_price", "88.50"}}})},
          {"invoice_subject", {{"id", "A"}, {"name", "主体A"}}},
          {"status", status},
          {"created_at", "2026-07-15T10:00:00+08:00"}};
}

// One write and the verdict expected of it. The write runs between two readings of the count, so
// whatever it calls is judged as a whole.
struct Case {
  const char* name;
  std::function<void(ClientStore&)> write;
  bool moves;  // whether the count must move
};

// Each case starts from tasks t1 (pending), t2 (pending, unsynced) and t3 (success).
std::vector<Case> cases() {
  return {
      {"upsert_invoice_task, new", [](ClientStore& s) { s.upsert_invoice_task(task("t9")); }, true},
      {"upsert_invoice_task, changed", [](ClientStore& s) { s.upsert_invoice_task(task("t1", "success")); }, true},
      {"merge_invoice_tasks, new",
       [](ClientStore& s) {
         // t1 equals the stored row, so the movement comes from the new t9 alone.
         s.merge_invoice_tasks(Json::array({task("t1"), task("t9")}));
       },
       true},
      {"merge_invoice_tasks, unchanged",
       [](ClientStore& s) {
         // t3 has to be passed as success, the status SetUp stored it with, for this copy to be
         // unchanged.
         s.merge_invoice_tasks(Json::array({task("t1"), task("t3", "success")}));
       },
       false},
      {"merge_invoice_tasks, unreadable only",
       [](ClientStore& s) {
         // Neither element yields a task: 1 is not an object and {} has no task_id.
         s.merge_invoice_tasks(Json::array({1, Json::object()}));
       },
       false},
      {"upsert_invoice_tasks", [](ClientStore& s) { s.upsert_invoice_tasks(Json::array({task("t9")})); }, true},
      {"apply_task_event",
       [](ClientStore& s) {
         s.apply_task_event({{"task_id", "t1"}, {"status", "success"}});
       },
       true},
      {"apply_task_event, unknown task",
       [](ClientStore& s) {
         s.apply_task_event({{"task_id", "nope"}, {"status", "success"}});
       },
       false},
      {"mark_task_running", [](ClientStore& s) { s.mark_task_running("t1"); }, true},
      {"mark_task_success", [](ClientStore& s) { s.mark_task_success("t1", "E-1", "/tmp/a.pdf"); }, true},
      {"mark_task_failed", [](ClientStore& s) { s.mark_task_failed("t1", "失败"); }, true},
      {"mark_task_retry_pending", [](ClientStore& s) { s.mark_task_retry_pending("t1", "重试"); }, true},
      {"mark_task_issue_unconfirmed", [](ClientStore& s) { s.mark_task_issue_unconfirmed("t1", "待确认"); }, true},
      {"mark_task_submitting", [](ClientStore& s) { s.mark_task_submitting("t1", "提交中"); }, true},
      {"clear_task_issue_unconfirmed",
       [](ClientStore& s) {
         // Clearing acts only on a marked task, so the mark comes first. The mark itself moves the
         // count, which is why the clear is checked on its own against a second reading.
         s.mark_task_issue_unconfirmed("t1", "待确认");
         const auto before = s.task_change_count();
         s.clear_task_issue_unconfirmed("t1");
         EXPECT_NE(s.task_change_count(), before);
       },
       true},
      {"mark_task_synced", [](ClientStore& s) { s.mark_task_synced("t2"); }, true},
      {"mark_task_sync_failed", [](ClientStore& s) { s.mark_task_sync_failed("t2", "网络"); }, true},
      {"mark_task_edit_sync_failed", [](ClientStore& s) { s.mark_task_edit_sync_failed("t2", "网络"); }, true},
      {"update_task_fields",
       [](ClientStore& s) {
         s.update_task_fields("t1", {{"buyer_name", "新买方"}});
       },
       true},
      {"update_task_status", [](ClientStore& s) { s.update_task_status("t3", "pending"); }, true},
      // Writers that go around the task operations, on the store's connections.
      {"SQL in a store transaction",
       [](ClientStore& s) {
         s.transact([](db::Connection& db) { db.execute("UPDATE invoice_tasks SET note = 'x' WHERE task_id = 't1'"); });
       },
       true},
      {"SQL on connect(), no transaction",
       [](ClientStore& s) { s.connect().execute("DELETE FROM invoice_tasks WHERE task_id = 't3'"); }, true},
      {"SQL deleting every task", [](ClientStore& s) { s.connect().exec_script("DELETE FROM invoice_tasks"); }, true},
      {"SQL inserting in a script",
       [](ClientStore& s) {
         // The script carries its own BEGIN and COMMIT, so the commit that ends this write does
         // not come from the store's transaction object.
         s.connect().exec_script(
             "BEGIN; INSERT INTO invoice_tasks (task_id, buyer_name, buyer_tax_id, total_amount, created_at, "
             "updated_at) VALUES ('t8', '', '', '1', '2026-07-15', '2026-07-15'); COMMIT");
       },
       true},
      // Other tables, reads, and writes that do not land.
      {"set_setting", [](ClientStore& s) { s.set_setting("k", "v"); }, false},
      {"upsert_pending_requests",
       [](ClientStore& s) {
         s.upsert_pending_requests(Json::array({{{"id", "r1"}, {"status", "submitted"}}}));
       },
       false},
      {"reads",
       [](ClientStore& s) {
         s.list_waiting_tasks("");
         s.list_all_tasks("");
         s.get_task("t1");
       },
       false},
      {"update_task_fields, unknown task",
       [](ClientStore& s) {
         s.update_task_fields("nope", {{"buyer_name", "x"}});
       },
       false},
  };
}

class TaskChanges : public StoreFixture {
 protected:
  // The base SetUp opens the store, so it must run before rows are added. The final true on the
  // edit of t2 marks it as waiting for upload, which gives the sync cases something to act on.
  void SetUp() override {
    StoreFixture::SetUp();
    store().upsert_invoice_task(task("t1"));
    store().upsert_invoice_task(task("t2"));
    store().update_task_fields("t2", {{"note", "改"}}, true);
    store().upsert_invoice_task(task("t3", "success"));
  }
};

TEST_F(TaskChanges, EveryWriteOfTheTasksMovesTheCountAndNothingElseDoes) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Each case on a fresh copy of the same three tasks.
    TearDown();
    // The framework has already run SetUp once for the test, so each case drops that store and
    // builds another in a new directory; the last one is left for the framework's TearDown. The
    // call resolves to the override above and so writes t1 to t3 again.
    SetUp();
    const std::vector<TaskRecord> tasks_before = store().list_all_tasks("");
    const auto before = store().task_change_count();
    c.write(store());
    const auto after = store().task_change_count();
    // Sizes first: the loop below indexes both lists with the same i, which works only while they
    // are equally long.
    bool changed = store().list_all_tasks("").size() != tasks_before.size();
    if (!changed) {
      const std::vector<TaskRecord> now = store().list_all_tasks("");
      for (std::size_t i = 0; i < now.size(); ++i) changed |= to_json(now[i]) != to_json(tasks_before[i]);
    }
    if (c.moves) {
      // Checks the case itself: a write that left the rows alone would say nothing about whether
      // real changes are counted.
      EXPECT_TRUE(changed) << "the case changes no task";
      EXPECT_GT(after, before);
    } else {
      EXPECT_FALSE(changed);
      EXPECT_EQ(after, before);
    }
  }
}

// Within the process the count belongs to the database file, not to the store object: a write
// through second shows in store(), while other, on a different path, keeps its number.
TEST_F(TaskChanges, SharedByEveryStoreOfTheFileAndOnlyOfIt) {
  ClientStore second(db_path());
  ClientStore other(data_dir_ / "other" / "client.db");
  const auto mine = store().task_change_count();
  const auto others = other.task_change_count();
  second.mark_task_running("t1");
  EXPECT_GT(store().task_change_count(), mine);
  EXPECT_EQ(second.task_change_count(), store().task_change_count());
  EXPECT_EQ(other.task_change_count(), others);
}

TEST_F(TaskChanges, MovesWhenTheWriteEndsNotBefore) {
  // A list read while a write is open but before its commit must not be
  // taken for the store's rows once the write lands.
  const auto before = store().task_change_count();
  {
    // connection() hands out a transaction that the caller must commit; leaving the scope without
    // a commit rolls it back, as the second block does.
    auto tx = store().connection();
    tx->execute("UPDATE invoice_tasks SET buyer_name = '新' WHERE task_id = 't1'");
    // The count is still the old one inside the open write, so a list of the old rows read now is
    // not kept under the number that the committed rows will have.
    EXPECT_EQ(store().task_change_count(), before);
    tx.commit();
  }
  EXPECT_GT(store().task_change_count(), before);
  // A write that is rolled back may move it too; it never lands unseen.
  const auto committed = store().task_change_count();
  {
    auto tx = store().connection();
    tx->execute("UPDATE invoice_tasks SET buyer_name = '旧' WHERE task_id = 't1'");
  }
  EXPECT_EQ(store().get_task("t1")->buyer_name, "新");
  // Either outcome of the rollback passes, but not a count that goes backwards, which could match
  // the number of an older list again.
  EXPECT_GE(store().task_change_count(), committed);
}

}  // namespace
