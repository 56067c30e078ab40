// Merging a pulled list: a copy that brings nothing new writes nothing, a
// changed copy is written as the merge rules say, whatever the local state.
#include "store/client_store.hpp"
#include "store/sqlite_db.hpp"
#include "store_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace kavori;
using kavori::test::StoreFixture;

namespace {

// The times are fixed and both present on purpose: a copy without created_at is stamped anew by
// each merge, so it could not serve as a copy that brings nothing new.
Json copy_of(const std::string& id, const std::string& status = "pending") {
  return {{"task_id", id},
          {"status", status},
          {"buyer_name", "买方" + id},
          {"buyer_tax_id", "91310000MA1" + id},
          {"buyer_email", id + "@example.cn"},
          {"total_amount", "88.50"},
          {"note", "备注"},
          {"items", Json::array({{{"product_name", "咨询服务"}, {"quantity", "1"}, {"amount", "88.50"}}})},
          {"invoice_subject",
           {{"id", "A"},
            {"name", "主体A"},
            {"tax_id", "TAXA"},
            {"province", "安徽"},
            {"bank_name", "现金"},
            {"bank_account", "0"}}},
          {"created_at", "2026-07-15T10:00:00+08:00"},
          {"updated_at", "2026-07-15T10:05:00+08:00"}};
}

// Every column of the stored row as text, read straight from the file.
std::vector<std::string> raw_row(db::Connection& db, const std::string& id) {
  // SELECT * takes in whatever columns the table has, so a column added later is compared without
  // a change to the test.
  auto row = db.query_one("SELECT * FROM invoice_tasks WHERE task_id = ?", {id});
  std::vector<std::string> out;
  // An unknown id gives an empty vector, which differs from the row of a stored task.
  if (!row) return out;
  for (std::size_t c = 0; c < row->columns().size(); ++c) out.push_back(row->columns()[c] + "=" + row->text_at(c));
  return out;
}

// Changes when another connection committed a change to the file.
long long data_version(db::Connection& db) { return db.query_one("PRAGMA data_version")->integer("data_version"); }

// Keeps the order of the list, so comparing two results checks sorting as well as membership.
std::vector<std::string> ids_of(const std::vector<TaskRecord>& list) {
  std::vector<std::string> ids;
  for (const auto& t : list) ids.push_back(t.task_id);
  return ids;
}

}  // namespace

// Each case brings task t into a local state, merges the same pulled list twice and looks at the
// second merge. The first may still settle the row; the second must report nothing written, leave
// the data version of the file alone and keep the raw row and the order of both lists.
TEST_F(StoreFixture, PullThatBringsNothingNewWritesNothingInAnyLocalState) {
  struct Case {
    const char* name;
    std::function<void(ClientStore&)> local;  // what happened here to task "t" after its first pull
    const char* server_status;
    const char* want_status;
    const char* want_sync;
  };
  // A waiting copy does not overrule local progress: a locked copy still leaves the row pending,
  // and a running copy leaves an edit with a failed upload pending. A finished copy does: success
  // at the service turns pending_sync into synced.
  const Case cases[] = {
      {"waiting as pulled", [](ClientStore&) {}, "pending", "pending", "local"},
      {"locked at the service", [](ClientStore&) {}, "locked", "pending", "local"},
      {"success not yet uploaded", [](ClientStore& s) { s.mark_task_success("t", "N1", "/p/t.pdf"); }, "pending",
       "success", "pending_sync"},
      {"success uploaded",
       [](ClientStore& s) {
         s.mark_task_success("t", "N1", "/p/t.pdf");
         s.mark_task_synced("t");
       },
       "pending", "success", "synced"},
      {"result upload failed",
       [](ClientStore& s) {
         // These calls leave a local failure whose upload failed too. The waiting copy of the
         // first merge revives the task, so the expected state is pending and local.
         s.mark_task_failed("t", "页面元素未找到");
         s.mark_task_sync_failed("t", "网络错误");
       },
       "pending", "pending", "local"},
      {"local edit waiting to be sent",
       [](ClientStore& s) {
         // The true asks for the edit to be uploaded. While that is outstanding, the pulled total
         // of 88.50 does not replace the local 99.00.
         s.update_task_fields("t", {{"note", "本地备注"}, {"total_amount", "99.00"}}, true);
       },
       "pending", "pending", "pending_edit_sync"},
      {"edit upload failed",
       [](ClientStore& s) {
         s.update_task_fields("t", {{"buyer_name", "本地名称"}}, true);
         s.mark_task_edit_sync_failed("t", "上传失败");
       },
       "running", "pending", "edit_sync_failed"},
      {"possibly issued", [](ClientStore& s) { s.mark_task_issue_unconfirmed("t", "发票可能已开具", "N2"); }, "pending",
       "pending", "local"},
      {"being issued here",
       [](ClientStore& s) {
         // The issuing mark tells a live run from a leftover one: without it the waiting copy
         // would turn running back into pending.
         s.set_task_issuing("t", true);
         s.mark_task_running("t");
       },
       "pending", "running", "local"},
      {"retry reason kept", [](ClientStore& s) { s.mark_task_retry_pending("t", "用户手动停止"); }, "pending",
       "pending", "local"},
      {"finished at the service", [](ClientStore& s) { s.mark_task_success("t", "N1", "/p/t.pdf"); }, "success",
       "success", "synced"},
  };
  // SQLite's data_version tells a connection about commits made by others, not by itself, and its
  // values compare only on the same connection. So observer stays open across the cases and is
  // used for reading only.
  auto observer = store().connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store().transact([](db::Connection& db) { db.execute("DELETE FROM invoice_tasks"); });
    store().upsert_invoice_task(copy_of("t"));
    store().upsert_invoice_task(copy_of("other"));
    c.local(store());
    // The first pull after the local change may write (a revival, the
    // service's finish time); the next ones bring nothing new.
    const Json pulled = Json::array({copy_of("t", c.server_status), copy_of("other")});
    store().merge_invoice_tasks(pulled);
    // Taken after the first merge, so these values are the settled state that the second merge has
    // to leave as it is.
    const auto row = raw_row(observer, "t");
    const auto all = ids_of(store().list_all_tasks());
    const auto history = ids_of(store().list_history_tasks());
    const long long version = data_version(observer);

    const TaskMergeResult again = store().merge_invoice_tasks(pulled);
    EXPECT_EQ(again.written, 0);
    EXPECT_TRUE(again.inserted.empty());
    // merged names the copies handled, in list order, even when none of them needed a write.
    EXPECT_EQ(again.merged, (std::vector<std::string>{"t", "other"}));
    EXPECT_EQ(data_version(observer), version);  // no commit changed the file
    EXPECT_EQ(raw_row(observer, "t"), row);
    EXPECT_EQ(ids_of(store().list_all_tasks()), all);
    EXPECT_EQ(ids_of(store().list_history_tasks()), history);
    auto t = store().get_task("t");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status, c.want_status);
    EXPECT_EQ(t->sync_status, c.want_sync);
    // The cases share the id t and one store, so a mark left set would keep a later case from
    // being revived.
    store().set_task_issuing("t", false);
  }
}

// Starts each case from a fresh insert, alters the pulled copy and follows the value to its
// column. Each row pairs the change with the way to read it back, so a further member needs just
// one more row.
TEST_F(StoreFixture, EachChangedMemberOfAPulledTaskIsWrittenAsBefore) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;                  // of the service's copy
    // May join two columns when one change has to show in both, as cancelled/synced does.
    std::function<std::string(const TaskRecord&)> get;  // the column it lands in
    std::string want;
  };
  const std::vector<Case> cases = {
      {"buyer name", [](Json& j) { j["buyer_name"] = "新买方"; }, [](const TaskRecord& t) { return t.buyer_name; },
       "新买方"},
      {"buyer tax id", [](Json& j) { j["buyer_tax_id"] = "91X"; }, [](const TaskRecord& t) { return t.buyer_tax_id; },
       "91X"},
      {"buyer e-mail", [](Json& j) { j["buyer_email"] = "n@example.cn"; },
       [](const TaskRecord& t) { return t.buyer_email; }, "n@example.cn"},
      {"total", [](Json& j) { j["total_amount"] = "90.00"; }, [](const TaskRecord& t) { return t.total_amount; },
       "90.00"},
      {"note", [](Json& j) { j["note"] = ""; }, [](const TaskRecord& t) { return t.note; }, ""},
      {"lines", [](Json& j) { j["items"][0]["quantity"] = "2"; },
       [](const TaskRecord& t) { return json_text(t.items[0], "quantity"); }, "2"},
      {"subject id", [](Json& j) { j["invoice_subject"]["id"] = "B"; },
       [](const TaskRecord& t) { return t.invoice_subject_id; }, "B"},
      {"subject name", [](Json& j) { j["invoice_subject"]["name"] = "主体B"; },
       [](const TaskRecord& t) { return t.invoice_subject_name; }, "主体B"},
      {"subject tax id", [](Json& j) { j["invoice_subject"]["tax_id"] = "TAXB"; },
       [](const TaskRecord& t) { return t.invoice_subject_tax_id; }, "TAXB"},
      {"subject province", [](Json& j) { j["invoice_subject"]["province"] = "江苏"; },
       [](const TaskRecord& t) { return t.invoice_subject_province; }, "江苏"},
      {"subject bank", [](Json& j) { j["invoice_subject"]["bank_name"] = "工商银行"; },
       [](const TaskRecord& t) { return t.invoice_subject_bank_name; }, "工商银行"},
      {"subject account", [](Json& j) { j["invoice_subject"]["bank_account"] = "6222"; },
       [](const TaskRecord& t) { return t.invoice_subject_bank_account; }, "6222"},
      {"finish time", [](Json& j) { j["finished_at"] = "2026-07-15T11:00:00+08:00"; },
       [](const TaskRecord& t) { return t.finished_at; }, "2026-07-15T11:00:00+08:00"},
      {"creation time", [](Json& j) { j["created_at"] = "2026-07-14T10:00:00+08:00"; },
       [](const TaskRecord& t) { return t.created_at; }, "2026-07-14T10:00:00+08:00"},
      {"change time", [](Json& j) { j["updated_at"] = "2026-07-16T10:00:00+08:00"; },
       [](const TaskRecord& t) { return t.updated_at; }, "2026-07-16T10:00:00+08:00"},
      {"finished at the service", [](Json& j) { j["status"] = "cancelled"; },
       [](const TaskRecord& t) { return t.status + "/" + t.sync_status; }, "cancelled/synced"},
      {"failure reason of a finished copy",
       [](Json& j) {
         // The reason travels with a finished status here; the base copy is pending and carries
         // none.
         j["status"] = "failed";
         j["failure_reason"] = "税局拒绝";
       },
       [](const TaskRecord& t) { return t.failure_reason; }, "税局拒绝"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store().transact([](db::Connection& db) { db.execute("DELETE FROM invoice_tasks"); });
    // An ASSERT, because a row left over from the previous case would be updated instead of
    // inserted, and the checks after it would start from the wrong values.
    ASSERT_EQ(store().merge_invoice_tasks(Json::array({copy_of("t")})).inserted, (std::vector<std::string>{"t"}));
    Json changed = copy_of("t");
    c.change(changed);
    // written counts tasks, not members: the last case changes two members and still gives 1.
    EXPECT_EQ(store().merge_invoice_tasks(Json::array({changed})).written, 1);
    auto t = store().get_task("t");
    ASSERT_TRUE(t);
    EXPECT_EQ(c.get(*t), c.want);
    // Then the same copy again brings nothing.
    EXPECT_EQ(store().merge_invoice_tasks(Json::array({changed})).written, 0);
  }
}

TEST_F(StoreFixture, PulledTaskWithoutCreationTimeIsStampedByEveryMergeAsBefore) {
  Json copy = copy_of("t");
  copy.erase("created_at");
  // With updated_at gone too, the change time falls back to the creation stamp, which the last
  // check compares.
  copy.erase("updated_at");
  store().upsert_invoice_task(copy);
  const std::string first = store().get_task("t")->created_at;
  // The stamp is the merge's own time: each merge writes a newer one, which
  // moves the task in the creation order exactly as it did before.
  EXPECT_EQ(store().merge_invoice_tasks(Json::array({copy})).written, 1);
  auto t = store().get_task("t");
  // The stamps are compared as text, which puts them in time order as long as both have the same
  // format and offset.
  EXPECT_GT(t->created_at, first);
  EXPECT_EQ(t->updated_at, t->created_at);
}

TEST_F(StoreFixture, ListMergeTakesRepeatedIdsInOrderAndCountsANewTaskOnce) {
  Json first = copy_of("t");
  Json second = copy_of("t");
  // The other buyer name makes the second copy a real change. Traced through the list below: t is
  // inserted (written 1), the object without task_id is skipped, and t is then updated (written
  // 2), so merged holds t twice but inserted only once.
  second["buyer_name"] = "第二份";
  const TaskMergeResult result =
      store().merge_invoice_tasks(Json::array({first, Json{{"buyer_name", "无编号"}}, second}));
  EXPECT_EQ(result.merged, (std::vector<std::string>{"t", "t"}));
  EXPECT_EQ(result.inserted, (std::vector<std::string>{"t"}));
  EXPECT_EQ(result.skipped, 1);
  EXPECT_EQ(result.written, 2);
  // The later copy in the list wins.
  EXPECT_EQ(store().get_task("t")->buyer_name, "第二份");
  // A second merge of a task stored meanwhile inserts nothing.
  EXPECT_TRUE(store().merge_invoice_tasks(Json::array({second})).inserted.empty());
  // Missing members are stored as empty texts (the NOT NULL columns too).
  ASSERT_EQ(store().merge_invoice_tasks(Json::array({Json{{"task_id", "bare"}}})).written, 1);
  auto bare = store().get_task("bare");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->buyer_name, "");
  EXPECT_EQ(bare->total_amount, "");
  // Status is the exception among the missing members: it becomes pending, not an empty text.
  EXPECT_EQ(bare->status, "pending");
}
