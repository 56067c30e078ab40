/*
 * Builds the stores and request lists that the benchmarks measure against. Rows start as JSON from
 * task_object, bulk_tasks writes them with plain SQL into a store that fresh_store opened under
 * bench_root, and history_store does both once per process and then hands out the same store.
 * Contents follow from the row number alone, so two runs measure equal data; just the folder name
 * is random. history_page_floor reads through a raw connection, so its time leaves out the store's
 * own code.
 */
#include "bench_tasks.hpp"

#include <filesystem>
#include <random>

namespace kavori::bench {
namespace {

// One folder for the whole run, removed at exit (after the stores in it,
// which are constructed later and so destroyed earlier).
struct BenchRoot {
  std::filesystem::path path;
  // The random number in the name keeps two runs at the same time from sharing a folder.
  BenchRoot() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() / ("kavori-bench-store-" + std::to_string(rd()));
    std::filesystem::create_directories(path);
  }
  // The error_code overload reports a failed removal instead of throwing, which would end the
  // process from a destructor.
  ~BenchRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

const std::filesystem::path& bench_root() {
  static const BenchRoot root;
  return root.path;
}

// Traced for n = 1000 and "success": name suffix 1000 % 997 = 3, tax id ending in 101000,
// subject-b because n is even, created on day 10 + 1000 % 18 = 20, finished at hour 10 + 1000 % 12
// = 14. Days stay within 10 to 27 and hours within 10 to 21, so they keep two digits and the
// timestamps sort correctly as text.
Json task_object(const std::string& id, const std::string& status, int n) {
  return {{"task_id", id},
          {"status", status},
          {"buyer_name", "上海测试科技有限公司" + std::to_string(n % 997)},
          {"buyer_tax_id", "91310000MA1K" + std::to_string(100000 + n)},
          {"buyer_email", "buyer" + std::to_string(n) + "@example.cn"},
          {"total_amount", "88.50"},
          {"note", ""},
          {"items", Json::array({{{"product_id", "p1"},
                                  {"product_name", "咨询服务"},
                                  {"quantity", "1"},
                                  {"unit_price", "88.50"},
                                  {"amount", "88.50"}}})},
          {"invoice_subject", {{"id", n % 2 ? "subject-a" : "subject-b"}, {"name", "主体"}}},
          {"created_at", "2026-07-" + std::to_string(10 + n % 18) + "T10:00:00+08:00"},
          {"invoice_number", status == "success" ? "2531200000" + std::to_string(n) : ""},
          {"finished_at", status == "success" ? "2026-07-15T" + std::to_string(10 + n % 12) + ":00:00+08:00" : ""}};
}

// Fills invoice_tasks with `count` rows in one transaction, straight SQL.
void bulk_tasks(const ClientStore& store, int count, const std::string& status, const std::string& prefix) {
  auto tx = store.connection();
  for (int n = 0; n < count; ++n) {
    // Each call counts from 0, so two calls on one store need different prefixes or their task ids
    // repeat.
    Json t = task_object(prefix + std::to_string(n), status, n);
    // updated_at takes the value of created_at. The history order falls back to it for rows whose
    // finished_at is empty.
    tx->execute(
        "INSERT INTO invoice_tasks (task_id, buyer_name, buyer_tax_id, buyer_email, total_amount, status, "
        "sync_status, invoice_subject_id, items_json, invoice_number, finished_at, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {json_text(t, "task_id"), json_text(t, "buyer_name"), json_text(t, "buyer_tax_id"), json_text(t, "buyer_email"),
         "88.50", status, status == "success" ? "synced" : "local", invoice_subject_id_from_payload(t),
         dump_json(t["items"]), json_text(t, "invoice_number"), json_text(t, "finished_at"), json_text(t, "created_at"),
         json_text(t, "created_at")});
  }
  // One commit after the loop covers all the rows; a transaction per row would make filling
  // 100,000 of them far slower.
  tx.commit();
}

// The folder is emptied first, so a name used again in the same run starts without the earlier
// rows. A name must not be reused while its earlier store is still in use.
std::unique_ptr<ClientStore> fresh_store(const std::string& name) {
  auto dir = bench_root() / name;
  std::filesystem::remove_all(dir);
  return std::make_unique<ClientStore>(dir / "client.db");
}

// A count of 0 gives an empty array, not null. For n = 61 the time is hour 10 + 61 % 12 = 11 and
// minute 10 + 61 % 50 = 21; both parts keep two digits.
Json pending_request_list(int count) {
  Json list = Json::array();
  for (int n = 0; n < count; ++n) {
    const std::string created =
        "2026-07-15T" + std::to_string(10 + n % 12) + ":" + std::to_string(10 + n % 50) + ":00+08:00";
    const std::string subject = n % 2 ? "subject-a" : "subject-b";
    list.push_back({{"id", "r" + std::to_string(n)},
                    {"status", "pending"},
                    {"buyer",
                     {{"name", "上海测试科技有限公司" + std::to_string(n)},
                      {"tax_id", "91310000MA1K" + std::to_string(100000 + n)},
                      {"email", "buyer" + std::to_string(n) + "@example.cn"},
                      {"phone", "13800000000"}}},
                    {"account", {{"username", "demo"}}},
                    {"invoice_subject", {{"id", subject}, {"name", "合肥星河信息科技有限公司"}}},
                    {"qrcode_id", "qr-demo-1"},
                    {"total_amount", "100.00"},
                    {"note", ""},
                    {"items", Json::array({{{"product_id", "prod-1"},
                                            {"product_name", "技术服务费"},
                                            {"search_keyword", "技术服务"},
                                            {"spec", ""},
                                            {"unit", "项"},
                                            {"quantity", "1"},
                                            {"unit_price", "100.00"},
                                            {"amount", "100.00"}}})},
                    {"created_at", created},
                    {"updated_at", created}});
  }
  return list;
}

ClientStore& history_store() {
  // The first call pays for 102,000 inserts, so make it before timing starts. bench_root's folder
  // is complete before this static is, so at exit the store closes before the folder is removed.
  // Rows a benchmark writes here stay for the ones after it.
  static auto store = [] {
    auto s = fresh_store("history");
    bulk_tasks(*s, 100000, "success", "h");
    bulk_tasks(*s, 2000, "pending", "w");
    return s;
  }();
  return *store;
}

// An empty keyword switches the name filter off, and the subject is passed empty, so all subjects
// count. Pages start at 1: page 3 skips 40 rows.
int history_page_floor(db::Connection& db, const std::string& keyword, int page) {
  const std::string where =
      " WHERE status NOT IN ('pending', 'locked', 'running') AND (? = '' OR invoice_subject_id = ?)"
      " AND (? = '' OR lower(buyer_name) LIKE '%' || lower(?) || '%')";
  db.exec_script("BEGIN");
  auto count = db.query_one("SELECT count(*) AS n FROM invoice_tasks" + where, {"", "", keyword, keyword});
  db.exec_script("COMMIT");
  db.exec_script("BEGIN");
  // rowid comes last in the order to settle ties between equal timestamps; without it rows could
  // move between pages.
  auto rows = db.query(
      "SELECT * FROM invoice_tasks" + where +
          " ORDER BY CASE WHEN finished_at IS NOT NULL AND finished_at <> '' THEN finished_at ELSE updated_at END "
          "DESC, created_at DESC, rowid DESC LIMIT ? OFFSET ?",
      {"", "", keyword, keyword, 20, (page - 1) * 20});
  db.exec_script("COMMIT");
  // Both results go into the return value so that neither query goes unused. On history_store with
  // an empty keyword, page 1 gives 100,000 + 20 = 100,020.
  return static_cast<int>(count ? count->integer("n") : 0) + static_cast<int>(rows.size());
}

}  // namespace kavori::bench
