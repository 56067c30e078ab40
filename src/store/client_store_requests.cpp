// Invoice requests from the service and the local approval queue.
#include "store/client_store.hpp"
#include "store/store_internal.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <map>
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
  Json ids = Json::array();
  for (const auto& r : requests) ids.push_back(request_id_of(r));
  const std::string stamp = now_iso();
  auto tx = connection(db::TxMode::Write);
  auto& db = tx.db();
  struct Stored {
    std::string status, subject, payload, updated_at;
  };
  std::map<std::string, Stored> stored;
  for (auto& row : db.query("SELECT id, status, invoice_subject_id, payload_json, updated_at FROM invoice_requests "
                            "WHERE id IN (SELECT value FROM json_each(?))",
                            {dump_json(ids)}))
    stored[row.take_text_at(0)] = {row.take_text_at(1), row.take_text_at(2), row.take_text_at(3), row.take_text_at(4)};

  struct Write {
    std::string id, subject, payload;
    bool insert = false;
  };
  std::vector<Write> writes;
  bool anything_new = false;
  // The review list orders equal creation times by this stamp: a pass that
  // brings nothing new may leave it only where that keeps the list's order.
  std::set<std::string> kept_stamps;
  bool every_kept_has_creation_time = true;
  Json kept_ids = Json::array();
  std::set<std::string> inserted;
  for (const auto& r : requests) {
    std::string id = json_text(r, "id");
    std::string subject = invoice_subject_id_from_payload(r);
    std::string payload = dump_json(r);
    auto it = stored.find(id);
    if (it == stored.end()) {
      // An id twice in one call counts as new once.
      if (inserted.insert(id).second) fresh.push_back(r);
      writes.push_back({std::move(id), std::move(subject), std::move(payload), true});
      anything_new = true;
      continue;
    }
    if (it->second.status != "submitted") continue;  // the local decision stands
    if (it->second.subject != subject || it->second.payload != payload) anything_new = true;
    kept_stamps.insert(it->second.updated_at);
    if (json_text(r, "created_at").empty()) every_kept_has_creation_time = false;
    kept_ids.push_back(id);
    writes.push_back({std::move(id), std::move(subject), std::move(payload), false});
  }
  bool order_kept = !anything_new && every_kept_has_creation_time && kept_stamps.size() <= 1;
  if (order_kept && !kept_stamps.empty()) {
    // Another listed row stamped since would change places with these.
    order_kept = !db.query_one(
        "SELECT 1 FROM invoice_requests WHERE status IN ('submitted', 'approved_local', 'sync_failed') "
        "AND updated_at >= ? AND id NOT IN (SELECT value FROM json_each(?)) LIMIT 1",
        {*kept_stamps.begin(), dump_json(kept_ids)});
  }
  if (!order_kept) {
    for (const Write& w : writes) {
      if (w.insert)
        db.execute(
            "INSERT INTO invoice_requests (id, invoice_subject_id, payload_json, status, seen_at, updated_at) "
            "VALUES (?, ?, ?, 'submitted', ?, ?) ON CONFLICT(id) DO UPDATE SET "
            "invoice_subject_id = excluded.invoice_subject_id, payload_json = excluded.payload_json, "
            "updated_at = excluded.updated_at",
            {w.id, w.subject, w.payload, stamp, stamp});
      else
        db.execute("UPDATE invoice_requests SET invoice_subject_id = ?, payload_json = ?, updated_at = ? WHERE id = ?",
                   {w.subject, w.payload, stamp, w.id});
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

std::vector<ClientStore::StoredRequest> ClientStore::list_request_rows(std::string_view subject_id) const {
  auto tx = connection(db::TxMode::Read);
  auto rows = tx->query(std::string("SELECT id, status, payload_json FROM invoice_requests "
                                    "WHERE status IN ('submitted', 'approved_local', 'sync_failed') "
                                    "AND (? = '' OR invoice_subject_id = ?) ORDER BY ") +
                            sd::REQUEST_REVIEW_ORDER,
                        {subject_id, subject_id});
  tx.commit();
  std::vector<StoredRequest> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back({row.take_text_at(0), row.take_text_at(1), row.take_text_at(2)});
  return out;
}

Json ClientStore::request_object(const StoredRequest& row) {
  Json obj = parse_json_or_discarded(row.payload_json);
  if (!obj.is_object()) obj = Json{{"id", row.id}};  // unreadable payload: keep the row visible
  obj["local_status"] = row.status;
  return obj;
}

std::vector<Json> ClientStore::list_requests(std::string_view subject_id) const {
  const std::vector<StoredRequest> rows = list_request_rows(subject_id);
  std::vector<Json> out;
  out.reserve(rows.size());
  for (const StoredRequest& row : rows) out.push_back(request_object(row));
  return out;
}

// The review list walks this index instead of sorting every request.
void sd::ensure_request_review_order_index(db::Connection& db) {
  db.exec_script(std::string("CREATE INDEX IF NOT EXISTS invoice_requests_review_order ON invoice_requests (") +
                 REQUEST_REVIEW_KEY + ", updated_at, id)");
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
  std::string now = now_iso();

  auto tx = connection(db::TxMode::Write);
  auto& db = tx.db();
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
