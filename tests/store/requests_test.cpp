/*
 * Checks how the client store merges the service's pending invoice requests with the approvals
 * made locally. Requests enter as submitted through upsert_pending_requests, queue_approval makes
 * them approved_local and queues an operation, and mark_synced or mark_failed settles that
 * operation and the request with it. mark_missing_pending_requests_synced hides submitted requests
 * that a list no longer names. Results are read back through the store's own calls, or by SQL on
 * the same file for columns such as last_error and updated_at. The later tests set or compare
 * updated_at stamps, because both the review order and the merge's choice of rows to write depend
 * on them.
 */
#include "store/client_store.hpp"
#include "store_fixture.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>

using namespace kavori;
using kavori::test::StoreFixture;

namespace {

Json request(const std::string& id, const std::string& subject = "subject-a", const std::string& created_at = "",
             const std::string& buyer = "买方") {
  Json r = {{"id", id}, {"buyer_name", buyer}, {"invoice_subject", {{"id", subject}, {"name", "主体"}}}};
  // An empty time leaves the member out instead of storing "", so such a request is ordered by its
  // stamp.
  if (!created_at.empty()) r["created_at"] = created_at;
  return r;
}

std::vector<std::string> ids_of(const std::vector<Json>& list) {
  std::vector<std::string> ids;
  for (const auto& r : list) ids.push_back(json_text(r, "id"));
  return ids;
}

std::string local_status(ClientStore& s, const std::string& id) {
  auto r = s.get_request(id);
  return r ? json_text(*r, "local_status") : "<none>";
}

}  // namespace

TEST_F(StoreFixture, RequestMergeReportsNewOnlyOnce) {
  // r1 is in the call twice but is reported once, at its first place.
  auto fresh = store().upsert_pending_requests(Json::array({request("r1"), request("r2"), request("r1")}));
  EXPECT_EQ(ids_of(fresh), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_TRUE(store().upsert_pending_requests(Json::array({request("r1")})).empty());
  // A submitted request takes the service's newer object.
  store().upsert_pending_requests(Json::array({request("r1", "subject-b", "", "新买方")}));
  auto r1 = store().get_request("r1");
  ASSERT_TRUE(r1);
  EXPECT_EQ(json_text(*r1, "buyer_name"), "新买方");
  EXPECT_EQ(json_text(*r1, "local_status"), "submitted");
  // The subject used for filtering must follow the new object, or r1 would still be listed under
  // subject-a.
  EXPECT_EQ(ids_of(store().list_requests("subject-b")), (std::vector<std::string>{"r1"}));
  EXPECT_FALSE(store().get_request("nope"));
}

TEST_F(StoreFixture, RequestWithoutIdWritesNothing) {
  // The valid r1 comes first on purpose: its absence afterwards shows that one bad entry keeps the
  // whole call from being stored.
  EXPECT_THROW(store().upsert_pending_requests(Json::array({request("r1"), Json{{"buyer_name", "x"}}})),
               StoreInputError);
  EXPECT_FALSE(store().get_request("r1"));
  EXPECT_TRUE(store().list_requests().empty());
}

TEST_F(StoreFixture, ApprovedRequestKeepsItsPayloadAndHiddenStaysHidden) {
  store().upsert_pending_requests(Json::array({request("r1", "a", "", "原买方"), request("r2")}));
  store().queue_approval("r1", {{"buyer_name", "审核后"}});
  // Once approved, the request is no longer submitted, so the service's newer object must not
  // replace what was reviewed.
  store().upsert_pending_requests(Json::array({request("r1", "a", "", "服务端新值")}));
  EXPECT_EQ(json_text(*store().get_request("r1"), "buyer_name"), "原买方");
  EXPECT_EQ(local_status(store(), "r1"), "approved_local");

  EXPECT_EQ(store().mark_missing_pending_requests_synced({"r1"}), 1);  // r2 hidden
  EXPECT_EQ(local_status(store(), "r2"), "synced");
  // The service names r2 again, but a hidden request keeps its status and does not return to the
  // review list.
  store().upsert_pending_requests(Json::array({request("r2")}));
  EXPECT_EQ(local_status(store(), "r2"), "synced");
  EXPECT_EQ(ids_of(store().list_requests()), (std::vector<std::string>{"r1"}));
}

TEST_F(StoreFixture, QueueApprovalTwiceKeepsOneOperationWithLatestPayload) {
  store().upsert_pending_requests(Json::array({request("r1")}));
  auto op1 = store().queue_approval("r1", {{"buyer_name", "第一次"}});
  EXPECT_TRUE(
      std::regex_match(op1, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")))
      << op1;
  // While an operation is queued its id wins over the one in the payload. A second id would leave
  // two operations for one request.
  auto op2 = store().queue_approval("r1", {{"buyer_name", "第二次"}, {"local_operation_id", "ignored-when-queued"}});
  EXPECT_EQ(op2, op1);
  auto queued = store().queued_approvals();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(json_text(queued[0], "buyer_name"), "第二次");
  EXPECT_EQ(json_text(queued[0], "local_operation_id"), op1);
  EXPECT_EQ(json_text(queued[0], "request_id"), "r1");
  // Approving again replaces the payload but is no attempt; only failures raise the count.
  EXPECT_EQ(queued[0]["attempts"], 0);
  EXPECT_EQ(local_status(store(), "r1"), "approved_local");

  // Settling the operation works on both tables: it leaves the queue, and its request becomes
  // synced and drops out of the review list.
  store().mark_synced(op1);
  EXPECT_TRUE(store().queued_approvals().empty());
  EXPECT_EQ(local_status(store(), "r1"), "synced");
  EXPECT_TRUE(store().list_requests().empty());

  // Approving again after acceptance is a new operation, even when the
  // payload still carries the accepted id.
  auto op3 = store().queue_approval("r1", {{"local_operation_id", op1}});
  EXPECT_NE(op3, op1);
  ASSERT_EQ(store().queued_approvals().size(), 1u);
}

TEST_F(StoreFixture, GivenOperationIdIsKeptForAFreshApproval) {
  store().upsert_pending_requests(Json::array({request("r1")}));
  EXPECT_EQ(store().queue_approval("r1", {{"local_operation_id", "op-from-editor"}}), "op-from-editor");
  // A request that is not stored still gets its operation queued.
  EXPECT_FALSE(store().queue_approval("unknown", Json::object()).empty());
  // Queueing for an unknown request adds the operation only and creates no request row, so the
  // queue holds two entries and the store one request.
  EXPECT_FALSE(store().get_request("unknown"));
  EXPECT_EQ(store().queued_approvals().size(), 2u);
}

TEST_F(StoreFixture, FailedApprovalsAreHandedOutAgainOldestFirst) {
  store().upsert_pending_requests(Json::array({request("r1"), request("r2"), request("r3")}));
  auto a = store().queue_approval("r1", Json::object());
  auto b = store().queue_approval("r2", Json::object());
  auto c = store().queue_approval("r3", Json::object());
  std::string long_error(1500, 'e');
  store().mark_failed(a, long_error);
  // The second failure replaces the first error text and raises attempts to 2. The cut of the long
  // text is therefore checked further down, on operation c.
  store().mark_failed(a, "网络错误");
  EXPECT_EQ(local_status(store(), "r1"), "sync_failed");
  // The limit of 2 leaves out c. The failed a still comes before b, so a failure does not send an
  // operation to the back.
  auto queued = store().queued_approvals(2);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(json_text(queued[0], "local_operation_id"), a);
  EXPECT_EQ(queued[0]["attempts"], 2);
  EXPECT_EQ(json_text(queued[1], "local_operation_id"), b);
  EXPECT_EQ(store().queued_approvals().size(), 3u);

  {
    // The block closes this connection before the store is called again.
    auto db = store().connect();
    auto row = db.query_one("SELECT last_error, status FROM approval_queue WHERE local_operation_id = ?", {a});
    EXPECT_EQ(row->text("last_error"), "网络错误");
    EXPECT_EQ(row->text("status"), "failed");
  }
  // A failed request that is approved again is queued again, attempts kept.
  EXPECT_EQ(store().queue_approval("r1", {{"x", 1}}), a);
  EXPECT_EQ(local_status(store(), "r1"), "approved_local");
  // Approving again clears the error and the failed state but not the count, which stays at the 2
  // failures from before.
  EXPECT_EQ(store().queued_approvals(1)[0]["attempts"], 2);
  {
    auto db = store().connect();
    EXPECT_EQ(
        db.query_one("SELECT last_error FROM approval_queue WHERE local_operation_id = ?", {a})->text("last_error"),
        "");
  }
  store().mark_failed(c, long_error);
  {
    auto db = store().connect();
    EXPECT_EQ(
        db.query_one("SELECT last_error FROM approval_queue WHERE local_operation_id = ?", {c})->text("last_error"),
        std::string(1000, 'e'));
  }
  // Unknown operation ids change nothing.
  store().mark_synced("no-such-op");
  store().mark_failed("no-such-op", "x");
  EXPECT_EQ(store().queued_approvals().size(), 3u);
}

TEST_F(StoreFixture, UpdateRequestPayloadOnlyWhileEditable) {
  store().upsert_pending_requests(Json::array({request("r1", "a", "", "原")}));
  store().update_request_payload("r1", request("r1", "b", "", "改"));
  EXPECT_EQ(json_text(*store().get_request("r1"), "buyer_name"), "改");
  EXPECT_EQ(ids_of(store().list_requests("b")), (std::vector<std::string>{"r1"}));
  auto op = store().queue_approval("r1", Json::object());
  // While the approval is waiting, the edit is dropped without an error, so a caller cannot tell
  // from the call that nothing changed.
  store().update_request_payload("r1", request("r1", "b", "", "再改"));
  EXPECT_EQ(json_text(*store().get_request("r1"), "buyer_name"), "改");
  store().mark_failed(op, "x");  // sync_failed is editable again
  store().update_request_payload("r1", request("r1", "b", "", "失败后改"));
  EXPECT_EQ(json_text(*store().get_request("r1"), "buyer_name"), "失败后改");
  // An update never inserts: an unknown id leaves the store without such a row.
  store().update_request_payload("missing", request("missing"));
  EXPECT_FALSE(store().get_request("missing"));
}

TEST_F(StoreFixture, ListRequestsBySubjectAndCreationTime) {
  store().upsert_pending_requests(
      Json::array({request("r-10", "a", "2026-07-15T10:00:00+08:00"), request("r-11", "a", "2026-07-15T11:00:00+08:00"),
                   request("r-b", "b", "2026-07-15T09:00:00+08:00")}));
  // r-10 was given before r-11 but is listed after it, since 11:00 is newer than 10:00. Without a
  // subject, r-b follows with 09:00.
  EXPECT_EQ(ids_of(store().list_requests("a")), (std::vector<std::string>{"r-11", "r-10"}));
  EXPECT_EQ(ids_of(store().list_requests()), (std::vector<std::string>{"r-11", "r-10", "r-b"}));
  EXPECT_TRUE(store().list_requests("nobody").empty());
  for (const auto& r : store().list_requests()) EXPECT_EQ(json_text(r, "local_status"), "submitted");
}

TEST_F(StoreFixture, HideMissingRespectsSubjectAndLocalApprovals) {
  store().upsert_pending_requests(Json::array({request("a1", "A"), request("a2", "A"), request("b1", "B")}));
  // Only a2 is hidden. b1 is not among the given ids either, but it belongs to subject B, which
  // this call does not cover.
  EXPECT_EQ(store().mark_missing_pending_requests_synced({"a1"}, "A"), 1);
  EXPECT_EQ(ids_of(store().list_requests("A")), (std::vector<std::string>{"a1"}));
  EXPECT_EQ(ids_of(store().list_requests("B")), (std::vector<std::string>{"b1"}));

  store().queue_approval("b1", Json::object());
  EXPECT_EQ(store().mark_missing_pending_requests_synced({}), 1);  // only a1 was still submitted
  EXPECT_EQ(local_status(store(), "b1"), "approved_local");
  // Nothing is submitted any more: a1 and a2 are synced and b1 is approved, so a repeated call
  // counts 0.
  EXPECT_EQ(store().mark_missing_pending_requests_synced({}), 0);
  // Ids are data: quotes in them change nothing about the statement.
  EXPECT_EQ(store().mark_missing_pending_requests_synced({"') OR 1=1 --"}), 0);
}

TEST_F(StoreFixture, HideMissingLeavesRowsWrittenAfterTheListWasAskedFor) {
  store().upsert_pending_requests(Json::array({request("old", "A")}));
  // Must be taken between the two merges: "old" is stamped before it and "late" after it, and that
  // alone separates them, as the list passed below is empty.
  const std::string listed_at = now_iso();
  // Stored by a long poll while the list was on its way: the list cannot hold it.
  store().upsert_pending_requests(Json::array({request("late", "A")}));
  EXPECT_EQ(store().mark_missing_pending_requests_synced({}, "", listed_at), 1);
  EXPECT_EQ(ids_of(store().list_requests()), (std::vector<std::string>{"late"}));
  // A list asked for after it was stored does tell.
  EXPECT_EQ(store().mark_missing_pending_requests_synced({}, "", now_iso()), 1);
  EXPECT_TRUE(store().list_requests().empty());
}

TEST_F(StoreFixture, RequestsSurviveReopen) {
  store().upsert_pending_requests(Json::array({request("r1", "a", "2026-07-15T10:00:00+08:00", "上海某某有限公司")}));
  auto op = store().queue_approval("r1", {{"note", "备注"}});
  reopen();
  EXPECT_EQ(local_status(store(), "r1"), "approved_local");
  auto q = store().queued_approvals();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(json_text(q[0], "local_operation_id"), op);
  EXPECT_EQ(json_text(q[0], "note"), "备注");
  // JSON in the file keeps Chinese text as it is.
  auto db = store().connect();
  EXPECT_NE(db.query_one("SELECT payload_json FROM invoice_requests")->text("payload_json").find("上海某某有限公司"),
            std::string::npos);
}

namespace {

// Rows written as the store would have them, with stamps of the test's choice.
void put_request(ClientStore& s, const std::string& id, const std::string& payload, const std::string& status,
                 const std::string& updated_at) {
  auto db = s.connect();
  // Written past the merge, so a test can store text that is not JSON and choose status and stamp
  // freely. Both time columns get the same value.
  db.execute(
      "INSERT INTO invoice_requests (id, invoice_subject_id, payload_json, status, seen_at, updated_at) "
      "VALUES (?, 'a', ?, ?, ?, ?)",
      {id, payload, status, updated_at, updated_at});
}

// Keyed by id, so two equal maps mean that no row was added, removed or given another stamp.
std::map<std::string, std::string> stamps(ClientStore& s) {
  std::map<std::string, std::string> out;
  auto db = s.connect();
  for (const auto& row : db.query("SELECT id, updated_at FROM invoice_requests"))
    out[row.text("id")] = row.text("updated_at");
  return out;
}

}  // namespace

TEST_F(StoreFixture, ReviewOrderIsCreationTimeThenStampThenIdNewestFirst) {
  // key: created_at text, else the stamp; equal keys by stamp, then id.
  put_request(store(), "a", R"({"id":"a","created_at":"2026-07-15T11:00:00+08:00"})", "submitted",
              "2026-07-15T01:00:00+00:00");
  // No created_at, so the stamp is the key: 12:00 puts b above the rows of 11:00.
  put_request(store(), "b", R"({"id":"b"})", "submitted", "2026-07-15T12:00:00+08:00");
  // c and d share key and stamp, so the greater id d goes first. a has the same key but the older
  // stamp 01:00 and follows both.
  put_request(store(), "c", R"({"id":"c","created_at":"2026-07-15T11:00:00+08:00"})", "sync_failed",
              "2026-07-15T02:00:00+00:00");
  put_request(store(), "d", R"({"id":"d","created_at":"2026-07-15T11:00:00+08:00"})", "submitted",
              "2026-07-15T02:00:00+00:00");
  // Unreadable text has no creation time, so the stamp 10:30 places e between 11:00 and 10:00.
  put_request(store(), "e", "not json", "submitted", "2026-07-15T10:30:00+08:00");
  // f has the newest stamp of all, yet its creation time of 10:00 decides: a stamp only breaks
  // ties or stands in for a missing time.
  put_request(store(), "f", R"({"id":"f","created_at":"2026-07-15T10:00:00+08:00"})", "approved_local",
              "2026-07-16T00:00:00+00:00");
  // An empty creation time counts as none, so g goes by its stamp of 09:00 and comes last.
  put_request(store(), "g", R"({"id":"g","created_at":""})", "submitted", "2026-07-15T09:00:00+08:00");
  // The newest creation time here would put h first, but synced rows are not listed.
  put_request(store(), "h", R"({"id":"h","created_at":"2026-07-15T23:00:00+08:00"})", "synced",
              "2026-07-15T01:00:00+00:00");
  const auto listed = store().list_requests();
  // The keys run 12:00, three times 11:00, 10:30, 10:00 and 09:00. They all end in +08:00, so
  // comparing them as text gives the order in time.
  EXPECT_EQ(ids_of(listed), (std::vector<std::string>{"b", "d", "c", "a", "e", "f", "g"}));
  // An unreadable payload stays listed under its id.
  EXPECT_EQ(json_text(listed[4], "local_status"), "submitted");
}

TEST_F(StoreFixture, MergeThatBringsNothingNewWritesNothingAndKeepsTheOrder) {
  const Json list =
      Json::array({request("r1", "a", "2026-07-15T10:00:00+08:00"), request("r2", "a", "2026-07-15T10:00:00+08:00"),
                   request("r3", "a", "2026-07-15T09:00:00+08:00")});
  store().upsert_pending_requests(list);
  const auto first = stamps(store());
  EXPECT_TRUE(store().upsert_pending_requests(list).empty());
  EXPECT_EQ(stamps(store()), first);
  // r1 and r2 have equal creation times and the stamp of one pass, so the greater id r2 goes
  // first; r3 is an hour older.
  EXPECT_EQ(ids_of(store().list_requests()), (std::vector<std::string>{"r2", "r1", "r3"}));

  // A changed request takes the pass's stamp; r1 and r2, whose equal
  // creation times order them the same either way, keep theirs.
  Json changed = list;
  // Index 2 is r3, the only request at 09:00, so a new stamp on it cannot change the order among
  // equal times.
  changed[2]["buyer_name"] = "改名";
  store().upsert_pending_requests(changed);
  const auto second = stamps(store());
  EXPECT_NE(second.at("r3"), first.at("r3"));
  EXPECT_EQ(second.at("r1"), first.at("r1"));
  EXPECT_EQ(second.at("r2"), first.at("r2"));
  EXPECT_EQ(ids_of(store().list_requests()), (std::vector<std::string>{"r2", "r1", "r3"}));

  // r2 approved here is stamped later than r1; the next pass stamps r1 later
  // still, so r1 goes first among the equal creation times.
  store().queue_approval("r2", Json::object());
  EXPECT_EQ(ids_of(store().list_requests()), (std::vector<std::string>{"r2", "r1", "r3"}));
  // No payload differs from the stored one, yet r1 has to be written for the order. r2 is approved
  // and keeps the stamp of its approval.
  store().upsert_pending_requests(changed);
  EXPECT_EQ(ids_of(store().list_requests()), (std::vector<std::string>{"r1", "r2", "r3"}));
  const auto third = stamps(store());
  EXPECT_GT(third.at("r1"), third.at("r2"));
  // After that, an idle pass writes nothing again.
  store().upsert_pending_requests(changed);
  EXPECT_EQ(stamps(store()), third);
}

TEST_F(StoreFixture, MergeOfARequestWithoutCreationTimeStampsItAsBefore) {
  // Its key is the stamp itself: left at an old stamp it would sink below r-x.
  const Json list = Json::array({request("r-n"), request("r-x", "subject-a", "2020-01-01T00:00:00+00:00")});
  store().upsert_pending_requests(list);
  // Sets both stamps to 2000. r-n then has the key 2000 and falls below r-x, whose key is its
  // creation time in 2020.
  store().connect().execute("UPDATE invoice_requests SET updated_at = '2000-01-01T00:00:00+00:00'");
  EXPECT_EQ(ids_of(store().list_requests()), (std::vector<std::string>{"r-x", "r-n"}));
  // The request is unchanged, but only a fresh stamp lifts r-n above 2020 again, so the merge must
  // write it.
  store().upsert_pending_requests(list);
  EXPECT_EQ(ids_of(store().list_requests()), (std::vector<std::string>{"r-n", "r-x"}));
}

TEST_F(StoreFixture, RowsWrittenSinceAReadSayWhenTheyAreTooManyOrTheStampIsAhead) {
  Json list = Json::array();
  for (int n = 0; n < 5; ++n) list.push_back(request("r" + std::to_string(n), "a", "2026-07-15T10:00:00+08:00"));
  // Read while the store is empty. Passing the empty stamp back below asks for every row written
  // since.
  const std::string empty_stamp = store().list_request_rows().latest_stamp;
  EXPECT_EQ(empty_stamp, "");
  store().upsert_pending_requests(list);
  // Five rows exceed the limit of 4, and the answer is the flag with no rows rather than a partial
  // list. A limit of 5 is just enough and returns them all.
  EXPECT_TRUE(store().request_rows_written_after(empty_stamp, "", 4).too_many);
  EXPECT_TRUE(store().request_rows_written_after(empty_stamp, "", 4).rows.empty());
  EXPECT_EQ(store().request_rows_written_after(empty_stamp, "", 5).rows.size(), 5u);
  // A stamp the clock has not reached (a clock set back): later writes may
  // carry smaller stamps, so the reader cannot go by them.
  put_request(store(), "ahead", R"({"id":"ahead"})", "submitted", "2999-01-01T00:00:00+00:00");
  const ClientStore::StoredRequests read = store().list_request_rows();
  EXPECT_EQ(read.latest_stamp, "2999-01-01T00:00:00+00:00");
  // False because 2999 is still ahead of the clock: a write made now would get a smaller stamp and
  // be missed by a search for later ones.
  EXPECT_FALSE(read.clock_past_latest);
}

TEST_F(StoreFixture, MergeThatRepeatsAnIdAndBringsNothingNewWritesNothing) {
  const Json list =
      Json::array({request("r1", "a", "2026-07-15T10:00:00+08:00"), request("r2", "a", "2026-07-15T10:00:00+08:00"),
                   request("r1", "a", "2026-07-15T10:00:00+08:00")});
  store().upsert_pending_requests(list);
  // Taken after a call that already names r1 twice, so the second pass meets two equal copies of
  // what is stored.
  const auto first = stamps(store());
  EXPECT_TRUE(store().upsert_pending_requests(list).empty());
  EXPECT_EQ(stamps(store()), first);
  // A third listed row at the same stamp would change places: written again.
  store().connect().execute("UPDATE invoice_requests SET updated_at = ? WHERE id = 'r2'", {first.at("r1")});
  put_request(store(), "r9", R"({"id":"r9","created_at":"2026-07-15T10:00:00+08:00"})", "submitted", first.at("r1"));
  // The tie lists r9, r2, r1 by id. r9 is not in the call, so fresh stamps on the other two give
  // r2, r1, r9; skipping the unchanged rows would leave r9 first.
  store().upsert_pending_requests(list);
  EXPECT_NE(stamps(store()).at("r1"), first.at("r1"));
}
