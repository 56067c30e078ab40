#pragma once
// Task stores shared by the benchmarks: a folder for the run, task objects,
// bulk inserts in one transaction, the 100,000-task history store, and the raw
// SQL of one history page and its count (the floor the store is measured by).
#include "store/client_store.hpp"
#include "store/sqlite_db.hpp"

#include <memory>
#include <string>

namespace kavori::bench {

const std::filesystem::path& bench_root();
Json task_object(const std::string& id, const std::string& status, int n);
// Fills invoice_tasks with `count` rows in one transaction, straight SQL.
void bulk_tasks(const ClientStore& store, int count, const std::string& status, const std::string& prefix);
std::unique_ptr<ClientStore> fresh_store(const std::string& name);
// A pending-request list in the service's shape (buyer, subject, one line):
// ids r0.., two subjects.
Json pending_request_list(int count);

// 100,000 finished and 2,000 waiting tasks, made once per run.
ClientStore& history_store();
// Matches about 1,600 of the finished buyer names.
inline constexpr const char* HISTORY_BENCH_KEYWORD = "科技有限公司99";
// Count and one page of 20 of the buyer-name search, in the store's SQL.
int history_page_floor(db::Connection& db, const std::string& keyword, int page);

}  // namespace kavori::bench
