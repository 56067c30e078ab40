// The store's operations beside the floor: the same SQL, in the same
// transactions, on one connection kept open to the same file. The gap is what
// a connection per operation and the record building cost.
#include "api/merchant_client_api.hpp"
#include "bench_tasks.hpp"
#include "review/review_row_text.hpp"
#include "store/client_store.hpp"
#include "store/store_internal.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

namespace {

using namespace kavori;
using namespace kavori::bench;

// ---------------------------------------------------------------------------
// settings

void BM_Settings_ReadWrite(benchmark::State& state) {
  auto store = fresh_store("settings");
  int n = 0;
  for (auto _ : state) {
    store->set_setting("ui.table.tasks.columns", std::to_string(n++));
    benchmark::DoNotOptimize(store->get_setting("ui.table.tasks.columns"));
  }
}
BENCHMARK(BM_Settings_ReadWrite)->Unit(benchmark::kMicrosecond);

void BM_Settings_ReadWrite_floor(benchmark::State& state) {
  auto store = fresh_store("settings-floor");
  auto db = store->connect();
  int n = 0;
  for (auto _ : state) {
    db.exec_script("BEGIN IMMEDIATE");
    db.execute("INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
               {"ui.table.tasks.columns", std::to_string(n++)});
    db.exec_script("COMMIT");
    db.exec_script("BEGIN");
    benchmark::DoNotOptimize(db.query_one("SELECT value FROM settings WHERE key = ?", {"ui.table.tasks.columns"}));
    db.exec_script("COMMIT");
  }
}
BENCHMARK(BM_Settings_ReadWrite_floor)->Unit(benchmark::kMicrosecond);

// A read alone (the sections read their settings on every refresh).
void BM_GetSetting(benchmark::State& state) {
  auto store = fresh_store("get-setting");
  store->set_setting("ui.table.tasks.columns", "{}");
  for (auto _ : state) benchmark::DoNotOptimize(store->get_setting("ui.table.tasks.columns"));
}
BENCHMARK(BM_GetSetting)->Unit(benchmark::kMicrosecond);

void BM_GetSetting_floor(benchmark::State& state) {
  auto store = fresh_store("get-setting-floor");
  store->set_setting("ui.table.tasks.columns", "{}");
  auto db = store->connect();
  for (auto _ : state) {
    db.exec_script("BEGIN");
    benchmark::DoNotOptimize(db.query_one("SELECT value FROM settings WHERE key = ?", {"ui.table.tasks.columns"}));
    db.exec_script("COMMIT");
  }
}
BENCHMARK(BM_GetSetting_floor)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// merging 1,000 pulled tasks (half known, half new) into 10,000

ClientStore& merge_store() {
  static auto store = [] {
    auto s = fresh_store("merge");
    bulk_tasks(*s, 10000, "pending", "t");
    return s;
  }();
  return *store;
}

void BM_MergePulledTasks_1000_into_10000(benchmark::State& state) {
  auto& store = merge_store();
  int round = 0;
  for (auto _ : state) {
    ++round;
    for (int n = 0; n < 1000; ++n) {
      // Even: a known task, odd: one new in this round.
      std::string id = n % 2 ? "new-" + std::to_string(round) + "-" + std::to_string(n) : "t" + std::to_string(n * 7);
      store.upsert_invoice_task(task_object(id, "pending", n));
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_MergePulledTasks_1000_into_10000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MergePulledTasks_1000_into_10000_floor(benchmark::State& state) {
  auto& store = merge_store();
  auto db = store.connect();
  int round = 0;
  for (auto _ : state) {
    ++round;
    for (int n = 0; n < 1000; ++n) {
      std::string id =
          n % 2 ? "floor-" + std::to_string(round) + "-" + std::to_string(n) : "t" + std::to_string(n * 7 + 1);
      Json t = task_object(id, "pending", n);
      std::string items = dump_json(t["items"]);
      std::string subject = invoice_subject_id_from_payload(t);
      std::string buyer = json_text(t, "buyer_name"), tax = json_text(t, "buyer_tax_id"),
                  email = json_text(t, "buyer_email"), created = json_text(t, "created_at");
      db.exec_script("BEGIN IMMEDIATE");
      auto row = db.query_one("SELECT status, sync_status FROM invoice_tasks WHERE task_id = ?", {id});
      if (!row) {
        db.execute(
            "INSERT INTO invoice_tasks (task_id, buyer_name, buyer_tax_id, buyer_email, total_amount, status, "
            "sync_status, invoice_subject_id, invoice_subject_name, invoice_subject_tax_id, invoice_subject_province, "
            "invoice_subject_bank_name, invoice_subject_bank_account, items_json, note, invoice_number, "
            "local_pdf_path, failure_reason, finished_at, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {id, buyer, tax,   email, "88.50", "pending", "local", subject, "主体",  "",     "",
             "", "",    items, "",    "",      "",        "",      "",      created, created});
      } else {
        db.execute(
            "UPDATE invoice_tasks SET buyer_name = ?, buyer_tax_id = ?, buyer_email = ?, total_amount = ?, note = ?, "
            "items_json = ?, invoice_subject_id = ?, invoice_subject_name = ?, invoice_subject_tax_id = ?, "
            "invoice_subject_province = ?, invoice_subject_bank_name = ?, invoice_subject_bank_account = ?, "
            "finished_at = ?, created_at = ?, updated_at = ? WHERE task_id = ?",
            {buyer, tax, email, "88.50", "", items, subject, "主体", "", "", "", "", "", created, created, id});
      }
      db.exec_script("COMMIT");
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_MergePulledTasks_1000_into_10000_floor)->Unit(benchmark::kMillisecond)->Iterations(3);

// A sync pass's pull of 10,000 waiting tasks that brings nothing new.
Json pulled_waiting_tasks(int count) {
  Json list = Json::array();
  for (int n = 0; n < count; ++n) list.push_back(task_object("p" + std::to_string(n), "pending", n));
  return list;
}

ClientStore& pulled_store() {
  static auto store = [] {
    auto s = fresh_store("pulled");
    s->merge_invoice_tasks(pulled_waiting_tasks(10000));
    return s;
  }();
  return *store;
}

void BM_MergePulledTasks_10000_NothingNew(benchmark::State& state) {
  auto& store = pulled_store();
  const Json list = pulled_waiting_tasks(10000);
  int written = 0;
  for (auto _ : state) written += store.merge_invoice_tasks(list).written;
  if (written != 0) state.SkipWithError("the merge wrote rows");
}
BENCHMARK(BM_MergePulledTasks_10000_NothingNew)->Unit(benchmark::kMillisecond);

// Floor: reading the stored rows of the list's ids, what any merge must read
// to know that nothing changed.
void BM_MergePulledTasks_10000_NothingNew_floor(benchmark::State& state) {
  auto& store = pulled_store();
  Json ids = Json::array();
  for (const auto& t : pulled_waiting_tasks(10000)) ids.push_back(t["task_id"]);
  auto db = store.connect();
  for (auto _ : state) {
    db.exec_script("BEGIN IMMEDIATE");
    benchmark::DoNotOptimize(
        db.query("SELECT * FROM invoice_tasks WHERE task_id IN (SELECT value FROM json_each(?))", {dump_json(ids)}));
    db.exec_script("COMMIT");
  }
}
BENCHMARK(BM_MergePulledTasks_10000_NothingNew_floor)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// one history page and its count over 100,000 finished tasks

// Arg: 0 without keyword, 1 with one.
void BM_HistoryPageAndCount_100000(benchmark::State& state) {
  auto& store = history_store();
  std::string keyword = state.range(0) ? HISTORY_BENCH_KEYWORD : "";
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.count_history_tasks("", "buyer_name", keyword));
    benchmark::DoNotOptimize(store.list_history_tasks_page("", "buyer_name", keyword, 3, 20));
  }
}
BENCHMARK(BM_HistoryPageAndCount_100000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_HistoryPageAndCount_100000_floor(benchmark::State& state) {
  auto& store = history_store();
  auto db = store.connect();
  std::string keyword = state.range(0) ? HISTORY_BENCH_KEYWORD : "";
  for (auto _ : state) benchmark::DoNotOptimize(history_page_floor(db, keyword, 3));
}
BENCHMARK(BM_HistoryPageAndCount_100000_floor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// the review list over 10,000 requests

ClientStore& request_store() {
  static auto store = [] {
    auto s = fresh_store("requests");
    const Json list = pending_request_list(10000);
    s->upsert_pending_requests(list);
    return s;
  }();
  return *store;
}

// What the review list reads on its first load: the rows as stored, in
// order, and the values each row shows (no request object is built).
void BM_ReviewListRows_10000(benchmark::State& state) {
  auto& store = request_store();
  for (auto _ : state) {
    ClientStore::StoredRequests read = store.list_request_rows();
    std::size_t shown = 0;
    for (const auto& row : read.rows) {
      std::optional<review::ReviewRowValues> v = review::review_table_values_of_text(row.payload_json);
      shown += v ? v->buyer_name.size() : review::review_table_values(ClientStore::request_object(row)).id.size();
    }
    benchmark::DoNotOptimize(shown);
  }
}
BENCHMARK(BM_ReviewListRows_10000)->Unit(benchmark::kMillisecond);

// The floor of the review list's read: the same rows by the same SQL.
void BM_ListRequests_10000_floor(benchmark::State& state) {
  auto& store = request_store();
  auto db = store.connect();
  for (auto _ : state) {
    db.exec_script("BEGIN");
    benchmark::DoNotOptimize(db.query(std::string("SELECT id, payload_json, status FROM invoice_requests "
                                                  "WHERE status IN ('submitted', 'approved_local', 'sync_failed') "
                                                  "AND (? = '' OR invoice_subject_id = ?) ORDER BY ") +
                                          store_detail::REQUEST_REVIEW_ORDER,
                                      {"", ""}));
    db.exec_script("COMMIT");
  }
}
BENCHMARK(BM_ListRequests_10000_floor)->Unit(benchmark::kMillisecond);

// A full refresh's merge of the 10,000 pending requests. Arg 0: the pass
// brings nothing new; 1: one request changed, so that row is written again
// (and any whose place in the review order would move with it).
void BM_MergePendingRequests_10000(benchmark::State& state) {
  static auto store = fresh_store("requests-merge");
  Json list = pending_request_list(10000);
  store->upsert_pending_requests(list);
  // The service's answers, as it writes them; arg 1 takes turns between two
  // names of the first buyer, so each pass changes that request.
  std::vector<std::string> answers;
  for (int k = 0; k < (state.range(0) == 1 ? 2 : 1); ++k) {
    if (state.range(0) == 1) list[0]["buyer_name"] = "改名" + std::to_string(k);
    answers.push_back(dump_json(Json{{"requests", list}}));
  }
  std::size_t n = 0;
  PendingRequests fresh;
  for (auto _ : state) {
    // As a pass hands it over: the answer read just before (its parse is not
    // timed), then the requests' texts found in it and the merge.
    state.PauseTiming();
    fresh.answer = answers[n++ % answers.size()];
    fresh.requests = json_array_member(parse_outside_json(fresh.answer), "requests");
    state.ResumeTiming();
    const std::vector<WrittenJson> texts = fresh.texts();
    benchmark::DoNotOptimize(store->upsert_pending_requests(fresh.requests, texts));
  }
}
BENCHMARK(BM_MergePendingRequests_10000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Floor: reading the stored rows of the list's ids, what any merge must read.
void BM_MergePendingRequests_10000_floor(benchmark::State& state) {
  static auto store = fresh_store("requests-merge-floor");
  const Json list = pending_request_list(10000);
  store->upsert_pending_requests(list);
  Json ids = Json::array();
  for (const auto& r : list) ids.push_back(r["id"]);
  auto db = store->connect();
  for (auto _ : state) {
    db.exec_script("BEGIN IMMEDIATE");
    benchmark::DoNotOptimize(
        db.query("SELECT id, status, invoice_subject_id, payload_json, updated_at FROM invoice_requests "
                 "WHERE id IN (SELECT value FROM json_each(?))",
                 {dump_json(ids)}));
    db.exec_script("COMMIT");
  }
}
BENCHMARK(BM_MergePendingRequests_10000_floor)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// queue_approval, then queued_approvals

void BM_QueueApprovalThenQueued(benchmark::State& state) {
  auto store = fresh_store("approvals");
  Json list = Json::array();
  for (int n = 0; n < 200; ++n) list.push_back({{"id", "r" + std::to_string(n)}});
  store->upsert_pending_requests(list);
  int n = 0;
  Json payload = {{"buyer_name", "审核后买方"}, {"total_amount", "100.00"}};
  for (auto _ : state) {
    store->queue_approval("r" + std::to_string(n++ % 200), payload);
    benchmark::DoNotOptimize(store->queued_approvals());
  }
}
BENCHMARK(BM_QueueApprovalThenQueued)->Unit(benchmark::kMicrosecond);

void BM_QueueApprovalThenQueued_floor(benchmark::State& state) {
  auto store = fresh_store("approvals-floor");
  Json list = Json::array();
  for (int n = 0; n < 200; ++n) list.push_back({{"id", "r" + std::to_string(n)}});
  store->upsert_pending_requests(list);
  auto db = store->connect();
  int n = 0;
  for (auto _ : state) {
    std::string request_id = "r" + std::to_string(n++ % 200);
    std::string payload = R"({"buyer_name":"审核后买方","total_amount":"100.00","local_operation_id":"op-)" +
                          request_id + R"(","request_id":")" + request_id + R"("})";
    std::string now = now_iso();  // fresh stamps, as the store writes: a real change to commit
    db.exec_script("BEGIN IMMEDIATE");
    auto open = db.query_one(
        "SELECT local_operation_id FROM approval_queue WHERE request_id = ? AND status IN ('queued', 'failed') "
        "ORDER BY id ASC LIMIT 1",
        {request_id});
    if (open) {
      db.execute(
          "UPDATE approval_queue SET payload_json = ?, status = 'queued', last_error = '', updated_at = ? "
          "WHERE local_operation_id = ?",
          {payload, now, open->text("local_operation_id")});
    } else {
      db.execute(
          "INSERT INTO approval_queue (local_operation_id, request_id, payload_json, status, attempts, last_error, "
          "created_at, updated_at) VALUES (?, ?, ?, 'queued', 0, '', ?, ?)",
          {"op-" + request_id, request_id, payload, now, now});
    }
    db.execute("UPDATE invoice_requests SET status = 'approved_local', updated_at = ? WHERE id = ?", {now, request_id});
    db.exec_script("COMMIT");
    db.exec_script("BEGIN");
    benchmark::DoNotOptimize(
        db.query("SELECT payload_json, attempts FROM approval_queue WHERE status IN ('queued', 'failed') "
                 "ORDER BY created_at ASC, id ASC LIMIT ?",
                 {5}));
    db.exec_script("COMMIT");
  }
}
BENCHMARK(BM_QueueApprovalThenQueued_floor)->Unit(benchmark::kMicrosecond);

}  // namespace
