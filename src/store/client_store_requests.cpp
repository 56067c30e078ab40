// Invoice requests from the service and the local approval queue.
#include "store/client_store.hpp"
#include "store/store_internal.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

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

namespace {

// What the review order's key of a request comes to once its row is written.
enum class KeyOf {
  created,  // its creation time's own text (key holds it)
  stamp,    // the row's stamp: no creation time, or an empty one
  unknown,  // any other value: only SQL's reading of it is certain
};

KeyOf review_key(const Json& request, std::string_view& key) {
  auto it = request.find("created_at");
  if (it == request.end() || it->is_null()) return KeyOf::stamp;
  if (!it->is_string()) return KeyOf::unknown;
  const std::string& text = it->get_ref<const std::string&>();
  if (text.empty()) return KeyOf::stamp;
  // Printable ASCII reads back from the stored text byte for byte.
  for (const char c : text)
    if (c < 0x20 || c > 0x7E) return KeyOf::unknown;
  key = text;
  return KeyOf::created;
}

std::int64_t integer_of(std::string_view text) {
  std::int64_t n = -1;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

// A listed row of a group of equal review keys: where it stands with every
// row of the call stamped (as the plain merge leaves it) and with only some.
struct GroupRow {
  std::string_view id;
  std::string_view stamp_if_kept;  // the stamp it has when not written
  std::size_t kept = SIZE_MAX;     // index among the kept rows; SIZE_MAX: not one
};

}  // namespace

// The plain rule: every new request and every submitted one of the call is
// written, in call order, with the stamp of the merge (the local decision of
// any other status stands). Rows that would come out as they are stay
// unwritten where that leaves the review list's order exactly as the plain
// rule would: the order walks equal keys by stamp, so a kept row keeps its
// old stamp only while its group of equal keys orders the same either way.
std::vector<Json> ClientStore::upsert_pending_requests(const Json& requests, std::span<const WrittenJson> texts) const {
  std::vector<Json> fresh;
  if (!requests.is_array()) return fresh;
  if (texts.size() != requests.size()) texts = {};
  // Whether dump_json(requests[i]) is known to be the text it came as.
  const auto as_written = [&](std::size_t i) { return !texts.empty() && texts[i].dumps_back(); };
  // Refuse the whole call before writing anything.
  std::vector<std::string> id_of;
  id_of.reserve(requests.size());
  for (const auto& r : requests) id_of.push_back(request_id_of(r));
  // Only the service's requests (and this call's stamp) are written, and the
  // next full listing writes them again: the commit need not wait for the
  // disk. The next durable commit (an approval, an edit, hiding) syncs it.
  auto tx = connection(db::TxMode::Write, db::Commit::unsynced);
  auto& db = tx.db();
  // Taken inside the write lock, so stamps grow in the order of the writes
  // (the review list reads what changed since the last stamp it saw).
  const std::string stamp = now_iso();
  // The stored row of each request of the call. Payloads are copied and
  // compared in runs of a few hundred rows while the rows are read: one by
  // one, walking the parsed requests between the reads of SQLite's pages
  // takes about twice as long; all after the read, the copies have left the
  // cache by then.
  enum class Stored : char { none, other_status, submitted };
  struct Entry {
    Stored stored = Stored::none;
    bool same = false;  // submitted, and the call's copy leaves it as it is
    std::int64_t rowid = 0;
    std::size_t stamp_at = 0, stamp_end = 0;  // in `stamps`
    KeyOf key_of = KeyOf::stamp;              // of the call's copy, for a submitted row
    std::string_view key;
  };
  std::vector<Entry> at(requests.size());
  std::string stamps;
  constexpr std::size_t COMPARED_RUN = 256;
  std::string payloads;                                  // of the run read since the last compare
  std::vector<std::pair<std::size_t, std::size_t>> run;  // (position, where its payload starts)
  const auto compare_run = [&] {
    const std::string_view stored_texts(payloads);
    for (std::size_t k = 0; k < run.size(); ++k) {
      const std::size_t end = k + 1 < run.size() ? run[k + 1].second : stored_texts.size();
      const std::size_t i = run[k].first;
      const std::string_view stored = stored_texts.substr(run[k].second, end - run[k].second);
      // The bytes as they came, when the store would write exactly those.
      at[i].same = (as_written(i) && texts[i].text() == stored) || dumps_as(requests[i], stored);
    }
    run.clear();
    payloads.clear();
  };
  // One stored row (columns after the first: rowid, status, subject,
  // payload, stamp) for the request at position i of the call.
  const auto take = [&](std::size_t i, const std::vector<std::string_view>& t) {
    Entry& e = at[i];
    e.rowid = integer_of(t[1]);
    if (t[2] != "submitted") {
      e.stored = Stored::other_status;
      return;
    }
    e.stored = Stored::submitted;
    e.stamp_at = stamps.size();
    stamps += t[5];
    e.stamp_end = stamps.size();
    // The review key while the request's members are at hand.
    e.key_of = review_key(requests[i], e.key);
    if (t[3] != invoice_subject_id_from_payload(requests[i])) return;
    run.emplace_back(i, payloads.size());
    payloads += t[4];
    if (run.size() == COMPARED_RUN) compare_run();
  };
  // A long call that lists most of the table (a full listing) reads the
  // whole table in file order, about half the work of looking each id up
  // twice (its index, then its row); any other looks its ids up. A short one
  // (a long poll's few) does not count the table first.
  constexpr std::size_t LONG_CALL = 64;
  std::optional<db::Row> counted;
  if (requests.size() >= LONG_CALL) counted = db.query_one("SELECT count(*) AS n FROM invoice_requests");
  const std::int64_t stored_rows = counted ? counted->integer("n") : 0;
  if (counted && stored_rows <= static_cast<std::int64_t>(requests.size() + requests.size() / 2)) {
    // The call's positions by id: an open table of each id's first one,
    // later copies of the same id chained behind it.
    std::size_t slots = 1;
    while (slots < 2 * id_of.size()) slots *= 2;
    std::vector<std::size_t> first(slots, SIZE_MAX), next_copy(id_of.size(), SIZE_MAX);
    const auto slot_of = [&](std::string_view id) {
      std::size_t h = std::hash<std::string_view>{}(id) & (slots - 1);
      while (first[h] != SIZE_MAX && id_of[first[h]] != id) h = (h + 1) & (slots - 1);
      return h;
    };
    for (std::size_t i = 0; i < id_of.size(); ++i) {
      const std::size_t h = slot_of(id_of[i]);
      if (first[h] == SIZE_MAX) {
        first[h] = i;
        continue;
      }
      std::size_t last = first[h];
      while (next_copy[last] != SIZE_MAX) last = next_copy[last];
      next_copy[last] = i;
    }
    db.query_each_text("SELECT id, rowid, status, invoice_subject_id, payload_json, updated_at FROM invoice_requests",
                       {}, [&](const std::vector<std::string_view>& t) {
                         for (std::size_t i = first[slot_of(t[0])]; i != SIZE_MAX; i = next_copy[i]) take(i, t);
                       });
  } else {
    db.query_each_text(
        "SELECT j.key, r.rowid, r.status, r.invoice_subject_id, r.payload_json, r.updated_at "
        "FROM json_each(?) AS j JOIN invoice_requests AS r ON r.id = j.value",
        {dump_json(Json(id_of))}, [&](const std::vector<std::string_view>& t) {
          const std::int64_t i = integer_of(t[0]);
          if (i >= 0 && static_cast<std::size_t>(i) < at.size()) take(static_cast<std::size_t>(i), t);
        });
  }
  compare_run();
  const std::string_view all_stamps(stamps);
  const auto stamp_of = [&](std::size_t i) {
    return all_stamps.substr(at[i].stamp_at, at[i].stamp_end - at[i].stamp_at);
  };

  // Positions the plain rule writes; new ids count as new once.
  std::vector<bool> write(requests.size(), false);
  std::set<std::string> inserted;
  std::vector<std::pair<std::int64_t, std::size_t>> submitted;  // (rowid, position)
  for (std::size_t i = 0; i < at.size(); ++i) {
    if (at[i].stored == Stored::none) {
      if (inserted.insert(id_of[i]).second) fresh.push_back(requests[i]);
      write[i] = true;
    } else if (at[i].stored == Stored::submitted) {
      submitted.emplace_back(at[i].rowid, i);
    }
  }
  // Each stored row once, its copies in call order: kept when every copy
  // leaves it as it is, written (every copy) otherwise.
  // Mostly in order already: the rows were written in the service's order.
  if (!std::is_sorted(submitted.begin(), submitted.end())) std::sort(submitted.begin(), submitted.end());
  struct Kept {
    std::size_t first, last;  // the row's run in `submitted`
    std::string_view key;
  };
  std::vector<Kept> kept;
  bool plain = false;  // only the plain rule is certain to keep the order
  // Keys of the written rows (the same row twice gives its key twice).
  std::vector<std::pair<std::string_view, std::string_view>> written_keys;  // (key, id)
  const auto note_written = [&](std::size_t i) {
    std::string_view key;
    const KeyOf k = review_key(requests[i], key);
    if (k == KeyOf::unknown) plain = true;
    written_keys.emplace_back(k == KeyOf::created ? key : std::string_view(stamp), id_of[i]);
  };
  for (std::size_t a = 0; a < submitted.size();) {
    std::size_t b = a;
    bool same = true;
    for (; b < submitted.size() && submitted[b].first == submitted[a].first; ++b)
      same = same && at[submitted[b].second].same;
    const std::size_t last = submitted[b - 1].second;
    const std::string_view key = at[last].key;
    const KeyOf k = same ? at[last].key_of : KeyOf::stamp;
    if (k == KeyOf::unknown) plain = true;
    if (same && k == KeyOf::created) {
      kept.push_back({a, b - 1, key});
    } else {
      // Changed, or keyed by its stamp (which the plain rule moves).
      for (std::size_t c = a; c < b; ++c) write[submitted[c].second] = true;
      note_written(last);
    }
    a = b;
  }
  for (std::size_t i = 0; i < at.size(); ++i)
    if (at[i].stored == Stored::none) note_written(i);

  // A clock that has not passed every stamp: written rows would not all come
  // first among their equal keys, as the reasoning below takes.
  if (!kept.empty() && !plain) {
    auto latest = db.query_one("SELECT max(updated_at) AS m FROM invoice_requests");
    plain = !latest || !(stamp > latest->text("m"));
  }
  if (!kept.empty() && !plain) {
    const auto kept_stamp = [&](const Kept& k) { return stamp_of(submitted[k.first].second); };
    // Keys whose groups may order otherwise when kept rows keep their stamps:
    // those of written rows, of listed rows outside the call stamped since
    // the oldest kept row, and of kept rows stamped unlike the first one. A
    // group with none of them holds kept rows of one stamp only, and rows
    // stamped before them, which stand behind them either way.
    std::unordered_set<std::string_view> keys;
    for (const auto& [key, id] : written_keys) keys.insert(key);
    const std::string_view first_stamp = kept_stamp(kept.front());
    std::string_view oldest = first_stamp;
    for (const Kept& k : kept) {
      const std::string_view s = kept_stamp(k);
      if (s == first_stamp) continue;
      keys.insert(k.key);
      oldest = std::min(oldest, s);
    }
    // Counted first: mostly every listed row so stamped is one of the call's.
    std::vector<std::int64_t> in_call;  // distinct rowids, sorted
    std::int64_t in_call_since = 0;
    for (std::size_t c = 0; c < submitted.size(); ++c) {
      if (c && submitted[c].first == submitted[c - 1].first) continue;
      in_call.push_back(submitted[c].first);
      if (stamp_of(submitted[c].second) >= oldest) ++in_call_since;
    }
    // Mostly every stored row is a submitted one of the call, and there is
    // no other (the table's count walks its pages, not its rows).
    const std::string since = std::string(" FROM invoice_requests WHERE updated_at >= ? AND ") + sd::REQUEST_LISTED;
    std::optional<db::Row> listed_since;
    if (!counted || stored_rows > static_cast<std::int64_t>(in_call.size()))
      listed_since = db.query_one("SELECT count(*) AS n" + since, {oldest});
    struct Other {
      std::string id, stamp, key;
    };
    std::vector<Other> others;
    if (listed_since && listed_since->integer("n") > in_call_since) {
      Json rowids = Json::array();
      db.query_each_text("SELECT rowid" + since, {oldest}, [&](const std::vector<std::string_view>& t) {
        const std::int64_t rowid = integer_of(t[0]);
        if (!std::binary_search(in_call.begin(), in_call.end(), rowid)) rowids.push_back(rowid);
      });
      db.query_each_text(std::string("SELECT id, updated_at, ") + sd::REQUEST_REVIEW_KEY +
                             " FROM invoice_requests WHERE rowid IN (SELECT value FROM json_each(?))",
                         {dump_json(rowids)}, [&](const std::vector<std::string_view>& t) {
                           others.push_back({std::string(t[0]), std::string(t[1]), std::string(t[2])});
                         });
    }
    for (const Other& o : others) keys.insert(o.key);
    // Those groups, each row where it stands either way.
    std::unordered_map<std::string_view, std::vector<GroupRow>> groups;
    if (!keys.empty()) {
      for (std::size_t k = 0; k < kept.size(); ++k)
        if (keys.count(kept[k].key))
          groups[kept[k].key].push_back({id_of[submitted[kept[k].first].second], kept_stamp(kept[k]), k});
      for (const auto& [key, id] : written_keys) {
        auto g = groups.find(key);
        if (g != groups.end()) g->second.push_back({id, stamp});
      }
      for (const Other& o : others) {
        auto g = groups.find(o.key);
        if (g != groups.end()) g->second.push_back({o.id, o.stamp});
      }
    }
    // A group orders the same either way, or its kept rows are written too.
    std::vector<std::string_view> plain_order, kept_order;
    const auto order = [&](std::vector<GroupRow>& rows, bool all_stamped, std::vector<std::string_view>& out) {
      const auto stamp_of = [&](const GroupRow& row) -> std::string_view {
        return all_stamped && row.kept != SIZE_MAX ? std::string_view(stamp) : row.stamp_if_kept;
      };
      std::sort(rows.begin(), rows.end(), [&](const GroupRow& a, const GroupRow& b) {
        const std::string_view sa = stamp_of(a), sb = stamp_of(b);
        return sa != sb ? sa > sb : a.id > b.id;
      });
      out.clear();
      for (const GroupRow& row : rows) out.push_back(row.id);
    };
    for (auto& [key, rows] : groups) {
      if (rows.size() < 2) continue;
      order(rows, true, plain_order);
      order(rows, false, kept_order);
      if (plain_order == kept_order) continue;
      for (const GroupRow& row : rows)
        if (row.kept != SIZE_MAX)
          for (std::size_t c = kept[row.kept].first; c <= kept[row.kept].last; ++c) write[submitted[c].second] = true;
    }
  }
  if (plain)
    for (std::size_t i = 0; i < at.size(); ++i) write[i] = write[i] || at[i].stored == Stored::submitted;

  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (!write[i]) continue;
    const Json& r = requests[i];
    db.execute(
        "INSERT INTO invoice_requests (id, invoice_subject_id, payload_json, status, seen_at, updated_at) "
        "VALUES (?, ?, ?, 'submitted', ?, ?) ON CONFLICT(id) DO UPDATE SET "
        "invoice_subject_id = excluded.invoice_subject_id, payload_json = excluded.payload_json, "
        "updated_at = excluded.updated_at",
        {id_of[i], invoice_subject_id_from_payload(r), as_written(i) ? std::string(texts[i].text()) : dump_json(r),
         stamp, stamp});
  }
  tx.commit();
  return fresh;
}

int ClientStore::mark_missing_pending_requests_synced(const std::set<std::string>& pending_ids,
                                                      std::string_view subject_id, std::string_view listed_at) const {
  Json ids = Json::array();
  for (const auto& id : pending_ids) ids.push_back(id);
  auto tx = connection(db::TxMode::Write);
  // One statement: the still-listed ids travel as one bound JSON array.
  int changed = tx->execute(
      "UPDATE invoice_requests SET status = 'synced', updated_at = ? "
      "WHERE status = 'submitted' AND (? = '' OR invoice_subject_id = ?) "
      "AND (? = '' OR updated_at < ?) AND id NOT IN (SELECT value FROM json_each(?))",
      {now_iso(), subject_id, subject_id, listed_at, listed_at, dump_json(ids)});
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
  StoredRequests out;
  // Each row's texts copied once, straight from SQLite's.
  tx->query_each_text("SELECT id, status, payload_json FROM invoice_requests WHERE " + listed_condition() +
                          " ORDER BY " + sd::REQUEST_REVIEW_ORDER,
                      {subject_id, subject_id}, [&](const std::vector<std::string_view>& t) {
                        out.rows.push_back({std::string(t[0]), std::string(t[1]), std::string(t[2])});
                      });
  read_latest_stamp(tx.db(), out);
  tx.commit();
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
