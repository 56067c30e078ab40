/*
 * Runs the task operations of ClientStore against a real database file and checks the rows they
 * leave: merged service copies, status events, local status changes, field edits, and the lists
 * read back. A typical test stores a copy built by task_object, changes it locally or through a
 * further copy or event, and reads it again through get. What is pinned down is how status,
 * sync_status, failure_reason, the invoice number and the finish time move together. Tests that
 * loop over cases share one store between the cases, so leftover rows and issuing marks matter
 * there.
 */
#include "store/client_store.hpp"
#include "store_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>

using namespace kavori;
using kavori::test::StoreFixture;

namespace {

// subject fills three members of the invoice subject at once: "B" gives id B, name 主体B and tax id
// TAXB. The buyer's name, tax id and e-mail are built from the task id, so tasks can be told apart
// in searches.
Json task_object(const std::string& id, const std::string& status = "pending", const std::string& subject = "A",
                 const std::string& created_at = "2026-07-15T10:00:00+08:00") {
  Json t = {{"task_id", id},
            {"buyer_name", "买方" + id},
            {"buyer_tax_id", "91310000MA1" + id},
            {"buyer_email", id + "@example.cn"},
            {"total_amount", "88.50"},
            {"note", ""},
            {"items", Json::array({{{"product_name", "咨询服务"}, {"quantity", "1"}, {"amount", "88.50"}}})},
            {"invoice_subject",
             {{"id", subject},
              {"name", "主体" + subject},
              {"tax_id", "TAX" + subject},
              {"province", "安徽"},
              {"bank_name", "现金"},
              {"bank_account", "0"}}},
            {"created_at", created_at}};
  // An empty status leaves the member out altogether, which is how a test gets a copy that names
  // no status.
  if (!status.empty()) t["status"] = status;
  return t;
}

// A missing task fails the test but still returns a default record, so the checks that follow can
// run without reading an empty optional.
TaskRecord get(ClientStore& s, const std::string& id) {
  auto t = s.get_task(id);
  EXPECT_TRUE(t) << id;
  return t.value_or(TaskRecord{});
}

std::vector<std::string> ids_of(const std::vector<TaskRecord>& list) {
  std::vector<std::string> ids;
  for (const auto& t : list) ids.push_back(t.task_id);
  return ids;
}

// The pending list holds tasks in status pending only, so false can mean running, locked or
// finished as well as absent.
bool pending_contains(ClientStore& s, const std::string& id) {
  auto ids = ids_of(s.list_pending_tasks());
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

TEST_F(StoreFixture, NewTaskEntersWithServiceStatus) {
  Json no_status = task_object("t1", "");
  // With both the status and the creation time gone, the store has to supply them: pending, and
  // its own clock.
  no_status.erase("created_at");
  store().upsert_invoice_task(no_status);
  auto t1 = get(store(), "t1");
  EXPECT_EQ(t1.status, "pending");
  EXPECT_EQ(t1.sync_status, "local");
  EXPECT_FALSE(t1.created_at.empty());      // now_iso when the service sent none
  EXPECT_EQ(t1.updated_at, t1.created_at);  // no updated_at, no finished_at: the creation time
  EXPECT_EQ(t1.invoice_subject_bank_name, "现金");
  EXPECT_EQ(t1.invoice_subject_bank_account, "0");
  EXPECT_EQ(t1.items.size(), 1u);
  EXPECT_EQ(t1.items[0]["product_name"], "咨询服务");

  Json done = task_object("t2", "success");
  done["invoice_number"] = "25312000000012345678";
  done["finished_at"] = "2026-07-15T11:00:00+08:00";
  store().upsert_invoice_task(done);
  auto t2 = get(store(), "t2");
  EXPECT_EQ(t2.status, "success");
  // A task that arrives finished has nothing to report back, so it enters as synced, while the
  // waiting t1 enters as local.
  EXPECT_EQ(t2.sync_status, "synced");
  EXPECT_EQ(t2.invoice_number, "25312000000012345678");
  EXPECT_EQ(t2.updated_at, "2026-07-15T11:00:00+08:00");  // falls back to finished_at
  EXPECT_EQ(ids_of(store().list_pending_tasks()), (std::vector<std::string>{"t1"}));

  // A status the store does not know is not rejected; the task enters as pending.
  Json odd = task_object("t3", "exploded");
  store().upsert_invoice_task(odd);
  EXPECT_EQ(get(store(), "t3").status, "pending");

  // A single copy without task_id throws, whereas merge_invoice_tasks skips such an entry and
  // counts it.
  EXPECT_THROW(store().upsert_invoice_task(Json{{"buyer_name", "x"}}), StoreInputError);
}

TEST_F(StoreFixture, PdfPathTakesLocalPdfPathEvenWhenEmpty) {
  Json a = task_object("a", "success");
  // This copy has only the member local_path, which is used when local_pdf_path is absent.
  a["local_path"] = "/old/a.pdf";
  store().upsert_invoice_task(a);
  EXPECT_EQ(get(store(), "a").local_pdf_path, "/old/a.pdf");
  Json b = task_object("b", "success");
  // The presence of local_pdf_path decides, not its content: the empty text is stored and
  // /old/b.pdf is ignored.
  b["local_pdf_path"] = "";
  b["local_path"] = "/old/b.pdf";
  store().upsert_invoice_task(b);
  EXPECT_EQ(get(store(), "b").local_pdf_path, "");
}

TEST_F(StoreFixture, UnsentEditsSurviveWaitingPulls) {
  store().upsert_invoice_task(task_object("t1"));
  Json lines = Json::array({{{"product_name", "维护费"}, {"amount", "100.00"}}});
  // The final true queues the edit for upload and sets pending_edit_sync. That state is what
  // protects the row: the copy merged next still says 88.50, yet 100.00 and the edited lines stay.
  store().update_task_fields("t1", {{"total_amount", "100.00"}, {"items_json", lines}}, true);
  store().upsert_invoice_task(task_object("t1"));
  auto t = get(store(), "t1");
  EXPECT_EQ(t.total_amount, "100.00");
  EXPECT_EQ(t.items, lines);
  EXPECT_EQ(t.sync_status, "pending_edit_sync");
  // Edits waiting for upload are listed as unsynced along with results, even though the task is
  // still pending.
  EXPECT_EQ(ids_of(store().list_unsynced_tasks()), (std::vector<std::string>{"t1"}));

  // A failed upload must not open the row to the service's older values, so edit_sync_failed
  // protects it just as pending_edit_sync does.
  store().mark_task_edit_sync_failed("t1", "上传失败");
  store().upsert_invoice_task(task_object("t1", "running"));
  t = get(store(), "t1");
  EXPECT_EQ(t.total_amount, "100.00");
  EXPECT_EQ(t.status, "pending");  // the waiting copy did not move it
  EXPECT_EQ(t.sync_status, "edit_sync_failed");
  EXPECT_EQ(t.failure_reason, "上传失败");

  // A finished state from the service always wins.
  Json done = task_object("t1", "success");
  done["invoice_number"] = "N1";
  store().upsert_invoice_task(done);
  t = get(store(), "t1");
  EXPECT_EQ(t.status, "success");
  EXPECT_EQ(t.sync_status, "synced");
  // The finished copy also replaces the local edit: the total goes from 100.00 back to the 88.50
  // of the service.
  EXPECT_EQ(t.total_amount, "88.50");
  EXPECT_EQ(t.invoice_number, "N1");
}

// Each case gives task t a local history, merges one copy from the service and checks the status,
// the sync state, the reason and the number that result. Add a row here when a merge rule changes.
TEST_F(StoreFixture, MergeDecisionTable) {
  struct Case {
    const char* name;
    std::function<void(ClientStore&)> local;  // local history of task "t"
    const char* server_status;
    const char* want_status;
    const char* want_sync;
    const char* want_reason;
    const char* want_number;
  };
  // The rule in short: a finished copy sets the status; a waiting copy leaves success and
  // need_manual alone and puts a failed or abandoned task back to pending. For example,
  // mark_task_failed leaves failed and pending_sync with a reason; the pending copy turns that
  // into pending and local with an empty reason, so the task can be tried again.
  const Case cases[] = {
      {"failed locally, service waiting: revived", [](ClientStore& s) { s.mark_task_failed("t", "浏览器未打开"); },
       "pending", "pending", "local", "", ""},
      {"crash left running: revived", [](ClientStore& s) { s.mark_task_running("t"); }, "pending", "pending", "local",
       "", ""},
      {"being issued here: stays running",
       [](ClientStore& s) {
         // The mark and the status go together here: running with the mark is a run in progress,
         // running without it is a leftover.
         s.set_task_issuing("t", true);
         s.mark_task_running("t");
       },
       "pending", "running", "local", "", ""},
      {"issue over, still running: revived",
       [](ClientStore& s) {
         // The run has ended but the row still says running, as no closing status was written.
         // With the mark gone the waiting copy may revive it.
         s.set_task_issuing("t", true);
         s.mark_task_running("t");
         s.set_task_issuing("t", false);
       },
       "pending", "pending", "local", "", ""},
      {"being issued here, finished at the service: finished",
       [](ClientStore& s) {
         // The mark holds off waiting copies only; cancelled from the service is written even
         // during a run.
         s.set_task_issuing("t", true);
         s.mark_task_running("t");
       },
       "cancelled", "cancelled", "synced", "", ""},
      {"success unreported stays", [](ClientStore& s) { s.mark_task_success("t", "LOCAL1", "/p.pdf"); }, "pending",
       "success", "pending_sync", "", "LOCAL1"},
      {"success reported stays",
       [](ClientStore& s) {
         // Once the result is uploaded the service may still send an older waiting copy. It must
         // not reopen the task, or the invoice could be issued twice.
         s.mark_task_success("t", "LOCAL1", "/p.pdf");
         s.mark_task_synced("t");
       },
       "pending", "success", "synced", "", "LOCAL1"},
      {"need_manual stays", [](ClientStore& s) { s.upsert_invoice_task(task_object("t", "need_manual")); }, "running",
       "need_manual", "synced", "", ""},
      {"retry reason kept while pending", [](ClientStore& s) { s.mark_task_retry_pending("t", "用户手动停止"); },
       "locked", "pending", "local", "用户手动停止", ""},
      // The status follows the service; the number of the invoice issued here stays.
      {"service finished overrides local success", [](ClientStore& s) { s.mark_task_success("t", "LOCAL1", "/p.pdf"); },
       "cancelled", "cancelled", "synced", "", "LOCAL1"},
  };
  // Makes the buyer name differ in each case, so every pulled copy brings a change and the merge
  // has something to write.
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "t";
    SCOPED_TRACE(c.name);
    {
      auto tx = store().connection();
      tx->execute("DELETE FROM invoice_tasks");
      // Without this commit the delete would be rolled back at the end of the block and the next
      // case would start from the old row.
      tx.commit();
    }
    store().upsert_invoice_task(task_object(id));
    c.local(store());
    Json pulled = task_object(id, c.server_status);
    pulled["buyer_name"] = "新名称" + std::to_string(++n);
    store().upsert_invoice_task(pulled);
    auto t = get(store(), id);
    EXPECT_EQ(t.status, c.want_status);
    EXPECT_EQ(t.sync_status, c.want_sync);
    EXPECT_EQ(t.failure_reason, c.want_reason);
    EXPECT_EQ(t.invoice_number, c.want_number);
    EXPECT_EQ(t.buyer_name, "新名称" + std::to_string(n));  // details always follow the service
    // The mark would otherwise reach the next case, which uses the same id, and keep its running
    // task from being revived.
    store().set_task_issuing(id, false);
  }
}

TEST_F(StoreFixture, FinishedCopyKeepsTheInvoiceIssuedHereUnlessItNamesOne) {
  struct Case {
    const char* name;
    // A null here is a marker for the test itself: the member is then left out of the copy. An
    // empty text is sent as it is, so absent and empty are tested apart.
    Json service_number, service_path;  // null: the copy lacks the member
    const char* want_number;
    const char* want_path;
  };
  const std::vector<Case> cases = {
      {"copy without number or path", nullptr, nullptr, "LOCAL1", "/fapiao_pdf/甲.pdf"},
      {"copy with empty number and path", "", "", "LOCAL1", "/fapiao_pdf/甲.pdf"},
      {"copy naming its own", "SVC9", "D:\\other\\乙.pdf", "SVC9", "D:\\other\\乙.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store().upsert_invoice_task(task_object("f"));
    // The row of the previous case is not deleted. This call puts LOCAL1 and its path back, so
    // each copy meets the same number and path.
    store().mark_task_success("f", "LOCAL1", "/fapiao_pdf/甲.pdf");
    Json copy = task_object("f", "cancelled");
    // Only a number that is not empty may replace the stored one: "" keeps LOCAL1, "SVC9" takes
    // its place. The path follows the same rule.
    if (!c.service_number.is_null()) copy["invoice_number"] = c.service_number;
    if (!c.service_path.is_null()) copy["local_pdf_path"] = c.service_path;
    store().upsert_invoice_task(copy);
    auto t = get(store(), "f");
    EXPECT_EQ(t.status, "cancelled");
    EXPECT_EQ(t.sync_status, "synced");
    EXPECT_EQ(t.invoice_number, c.want_number);
    EXPECT_EQ(t.local_pdf_path, c.want_path);
  }
}

TEST_F(StoreFixture, WaitingEventLeavesATaskBeingIssuedRunning) {
  store().upsert_invoice_task(task_object("t1"));
  // While this mark is set, waiting events are turned away as waiting copies are; false from
  // apply_task_event says that nothing was applied.
  store().set_task_issuing("t1", true);
  store().mark_task_running("t1");
  EXPECT_FALSE(store().apply_task_event({{"task_id", "t1"}, {"status", "pending"}}));
  EXPECT_EQ(get(store(), "t1").status, "running");
  // Another store file with the same task id is not affected.
  ClientStore other(store().data_dir() / "other" / "client.db");
  other.upsert_invoice_task(task_object("t1"));
  other.mark_task_running("t1");
  // The mark belongs to one store file. The same id in the other file is running too, but without
  // the mark, so the same event is accepted there and sets pending.
  EXPECT_FALSE(other.task_issuing("t1"));
  EXPECT_TRUE(other.apply_task_event({{"task_id", "t1"}, {"status", "pending"}}));
  EXPECT_EQ(get(other, "t1").status, "pending");
  store().set_task_issuing("t1", false);
  // The very event refused above now goes through, so the mark was the only obstacle.
  EXPECT_TRUE(store().apply_task_event({{"task_id", "t1"}, {"status", "pending"}}));
  EXPECT_EQ(get(store(), "t1").status, "pending");
}

TEST_F(StoreFixture, LocalFinishGetsServiceFinishedAtFromWaitingCopy) {
  store().upsert_invoice_task(task_object("t"));
  store().mark_task_success("t", "N", "/x.pdf");
  // mark_task_success stamps a local finish time first, so the empty value checked below is known
  // to come from the merge.
  EXPECT_FALSE(get(store(), "t").finished_at.empty());
  store().upsert_invoice_task(task_object("t"));
  auto t = get(store(), "t");
  EXPECT_EQ(t.status, "success");
  // The waiting copy has no finished_at, and the merge takes that over as an empty text, even
  // though the status and the PDF path from here stay.
  EXPECT_EQ(t.finished_at, "");
  EXPECT_EQ(t.local_pdf_path, "/x.pdf");
}

TEST_F(StoreFixture, TaskEvents) {
  store().upsert_invoice_task(task_object("t1"));
  // The blanks around the id are trimmed before the task is looked up.
  Json finished = {{"task_id", " t1 "},
                   {"status", "success"},
                   {"finished_at", "2026-07-15T12:00:00+08:00"},
                   {"invoice_number", "E-1"},
                   {"updated_at", "2026-07-15T12:00:01+08:00"}};
  EXPECT_TRUE(store().apply_task_event(finished));
  EXPECT_FALSE(pending_contains(store(), "t1"));
  auto hist = store().list_history_tasks();
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].status, "success");
  // The event came from the service, so there is no result to upload and the task does not pass
  // through pending_sync.
  EXPECT_EQ(hist[0].sync_status, "synced");
  EXPECT_EQ(hist[0].invoice_number, "E-1");
  EXPECT_EQ(hist[0].updated_at, "2026-07-15T12:00:01+08:00");

  // Waiting event on a finished task, unknown id, bad status: ignored.
  auto before = get(store(), "t1");
  EXPECT_FALSE(store().apply_task_event({{"task_id", "t1"}, {"status", "pending"}}));
  EXPECT_FALSE(store().apply_task_event({{"task_id", "nope"}, {"status", "success"}}));
  EXPECT_FALSE(store().apply_task_event({{"task_id", "t1"}, {"status", "weird"}}));
  EXPECT_FALSE(store().apply_task_event({{"status", "success"}}));
  auto after = get(store(), "t1");
  // Compares the whole record, so an ignored event may not even touch updated_at.
  EXPECT_EQ(to_json(after), to_json(before));

  // A finished event without number keeps the stored one.
  EXPECT_TRUE(store().apply_task_event({{"task_id", "t1"}, {"status", "failed"}, {"failure_reason", "作废"}}));
  after = get(store(), "t1");
  EXPECT_EQ(after.status, "failed");
  // The two missing members are treated differently: the number keeps its stored value, because
  // losing it would lose the invoice, while the finish time of the earlier success is emptied.
  EXPECT_EQ(after.invoice_number, "E-1");
  EXPECT_EQ(after.failure_reason, "作废");
  EXPECT_EQ(after.finished_at, "");
}

TEST_F(StoreFixture, WaitingEventsMoveBetweenWaitingStatuses) {
  store().upsert_invoice_task(task_object("t1"));
  // Unlike a waiting copy in a merge, a waiting event does set the status: locked takes the task
  // out of the pending list and the next event brings it back.
  EXPECT_TRUE(store().apply_task_event({{"task_id", "t1"}, {"status", "locked"}}));
  EXPECT_FALSE(pending_contains(store(), "t1"));
  EXPECT_TRUE(store().apply_task_event({{"task_id", "t1"}, {"status", "pending"}}));
  EXPECT_TRUE(pending_contains(store(), "t1"));
  // Edits waiting to be sent are not disturbed by a waiting event.
  store().update_task_fields("t1", {{"note", "改"}}, true);
  // Refused because the edit above left the row in pending_edit_sync, not because of the status
  // running as such.
  EXPECT_FALSE(store().apply_task_event({{"task_id", "t1"}, {"status", "running"}}));
  EXPECT_EQ(get(store(), "t1").status, "pending");
  // An event never touches the PDF path or details.
  store().update_task_fields("t1", {{"local_pdf_path", "/keep.pdf"}});
  // A finished event is applied in spite of the unsent edit. It carries only status members, so
  // the edited note and the path survive, whereas a finished copy would replace the details.
  EXPECT_TRUE(store().apply_task_event({{"task_id", "t1"}, {"status", "success"}, {"invoice_number", "N"}}));
  EXPECT_EQ(get(store(), "t1").local_pdf_path, "/keep.pdf");
  EXPECT_EQ(get(store(), "t1").note, "改");
}

TEST_F(StoreFixture, LocalTransitions) {
  store().upsert_invoice_task(task_object("t1"));
  store().mark_task_running("t1");
  EXPECT_EQ(get(store(), "t1").status, "running");
  EXPECT_FALSE(pending_contains(store(), "t1"));
  // Reasons are cut to 1000. The text is plain ASCII, so its size in bytes equals its number of
  // characters.
  store().mark_task_retry_pending("t1", std::string(1200, 'r'));
  auto t = get(store(), "t1");
  EXPECT_TRUE(pending_contains(store(), "t1"));
  EXPECT_EQ(t.sync_status, "local");
  EXPECT_EQ(t.failure_reason.size(), 1000u);
  // Success clears the reason kept from the retry and queues the result for upload. One stamp
  // serves both the finish and the change time, hence their equality below.
  store().mark_task_success("t1", "N-1", "/pdf/1.pdf");
  t = get(store(), "t1");
  EXPECT_EQ(t.status, "success");
  EXPECT_EQ(t.sync_status, "pending_sync");
  EXPECT_EQ(t.failure_reason, "");
  EXPECT_EQ(t.invoice_number, "N-1");
  EXPECT_EQ(t.local_pdf_path, "/pdf/1.pdf");
  EXPECT_EQ(t.finished_at, t.updated_at);
  // Only the sync state and the reason change; the task has still succeeded and its result remains
  // to be sent.
  store().mark_task_sync_failed("t1", "网络错误");
  EXPECT_EQ(get(store(), "t1").sync_status, "sync_failed");
  EXPECT_EQ(get(store(), "t1").failure_reason, "网络错误");
  store().mark_task_synced("t1");
  EXPECT_EQ(get(store(), "t1").sync_status, "synced");
  EXPECT_EQ(get(store(), "t1").failure_reason, "网络错误");  // synced does not touch the reason
  // The leftover reason does not matter to this list: synced alone takes the task off it.
  EXPECT_TRUE(store().list_unsynced_tasks().empty());

  store().upsert_invoice_task(task_object("t2"));
  // A failure is a result as well and is queued for upload like a success.
  store().mark_task_failed("t2", "表单错误");
  EXPECT_EQ(get(store(), "t2").status, "failed");
  EXPECT_EQ(get(store(), "t2").sync_status, "pending_sync");

  // Unknown ids change nothing and do not fail.
  store().mark_task_running("ghost");
  store().mark_task_success("ghost", "x", "y");
  EXPECT_FALSE(store().get_task("ghost"));
}

TEST_F(StoreFixture, UpdateTaskFieldsAndStatus) {
  store().upsert_invoice_task(task_object("t1"));
  auto before = get(store(), "t1");
  // None of the three members may be edited this way. The true would normally set
  // pending_edit_sync, so an equal record also shows that the sync state is left alone when no
  // permitted field remains.
  store().update_task_fields("t1", {{"status", "success"}, {"task_id", "x"}, {"invoice_number", "n"}}, true);
  EXPECT_EQ(to_json(get(store(), "t1")), to_json(before));  // nothing allowed: nothing written

  // Puts a sync state and a reason in the row, so the next edits can show whether they touch them.
  store().mark_task_sync_failed("t1", "old error");
  // The number 12.5 is stored as the text "12.5". Without the true this is a local change only, so
  // sync_failed and the old reason stay.
  store().update_task_fields("t1", {{"buyer_email", "new@example.cn"}, {"total_amount", 12.5}, {"note", "备注"}});
  auto t = get(store(), "t1");
  EXPECT_EQ(t.buyer_email, "new@example.cn");
  EXPECT_EQ(t.total_amount, "12.5");
  EXPECT_EQ(t.note, "备注");
  EXPECT_EQ(t.sync_status, "sync_failed");
  EXPECT_EQ(t.failure_reason, "old error");
  // The same kind of edit with the true: the task is queued for upload as an edit and the reason
  // of the earlier failure is dropped.
  store().update_task_fields("t1", {{"items_json", Json::array({{{"product_name", "技术服务"}}})}}, true);
  t = get(store(), "t1");
  EXPECT_EQ(t.sync_status, "pending_edit_sync");
  EXPECT_EQ(t.failure_reason, "");
  EXPECT_EQ(t.items[0]["product_name"], "技术服务");
  {
    auto db = store().connect();
    // Read from the column itself, since the parsed record would hide the stored form: compact
    // JSON with the Chinese text as plain UTF-8, not as escapes.
    EXPECT_EQ(db.query_one("SELECT items_json FROM invoice_tasks WHERE task_id = 't1'")->text("items_json"),
              R"([{"product_name":"技术服务"}])");
  }

  // Setting success by hand counts as a result: it is stamped with a finish time and queued for
  // upload.
  store().update_task_status("t1", "success");
  t = get(store(), "t1");
  EXPECT_EQ(t.status, "success");
  EXPECT_EQ(t.sync_status, "pending_sync");
  EXPECT_FALSE(t.finished_at.empty());
  store().update_task_status("t1", "pending");
  t = get(store(), "t1");
  EXPECT_EQ(t.status, "pending");
  // Going back to pending empties the finish time but leaves pending_sync, so the change still has
  // to be reported.
  EXPECT_EQ(t.sync_status, "pending_sync");
  EXPECT_EQ(t.finished_at, "");
  try {
    // Only some statuses can be set by hand, and failed is not among them. A try block is used
    // because the text of the error is checked too.
    store().update_task_status("t1", "failed");
    FAIL() << "expected an error";
  } catch (const StoreInputError& e) {
    EXPECT_STREQ(e.what(), "不支持的状态: failed");
  }
  // The refused call must have left the row unchanged.
  EXPECT_EQ(get(store(), "t1").status, "pending");
}

TEST_F(StoreFixture, TaskListOrders) {
  store().upsert_invoice_task(task_object("old", "pending", "A", "2026-07-01T08:00:00+08:00"));
  store().upsert_invoice_task(task_object("new", "pending", "B", "2026-07-02T08:00:00+08:00"));
  store().mark_task_running("old");  // updated later, still older by creation
  store().mark_task_retry_pending("old", "");
  // The two lists run in opposite directions: all tasks newest first, pending ones oldest first.
  // Both go by the creation time, so the later change to old does not move it.
  EXPECT_EQ(ids_of(store().list_all_tasks()), (std::vector<std::string>{"new", "old"}));
  EXPECT_EQ(ids_of(store().list_pending_tasks()), (std::vector<std::string>{"old", "new"}));
  // A subject id narrows the list to that subject; without one the tasks of all subjects are
  // returned.
  EXPECT_EQ(ids_of(store().list_pending_tasks("B")), (std::vector<std::string>{"new"}));
  EXPECT_TRUE(store().list_all_tasks("no-such-subject").empty());
  EXPECT_EQ(get(store(), "old").created_at, "2026-07-01T08:00:00+08:00");
}

// The section's list reads its columns and lines by its own road: it must
// give what the full records of the same tasks give, in their order.
TEST_F(StoreFixture, WaitingListAsTheFullRecordsGiveIt) {
  // Seven statuses against nine line texts: the lengths share no factor, so thirty tasks meet many
  // different pairs. For example t14 gets 14 % 7 = 0, pending, and 14 % 9 = 5, the quoted name
  // with plain numbers.
  const std::vector<std::string> statuses = {"pending",     "running",   "success", "failed",
                                             "need_manual", "cancelled", "locked"};
  // nullptr becomes SQL NULL. Several of these texts are not valid line lists, which is why they
  // are written by SQL below and not through a task copy.
  const std::vector<const char*> stored_lines = {
      nullptr,
      "",
      "[]",
      R"([{"product_name":"咨询服务","quantity":"1","unit_price":"88.50","amount":"88.50"}])",
      R"([{"product_name":"服务A","quantity":"2","unit_price":"50.50"},{"product_name":"服务B","unit_price":"3"}])",
      R"([{"product_name":"引号\"名","quantity":2,"unit_price":50.5}])",
      R"([{"product_name":"a"},"x",{"quantity":"3","quantity":"4"}])",
      R"({"product_name":"not a list"})",
      "not json",
  };
  auto db = store().connect();
  for (std::size_t n = 0; n < 30; ++n) {
    const std::string id = "t" + std::to_string(n);
    // Some share a creation time, so the later stamps and the row order decide.
    const std::string created = "2026-07-" + std::to_string(10 + n % 4) + "T10:00:00+08:00";
    store().upsert_invoice_task(task_object(id, statuses[n % statuses.size()], n % 3 ? "A" : "B", created));
    const char* lines = stored_lines[n % stored_lines.size()];
    db.execute(
        "UPDATE invoice_tasks SET items_json = ?, updated_at = ? WHERE task_id = ?",
        {lines ? db::Param(lines) : db::Param(nullptr), "2026-07-20T0" + std::to_string(n % 5) + ":00:00+08:00", id});
  }
  // Marked running first, then unconfirmed, which sets it back to pending with the mark, so t0
  // stays in the waiting list.
  store().mark_task_running("t0");
  store().mark_task_issue_unconfirmed("t0", "发票可能已开具，请在税局确认：等待发票下载按钮超时", "", "");
  // Of 0 to 29, ten numbers give 0 or 1 for n % 7 and so enter as pending or running. This call
  // takes t7 out, which leaves the nine counted at the end.
  store().mark_task_failed("t7", "失败原因");
  store().mark_task_retry_pending("t14", "重试原因");
  // t21 is pending, so its NULL columns do reach the waiting list and must read the same there as
  // in the full record.
  db.execute("UPDATE invoice_tasks SET buyer_email = NULL, failure_reason = NULL WHERE task_id = 't21'");

  std::map<std::string, WaitingTaskRow> all;
  for (const std::string subject : {"", "A", "B", "no-such-subject"}) {
    SCOPED_TRACE(subject);
    // The expectation is built from the full records with the same filter and order, so the two
    // ways of reading check each other and no order has to be written out here.
    std::vector<WaitingTaskRow> expected;
    for (const TaskRecord& t : store().list_all_tasks(subject)) {
      if (t.status != "pending" && t.status != "running") continue;
      expected.push_back({t.task_id, t.buyer_name, t.buyer_email, t.total_amount, t.status, t.failure_reason,
                          t.issue_unconfirmed, task_line_fields(t.items)});
    }
    const std::vector<WaitingTaskRow> rows = store().list_waiting_tasks(subject);
    // An ASSERT, because the loop below uses one index for both lists.
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], expected[i]) << rows[i].task_id;
    // Each task turns up twice, under "" and under its own subject; emplace keeps the first, so
    // the map counts tasks and not rows.
    for (const WaitingTaskRow& row : rows) all.emplace(row.task_id, row);
  }
  // The cases above are in the list: the mark, a reason, two lines, a number.
  ASSERT_EQ(all.size(), 9u);
  EXPECT_TRUE(all["t0"].issue_unconfirmed);
  EXPECT_EQ(all["t14"].failure_reason, "重试原因");
  // 22 % 9 = 4 picks the list with two services; the second has no quantity, which reads as an
  // empty text.
  EXPECT_EQ(all["t22"].lines, (std::vector<TaskLineFields>{{"服务A", "2", "50.50"}, {"服务B", "", "3"}}));
  // Quantity and price are JSON numbers in this text, yet they come out as the texts 2 and 50.5.
  EXPECT_EQ(all["t14"].lines, (std::vector<TaskLineFields>{{"引号\"名", "2", "50.5"}}));
  // 15 % 9 = 6: the bare "x" between the objects gives no line, and of the repeated quantity the
  // last value, 4, counts.
  EXPECT_EQ(all["t15"].lines, (std::vector<TaskLineFields>{{"a", "", ""}, {"", "4", ""}}));
}

TEST_F(StoreFixture, UnsyncedListIsCappedAndOldestFirst) {
  for (int i = 0; i < 12; ++i) {
    std::string id = "t" + std::to_string(i);
    store().upsert_invoice_task(task_object(id));
    store().mark_task_success(id, "N" + std::to_string(i), "");
  }
  auto list = store().list_unsynced_tasks();
  // Twelve tasks wait for upload but one call returns ten at most, so the rest have to be fetched
  // by a later call.
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list.front().task_id, "t0");
  // Equal stamps are allowed, since quick writes may fall on the same time.
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LE(list[i - 1].updated_at, list[i].updated_at);

  // Stored order and time order apart: the last written task was changed first.
  {
    auto db = store().connect();
    for (int i = 0; i < 12; ++i) {
      char stamp[32];
      // Turns the order round: t0 gets second 40 and t11 gets second 29. Oldest first then means
      // t11 down to t2, and the cap leaves out t1 and t0, the two changed last.
      std::snprintf(stamp, sizeof stamp, "2026-07-15T10:00:%02d+00:00", 40 - i);
      db.execute("UPDATE invoice_tasks SET updated_at = ? WHERE task_id = ?",
                 {std::string(stamp), "t" + std::to_string(i)});
    }
  }
  std::vector<std::string> ids;
  for (const auto& t : store().list_unsynced_tasks()) ids.push_back(t.task_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"t11", "t10", "t9", "t8", "t7", "t6", "t5", "t4", "t3", "t2"}));
}

TEST_F(StoreFixture, HistoryOrderSearchAndPaging) {
  // Stores a task as finished at the service with the given times and number. The creation time is
  // passed separately so that it can disagree with the finish time.
  auto finished = [&](const std::string& id, const std::string& subject, const std::string& buyer,
                      const std::string& created, const std::string& finished_at, const std::string& number) {
    Json t = task_object(id, "success", subject, created);
    t["buyer_name"] = buyer;
    t["finished_at"] = finished_at;
    t["invoice_number"] = number;
    store().upsert_invoice_task(t);
  };
  // Five of subject A whose names contain "科技", finished at 10:01..10:05.
  for (int i = 1; i <= 5; ++i)
    finished("a" + std::to_string(i), "A", "上海科技" + std::to_string(i), "2026-07-01T08:00:00+08:00",
             "2026-07-15T10:0" + std::to_string(i) + ":00+08:00", "NA" + std::to_string(i));
  // Created after the tasks of subject A but finished a day before them, so it has to come last in
  // the history.
  finished("b1", "B", "北京商贸", "2026-07-01T09:00:00+08:00", "2026-07-14T09:00:00+08:00", "SPECIAL-777");
  // Three waiting statuses, none of which may show up in the history or its counts, although they
  // belong to subject A.
  store().upsert_invoice_task(task_object("w1", "pending", "A"));
  store().upsert_invoice_task(task_object("w2", "running", "A"));
  store().upsert_invoice_task(task_object("w3", "locked", "A"));

  EXPECT_EQ(store().count_history_tasks("A", "buyer_name", "科技"), 5);
  // Newest finish first gives a5, a4, then a3, a2, then a1, so the second page of two is a3 and
  // a2.
  EXPECT_EQ(ids_of(store().list_history_tasks_page("A", "buyer_name", "科技", 2, 2)),
            (std::vector<std::string>{"a3", "a2"}));
  // Five matches fill three pages; a page past the end is empty and not an error.
  EXPECT_TRUE(store().list_history_tasks_page("A", "buyer_name", "科技", 4, 2).empty());
  // The blanks around the keyword are trimmed and case is ignored, so " special " finds
  // SPECIAL-777.
  EXPECT_EQ(ids_of(store().list_history_tasks_page("", "invoice_number", " special ", 1, 20)),
            (std::vector<std::string>{"b1"}));
  EXPECT_EQ(store().count_history_tasks("", "invoice_number", "special"), 1);
  EXPECT_EQ(store().count_history_tasks(), 6);  // waiting tasks never appear
  EXPECT_EQ(store().count_history_tasks("nobody"), 0);
  EXPECT_EQ(ids_of(store().list_history_tasks()), (std::vector<std::string>{"a5", "a4", "a3", "a2", "a1", "b1"}));
  // An unknown search field means buyer_name; it never reaches the SQL text.
  EXPECT_EQ(store().count_history_tasks("", "buyer_name) OR (1=1", "北京"), 1);

  // LIKE wildcards in the keyword keep their meaning, quotes are plain text.
  EXPECT_EQ(store().count_history_tasks("", "invoice_number", "NA_"), 5);
  // A bare % matches each of the six finished tasks, just as no keyword would.
  EXPECT_EQ(store().count_history_tasks("", "invoice_number", "%"), 6);
  EXPECT_EQ(store().count_history_tasks("", "buyer_name", "' OR '1'='1"), 0);
  EXPECT_EQ(store().count_history_tasks("", "buyer_email", "A1@EXAMPLE"), 1);  // case-insensitive

  // Page size 0 means 20, 500 means 200; page 0 is page 1.
  for (int i = 0; i < 230; ++i)
    finished("m" + std::to_string(1000 + i), "M", "批量", "2026-06-01T00:00:00+08:00", "2026-06-02T00:00:00+08:00",
             "M" + std::to_string(i));
  // With 230 tasks stored there are more than either limit allows, so 20 and 200 come from the
  // limits and not from a lack of rows.
  EXPECT_EQ(store().list_history_tasks_page("M", "buyer_name", "", 1, 0).size(), 20u);
  EXPECT_EQ(store().list_history_tasks_page("M", "buyer_name", "", 1, 500).size(), 200u);
  // These tasks share both their times, so equal results also need ties to be returned in a steady
  // order.
  EXPECT_EQ(ids_of(store().list_history_tasks_page("M", "buyer_name", "", 0, 5)),
            ids_of(store().list_history_tasks_page("M", "buyer_name", "", 1, 5)));
}

TEST_F(StoreFixture, HistoryOrderPrefersFinishTime) {
  Json early = task_object("early", "success", "A", "2026-07-01T08:00:00+08:00");
  // Created first but finished last: by creation time late would lead, by finish time early does.
  early["finished_at"] = "2026-07-20T08:00:00+08:00";
  Json late = task_object("late", "success", "A", "2026-07-10T08:00:00+08:00");
  late["finished_at"] = "2026-07-11T08:00:00+08:00";
  store().upsert_invoice_task(early);
  store().upsert_invoice_task(late);
  EXPECT_EQ(ids_of(store().list_history_tasks()), (std::vector<std::string>{"early", "late"}));
}

TEST_F(StoreFixture, TaskRecordHasTwentyOneMembersAndSurvivesReopen) {
  Json t = task_object("t1");
  t["note"] = "含中文的备注";
  store().upsert_invoice_task(t);
  store().mark_task_success("t1", "N-1", "/pdf/a.pdf");
  // From here on the values come from the file through a new store object, not from anything the
  // first one may have held in memory.
  reopen();
  auto rec = get(store(), "t1");
  Json j = to_json(rec);
  // Guards the shape of the JSON record: adding or dropping a member has to be a deliberate change
  // here too.
  EXPECT_EQ(j.size(), 21u);
  EXPECT_EQ(rec.note, "含中文的备注");
  EXPECT_EQ(rec.status, "success");
  EXPECT_EQ(rec.sync_status, "pending_sync");
  EXPECT_EQ(rec.invoice_number, "N-1");
}

TEST_F(StoreFixture, IssueUnconfirmedMarkKeepsWhatTheRunLearned) {
  store().upsert_invoice_task(task_object("t1"));
  store().mark_task_running("t1");
  // The first attempt learned the number but had no file, the second call has the file but no
  // number. Each passes an empty text for what it lacks, and the row has to end up with both.
  store().mark_task_issue_unconfirmed("t1", "发票可能已开具，请在税局确认：等待发票下载按钮超时",
                                      "26342000002239653841", "");
  store().mark_task_issue_unconfirmed("t1", "发票可能已开具，请在税局确认：发票文件下载失败", "", "/pdf/t1.pdf");
  auto t = get(store(), "t1");
  EXPECT_TRUE(t.issue_unconfirmed);
  // The mark also ends the running status, so the task does not look as if a run were still under
  // way.
  EXPECT_EQ(t.status, "pending");
  EXPECT_EQ(t.sync_status, "local");
  EXPECT_EQ(t.failure_reason, "发票可能已开具，请在税局确认：发票文件下载失败");
  // An empty value never wipes out what an earlier attempt learned.
  EXPECT_EQ(t.invoice_number, "26342000002239653841");
  EXPECT_EQ(t.local_pdf_path, "/pdf/t1.pdf");
  // Still listed: the runner decides to leave it alone.
  EXPECT_TRUE(pending_contains(store(), "t1"));
  // Whether the invoice exists is still open, so there is no result to upload yet.
  EXPECT_TRUE(store().list_unsynced_tasks().empty());
  reopen();
  // The mark is stored in the file; if a restart lost it, the task would look like any other
  // pending one and could be issued again.
  EXPECT_TRUE(get(store(), "t1").issue_unconfirmed);
}

// Shows what may lift the mark: a finished copy or event, a success recorded here, or a status set
// by hand. Waiting copies and events change the status at most and keep the mark with its reason.
TEST_F(StoreFixture, IssueUnconfirmedMarkAgainstTheService) {
  const std::string reason = "发票可能已开具，请在税局确认：等待发票下载按钮超时";
  struct Case {
    const char* name;
    std::function<void(ClientStore&)> act;
    bool marked;
    std::string status;
    std::string failure_reason;
  };
  // The cases below capture this helper by reference, so it has to outlive their calls; both live
  // until the end of the test.
  auto waiting_event = [](const char* status) {
    return Json{{"task_id", "t1"}, {"status", status}, {"updated_at", "2026-07-15T11:00:00+08:00"}};
  };
  const std::vector<Case> cases = {
      {"waiting copy", [](ClientStore& s) { s.upsert_invoice_task(task_object("t1")); }, true, "pending", reason},
      {"running event, then waiting copy",
       [&](ClientStore& s) {
         // The event moves the row to running, then the pending copy brings it back to pending.
         // The mark and the reason have to survive both steps.
         EXPECT_TRUE(s.apply_task_event(waiting_event("running")));
         s.upsert_invoice_task(task_object("t1"));
       },
       true, "pending", reason},
      {"locked event", [&](ClientStore& s) { EXPECT_TRUE(s.apply_task_event(waiting_event("locked"))); }, true,
       "locked", reason},
      {"finished copy",
       [](ClientStore& s) {
         // With the matter settled by the service, the warning text goes together with the mark.
         Json done = task_object("t1", "success");
         done["invoice_number"] = "26342000000000000001";
         s.upsert_invoice_task(done);
       },
       false, "success", ""},
      {"finished event",
       [](ClientStore& s) {
         // The event brings its own reason, which takes the place of the warning.
         EXPECT_TRUE(
             s.apply_task_event(Json{{"task_id", "t1"}, {"status", "cancelled"}, {"failure_reason", "已作废"}}));
       },
       false, "cancelled", "已作废"},
      {"merchant: issued", [](ClientStore& s) { s.mark_task_success("t1", "26342000000000000002", "/pdf/t1.pdf"); },
       false, "success", ""},
      {"status set by hand", [](ClientStore& s) { s.update_task_status("t1", "success"); }, false, "success", reason},
  };
  // In the last case update_task_status lifts the mark but leaves the reason, the one unmarked
  // result that still carries the warning text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store().upsert_invoice_task(task_object("t1"));
    store().mark_task_issue_unconfirmed("t1", reason);
    c.act(store());
    auto t = get(store(), "t1");
    EXPECT_EQ(t.issue_unconfirmed, c.marked);
    EXPECT_EQ(t.status, c.status);
    EXPECT_EQ(t.failure_reason, c.failure_reason);
    // The next case starts from a new row.
    store().connect().execute("DELETE FROM invoice_tasks WHERE task_id = 't1'");
  }
}

TEST_F(StoreFixture, NotIssuedAnswerClearsTheMarkOnlyOfAMarkedTask) {
  store().upsert_invoice_task(task_object("t1"));
  store().mark_task_issue_unconfirmed("t1", "发票可能已开具，请在税局确认：用户手动停止", "26342000002239653841",
                                      "/pdf/t1.pdf");
  // True says that a marked task was found and cleared. The number and the path go as well, since
  // they belong to an invoice that was not issued after all.
  EXPECT_TRUE(store().clear_task_issue_unconfirmed("t1"));
  auto t = get(store(), "t1");
  EXPECT_FALSE(t.issue_unconfirmed);
  EXPECT_EQ(t.status, "pending");
  EXPECT_EQ(t.failure_reason, "");
  EXPECT_EQ(t.invoice_number, "");
  EXPECT_EQ(t.local_pdf_path, "");

  // The service finished it meanwhile: the late answer changes nothing.
  store().mark_task_issue_unconfirmed("t1", "发票可能已开具，请在税局确认：用户手动停止");
  Json done = task_object("t1", "success");
  done["invoice_number"] = "26342000000000000009";
  store().upsert_invoice_task(done);
  // No mark is left, so the call returns false and must not wipe the number that the service has
  // just supplied.
  EXPECT_FALSE(store().clear_task_issue_unconfirmed("t1"));
  EXPECT_EQ(get(store(), "t1").status, "success");
  EXPECT_EQ(get(store(), "t1").invoice_number, "26342000000000000009");
}
