// The sync steps against a loopback service whose answers are shaped by the
// test: malformed list entries, flags that are not JSON booleans, and local
// edits saved while an upload is on its way. Real store file, real HTTP.
#include "api/local_server.hpp"
#include "sync/sync_steps.hpp"
#include "sync/task_result_sync.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

using namespace kavori;
using namespace kavori::sync;
using kavori::testing::LocalServer;

namespace {

// Fixture whose service answers only what a test has registered. A sync step blocks on its HTTP
// call while the handler runs on another thread, which lets a handler change the store in the
// middle of an upload. Each step gets its store, queue and client factories from env_.
class HostileService : public ::testing::Test {
 protected:
  using Route = std::function<void(const httplib::Request&, httplib::Response&)>;

  void SetUp() override {
    fresh_store();
    server_.set_handler([this](const httplib::Request& req, httplib::Response& res) {
      // The handler is copied under the lock and called after the lock is released. A handler that
      // registers another route would otherwise wait for a mutex its own thread holds.
      Route route;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = routes_.find(req.method + " " + req.path);
        if (it != routes_.end()) route = it->second;
      }
      // A path without a registered route gets an empty JSON object, so a step that makes
      // additional calls meets a readable answer rather than an HTTP error.
      if (route)
        route(req, res);
      else
        res.set_content("{}", "application/json");
    });
    env_.ui_queue = queue_;
    // The factory asks server_ for its address and builds a new client on each call. The session
    // and build factories are the same here.
    auto api = [this] { return MerchantClientApi(server_.base_url(), "dev-1", "tok-1", "0.2.46"); };
    env_.session_api = api;
    env_.build_api = api;
  }
  void TearDown() override { remove_store(); }

  // Gives the test an empty database in a new folder. env_.store has to be set again along with
  // store_, or the steps would go on writing to the previous store while the test reads the new
  // one.
  void fresh_store() {
    remove_store();
    dir_ = std::filesystem::temp_directory_path() / ("kavori-hostile-" + std::to_string(std::random_device{}()));
    store_ = std::make_shared<ClientStore>(dir_ / "client.db");
    env_.store = store_;
  }
  void remove_store() {
    if (dir_.empty()) return;
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The key is the method, one space and the path without its query, for example "GET
  // /api/client/tasks/pull/". Registering the same key again replaces the earlier handler, which
  // is how the loops below change an answer between rounds.
  void route(const std::string& method_path, Route r) {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[method_path] = std::move(r);
  }
  void answer(const std::string& method_path, const Json& body) {
    // The body is turned into text once and captured by value, so the handler doesn't depend on
    // the caller's Json, often a temporary.
    route(method_path, [text = dump_json(body)](const httplib::Request&, httplib::Response& res) {
      res.set_content(text, "application/json");
    });
  }
  // Empties the whole queue and returns the texts of the error events alone. The kind of each
  // event taken, errors included, is appended to kinds_, so a second call returns only what was
  // posted since the first.
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    while (auto e = queue_->take()) {
      if (e->kind == ui_events::ERROR_MESSAGE) out.push_back(json_value_text(e->payload));
      kinds_.push_back(e->kind);
    }
    return out;
  }
  std::vector<std::string> request_ids() {
    std::vector<std::string> ids;
    for (const auto& r : store_->list_requests()) ids.push_back(json_text(r, "id"));
    // Sorted so that the comparison doesn't depend on the order in which the store lists requests.
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  TaskRecord task(const std::string& id) {
    auto t = store_->get_task(id);
    EXPECT_TRUE(t) << id;
    // A missing task has already failed the expectation above; the default record lets the test
    // carry on without reading an empty optional.
    return t ? *t : TaskRecord{};
  }

  std::filesystem::path dir_;
  std::shared_ptr<ClientStore> store_;
  std::shared_ptr<UiEventQueue> queue_ = std::make_shared<UiEventQueue>();
  LocalServer server_;
  SyncEnv env_;
  // Guards routes_, which the test thread writes and the server's thread reads.
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
  // Filled by errors() alone and never cleared within a test. A check on it must come after an
  // errors() call, or it sees none of the latest events.
  std::vector<std::string> kinds_;
};

Json request(const std::string& id) {
  return Json{{"id", id}, {"buyer", {{"name", "买方" + id}}}, {"total_amount", "10.00"}};
}

// Two of the four entries are unusable: an object without an id and a plain string. They stand
// between and before good ones, so r1 and r2 both arriving shows that a bad entry doesn't end the
// loop, and the message must count exactly 2.
TEST_F(HostileService, MalformedRequestsAreSkippedTheRestStoredAndWithdrawnOnesHidden) {
  const Json listed = Json::array({request("r1"), Json{{"buyer", {{"name", "无id"}}}}, "not an object", request("r2")});
  struct Case {
    const char* name;
    std::function<void()> step;
    std::vector<std::string> listed;
  };
  const std::vector<Case> cases = {
      // The full refresh also hides r-old, which the service no longer lists.
      {"full refresh", [&] { refresh_pending_direct(env_); }, {"r1", "r2"}},
      {"long poll", [&] { EXPECT_TRUE(refresh_pending(env_)); }, {"r-old", "r1", "r2"}},
  };
  for (const auto& c : cases) {
    // Each case starts from its own store, since the first one leaves r-old hidden and r1 and r2
    // already stored.
    fresh_store();
    store_->upsert_pending_requests(Json::array({request("r-old")}));
    // Both addresses serve the same list, so the cases differ only in what the step does with it:
    // the full refresh hides what is absent, while the long poll only adds.
    answer("GET /api/client/requests/pending/", Json{{"requests", listed}});
    answer("GET /api/client/notifications/wait/", Json{{"requests", listed}});
    c.step();
    EXPECT_EQ(request_ids(), c.listed) << c.name;
    EXPECT_EQ(errors(), std::vector<std::string>{"服务返回的 2 条开票申请无法读取（缺少 id），已跳过"}) << c.name;
  }
}

TEST_F(HostileService, MalformedTasksAreSkippedAndFlagsReadByTruth) {
  // Waiting tasks: the bad entry in the middle keeps neither neighbour out.
  answer("GET /api/client/tasks/pull/",
         Json{{"tasks", Json::array({{{"task_id", "t1"}}, {{"buyer_name", "无任务号"}}, 7, {{"task_id", "t2"}}})}});
  pull_waiting_tasks(env_);
  EXPECT_EQ(task("t1").status, "pending");
  EXPECT_EQ(task("t2").status, "pending");
  EXPECT_EQ(errors(), std::vector<std::string>{"服务返回的 2 条开票任务无法读取（缺少 task_id），已跳过"});

  // need_reconcile given as 1 and "true": both ask for a reconciliation.
  for (const Json& flag : {Json(1), Json("true")}) {
    // A separate task for each flag, so the second round starts with a pending task and can't pass
    // on the first round's cancellation.
    const std::string id = "p-" + json_value_text(flag);
    store_->upsert_invoice_task({{"task_id", id}, {"status", "pending"}});
    answer("GET /api/client/tasks/events/", Json{{"events", Json::array()}, {"need_reconcile", flag}});
    // The event list is empty, so the cancelled status can come only from this reply. Its second
    // entry has no task_id and accounts for the one skipped task in the message.
    answer("POST /api/client/tasks/reconcile/",
           Json{{"tasks", Json::array({{{"task_id", id}, {"status", "cancelled"}}, {{"status", "success"}}})}});
    sync_task_events(env_);
    EXPECT_EQ(task(id).status, "cancelled") << flag.dump();
    EXPECT_EQ(errors(), std::vector<std::string>{"服务返回的 1 条开票任务无法读取（缺少 task_id），已跳过"});
  }

  // Upload replies: ok as 1, "true" and true are accepted, 0 and "" are not.
  struct Ok {
    Json ok;
    std::string sync_status;
  };
  // The same task is edited anew in each round, which makes it due for upload again whatever state
  // the previous reply left it in.
  for (const auto& c : std::vector<Ok>{
           {1, "synced"}, {"true", "synced"}, {true, "synced"}, {0, "edit_sync_failed"}, {"", "edit_sync_failed"}}) {
    store_->upsert_invoice_task({{"task_id", "e1"}, {"status", "pending"}});
    store_->update_task_fields("e1", {{"note", "改"}}, true);
    answer("POST /api/client/tasks/e1/save/", Json{{"ok", c.ok}});
    sync_task_results(env_);
    EXPECT_EQ(task("e1").sync_status, c.sync_status) << c.ok.dump();
  }
}

// The service accepted the approval, but its reply names no task. Sending it again would repeat an
// accepted operation, so the step closes the queue entry, marks the request synced and reports the
// unreadable task once.
TEST_F(HostileService, AcceptedApprovalWithUnreadableTaskIsNotSentAgain) {
  store_->upsert_pending_requests(Json::array({request("r1")}));
  store_->queue_approval("r1", Json::object());
  int approvals = 0;
  route("POST /api/client/requests/approve/", [&](const httplib::Request&, httplib::Response& res) {
    ++approvals;
    res.set_content(R"({"task":{"buyer_name":"买方r1","status":"pending"}})", "application/json");
  });
  sync_queued_approvals(env_);
  // The second run must find nothing to send; the handler's counter stays at 1.
  sync_queued_approvals(env_);
  EXPECT_EQ(approvals, 1);
  EXPECT_TRUE(store_->queued_approvals().empty());
  EXPECT_EQ(json_text(*store_->get_request("r1"), "local_status"), "synced");
  EXPECT_EQ(errors(), std::vector<std::string>{"审核已同步，但服务返回的开票任务无法读取（缺少 task_id）"});
  // Relies on the errors() call just above having moved the events into kinds_.
  EXPECT_EQ(std::count(kinds_.begin(), kinds_.end(), "synced"), 1);
}

// In the three tests below the loopback service saves a second change inside
// its request handler, between the upload's read and its mark.
TEST_F(HostileService, TaskEditSavedDuringItsUploadIsNeitherLostNorReportedAsSent) {
  store_->upsert_invoice_task({{"task_id", "t1"}, {"status", "pending"}, {"note", "原"}});
  store_->update_task_fields("t1", {{"note", "第一次"}}, true);
  std::vector<std::string> sent_notes;
  route("POST /api/client/tasks/t1/save/", [&](const httplib::Request& req, httplib::Response& res) {
    sent_notes.push_back(json_text(Json::parse(req.body), "note"));
    // Only the first request triggers a further edit. Without the condition each upload would
    // create a new one and the task would never settle as synced.
    if (sent_notes.size() == 1) store_->update_task_fields("t1", {{"note", "第二次"}}, true);
    res.set_content(R"({"ok":true})", "application/json");
  });
  sync_task_results(env_);
  // The reply confirmed the first note, yet the row already holds the second, so the upload may
  // not mark the row as synced.
  EXPECT_EQ(task("t1").sync_status, "pending_edit_sync");
  EXPECT_EQ(task("t1").note, "第二次");
  EXPECT_TRUE(errors().empty());
  // Counts what the errors() call above recorded: no success event for a note that has been
  // replaced.
  EXPECT_EQ(std::count(kinds_.begin(), kinds_.end(), "task_synced"), 0);
  // A waiting copy pulled now does not overwrite the newer note ...
  store_->upsert_invoice_task({{"task_id", "t1"}, {"status", "pending"}, {"note", "第一次"}});
  EXPECT_EQ(task("t1").note, "第二次");
  // ... and the next run sends it.
  sync_task_results(env_);
  EXPECT_EQ(sent_notes, (std::vector<std::string>{"第一次", "第二次"}));
  EXPECT_EQ(task("t1").sync_status, "synced");
}

TEST_F(HostileService, EmailConfigSavedDuringItsUploadStaysPending) {
  store_->save_email_config({.provider = "qq", .email = "a@qq.com", .password = "c", .smtp_port = "465"});
  std::vector<std::string> sent_addresses;
  route("POST /api/client/email-config/", [&](const httplib::Request& req, httplib::Response& res) {
    sent_addresses.push_back(json_text(Json::parse(req.body), "email_address"));
    // The second address is saved after the first has been sent and before its reply is handled,
    // so that reply must not clear the pending mark.
    if (sent_addresses.size() == 1)
      store_->save_email_config({.provider = "qq", .email = "b@qq.com", .password = "", .smtp_port = "465"});
    res.set_content(R"({"config":{}})", "application/json");
  });
  sync_email_config(env_);
  auto pending = store_->get_pending_email_config_sync();
  // Asserted rather than expected, because the next line reads through the optional.
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->email_address, "b@qq.com");
  sync_email_config(env_);
  EXPECT_EQ(sent_addresses, (std::vector<std::string>{"a@qq.com", "b@qq.com"}));
  EXPECT_FALSE(store_->get_pending_email_config_sync());
}

TEST_F(HostileService, BankChangeSavedDuringItsUploadStaysPending) {
  store_->sync_subject_cache(Json::array({{{"public_id", "s1"}, {"name", "甲公司"}, {"bank_name", "工商银行"}}}));
  // The cache row from the service starts the test; this local change is what makes the subject
  // due for upload.
  store_->update_subject_cache("s1", "建设银行", "111");
  std::vector<std::string> sent_banks;
  route("POST /api/client/subjects/s1/update/", [&](const httplib::Request& req, httplib::Response& res) {
    sent_banks.push_back(json_text(Json::parse(req.body), "bank_name"));
    // The row now differs from the data being uploaded, so the reply to the first bank may not
    // clear it.
    if (sent_banks.size() == 1) store_->update_subject_cache("s1", "中国银行", "222");
    res.set_content("{}", "application/json");
  });
  sync_subject_updates(env_);
  auto waiting = store_->get_pending_subject_updates();
  // Asserted because waiting[0] would be out of range on an empty list.
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].bank_name, "中国银行");
  sync_subject_updates(env_);
  EXPECT_EQ(sent_banks, (std::vector<std::string>{"建设银行", "中国银行"}));
  EXPECT_TRUE(store_->get_pending_subject_updates().empty());
}

}  // namespace
