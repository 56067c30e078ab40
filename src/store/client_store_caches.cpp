// Reference-data caches: tax regions, sidebar announcements, invoice
// subjects, products and QR codes.
#include "store/client_store.hpp"
#include "store/store_internal.hpp"

namespace kavori {

namespace sd = store_detail;

namespace store_detail {

void ensure_tax_region_table(db::Connection& db) {
  db.exec_script(
      "CREATE TABLE IF NOT EXISTS tax_region_cache ("
      " province TEXT PRIMARY KEY,"
      " tax_url TEXT NOT NULL,"
      " synced_at TEXT NOT NULL)");
}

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
  migrate_columns(db, "invoice_subject_cache",
                  {{"contact_name", "TEXT DEFAULT ''"},
                   {"contact_phone", "TEXT DEFAULT ''"},
                   {"is_default", "INTEGER NOT NULL DEFAULT 0"}});
}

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
  migrate_columns(db, "qrcode_cache",
                  {{"default_product_id", "TEXT DEFAULT ''"},
                   {"default_product_name", "TEXT DEFAULT ''"},
                   {"allow_buyer_email_blank", "INTEGER NOT NULL DEFAULT 0"}});
}

}  // namespace store_detail

}  // namespace kavori
