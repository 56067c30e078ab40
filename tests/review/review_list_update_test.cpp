// A shown review list brought up to date with the rows written since it was
// read, against a real store file: the same rows in the same order as a new
// read gives.
#include "review/review_list_update.hpp"
#include "store/client_store.hpp"
#include "store/store_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace kavori;
using kavori::test::StoreFixture;

namespace {

Json request(const std::string& id, const std::string& subject, const std::string& created_at = "",
             const std::string& buyer = "买方") {
  Json r = {{"id", id}, {"buyer_name", buyer}, {"invoice_subject", {{"id", subject}, {"name", "主体"}}}};
  if (!created_at.empty()) r["created_at"] = created_at;
  return r;
}

}  // namespace

namespace {

std::vector<std::string> row_ids(const std::vector<ClientStore::StoredRequest>& rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  return ids;
}

// The list read before, brought up to date with what was written since.
std::optional<std::vector<std::string>> updated_list(std::vector<std::string> ids,
                                                     const ClientStore::WrittenRequests& written) {
  std::vector<review::WrittenRow> rows;
  for (const auto& w : written.rows) rows.push_back({w.id, w.listed, w.next_unchanged_id});
  const auto locate = [&](std::span<const std::string_view> sought) {
    std::vector<std::size_t> at;
    for (std::string_view id : sought)
      at.push_back(static_cast<std::size_t>(std::find(ids.begin(), ids.end(), id) - ids.begin()));
    return at;
  };
  auto edits = review::plan_list_edits(ids.size(), locate, rows);
  if (!edits) return std::nullopt;
  for (const review::ListEdit& e : *edits) {
    if (e.insert)
      ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(e.at), written.rows[e.written].id);
    else
      ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(e.at));
  }
  return ids;
}

}  // namespace

// What was written since a read, put into the list of that read, gives the
// list a new read gives: the same rows in the same order, for every kind of
// write and with or without a subject.
TEST_F(StoreFixture, RowsWrittenSinceAReadBringThatListUpToDate) {
  struct Case {
    const char* name;
    std::string subject;
    std::function<void(ClientStore&)> write;
  };
  const auto merged = [](Json list) { return [list](ClientStore& s) { s.upsert_pending_requests(list); }; };
  const std::vector<Case> cases = {
      {"nothing written", "", [](ClientStore&) {}},
      {"a new request in the middle", "", merged(Json::array({request("n1", "a", "2026-07-15T10:30:00+08:00")}))},
      {"new requests first, last and between equal times", "",
       merged(Json::array({request("n1", "a", "2026-07-16T00:00:00+08:00"),
                           request("n2", "a", "2026-07-01T00:00:00+08:00"),
                           request("n3", "b", "2026-07-15T10:00:00+08:00")}))},
      {"a changed payload moves the request", "",
       merged(Json::array({request("r3", "a", "2026-07-15T12:00:00+08:00", "改名")}))},
      {"a changed payload that keeps its place", "",
       merged(Json::array({request("r2", "a", "2026-07-15T11:00:00+08:00", "改名")}))},
      {"approved here", "", [](ClientStore& s) { s.queue_approval("r4", Json::object()); }},
      {"accepted, so removed", "", [](ClientStore& s) { s.mark_synced(s.queue_approval("r1", Json::object())); }},
      {"no longer listed by the service", "",
       [](ClientStore& s) {
         s.mark_missing_pending_requests_synced({"r1", "r3"});
       }},
      {"a full pass restamps every row", "",
       merged(Json::array({request("r1", "a", "2026-07-15T10:00:00+08:00"),
                           request("r2", "a", "2026-07-15T11:00:00+08:00"),
                           request("r3", "b", "2026-07-15T09:00:00+08:00"),
                           request("r4", "a", "2026-07-15T10:00:00+08:00"), request("r5", "a")}))},
      {"another subject's request", "a", merged(Json::array({request("n1", "b", "2026-07-15T10:30:00+08:00")}))},
      {"a request moving to another subject", "a",
       [](ClientStore& s) { s.update_request_payload("r2", request("r2", "b", "2026-07-15T11:00:00+08:00")); }},
      {"a request moving into the subject", "a",
       [](ClientStore& s) { s.update_request_payload("r3", request("r3", "a", "2026-07-15T09:30:00+08:00")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reopen();
    auto db = store().connect();
    db.execute("DELETE FROM invoice_requests");
    db.execute("DELETE FROM approval_queue");
    // r1 and r4 share a creation time; r5 has none (its stamp is its key).
    store().upsert_pending_requests(Json::array(
        {request("r1", "a", "2026-07-15T10:00:00+08:00"), request("r2", "a", "2026-07-15T11:00:00+08:00"),
         request("r3", "b", "2026-07-15T09:00:00+08:00"), request("r4", "a", "2026-07-15T10:00:00+08:00")}));
    store().upsert_pending_requests(Json::array({request("r5", "a")}));
    const ClientStore::StoredRequests before = store().list_request_rows(c.subject);
    EXPECT_TRUE(before.clock_past_latest);
    c.write(store());
    const ClientStore::WrittenRequests written =
        store().request_rows_written_after(before.latest_stamp, c.subject, 100);
    ASSERT_FALSE(written.too_many);
    const std::vector<std::string> now = row_ids(store().list_request_rows(c.subject).rows);
    EXPECT_EQ(updated_list(row_ids(before.rows), written), now);
    // Every written row is handed over with its status and payload as stored.
    for (const auto& w : written.rows) {
      auto stored = store().get_request(w.id);
      ASSERT_TRUE(stored);
      EXPECT_EQ(w.status, json_text(*stored, "local_status"));
      EXPECT_EQ(ClientStore::request_object(w), *stored);
    }
  }
}

// The rows of ids are found by their keys, with keys that never agree by
// chance and with keys that agree for many ids (the id then decides): the
// same places a plain search gives, the row count for ids not listed.
TEST(LocateByKeys, FindsWhatAPlainSearchFinds) {
  std::vector<std::string> rows;
  for (int n = 0; n < 300; ++n) rows.push_back("req-" + std::to_string(n * 7 % 300));
  const auto id_at = [&](std::size_t i) { return std::string_view(rows[i]); };
  struct Keys {
    const char* name;
    std::function<std::uint64_t(std::string_view)> key_of;
  };
  const std::vector<Keys> key_kinds = {
      {"distinct", [](std::string_view id) { return static_cast<std::uint64_t>(std::hash<std::string_view>{}(id)); }},
      {"by length", [](std::string_view id) { return static_cast<std::uint64_t>(id.size()); }},
      {"all alike", [](std::string_view) { return std::uint64_t{42}; }},
      {"by last digit", [](std::string_view id) { return static_cast<std::uint64_t>(id.back()) << 6; }},
  };
  std::vector<std::string> many;
  for (int n = 0; n < 64; ++n) many.push_back("req-" + std::to_string(n * 13 % 320));  // some not listed
  const std::vector<std::vector<std::string>> sought_sets = {
      {}, {rows.front()}, {rows.back()}, {"req-999"}, {rows[150], "req-absent", rows.front()}, many};
  for (const Keys& kind : key_kinds) {
    std::vector<std::uint64_t> keys;
    for (const auto& id : rows) keys.push_back(kind.key_of(id));
    for (const auto& sought : sought_sets) {
      SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(sought.size()) + " ids");
      const std::vector<std::string_view> ids(sought.begin(), sought.end());
      std::vector<std::size_t> expected;
      for (std::string_view id : ids)
        expected.push_back(static_cast<std::size_t>(std::find(rows.begin(), rows.end(), id) - rows.begin()));
      EXPECT_EQ(review::locate_by_keys(keys, ids, kind.key_of, id_at), expected);
    }
  }
}
