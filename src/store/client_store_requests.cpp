// Invoice requests from the service and the local approval queue.
#include "store/client_store.hpp"
#include "store/store_internal.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

namespace kavori {

namespace sd = store_detail;

namespace {

// A random (version 4) UUID in canonical lower-case text.
std::string new_operation_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("secure random source failed");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(out, 36);
}

Json request_from_row(const db::Row& row) {
  return ClientStore::request_object({row.text("id"), row.text("status"), row.text("payload_json")});
}

std::string request_id_of(const Json& request) {
  std::string id = request.is_object() ? json_text(request, "id") : std::string();
  if (id.empty()) throw StoreInputError("开票申请缺少 id");
  return id;
}

}  // namespace

std::vector<Json> ClientStore::upsert_pending_requests(const Json& requests) const {
  std::vector<Json> fresh;
  if (!requests.is_array()) return fresh;
  // Refuse the whole call before writing anything.
  std::vector<std::string> id_of;
  id_of.reserve(requests.size());
  for (const auto& r : requests) id_of.push_back(request_id_of(r));
  auto tx = connection(db::TxMode::Write);
  auto& db = tx.db();
  // Taken inside the write lock, so stamps grow in the order of the writes
  // (the review list reads what changed since the last stamp it saw).
  const std::string stamp = now_iso();
  // The stored row of each request of the call, in call order (none: new).
  struct Stored {
    std::int64_t rowid = 0;
    std::string status, subject, payload, updated_at;
  };
  std::vector<std::optional<Stored>> stored(requests.size());
  for (auto& row :
       db.query("SELECT j.key AS at, r.rowid AS rid, r.status, r.invoice_subject_id, r.payload_json, r.updated_at "
                "FROM json_each(?) AS j JOIN invoice_requests AS r ON r.id = j.value",
                {dump_json(Json(id_of))})) {
    const auto at = static_cast<std::size_t>(row.integer("at"));
    if (at < stored.size())
      stored[at] = Stored{row.integer("rid"), row.take_text_at(2), row.take_text_at(3), row.take_text_at(4),
                          row.take_text_at(5)};
  }

  // Which requests are written: new ids, and submitted rows (the local
  // decision of any other status stands).
  std::vector<std::size_t> writes;  // positions in the call
  writes.reserve(requests.size());
  bool anything_new = false;
  // The review list orders equal creation times by this stamp: a pass that
  // brings nothing new may leave it only where that keeps the list's order.
  const std::string* kept_stamp = nullptr;  // the one stamp of the kept rows
  bool several_stamps = false;
  std::vector<std::int64_t> kept_rows;
  bool every_kept_has_creation_time = true;
  std::set<std::string> inserted;
  for (std::size_t i = 0; i < id_of.size(); ++i) {
    const Json& r = requests[i];
    const std::string& id = id_of[i];
    std::optional<Stored>& it = stored[i];
    if (!it) {
      // An id twice in one call counts as new once.
      if (inserted.insert(id).second) fresh.push_back(r);
      writes.push_back(i);
      anything_new = true;
      continue;
    }
    if (it->status != "submitted") continue;
    writes.push_back(i);
    if (anything_new) continue;  // everything is written anyway
    if (it->subject != invoice_subject_id_from_payload(r) || !dumps_as(r, it->payload)) {
      anything_new = true;
      continue;
    }
    if (!kept_stamp) kept_stamp = &it->updated_at;
    several_stamps = several_stamps || *kept_stamp != it->updated_at;
    auto created = r.find("created_at");
    if (created == r.end() || json_value_text(*created).empty()) every_kept_has_creation_time = false;
    kept_rows.push_back(it->rowid);
  }
  bool order_kept = !anything_new && every_kept_has_creation_time && !several_stamps;
  if (order_kept && kept_stamp) {
    // Another listed row stamped since would change places with these: one
    // stamped later, or more listed rows at this stamp than the call kept.
    const std::string& kept = *kept_stamp;
    const std::string listed = std::string(" AND ") + sd::REQUEST_LISTED;
    const bool later =
        db.query_one("SELECT 1 AS x FROM invoice_requests WHERE updated_at > ?" + listed + " LIMIT 1", {kept})
            .has_value();
    const auto same = db.query_one("SELECT count(*) AS n FROM invoice_requests WHERE updated_at = ?" + listed, {kept});
    std::sort(kept_rows.begin(), kept_rows.end());  // an id twice in the call is one row
    const auto distinct = std::unique(kept_rows.begin(), kept_rows.end()) - kept_rows.begin();
    order_kept = !later && same && same->integer("n") == distinct;
  }
  if (!order_kept) {
    for (const std::size_t i : writes) {
      const Json& r = requests[i];
      db.execute(
          "INSERT INTO invoice_requests (id, invoice_subject_id, payload_json, status, seen_at, updated_at) "
          "VALUES (?, ?, ?, 'submitted', ?, ?) ON CONFLICT(id) DO UPDATE SET "
          "invoice_subject_id = excluded.invoice_subject_id, payload_json = excluded.payload_json, "
          "updated_at = excluded.updated_at",
          {id_of[i], invoice_subject_id_from_payload(r), dump_json(r), stamp, stamp});
    }
  }
  tx.commit();
  return fresh;
}

int ClientStore::mark_missing_pending_requests_synced(const std::set<std::string>& pending_ids,
                                                      std::string_view subject_id) const {
  Json ids = Json::array();
  for (const auto& id : pending_ids) ids.push_back(id);
  auto tx = connection(db::TxMode::Write);
  // One statement: the still-listed ids travel as one bound JSON array.
  int changed = tx->execute(
      "UPDATE invoice_requests SET status = 'synced', updated_at = ? "
      "WHERE status = 'submitted' AND (? = '' OR invoice_subject_id = ?) "
      "AND id NOT IN (SELECT value FROM json_each(?))",
      {now_iso(), subject_id, subject_id, dump_json(ids)});
  tx.commit();
  return changed;
}

namespace {

// The latest stamp of the table, and whether the clock has passed it.
void read_latest_stamp(db::Connection& db, ClientStore::StoredRequests& out) {
  auto row = db.query_one("SELECT max(updated_at) AS m FROM invoice_requests");
  out.latest_stamp = row ? row->text("m") : std::string();
  out.clock_past_latest = now_iso() > out.latest_stamp;
}

// The review list's filter: its statuses, and the subject when one is given
// (two parameters: the subject twice).
std::string listed_condition() { return std::string(sd::REQUEST_LISTED) + " AND (? = '' OR invoice_subject_id = ?)"; }

}  // namespace

ClientStore::StoredRequests ClientStore::list_request_rows(std::string_view subject_id) const {
  auto tx = connection(db::TxMode::Read);
  auto rows = tx->query("SELECT id, status, payload_json FROM invoice_requests WHERE " + listed_condition() +
                            " ORDER BY " + sd::REQUEST_REVIEW_ORDER,
                        {subject_id, subject_id});
  StoredRequests out;
  read_latest_stamp(tx.db(), out);
  tx.commit();
  out.rows.reserve(rows.size());
  for (auto& row : rows) out.rows.push_back({row.take_text_at(0), row.take_text_at(1), row.take_text_at(2)});
  return out;
}

ClientStore::WrittenRequests ClientStore::request_rows_written_after(std::string_view stamp,
                                                                     std::string_view subject_id,
                                                                     std::size_t limit) const {
  WrittenRequests out;
  auto tx = connection(db::TxMode::Read);
  auto& db = tx.db();
  read_latest_stamp(db, out);
  // Counted on the stamp index first: the query below would work out every
  // written row's place.
  auto count = db.query_one("SELECT count(*) AS n FROM invoice_requests WHERE updated_at > ?", {stamp});
  if (count && count->integer("n") > static_cast<std::int64_t>(limit)) {
    out.too_many = true;
    tx.commit();
    return out;
  }
  // Each written row with its key, and the first listed row after it among
  // those not written since: the reader puts it back in front of that one.
  // The range on the key lets the index find that row.
  const std::string key = sd::REQUEST_REVIEW_KEY;
  auto rows = db.query("WITH written AS MATERIALIZED (SELECT id, status, payload_json, updated_at, " + key + " AS k, " +
                           listed_condition() +
                           " AS listed FROM invoice_requests WHERE updated_at > ?) "
                           "SELECT w.id, w.status, w.payload_json, w.listed, (SELECT id FROM invoice_requests WHERE " +
                           key + " <= w.k AND " + listed_condition() + " AND updated_at <= ? AND (" + key +
                           ", updated_at, id) < (w.k, w.updated_at, w.id) ORDER BY " + sd::REQUEST_REVIEW_ORDER +
                           " LIMIT 1) FROM written w ORDER BY w.k DESC, w.updated_at DESC, w.id DESC",
                       {subject_id, subject_id, stamp, subject_id, subject_id, stamp});
  tx.commit();
  out.rows.reserve(rows.size());
  for (auto& row : rows) {
    StoredRequest r{row.take_text_at(0), row.take_text_at(1), row.take_text_at(2)};
    r.listed = row.text_at(3) == "1";
    r.next_unchanged_id = row.take_text_at(4);
    out.rows.push_back(std::move(r));
  }
  return out;
}

Json ClientStore::request_object(const StoredRequest& row) {
  Json obj = parse_json_or_discarded(row.payload_json);
  if (!obj.is_object()) obj = Json{{"id", row.id}};  // unreadable payload: keep the row visible
  obj["local_status"] = row.status;
  return obj;
}

std::vector<Json> ClientStore::list_requests(std::string_view subject_id) const {
  const std::vector<StoredRequest> rows = list_request_rows(subject_id).rows;
  std::vector<Json> out;
  out.reserve(rows.size());
  for (const StoredRequest& row : rows) out.push_back(request_object(row));
  return out;
}

// The review list walks the first index instead of sorting every request;
// the second finds what was written since a stamp.
void sd::ensure_request_indexes(db::Connection& db) {
  db.exec_script(std::string("CREATE INDEX IF NOT EXISTS invoice_requests_review_order ON invoice_requests (") +
                 REQUEST_REVIEW_KEY + ", updated_at, id);" +
                 "CREATE INDEX IF NOT EXISTS invoice_requests_stamp ON invoice_requests (updated_at, status)");
}

std::optional<Json> ClientStore::get_request(std::string_view request_id) const {
  auto tx = connection(db::TxMode::Read);
  auto row = tx->query_one("SELECT id, payload_json, status FROM invoice_requests WHERE id = ?", {request_id});
  tx.commit();
  if (!row) return std::nullopt;
  return request_from_row(*row);
}

void ClientStore::update_request_payload(std::string_view request_id, const Json& request) const {
  auto tx = connection(db::TxMode::Write);
  tx->execute(
      "UPDATE invoice_requests SET invoice_subject_id = ?, payload_json = ?, updated_at = ? "
      "WHERE id = ? AND status IN ('submitted', 'sync_failed')",
      {invoice_subject_id_from_payload(request), dump_json(request), now_iso(), request_id});
  tx.commit();
}

std::string ClientStore::queue_approval(std::string_view request_id, const Json& review_payload) const {
  Json payload = review_payload.is_object() ? review_payload : Json::object();
  std::string op_id = json_text(payload, "local_operation_id");

  auto tx = connection(db::TxMode::Write);
  auto& db = tx.db();
  const std::string now = now_iso();  // inside the write lock, as every request write
  auto open_row = db.query_one(
      "SELECT local_operation_id FROM approval_queue WHERE request_id = ? AND status IN ('queued', 'failed') "
      "ORDER BY id ASC LIMIT 1",
      {request_id});
  if (open_row) {
    op_id = open_row->text("local_operation_id");
  } else if (!op_id.empty() &&
             db.query_one("SELECT 1 AS x FROM approval_queue WHERE local_operation_id = ?", {op_id})) {
    // The id belongs to an approval that was already accepted (or to another
    // request); reusing it would make the service drop this one as a repeat.
    op_id.clear();
  }
  if (op_id.empty()) op_id = new_operation_id();
  payload["local_operation_id"] = op_id;
  payload["request_id"] = std::string(request_id);
  std::string payload_json = dump_json(payload);

  if (open_row) {
    db.execute(
        "UPDATE approval_queue SET payload_json = ?, status = 'queued', last_error = '', updated_at = ? "
        "WHERE local_operation_id = ?",
        {payload_json, now, op_id});
  } else {
    db.execute(
        "INSERT INTO approval_queue (local_operation_id, request_id, payload_json, status, attempts, last_error, "
        "created_at, updated_at) VALUES (?, ?, ?, 'queued', 0, '', ?, ?)",
        {op_id, request_id, payload_json, now, now});
  }
  db.execute("UPDATE invoice_requests SET status = 'approved_local', updated_at = ? WHERE id = ?", {now, request_id});
  tx.commit();
  return op_id;
}

std::vector<Json> ClientStore::queued_approvals(int limit) const {
  auto tx = connection(db::TxMode::Read);
  auto rows = tx->query(
      "SELECT payload_json, attempts FROM approval_queue WHERE status IN ('queued', 'failed') "
      "ORDER BY created_at ASC, id ASC LIMIT ?",
      {limit});
  tx.commit();
  std::vector<Json> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    Json payload = parse_json_or_discarded(row.text("payload_json"));
    if (!payload.is_object()) payload = Json::object();
    payload["attempts"] = row.integer("attempts");
    out.push_back(std::move(payload));
  }
  return out;
}

namespace {

// Moves a queued approval on: the queue row by queue_sql (whose last two
// parameters are the time and the operation id), its request to
// request_status. An unknown operation changes nothing.
void settle_approval(db::Connection& db, std::string_view local_operation_id, std::string_view queue_sql,
                     std::vector<db::Param> queue_params, std::string_view request_status) {
  auto row = db.query_one("SELECT request_id FROM approval_queue WHERE local_operation_id = ?", {local_operation_id});
  if (!row) return;
  const std::string now = now_iso();
  const std::string request_id = row->text("request_id");
  queue_params.push_back(now);
  queue_params.push_back(local_operation_id);
  db.execute(queue_sql, std::move(queue_params));
  db.execute("UPDATE invoice_requests SET status = ?, updated_at = ? WHERE id = ?", {request_status, now, request_id});
}

}  // namespace

void ClientStore::mark_synced(std::string_view local_operation_id) const {
  auto tx = connection(db::TxMode::Write);
  settle_approval(tx.db(), local_operation_id,
                  "UPDATE approval_queue SET status = 'synced', last_error = '', updated_at = ? "
                  "WHERE local_operation_id = ?",
                  {}, "synced");
  tx.commit();
}

void ClientStore::mark_failed(std::string_view local_operation_id, std::string_view error) const {
  const std::string cut = utf8_prefix(error, MAX_ERROR_CHARS);
  auto tx = connection(db::TxMode::Write);
  settle_approval(tx.db(), local_operation_id,
                  "UPDATE approval_queue SET status = 'failed', attempts = attempts + 1, last_error = ?, "
                  "updated_at = ? WHERE local_operation_id = ?",
                  {cut}, "sync_failed");
  tx.commit();
}

}  // namespace kavori
