// Reference-data caches: tax regions, sidebar announcements, invoice
// subjects, products and QR codes.
#include "store/client_store.hpp"
#include "store/store_internal.hpp"

#include "core/clock.hpp"

#include <algorithm>
#include <limits>

namespace kavori {

namespace sd = store_detail;

namespace {

// These columns also stand in the CREATE TABLE text of ensure_subject_table. That statement leaves
// an existing table as it is, so a column added later has to be listed here as well to reach an
// older database. cache_table_made reads the same list to decide whether a read transaction will
// do.
const std::vector<store_detail::ColumnSpec> SUBJECT_MIGRATION = {{"contact_name", "TEXT DEFAULT ''"},
                                                                 {"contact_phone", "TEXT DEFAULT ''"},
                                                                 {"is_default", "INTEGER NOT NULL DEFAULT 0"}};
// Pairs with ensure_qrcode_table in the same way. A column put only into the CREATE TABLE text
// would be missing from an older table, and a SELECT that names it would fail there.
const std::vector<store_detail::ColumnSpec> QRCODE_MIGRATION = {
    {"default_product_id", "TEXT DEFAULT ''"},
    {"default_product_name", "TEXT DEFAULT ''"},
    {"allow_buyer_email_blank", "INTEGER NOT NULL DEFAULT 0"}};

}  // namespace

namespace store_detail {

// IF NOT EXISTS makes repeated calls harmless, which lets every operation call this first. The
// primary key on province is what the ON CONFLICT(province) clause in sync_tax_regions relies on.
void ensure_tax_region_table(db::Connection& db) {
  db.exec_script(
      "CREATE TABLE IF NOT EXISTS tax_region_cache ("
      " province TEXT PRIMARY KEY,"
      " tax_url TEXT NOT NULL,"
      " synced_at TEXT NOT NULL)");
}

// No column migration runs here, so a column added to this text would not appear in a table that
// exists already.
void ensure_announcements_table(db::Connection& db) {
  db.exec_script(
      "CREATE TABLE IF NOT EXISTS sidebar_announcements_cache ("
      " id TEXT PRIMARY KEY,"
      " title TEXT NOT NULL,"
      " url TEXT NOT NULL,"
      " is_pinned INTEGER NOT NULL DEFAULT 0,"
      " pin_order INTEGER NOT NULL DEFAULT 0,"
      " active_until TEXT DEFAULT '',"
      " published_at TEXT DEFAULT '',"
      " synced_at TEXT NOT NULL)");
}

// pending_sync is the local upload marker: update_subject_cache sets it to 1, mark_subject_synced
// sets it back to 0, and sync_subject_cache keeps the local bank fields while it is 1.
void ensure_subject_table(db::Connection& db) {
  db.exec_script(
      "CREATE TABLE IF NOT EXISTS invoice_subject_cache ("
      " id TEXT PRIMARY KEY,"
      " name TEXT NOT NULL,"
      " tax_id TEXT DEFAULT '',"
      " province TEXT DEFAULT '',"
      " bank_name TEXT DEFAULT '',"
      " bank_account TEXT DEFAULT '',"
      " contact_name TEXT DEFAULT '',"
      " contact_phone TEXT DEFAULT '',"
      " is_default INTEGER NOT NULL DEFAULT 0,"
      " synced_at TEXT NOT NULL,"
      " pending_sync INTEGER NOT NULL DEFAULT 0)");
  // Has to follow the CREATE: a new table has the columns by then, and an older one, which the
  // CREATE left alone, gets the missing ones here.
  migrate_columns(db, "invoice_subject_cache", SUBJECT_MIGRATION);
}

// Quantity and unit price are TEXT, so the decimal text received is kept without a trip through
// floating point. The column defaults match the fallbacks that sync_product_cache applies itself,
// so change both together.
void ensure_product_table(db::Connection& db) {
  db.exec_script(
      "CREATE TABLE IF NOT EXISTS product_cache ("
      " id TEXT PRIMARY KEY,"
      " name TEXT NOT NULL,"
      " search_keyword TEXT DEFAULT '',"
      " spec TEXT DEFAULT '',"
      " unit TEXT DEFAULT '项',"
      " default_quantity TEXT DEFAULT '1',"
      " default_unit_price TEXT DEFAULT '0',"
      " allow_quantity_edit INTEGER NOT NULL DEFAULT 0,"
      " allow_price_edit INTEGER NOT NULL DEFAULT 1,"
      " allow_amount_edit INTEGER NOT NULL DEFAULT 1,"
      " synced_at TEXT NOT NULL)");
}

// invoice_subject_id has no foreign key behind it. The link to a subject is kept up by hand in
// delete_cached_subject, which removes the matching rows here.
void ensure_qrcode_table(db::Connection& db) {
  db.exec_script(
      "CREATE TABLE IF NOT EXISTS qrcode_cache ("
      " id TEXT PRIMARY KEY,"
      " name TEXT NOT NULL,"
      " invoice_subject_id TEXT DEFAULT '',"
      " invoice_subject_name TEXT DEFAULT '',"
      " default_product_id TEXT DEFAULT '',"
      " default_product_name TEXT DEFAULT '',"
      " allow_buyer_email_blank INTEGER NOT NULL DEFAULT 0,"
      " scan_url TEXT DEFAULT '',"
      " synced_at TEXT NOT NULL)");
  migrate_columns(db, "qrcode_cache", QRCODE_MIGRATION);
}

}  // namespace store_detail

namespace {

// Gives the 0 or 1 that the INTEGER flag columns hold. The value passed as missing should agree
// with the column's DEFAULT: allow_price_edit and allow_amount_edit pass true, the other flags
// pass false.
int flag(const Json& obj, std::string_view key, bool missing) {
  return sd::json_member_truthy(obj, key, missing) ? 1 : 0;
}

// The record's id: public_id, else id.
std::string public_or_plain_id(const Json& obj) {
  std::string id = json_text(obj, "public_id");
  if (id.empty()) id = json_text(obj, "id");
  return id;
}

// Falls back to 0, the column's default, when the record is not an object or has no pin_order. The
// limits passed on span the whole long long range, so no narrower range is imposed and negative
// orders are allowed.
long long pin_order_of(const Json& obj) {
  if (!obj.is_object()) return 0;
  auto it = obj.find("pin_order");
  if (it == obj.end()) return 0;
  return json_integer(*it, 0, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max());
}

// Anything but an array counts as an empty list. An element that is not an object becomes an empty
// object instead of being dropped, so [{"id":"a"}, 5] gives two records, the second without
// members. Callers can then read members without checking the type, and their own checks for
// required fields deal with the blank record.
std::vector<Json> records_of(const Json& list) {
  std::vector<Json> out;
  if (!list.is_array()) return out;
  for (const auto& r : list) out.push_back(r.is_object() ? r : Json::object());
  return out;
}

// A cache table and what making it, as its operations do, adds to an older one.
struct CacheTable {
  // Must be the name used in the SQL of ensure. With another name cache_table_made would find no
  // columns, and each read would take the write lock.
  const char* name;
  void (*ensure)(db::Connection&);
  // Null when ensure migrates no columns, otherwise the very list that ensure hands to
  // migrate_columns. If the two differed, a table could pass as made while a column is still
  // missing, or fail the check on every read.
  const std::vector<sd::ColumnSpec>* migration;
};
const CacheTable TAX_REGIONS{"tax_region_cache", sd::ensure_tax_region_table, nullptr};
const CacheTable ANNOUNCEMENTS{"sidebar_announcements_cache", sd::ensure_announcements_table, nullptr};
const CacheTable SUBJECTS{"invoice_subject_cache", sd::ensure_subject_table, &SUBJECT_MIGRATION};
const CacheTable PRODUCTS{"product_cache", sd::ensure_product_table, nullptr};
const CacheTable QRCODES{"qrcode_cache", sd::ensure_qrcode_table, &QRCODE_MIGRATION};

// Whether making the table would change nothing.
bool cache_table_made(db::Connection& db, const CacheTable& table) {
  const std::vector<std::string> present = db.table_columns(table.name);
  // No columns means that the table does not exist yet.
  if (present.empty()) return false;
  // Looks at the migrated columns alone. A table without a migration list counts as made once it
  // exists, while an invoice_subject_cache that lacks is_default does not.
  if (table.migration)
    for (const sd::ColumnSpec& c : *table.migration)
      if (std::find(present.begin(), present.end(), c.name) == present.end()) return false;
  return true;
}

// Reads a cache in a read transaction when its table is made already: a write
// transaction would queue for the write lock behind every other writer (a
// background merge of 10,000 tasks holds the GUI thread that long). Otherwise
// the table is made first, as every operation of the cache does, and read in
// that write transaction.
template <class Read>
auto read_cache(const ClientStore& store, const CacheTable& table, Read read) {
  {
    // The inner braces end this read transaction before the write transaction below is opened.
    // Without them the first would still be open while the second waits for the write lock.
    auto tx = store.connection(db::TxMode::Read);
    if (cache_table_made(tx.db(), table)) {
      // The query runs in the same transaction as the check, so both see the same state of the
      // table. The result is used after the transaction has ended, so read must return data that
      // owns its contents, as the row lists here do, and nothing tied to the connection.
      auto result = read(tx.db());
      tx.commit();
      return result;
    }
  }
  auto tx = store.connection(db::TxMode::Write);
  // The table may have been made by another writer since the check above. That does no harm,
  // because ensure can be repeated.
  table.ensure(tx.db());
  auto result = read(tx.db());
  tx.commit();
  return result;
}

// Shared by the list and the lookup by name. A query that feeds it must select every column read
// here except synced_at.
SubjectRecord subject_from_row(const db::Row& r) {
  SubjectRecord s;
  s.id = r.text("id");
  s.name = r.text("name");
  s.tax_id = r.text("tax_id");
  s.province = r.text("province");
  s.bank_name = r.text("bank_name");
  s.bank_account = r.text("bank_account");
  s.contact_name = r.text("contact_name");
  s.contact_phone = r.text("contact_phone");
  s.is_default = static_cast<int>(r.integer("is_default"));
  // get_subject_by_name does not select synced_at, so the field keeps its initial value there.
  if (r.has("synced_at")) s.synced_at = r.text("synced_at");
  return s;
}

}  // namespace

Json to_json(const TaxRegionRecord& r) {
  return Json{{"province", r.province}, {"tax_url", r.tax_url}, {"synced_at", r.synced_at}};
}

Json to_json(const AnnouncementRecord& r) {
  return Json{{"id", r.id},
              {"title", r.title},
              {"url", r.url},
              {"is_pinned", r.is_pinned},
              {"pin_order", r.pin_order},
              {"active_until", r.active_until},
              {"published_at", r.published_at},
              {"synced_at", r.synced_at}};
}

// pending_sync is not part of the output; subjects with unsent bank changes are found through
// get_pending_subject_updates.
Json to_json(const SubjectRecord& r) {
  return Json{{"id", r.id},
              {"name", r.name},
              {"tax_id", r.tax_id},
              {"province", r.province},
              {"bank_name", r.bank_name},
              {"bank_account", r.bank_account},
              {"contact_name", r.contact_name},
              {"contact_phone", r.contact_phone},
              {"is_default", r.is_default},
              {"synced_at", r.synced_at}};
}

// Quantity and unit price go out just as the record holds them, with no conversion to a number
// here.
Json to_json(const ProductRecord& r) {
  return Json{{"id", r.id},
              {"name", r.name},
              {"search_keyword", r.search_keyword},
              {"spec", r.spec},
              {"unit", r.unit},
              {"default_quantity", r.default_quantity},
              {"default_unit_price", r.default_unit_price},
              {"allow_quantity_edit", r.allow_quantity_edit},
              {"allow_price_edit", r.allow_price_edit},
              {"allow_amount_edit", r.allow_amount_edit},
              {"synced_at", r.synced_at}};
}

Json to_json(const QrcodeRecord& r) {
  return Json{{"id", r.id},
              {"name", r.name},
              {"invoice_subject_id", r.invoice_subject_id},
              {"invoice_subject_name", r.invoice_subject_name},
              {"default_product_id", r.default_product_id},
              {"default_product_name", r.default_product_name},
              {"allow_buyer_email_blank", r.allow_buyer_email_blank},
              {"scan_url", r.scan_url},
              {"synced_at", r.synced_at}};
}

// ---------------------------------------------------------------------------
// tax regions

void ClientStore::sync_tax_regions(const Json& regions) const {
  // Taken once, so all rows written by one call carry the same synced_at.
  std::string stamp = now_iso();
  auto tx = connection(db::TxMode::Write);
  auto& db = tx.db();
  sd::ensure_tax_region_table(db);
  // Rows are added or updated, not removed: a province absent from the new list keeps its cached
  // URL.
  for (const auto& r : records_of(regions)) {
    std::string province = trim_ascii_ideographic(json_text(r, "province"));
    std::string url = trim_ascii_ideographic(json_text(r, "tax_url"));
    // A record with a blank province or URL is passed over, so it cannot overwrite a good URL
    // stored earlier.
    if (province.empty() || url.empty()) continue;
    db.execute(
        "INSERT INTO tax_region_cache (province, tax_url, synced_at) VALUES (?, ?, ?) "
        "ON CONFLICT(province) DO UPDATE SET tax_url = excluded.tax_url, synced_at = excluded.synced_at",
        {province, url, stamp});
  }
  tx.commit();
}

std::vector<TaxRegionRecord> ClientStore::list_cached_tax_regions() const {
  auto rows = read_cache(*this, TAX_REGIONS, [&](db::Connection& db) {
    return db.query("SELECT province, tax_url, synced_at FROM tax_region_cache ORDER BY province ASC");
  });
  std::vector<TaxRegionRecord> out;
  for (const auto& r : rows) out.push_back({r.text("province"), r.text("tax_url"), r.text("synced_at")});
  return out;
}

// An empty result means either a blank province or one that is not cached. The argument is trimmed
// just as sync_tax_regions trims its keys, so a name with surrounding spaces still finds its row.
std::string ClientStore::get_cached_tax_url(std::string_view province) const {
  std::string p = trim_ascii_ideographic(province);
  // sync_tax_regions stores no empty province, so the database need not be opened for one.
  if (p.empty()) return {};
  auto row = read_cache(*this, TAX_REGIONS, [&](db::Connection& db) {
    return db.query_one("SELECT tax_url FROM tax_region_cache WHERE province = ?", {p});
  });
  return row ? row->text("tax_url") : std::string();
}

// ---------------------------------------------------------------------------
// sidebar announcements

void ClientStore::sync_sidebar_announcements(const Json& announcements) const {
  // Replaces the whole list, unlike the other sync methods, which merge by key. Deleting and
  // inserting share one transaction, so a reader sees the old list or the new one and nothing in
  // between.
  std::string stamp = now_iso();
  auto tx = connection(db::TxMode::Write);
  auto& db = tx.db();
  sd::ensure_announcements_table(db);
  // With an empty list, or input that is not an array, nothing is inserted afterwards and the
  // cache ends up empty.
  db.execute("DELETE FROM sidebar_announcements_cache");
  for (const auto& r : records_of(announcements)) {
    std::string id = trim_ascii_ideographic(json_text(r, "id"));
    // id comes first here and public_id is the fallback, the reverse of public_or_plain_id.
    if (id.empty()) id = trim_ascii_ideographic(json_text(r, "public_id"));
    std::string title = trim_ascii_ideographic(json_text(r, "title"));
    std::string url = trim_ascii_ideographic(json_text(r, "url"));
    // These three are required. An incomplete record is left out while the rest of the list is
    // still stored.
    if (id.empty() || title.empty() || url.empty()) continue;
    // A repeated id fails the insert and so the whole call: the old list stays.
    db.execute(
        "INSERT INTO sidebar_announcements_cache (id, title, url, is_pinned, pin_order, active_until, published_at, "
        "synced_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {id, title, url, flag(r, "is_pinned", false), pin_order_of(r), json_text(r, "active_until"),
         json_text(r, "published_at"), stamp});
  }
  tx.commit();
}

// Pinned entries come first, then lower pin_order, then later published_at, with id settling ties.
// published_at is compared as text, so it follows time only among strings of one format. Expired
// entries are filtered out here and stay in the table until the next sync.
std::vector<AnnouncementRecord> ClientStore::list_sidebar_announcements() const {
  auto rows = read_cache(*this, ANNOUNCEMENTS, [&](db::Connection& db) {
    return db.query(
        "SELECT id, title, url, is_pinned, pin_order, active_until, published_at, synced_at "
        "FROM sidebar_announcements_cache ORDER BY is_pinned DESC, pin_order ASC, published_at DESC, id DESC");
  });
  // Read once, so all rows are judged against the same moment.
  auto now = default_clock().wall_now();
  std::vector<AnnouncementRecord> out;
  for (const auto& r : rows) {
    std::string until = r.text("active_until");
    if (!until.empty()) {
      auto end = parse_iso_datetime(until);
      // An entry whose end equals the current time is still shown; it goes once the end lies in
      // the past. An end that cannot be parsed does not hide the entry, and an empty one means no
      // end.
      if (end && *end < now) continue;
    }
    AnnouncementRecord a;
    a.id = r.text("id");
    a.title = r.text("title");
    a.url = r.text("url");
    a.is_pinned = r.integer("is_pinned") != 0;
    a.pin_order = r.integer("pin_order");
    a.active_until = until;
    a.published_at = r.text("published_at");
    a.synced_at = r.text("synced_at");
    out.push_back(std::move(a));
  }
  return out;
}

// ---------------------------------------------------------------------------
// invoice subjects

void ClientStore::sync_subject_cache(const Json& subjects) const {
  // All records are checked before the transaction opens, so one record without public_id rejects
  // the whole call and leaves the cache untouched. There is no fallback to id here.
  auto records = records_of(subjects);
  for (const auto& r : records)
    if (json_text(r, "public_id").empty()) throw StoreInputError("开票主体缺少 public_id");
  std::string stamp = now_iso();
  auto tx = connection(db::TxMode::Write);
  auto& db = tx.db();
  sd::ensure_subject_table(db);
  for (const auto& r : records) {
    // In the CASE expressions a bare column name is the stored row and excluded is the incoming
    // one. With '111' stored and '222' incoming, pending_sync = 1 keeps '111' and pending_sync = 0
    // takes '222'; an empty incoming value keeps '111' either way. The update does not touch
    // pending_sync, so an unsent change stays marked. Subjects absent from the list stay cached.
    db.execute(
        "INSERT INTO invoice_subject_cache (id, name, tax_id, province, bank_name, bank_account, contact_name, "
        "contact_phone, is_default, synced_at, pending_sync) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, tax_id = excluded.tax_id, province = excluded.province, "
        "contact_name = excluded.contact_name, contact_phone = excluded.contact_phone, "
        "is_default = excluded.is_default, synced_at = excluded.synced_at, "
        // A local bank change still waiting to be sent stays, or the old
        // value would be sent back.
        "bank_name = CASE WHEN pending_sync = 1 OR excluded.bank_name = '' THEN bank_name "
        "ELSE excluded.bank_name END, "
        "bank_account = CASE WHEN pending_sync = 1 OR excluded.bank_account = '' THEN bank_account "
        "ELSE excluded.bank_account END",
        {json_text(r, "public_id"), json_text(r, "name"), json_text(r, "tax_id"), json_text(r, "province"),
         json_text(r, "bank_name"), json_text(r, "bank_account"), json_text(r, "contact_name"),
         json_text(r, "contact_phone"), flag(r, "is_default", false), stamp});
  }
  tx.commit();
}

// The default subject comes first, the rest follow by name.
std::vector<SubjectRecord> ClientStore::list_cached_subjects() const {
  auto rows = read_cache(*this, SUBJECTS, [&](db::Connection& db) {
    return db.query(
        "SELECT id, name, tax_id, province, bank_name, bank_account, contact_name, contact_phone, is_default, "
        "synced_at FROM invoice_subject_cache ORDER BY is_default DESC, name ASC");
  });
  std::vector<SubjectRecord> out;
  for (const auto& r : rows) out.push_back(subject_from_row(r));
  return out;
}

// Names are not unique in the table. When several subjects share one, the row with the lowest
// rowid is returned, so repeated lookups agree. The name is matched exactly, without trimming.
std::optional<SubjectRecord> ClientStore::get_subject_by_name(std::string_view name) const {
  auto row = read_cache(*this, SUBJECTS, [&](db::Connection& db) {
    return db.query_one(
        "SELECT id, name, tax_id, province, bank_name, bank_account, contact_name, contact_phone, is_default "
        "FROM invoice_subject_cache WHERE name = ? ORDER BY rowid ASC LIMIT 1",
        {name});
  });
  if (!row) return std::nullopt;
  return subject_from_row(*row);
}

// Stores the choice in two places, the setting and the is_default flags, in one transaction so
// that they change together.
void ClientStore::save_default_subject(std::string_view subject_id) const {
  auto tx = connection(db::TxMode::Write);
  auto& db = tx.db();
  sd::ensure_subject_table(db);
  sd::set_setting(db, "default_subject_id", subject_id);
  // One statement sets the chosen row and clears all others, so two defaults cannot be left
  // behind. An id that is not cached clears every flag, while the setting still records that id.
  db.execute("UPDATE invoice_subject_cache SET is_default = CASE WHEN id = ? THEN 1 ELSE 0 END", {subject_id});
  tx.commit();
}

// Saves a local bank change and marks it for upload. The mark also keeps sync_subject_cache from
// overwriting the new values before they are sent, even when they were deliberately emptied. An
// unknown id changes nothing and is not reported.
void ClientStore::update_subject_cache(std::string_view subject_id, std::string_view bank_name,
                                       std::string_view bank_account) const {
  auto tx = connection(db::TxMode::Write);
  sd::ensure_subject_table(tx.db());
  tx->execute(
      "UPDATE invoice_subject_cache SET bank_name = ?, bank_account = ?, pending_sync = 1, synced_at = ? "
      "WHERE id = ?",
      {bank_name, bank_account, now_iso(), subject_id});
  tx.commit();
}

// Each entry carries the bank values as they were read. Hand the same entry to mark_subject_synced
// after the upload, since that method compares those values with the stored row.
std::vector<SubjectBankUpdate> ClientStore::get_pending_subject_updates() const {
  auto rows = read_cache(*this, SUBJECTS, [&](db::Connection& db) {
    return db.query(
        "SELECT id, bank_name, bank_account FROM invoice_subject_cache WHERE pending_sync = 1 ORDER BY rowid ASC");
  });
  std::vector<SubjectBankUpdate> out;
  for (const auto& r : rows) out.push_back({r.text("id"), r.text("bank_name"), r.text("bank_account")});
  return out;
}

// Clears the mark if the row still holds exactly what was uploaded. If '111' was sent and '222'
// was saved meanwhile, the WHERE clause matches nothing, the mark stays and the result is false.
// The result is also false when the subject has been deleted.
bool ClientStore::mark_subject_synced(const SubjectBankUpdate& uploaded) const {
  auto tx = connection(db::TxMode::Write);
  sd::ensure_subject_table(tx.db());
  // A change saved while the upload was on its way stays marked for the next one.
  int changed = tx->execute(
      "UPDATE invoice_subject_cache SET pending_sync = 0 WHERE id = ? AND bank_name = ? AND bank_account = ?",
      {uploaded.id, uploaded.bank_name, uploaded.bank_account});
  tx.commit();
  return changed > 0;
}

void ClientStore::delete_cached_subject(std::string_view subject_id) const {
  auto tx = connection(db::TxMode::Write);
  auto& db = tx.db();
  sd::ensure_subject_table(db);
  // The first DELETE below names qrcode_cache, which may not exist yet if no QR code operation has
  // run; the statement would then fail and the subject would stay.
  sd::ensure_qrcode_table(db);
  // QR codes tied to the subject go with it, in the same transaction, so none is left pointing at
  // a subject that is gone.
  db.execute("DELETE FROM qrcode_cache WHERE invoice_subject_id = ?", {subject_id});
  db.execute("DELETE FROM invoice_subject_cache WHERE id = ?", {subject_id});
  // The value test keeps the setting when another subject is the default.
  db.execute("DELETE FROM settings WHERE key = 'default_subject_id' AND value = ?", {subject_id});
  tx.commit();
}

// ---------------------------------------------------------------------------
// products

void ClientStore::sync_product_cache(const Json& products) const {
  // Merges by id: known products are updated, new ones added, and those absent from the list stay
  // until delete_cached_product removes them.
  std::string stamp = now_iso();
  auto tx = connection(db::TxMode::Write);
  auto& db = tx.db();
  sd::ensure_product_table(db);
  for (const auto& r : records_of(products)) {
    std::string unit = json_text(r, "unit");
    // An empty unit is replaced whether the member was absent or blank, unlike the quantity and
    // price below.
    if (unit.empty()) unit = "项";
    // The fallback is for an absent member only. A record without default_quantity stores "1",
    // while one with default_quantity "" stores the empty text. The price follows the same rule
    // with "0".
    std::string quantity = sd::json_has_member(r, "default_quantity") ? json_text(r, "default_quantity") : "1";
    std::string price = sd::json_has_member(r, "default_unit_price") ? json_text(r, "default_unit_price") : "0";
    db.execute(
        "INSERT INTO product_cache (id, name, search_keyword, spec, unit, default_quantity, default_unit_price, "
        "allow_quantity_edit, allow_price_edit, allow_amount_edit, synced_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, search_keyword = excluded.search_keyword, "
        "spec = excluded.spec, unit = excluded.unit, default_quantity = excluded.default_quantity, "
        "default_unit_price = excluded.default_unit_price, allow_quantity_edit = excluded.allow_quantity_edit, "
        "allow_price_edit = excluded.allow_price_edit, allow_amount_edit = excluded.allow_amount_edit, "
        "synced_at = excluded.synced_at",
        {public_or_plain_id(r), json_text(r, "name"), json_text(r, "search_keyword"), json_text(r, "spec"), unit,
         quantity, price, flag(r, "allow_quantity_edit", false), flag(r, "allow_price_edit", true),
         flag(r, "allow_amount_edit", true), stamp});
  }
  tx.commit();
}

// Quantity and price are returned as the stored text, so a caller that calculates with them has to
// parse them and allow for an empty string.
std::vector<ProductRecord> ClientStore::list_cached_products() const {
  auto rows = read_cache(*this, PRODUCTS, [&](db::Connection& db) {
    return db.query(
        "SELECT id, name, search_keyword, spec, unit, default_quantity, default_unit_price, allow_quantity_edit, "
        "allow_price_edit, allow_amount_edit, synced_at FROM product_cache ORDER BY name ASC");
  });
  std::vector<ProductRecord> out;
  for (const auto& r : rows) {
    ProductRecord p;
    p.id = r.text("id");
    p.name = r.text("name");
    p.search_keyword = r.text("search_keyword");
    p.spec = r.text("spec");
    p.unit = r.text("unit");
    p.default_quantity = r.text("default_quantity");
    p.default_unit_price = r.text("default_unit_price");
    p.allow_quantity_edit = static_cast<int>(r.integer("allow_quantity_edit"));
    p.allow_price_edit = static_cast<int>(r.integer("allow_price_edit"));
    p.allow_amount_edit = static_cast<int>(r.integer("allow_amount_edit"));
    p.synced_at = r.text("synced_at");
    out.push_back(std::move(p));
  }
  return out;
}

// An id that is not cached deletes nothing and raises no error.
void ClientStore::delete_cached_product(std::string_view product_id) const {
  auto tx = connection(db::TxMode::Write);
  sd::ensure_product_table(tx.db());
  tx->execute("DELETE FROM product_cache WHERE id = ?", {product_id});
  tx.commit();
}

// ---------------------------------------------------------------------------
// QR codes

void ClientStore::sync_qrcode_cache(const Json& qrcodes) const {
  // Merges by id like the product sync. The subject and product names are copies taken from the QR
  // code record, so renaming a cached subject or product does not change them; the next sync of
  // the QR code does.
  std::string stamp = now_iso();
  auto tx = connection(db::TxMode::Write);
  auto& db = tx.db();
  sd::ensure_qrcode_table(db);
  for (const auto& r : records_of(qrcodes)) {
    db.execute(
        "INSERT INTO qrcode_cache (id, name, invoice_subject_id, invoice_subject_name, default_product_id, "
        "default_product_name, allow_buyer_email_blank, scan_url, synced_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, invoice_subject_id = excluded.invoice_subject_id, "
        "invoice_subject_name = excluded.invoice_subject_name, default_product_id = excluded.default_product_id, "
        "default_product_name = excluded.default_product_name, "
        "allow_buyer_email_blank = excluded.allow_buyer_email_blank, scan_url = excluded.scan_url, "
        "synced_at = excluded.synced_at",
        {public_or_plain_id(r), json_text(r, "name"), json_text(r, "invoice_subject_id"),
         json_text(r, "invoice_subject_name"), json_text(r, "default_product_id"), json_text(r, "default_product_name"),
         flag(r, "allow_buyer_email_blank", false), json_text(r, "scan_url"), stamp});
  }
  tx.commit();
}

// The linked names come from the row itself, with no join, so a QR code is listed even when its
// subject or product is not cached.
std::vector<QrcodeRecord> ClientStore::list_cached_qrcodes() const {
  auto rows = read_cache(*this, QRCODES, [&](db::Connection& db) {
    return db.query(
        "SELECT id, name, invoice_subject_id, invoice_subject_name, default_product_id, default_product_name, "
        "allow_buyer_email_blank, scan_url, synced_at FROM qrcode_cache ORDER BY name ASC");
  });
  std::vector<QrcodeRecord> out;
  for (const auto& r : rows) {
    QrcodeRecord q;
    q.id = r.text("id");
    q.name = r.text("name");
    q.invoice_subject_id = r.text("invoice_subject_id");
    q.invoice_subject_name = r.text("invoice_subject_name");
    q.default_product_id = r.text("default_product_id");
    q.default_product_name = r.text("default_product_name");
    q.allow_buyer_email_blank = static_cast<int>(r.integer("allow_buyer_email_blank"));
    q.scan_url = r.text("scan_url");
    q.synced_at = r.text("synced_at");
    out.push_back(std::move(q));
  }
  return out;
}

// Removes the QR code alone; the subject and product it refers to stay cached.
void ClientStore::delete_cached_qrcode(std::string_view qrcode_id) const {
  auto tx = connection(db::TxMode::Write);
  sd::ensure_qrcode_table(tx.db());
  tx->execute("DELETE FROM qrcode_cache WHERE id = ?", {qrcode_id});
  tx.commit();
}

}  // namespace kavori
