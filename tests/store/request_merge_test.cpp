// The pending-request merge against the plain rule it stands for: every new
// request and every submitted one of the call written, in call order, with
// one fresh stamp; rows of any other status left as they are. The merge may
// leave rows unwritten, so stamps may differ, but the review list (every
// subject's), the rows' texts and statuses and the new requests it reports
// must come out the same, also after the passes and approvals that follow.
#include "core/iso_time.hpp"
#include "store/client_store.hpp"
#include "store_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace kavori;

namespace {

Json request(const std::string& id, const Json& created_at, const std::string& subject = "a",
             const std::string& buyer = "买方") {
  Json r = {{"id", id}, {"buyer_name", buyer}, {"invoice_subject", {{"id", subject}, {"name", "主体"}}}};
  if (!created_at.is_discarded()) r["created_at"] = created_at;
  return r;
}
const Json NO_TIME = Json(Json::value_t::discarded);

// A stored row: its payload as the merge writes it, unless given as text.
struct Row {
  std::string id;
  Json payload;
  std::string status = "submitted";
  std::string stamp = "2026-07-15T01:00:00+00:00";
  std::string text = {};
};

void put(db::Connection& db, const Row& row) {
  db.execute(
      "INSERT INTO invoice_requests (id, invoice_subject_id, payload_json, status, seen_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {row.id, invoice_subject_id_from_payload(row.payload), row.text.empty() ? dump_json(row.payload) : row.text,
       row.status, row.stamp, row.stamp});
}

void put(ClientStore& s, const Row& row) {
  auto db = s.connect();
  put(db, row);
}

// Many rows in one transaction.
void put_all(ClientStore& s, const std::vector<Row>& rows) {
  auto db = s.connect();
  db.exec_script("BEGIN IMMEDIATE");
  for (const Row& row : rows) put(db, row);
  db.exec_script("COMMIT");
}

// The plain rule, as SQL on the file.
std::vector<std::string> plain_merge(ClientStore& s, const Json& call) {
  auto db = s.connect();
  db.exec_script("BEGIN IMMEDIATE");
  const std::string stamp = now_iso();
  std::vector<std::string> fresh;
  std::set<std::string> inserted;
  for (const Json& r : call) {
    const std::string id = json_text(r, "id");
    auto row = db.query_one("SELECT status FROM invoice_requests WHERE id = ?", {id});
    if (!row && inserted.insert(id).second) fresh.push_back(id);
    if (row && row->text("status") != "submitted") continue;
    db.execute(
        "INSERT INTO invoice_requests (id, invoice_subject_id, payload_json, status, seen_at, updated_at) "
        "VALUES (?, ?, ?, 'submitted', ?, ?) ON CONFLICT(id) DO UPDATE SET "
        "invoice_subject_id = excluded.invoice_subject_id, payload_json = excluded.payload_json, "
        "updated_at = excluded.updated_at",
        {id, invoice_subject_id_from_payload(r), dump_json(r), stamp, stamp});
  }
  db.exec_script("COMMIT");
  return fresh;
}

std::vector<std::string> ids_of(const std::vector<Json>& list) {
  std::vector<std::string> ids;
  for (const auto& r : list) ids.push_back(json_text(r, "id"));
  return ids;
}

// What the merge must leave as the plain rule does: each subject's review
// list in order, and every row's texts and status.
std::vector<std::string> outcome(ClientStore& s) {
  std::vector<std::string> out;
  for (const char* subject : {"", "a", "b"}) {
    out.push_back(std::string("list ") + subject);
    for (const auto& row : s.list_request_rows(subject).rows)
      out.push_back(row.id + " " + row.status + " " + row.payload_json);
  }
  out.push_back("rows");
  for (const auto& row :
       s.connect().query("SELECT id, status, invoice_subject_id, payload_json FROM invoice_requests ORDER BY id"))
    out.push_back(row.text("id") + " " + row.text("status") + " " + row.text("invoice_subject_id") + " " +
                  row.text("payload_json"));
  return out;
}

const std::string T1 = "2026-07-15T10:00:00+08:00", T2 = "2026-07-15T11:00:00+08:00";

struct Case {
  const char* name;
  std::vector<Row> stored;
  Json call;
  // Requests approved here after the first pass, before the same call again.
  std::vector<std::string> approved_after = {};
};

std::vector<Case> cases() {
  const Json r1 = request("r1", T1), r2 = request("r2", T1), r3 = request("r3", T1), r4 = request("r4", T2);
  const Json r1_renamed = request("r1", T1, "a", "改名");
  return {
      {"idle pass over equal creation times",
       {{"r1", r1}, {"r2", r2}, {"r3", r3}, {"r4", r4}},
       Json::array({r1, r2, r3, r4}),
       {"r2"}},
      {"changed row below the others of its creation time",
       {{"r1", r1}, {"r2", r2}, {"r3", r3}, {"r4", r4}},
       Json::array({r1_renamed, r2, r3, r4}),
       {"r3"}},
      {"changed row above the others of its creation time",
       {{"r1", r1}, {"r2", r2}, {"r3", r3}},
       Json::array({r1, r2, request("r3", T1, "b")})},
      {"changed row alone at its creation time",
       {{"r1", r1}, {"r2", r2}, {"r4", r4}},
       Json::array({r1, r2, request("r4", T2, "a", "改名")}),
       {"r1"}},
      {"row approved here, stamped later, among equal creation times",
       {{"r1", r1}, {"r2", r2, "approved_local", "2026-07-15T02:00:00+00:00"}},
       Json::array({r1, r2})},
      {"row approved here, stamped earlier, among equal creation times",
       {{"r2", r2}, {"r1", r1, "sync_failed", "2026-07-15T00:30:00+00:00"}},
       Json::array({r1, r2})},
      {"submitted row outside the call at the same stamp",
       {{"r1", r1}, {"r2", r2}, {"r9", request("r9", T1)}},
       Json::array({r1, r2})},
      {"submitted row outside the call stamped before",
       {{"r1", r1}, {"r9", request("r9", T1), "submitted", "2026-07-15T00:00:00+00:00"}},
       Json::array({r1})},
      {"row of another subject outside the call, stamped after",
       {{"r1", r1}, {"r9", request("r9", T1, "b"), "submitted", "2026-07-15T03:00:00+00:00"}},
       Json::array({r1})},
      {"kept rows of two stamps in id order",
       {{"r1", r1}, {"r2", r2, "submitted", "2026-07-15T02:00:00+00:00"}},
       Json::array({r1, r2})},
      {"kept rows of two stamps against id order",
       {{"r2", r2}, {"r1", r1, "submitted", "2026-07-15T02:00:00+00:00"}},
       Json::array({r1, r2})},
      {"no creation time, empty and null ones",
       {{"n1", request("n1", NO_TIME)}, {"n2", request("n2", "")}, {"n3", request("n3", nullptr)}, {"r1", r1}},
       Json::array({request("n1", NO_TIME), request("n2", ""), request("n3", nullptr), r1})},
      {"creation time not a text",
       {{"x1", request("x1", 20260715)}, {"r1", r1}, {"r2", r2}},
       Json::array({request("x1", 20260715), r1, r2})},
      {"creation time with other than ASCII",
       {{"x1", request("x1", "２０２６年")}, {"r1", r1}, {"r2", r2}},
       Json::array({request("x1", "２０２６年"), r1, r2})},
      {"the same id twice, copies differ", {{"r1", r1}, {"r2", r2}}, Json::array({r1, r2, r1_renamed}), {"r2"}},
      {"the same id twice, copies alike", {{"r1", r1}, {"r2", r2}, {"r3", r3}}, Json::array({r2, r1, r2, r3})},
      {"new request at the creation time of kept rows",
       {{"r1", r1}, {"r3", r3}},
       Json::array({r1, r2, r3, request("r2", T1)})},
      {"stamp ahead of the clock",
       {{"r1", r1}, {"r2", r2, "submitted", "2999-01-01T00:00:00+00:00"}},
       Json::array({r1, r2, r3})},
      {"kept row stamped ahead of the clock, another listed row between",
       {{"r1", r1, "submitted", "2999-01-01T00:00:00+00:00"},
        {"r9", request("r9", T1), "submitted", "2998-01-01T00:00:00+00:00"}},
       Json::array({r1})},
      {"changed row whose creation time is a number, kept rows of its text",
       {{"a1", request("a1", 20260715)}, {"k1", request("k1", "20260715")}, {"k2", request("k2", "20260715")}},
       Json::array({request("a1", 20260715, "b"), request("k1", "20260715"), request("k2", "20260715")})},
      {"unreadable stored payload",
       {{"r1", r1, "submitted", "2026-07-15T01:00:00+00:00", "not json"}, {"r2", r2}},
       Json::array({r1, r2})},
      {"stored text spelled otherwise",
       {{"r1", r1, "submitted", "2026-07-15T01:00:00+00:00", " " + dump_json(r1)}, {"r2", r2}},
       Json::array({r1, r2})},
      {"empty call", {{"r1", r1}}, Json::array()},
  };
}

// Each case as it is (a short call, whose ids the merge looks up), after
// many more stored requests that the call lists as well (a long call over the
// table, which the merge reads whole), and with many hidden ones stored too
// (a long call over a small part of the table: looked up again).
enum class Around { nothing, listed_too, listed_and_hidden };

class RequestMergeTest : public ::testing::TestWithParam<std::tuple<std::size_t, Around>> {};

TEST_P(RequestMergeTest, ComesOutAsThePlainRule) {
  const auto [index, around] = GetParam();
  Case c = cases()[index];
  SCOPED_TRACE(c.name);
  SCOPED_TRACE(static_cast<int>(around));
  const auto root = test::unique_temp_dir("kavori-request-merge");
  {
    ClientStore merged(root / "merged" / "client.db"), plain(root / "plain" / "client.db");
    for (int n = 0; around != Around::nothing && n < 64; ++n) {
      const Json also = request("z" + std::to_string(n), "2026-07-14T09:00:00+08:00", "b");
      c.stored.push_back({json_text(also, "id"), also});
      c.call.push_back(also);
    }
    for (int n = 0; around == Around::listed_and_hidden && n < 150; ++n)
      c.stored.push_back({"h" + std::to_string(n), request("h" + std::to_string(n), T1), "synced"});
    put_all(merged, c.stored);
    put_all(plain, c.stored);
    ASSERT_EQ(outcome(merged), outcome(plain));
    // The pass, the same pass again, and again after approvals here.
    EXPECT_EQ(ids_of(merged.upsert_pending_requests(c.call)), plain_merge(plain, c.call));
    EXPECT_EQ(outcome(merged), outcome(plain));
    EXPECT_EQ(ids_of(merged.upsert_pending_requests(c.call)), plain_merge(plain, c.call));
    EXPECT_EQ(outcome(merged), outcome(plain));
    for (const std::string& id : c.approved_after) {
      merged.queue_approval(id, Json::object());
      plain.queue_approval(id, Json::object());
    }
    EXPECT_EQ(ids_of(merged.upsert_pending_requests(c.call)), plain_merge(plain, c.call));
    EXPECT_EQ(outcome(merged), outcome(plain));
    // A new request at an equal creation time lands where it would.
    const Json later = Json::array({request("r5", T1), request("r0", T1)});
    EXPECT_EQ(ids_of(merged.upsert_pending_requests(later)), plain_merge(plain, later));
    EXPECT_EQ(outcome(merged), outcome(plain));
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestMergeTest,
                         ::testing::Combine(::testing::Range<std::size_t>(0, cases().size()),
                                            ::testing::Values(Around::nothing, Around::listed_too,
                                                              Around::listed_and_hidden)));

// Rows that come out as they are keep their stamps, unless their order needs
// the new one; changed rows take it.
TEST(RequestMergeStamps, OnlyChangedRowsAndThoseTheOrderNeedsAreWritten) {
  const auto root = test::unique_temp_dir("kavori-request-stamps");
  {
    ClientStore s(root / "client.db");
    const std::string old_stamp = "2026-07-15T01:00:00+00:00";
    for (const char* id : {"r1", "r2", "r3"}) put(s, {id, request(id, T1)});
    put(s, {"r4", request("r4", T2)});
    put(s, {"r5", request("r5", "2026-07-15T12:00:00+08:00")});
    const auto stamps = [&] {
      std::vector<std::string> out;
      for (const auto& row : s.connect().query("SELECT updated_at FROM invoice_requests ORDER BY id"))
        out.push_back(row.text("updated_at"));
      return out;
    };
    // r4 changed: alone at its time, only it is written.
    s.upsert_pending_requests(
        Json::array({request("r1", T1), request("r2", T1), request("r3", T1), request("r4", T2, "a", "改名"),
                     request("r5", "2026-07-15T12:00:00+08:00")}));
    std::vector<std::string> after = stamps();
    EXPECT_EQ(after[0], old_stamp);
    EXPECT_EQ(after[2], old_stamp);
    EXPECT_NE(after[3], old_stamp);
    EXPECT_EQ(after[4], old_stamp);
    // r1 changed: the plain rule orders r3, r2, r1 by id; r1 alone stamped
    // would go first, so its whole time is written.
    s.upsert_pending_requests(Json::array({request("r1", T1, "a", "改名"), request("r2", T1), request("r3", T1)}));
    after = stamps();
    EXPECT_NE(after[0], old_stamp);
    EXPECT_EQ(after[0], after[1]);
    EXPECT_EQ(after[0], after[2]);
    EXPECT_EQ(after[4], old_stamp);
    std::vector<std::string> ids;
    for (const auto& row : s.list_request_rows().rows) ids.push_back(row.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"r5", "r4", "r3", "r2", "r1"}));
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

// A long call is compared in runs as it is read: a change in any place of a
// run, at its ends, in a repeated copy at the end of the call, or of the
// subject is written, and nothing else is; a row of another status stays.
TEST(RequestMergeStamps, ChangesAnywhereInALongCallAreWritten) {
  const auto root = test::unique_temp_dir("kavori-request-long-call");
  {
    ClientStore s(root / "client.db");
    const std::string old_stamp = "2026-07-15T01:00:00+00:00";
    const auto time_of = [](int n) {
      char text[32];
      std::snprintf(text, sizeof text, "2026-07-15T%02d:%02d:%02d+08:00", n / 3600, n / 60 % 60, n % 60);
      return std::string(text);
    };
    const int count = 700;
    Json call = Json::array();
    for (int n = 0; n < count; ++n) {
      const std::string id = "r" + std::to_string(n);
      Json r = request(id, time_of(n));
      put(s, {id, r, n == 400 ? "approved_local" : "submitted", old_stamp});
      call.push_back(r);
    }
    const std::set<int> renamed = {0, 255, 256, 257, 400, 511, 512, 699};
    for (int n : renamed) call[static_cast<std::size_t>(n)]["buyer_name"] = "改名" + std::to_string(n);
    call[300]["invoice_subject"]["id"] = "b";
    Json repeated = call[10];
    repeated["buyer_name"] = "后一份";
    call.push_back(repeated);
    EXPECT_TRUE(s.upsert_pending_requests(call).empty());

    std::set<int> written = renamed;
    written.erase(400);
    written.insert(300);
    written.insert(10);
    for (const auto& row : s.connect().query("SELECT id, status, payload_json, updated_at FROM invoice_requests")) {
      const int n = std::stoi(row.text("id").substr(1));
      SCOPED_TRACE(row.text("id"));
      if (n == 400) {
        EXPECT_EQ(row.text("status"), "approved_local");
        EXPECT_EQ(row.text("payload_json"), dump_json(request("r400", time_of(400))));
        EXPECT_EQ(row.text("updated_at"), old_stamp);
        continue;
      }
      EXPECT_EQ(row.text("payload_json"), dump_json(n == 10 ? repeated : call[static_cast<std::size_t>(n)]));
      EXPECT_EQ(row.text("updated_at") != old_stamp, written.count(n) == 1);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

// The service's text of a request, given beside it, changes nothing the
// merge does: whether it is in the stored form or not, equal to the stored
// text or not, the rows, stamps and new requests come out as without it.
TEST(RequestMergeTexts, ComeOutAsWithoutThem) {
  const std::string base = R"({"id":"r1","buyer_name":"买方","invoice_subject":{"id":"a","name":"主体"},)"
                           R"("n":10,"created_at":")" +
                           T1 + R"("})";
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string text = base;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string stored, incoming;
    bool written;
  };
  const std::vector<Case> cases = {
      {"the same text", base, base, false},
      {"stored with a blank, the same text comes", with(R"("n":)", R"("n": )"), with(R"("n":)", R"("n": )"), true},
      {"blank in the text only", base, with(R"("n":)", R"("n": )"), false},
      {"blank in a nested object", with(R"({"id":"a")", R"({ "id":"a")"), with(R"({"id":"a")", R"({ "id":"a")"), true},
      {"members in another order, stored so",
       with(R"("id":"r1","buyer_name":"买方")", R"("buyer_name":"买方","id":"r1")"),
       with(R"("id":"r1","buyer_name":"买方")", R"("buyer_name":"买方","id":"r1")"), false},
      {"members in another order than stored", base,
       with(R"("id":"r1","buyer_name":"买方")", R"("buyer_name":"买方","id":"r1")"), true},
      {"escapes stored, the same text comes", with("买方", R"(\u4e70\u65b9)"), with("买方", R"(\u4e70\u65b9)"), true},
      {"escapes in the text only", base, with("买方", R"(\u4e70\u65b9)"), false},
      {"an escape dump_json writes the same", with("买方", R"(买\"方)"), with("买方", R"(买\"方)"), false},
      {"an escape dump_json does not write", with("买方", R"(买\/方)"), with("买方", R"(买\/方)"), true},
      {"a fraction that dumps back", with(R"("n":10)", R"("n":1.5)"), with(R"("n":10)", R"("n":1.5)"), false},
      {"an exponent", with(R"("n":10)", R"("n":1e1)"), with(R"("n":10)", R"("n":1e1)"), true},
      {"minus zero", with(R"("n":10)", R"("n":-0)"), with(R"("n":10)", R"("n":-0)"), true},
      {"a number beyond whole ones", with(R"("n":10)", R"("n":123456789012345678901)"),
       with(R"("n":10)", R"("n":123456789012345678901)"), true},
      {"another number", base, with(R"("n":10)", R"("n":11)"), true},
      {"a member twice", with(R"("n":10)", R"("n":10,"n":10)"), with(R"("n":10)", R"("n":10,"n":10)"), true},
      {"a nested member twice", with(R"("name":"主体")", R"("name":"主体","id":"a")"),
       with(R"("name":"主体")", R"("name":"主体","id":"a")"), true},
      {"a member changed in a nested object", base, with("主体", "主体二"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = test::unique_temp_dir("kavori-request-texts");
    {
      const std::string old_stamp = "2026-07-15T01:00:00+00:00";
      ClientStore by_text(root / "text" / "client.db"), by_value(root / "value" / "client.db");
      const Json stored = parse_outside_json(c.stored), incoming = parse_outside_json(c.incoming);
      ASSERT_TRUE(stored.is_object());
      ASSERT_TRUE(incoming.is_object());
      for (ClientStore* s : {&by_text, &by_value}) {
        put(*s, {"r1", stored, "submitted", old_stamp, c.stored});
        put(*s, {"r2", request("r2", T2), "submitted", old_stamp});
      }
      const Json call = Json::array({incoming, request("r2", T2), request("r3", T2)});
      const std::vector<std::string> dumps = {dump_json(call[1]), dump_json(call[2])};
      const std::vector<WrittenJson> texts = {WrittenJson(c.incoming), WrittenJson(dumps[0]), WrittenJson(dumps[1])};
      EXPECT_EQ(ids_of(by_text.upsert_pending_requests(call, texts)), ids_of(by_value.upsert_pending_requests(call)));
      EXPECT_EQ(outcome(by_text), outcome(by_value));
      const auto stamps = [&](ClientStore& s) {
        std::vector<bool> written;
        for (const auto& row : s.connect().query("SELECT updated_at FROM invoice_requests ORDER BY id"))
          written.push_back(row.text("updated_at") != old_stamp);
        return written;
      };
      EXPECT_EQ(stamps(by_text), stamps(by_value));
      EXPECT_EQ(stamps(by_text), (std::vector<bool>{c.written, false, true}));
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
}

}  // namespace
