/*
 * Runs single sync steps and whole passes against the sandbox service and compares what the
 * service recorded, what the store holds and which events were posted. The usual path is a request
 * created at the service, refreshed into the store, queued for approval and uploaded, which brings
 * back a pending task. drain() empties the queue, so tests call it before the step they examine to
 * keep set-up events out. Faults are added with a number of uses; once these are spent, running
 * the same step again shows the recovery.
 */
#include "sync/sync_steps.hpp"
#include "sync/task_pull.hpp"
#include "sync/task_result_sync.hpp"
#include "sync_fixture.hpp"

#include <set>
#include <thread>

using namespace kavori;
using namespace kavori::sync;
using kavori::test::SyncFixture;

namespace {

// Adds helpers that bring a task to the pending state through the real steps and look it up again
// on the service's side.
class SyncPasses : public SyncFixture {
 protected:
  // A request approved here and uploaded, giving a pending task in the store.
  std::string approved_task(const std::string& buyer) {
    Json request = new_request(buyer);
    refresh_pending_direct(env_);
    store_->queue_approval(json_text(request, "id"), Json::object());
    sync_queued_approvals(env_);
    // The service assigns the task id, so it is read from the task_new event. Draining also
    // removes the events of the refresh and the upload when the id is found, and the caller starts
    // with an empty queue.
    for (const auto& e : drain()) {
      if (e.kind == "task_new") return json_text(e.payload, "task_id");
    }
    ADD_FAILURE() << "no task_new event";
    return {};
  }

  Json sandbox_task(const std::string& task_id) {
    for (const auto& t : sandbox_.tasks()) {
      if (json_text(t, "task_id") == task_id) return t;
    }
    // A null value tells the caller that the service has no such task.
    return nullptr;
  }
};

// Prepares one piece of work for each kind of upload, then compares the recorded calls with the
// expected order, in which the uploads of a start-up pass precede its reads.
TEST_F(SyncPasses, StartupAndPeriodicPassesCallStepsInOrder) {
  const std::string issued = approved_task("甲公司");
  // Marks the task as issued locally, which is what makes the pass send the complete call for it.
  store_->mark_task_success(issued, "26342000000000000001", "/tmp/fapiao_pdf/甲公司_26342000000000000001.pdf");
  Json second = new_request("乙公司");
  refresh_pending_direct(env_);
  // This approval stays in the queue, so the pass has one to upload before it reads the pending
  // list.
  store_->queue_approval(json_text(second, "id"), Json::object());
  drain();

  sandbox_.clear_calls();
  run_startup_sync_once(env_);
  const std::string complete = "POST /api/executor/tasks/" + issued + "/complete/";
  // The reconcile call follows the event feed because no cursor has been stored yet; the service
  // then asks for a reconciliation.
  EXPECT_EQ(call_paths(), (std::vector<std::string>{
                              "POST /api/client/requests/approve/", complete, "GET /api/client/requests/pending/",
                              "GET /api/client/tasks/events/", "POST /api/client/tasks/reconcile/",
                              "GET /api/client/tasks/pull/", "GET /api/client/sidebar-announcements/"}));

  // A periodic pass adds the subject bank data and e-mail configuration uploads.
  store_->sync_subject_cache(api().fetch_subjects());
  const std::string subject = store_->list_cached_subjects().front().id;
  // A local bank change makes the subject pending; merely filling the cache from the service
  // doesn't give the pass anything to upload.
  store_->update_subject_cache(subject, "中国银行上海分行", "6222000011112222");
  store_->save_email_config({.provider = "qq",
                             .email = "shop@qq.com",
                             .password = "auth-code",
                             .smtp_server = "smtp.qq.com",
                             .smtp_port = "465"});
  sandbox_.clear_calls();
  run_background_sync_once(env_);
  std::vector<std::string> periodic = call_paths();
  // Takes the last four calls. The min keeps the iterator inside the vector when fewer were made:
  // with three calls the tail is all three, and the comparison fails cleanly instead of stepping
  // before begin().
  std::vector<std::string> tail(periodic.end() - std::min<size_t>(periodic.size(), 4), periodic.end());
  // The two additional uploads come after the task pull and before the announcements, which stay
  // last as in the start-up pass.
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "GET /api/client/tasks/pull/", "POST /api/client/subjects/" + subject + "/update/",
                      "POST /api/client/email-config/", "GET /api/client/sidebar-announcements/"}));
  EXPECT_TRUE(store_->get_pending_subject_updates().empty());
  EXPECT_FALSE(store_->get_pending_email_config_sync());
}

TEST_F(SyncPasses, LongPollStoresNewRequestAndPostsRefreshed) {
  // The poll runs on its own thread because it can block until the service has something to tell
  // or the wait ends, while the request has to be created during that time.
  std::thread poll([this] { EXPECT_TRUE(refresh_pending(env_)); });
  Json request = new_request("长轮询公司");
  poll.join();
  // The request may also arrive with the next poll when it was created before the wait began.
  if (store_->list_requests().empty()) {
    EXPECT_TRUE(refresh_pending(env_));
  }
  auto listed = store_->list_requests();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(json_text(listed[0], "id"), json_text(request, "id"));
  auto events = drain();
  ASSERT_FALSE(events.empty());
  // Looks at the last event only, so the check holds whether one poll was needed or two.
  EXPECT_EQ(events.back().kind, "refreshed");
  ASSERT_EQ(events.back().payload.size(), 1u);
  EXPECT_EQ(json_text(events.back().payload[0]["buyer"], "name"), "长轮询公司");
}

// A full refresh hides requests missing from the service's list, but a request stored after that
// refresh began can't be judged by its answer. The test has one such request arrive at exactly
// that moment.
TEST_F(SyncPasses, ARequestTheLongPollStoresWhileTheListIsReadStaysListed) {
  Json listed = new_request("列表内公司");
  refresh_pending_direct(env_);
  // The long poll stores a request while the full list is on its way, as one
  // the service took after answering the list.
  Json late = listed;
  // The sandbox has never heard of this id, so no list it returns can contain it.
  late["id"] = "req-late-1";
  const auto list_api = env_.build_api;
  // The step asks for its client after it has started and before the list request can go out,
  // which makes the factory a place to store the late request in between. The step must therefore
  // fix its starting point before it calls build_api.
  env_.build_api = [this, late, list_api] {
    store_->upsert_pending_requests(Json::array({late}));
    return list_api();
  };
  refresh_pending_direct(env_);
  std::set<std::string> shown;
  for (const auto& r : store_->list_requests()) shown.insert(json_text(r, "id"));
  EXPECT_EQ(shown, (std::set<std::string>{json_text(listed, "id"), "req-late-1"}));

  // A list read after it was stored that does not hold it hides it.
  env_.build_api = list_api;
  // The plain factory is back, so the late request isn't stored afresh. It is now older than this
  // refresh, and its absence from the list hides it.
  refresh_pending_direct(env_);
  ASSERT_EQ(store_->list_requests().size(), 1u);
  EXPECT_EQ(json_text(store_->list_requests()[0], "id"), json_text(listed, "id"));
}

// An answer fetched for one filter would put the wrong requests on screen under another. The step
// compares the filter before and after the wait and discards the answer when they differ, storing
// nothing and posting nothing.
TEST_F(SyncPasses, LongPollAnswerIsDroppedWhenFilterChangesDuringWait) {
  // The filter reads "all" when the call starts and another subject when it returns.
  int reads = 0;
  // The first read gives the empty filter and each later one the other subject, so the change
  // falls between the step's own two reads.
  env_.review_query_id = [&reads] { return reads++ == 0 ? std::string() : std::string("subj-demo-2"); };
  new_request("过期答复公司");  // waiting for this device: the poll answers with it at once
  // Dropping an outdated answer still counts as a successful poll.
  EXPECT_TRUE(refresh_pending(env_));
  EXPECT_GE(reads, 2);
  EXPECT_TRUE(store_->list_requests().empty());
  EXPECT_TRUE(drain().empty());
}

// Queuing the same request again keeps one operation and replaces its content. The operation id
// stays the same through each retry, which lets the service recognise a repeated upload.
TEST_F(SyncPasses, ApprovalQueuedTwiceUploadsOnceAndSurvivesFailures) {
  Json request = new_request("重试公司");
  refresh_pending_direct(env_);
  const std::string id = json_text(request, "id");
  const std::string op1 = store_->queue_approval(id, Json{{"note", "第一次"}});
  const std::string op2 = store_->queue_approval(id, Json{{"note", "第二次"}});
  EXPECT_EQ(op1, op2);
  drain();

  // Two uses: the first two runs below fail and the third gets through.
  sandbox_.add_fault("/api/client/requests/approve/", "http_500", 2);
  sync_queued_approvals(env_);
  auto events = drain();
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"error"}));
  // Compares the start of the text only; what follows the prefix comes from the failure itself.
  EXPECT_EQ(events[0].payload.get<std::string>().rfind("同步失败: ", 0), 0u);
  EXPECT_EQ(json_text(*store_->get_request(id), "local_status"), "sync_failed");

  sync_queued_approvals(env_);
  // One attempt is counted per failed run, and the entry stays queued after both.
  EXPECT_EQ(store_->queued_approvals().at(0)["attempts"], 2);
  drain();

  sync_queued_approvals(env_);
  // The task is announced before the request is reported as synced; the request then leaves the
  // list.
  EXPECT_EQ(kinds(drain()), (std::vector<std::string>{"task_new", "synced"}));
  EXPECT_TRUE(store_->queued_approvals().empty());
  EXPECT_TRUE(store_->list_requests().empty());

  int tasks_for_request = 0;
  // The comparison adds 0 or 1, so the sum is the number of tasks made from this request.
  for (const auto& t : sandbox_.tasks()) tasks_for_request += json_text(t, "request_id") == id;
  EXPECT_EQ(tasks_for_request, 1);
  int approve_calls = 0;
  for (const auto& call : sandbox_.calls()) {
    if (json_text(call, "path") != "/api/client/requests/approve/") continue;
    ++approve_calls;
    Json body = call.contains("body") ? call["body"] : Json::object();
    // A body may be recorded as text instead of an object; it is parsed here so that both forms
    // are read alike.
    if (body.is_string()) body = parse_json_or_discarded(body.get<std::string>());
    EXPECT_EQ(json_text(body, "local_operation_id"), op1);
    EXPECT_EQ(json_text(body, "note"), "第二次");
  }
  // Two failed calls and one accepted. This has to be checked before the direct call below, which
  // would be a fourth.
  EXPECT_EQ(approve_calls, 3);

  // A repeated upload of the accepted operation is harmless: still one task.
  api().approve_request(Json{{"local_operation_id", op1}, {"request_id", id}});
  tasks_for_request = 0;
  for (const auto& t : sandbox_.tasks()) tasks_for_request += json_text(t, "request_id") == id;
  EXPECT_EQ(tasks_for_request, 1);
}

// The fault has a single use and hits the approval queued first. The step goes on after the error,
// so the other two upload in the same run, each with its task_new and synced pair, and only the
// first stays queued with one attempt.
TEST_F(SyncPasses, FirstFailingApprovalDoesNotHoldBackTheOthers) {
  std::vector<std::string> ids;
  for (const char* buyer : {"一号", "二号", "三号"}) ids.push_back(json_text(new_request(buyer), "id"));
  refresh_pending_direct(env_);
  for (const auto& id : ids) store_->queue_approval(id, Json::object());
  drain();
  sandbox_.add_fault("/api/client/requests/approve/", "http_500", 1);
  sync_queued_approvals(env_);
  EXPECT_EQ(kinds(drain()), (std::vector<std::string>{"error", "task_new", "synced", "task_new", "synced"}));
  auto left = store_->queued_approvals();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(json_text(left[0], "request_id"), ids[0]);
  EXPECT_EQ(left[0]["attempts"], 1);
}

TEST_F(SyncPasses, TaskEventsApplyRemoteResultAndMoveTheCursor) {
  const std::string task_id = approved_task("事件公司");
  ASSERT_EQ(store_->list_pending_tasks().size(), 1u);
  // With a cursor stored, the other computer's result reaches this device through the event feed
  // rather than through a first reconciliation.
  sync_task_events(env_);  // takes the cursor
  drain();
  // Another computer issues the invoice.
  auto other = sandbox_.login();
  MerchantClientApi(sandbox_.base_url(), other.device_id, other.device_token, "0.2.46")
      .complete_task(task_id, Json{{"invoice_number", "26342000000000000009"},
                                   {"local_path", "x.pdf"},
                                   {"file_name", "x.pdf"},
                                   {"logs", Json::array()}});
  sync_task_events(env_);
  auto events = drain();
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"task_events_synced"}));
  // Lower bounds, because the feed may hold other events about this task besides its completion.
  EXPECT_GE(events[0].payload["count"].get<int>(), 1);
  EXPECT_GE(events[0].payload["applied"].get<int>(), 1);
  EXPECT_TRUE(store_->list_pending_tasks().empty());
  EXPECT_EQ(store_->get_task(task_id)->status, "success");
  // The position in the feed is kept in the settings, from where a later run can continue.
  EXPECT_FALSE(store_->get_setting(LAST_TASK_EVENT_ID_KEY).empty());
}

// The known task is still waiting at the service, so the pull returns both tasks: count is 2, but
// new_count is 1 because only the other one was absent from the store.
TEST_F(SyncPasses, WaitingTasksPullCountsOnlyUnknownTasks) {
  const std::string known = approved_task("已知公司");
  // A task approved elsewhere (the service's web pages or another computer).
  Json other_request = new_request("外部公司");
  api().approve_request(Json{{"local_operation_id", "op-elsewhere"}, {"request_id", json_text(other_request, "id")}});
  pull_waiting_tasks(env_);
  auto events = drain();
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"waiting_tasks_pulled"}));
  EXPECT_EQ(events[0].payload["count"], 2);
  EXPECT_EQ(events[0].payload["new_count"], 1);
  EXPECT_EQ(store_->list_pending_tasks().size(), 2u);
}

// The start-up pass and the loop's first pass pull at the same time: the
// task they both bring is new to one of them only.
TEST_F(SyncPasses, TwoPullsAtOnceCountANewTaskOnce) {
  Json request = new_request("外部公司");
  api().approve_request(Json{{"local_operation_id", "op-elsewhere"}, {"request_id", json_text(request, "id")}});
  sandbox_.clear_calls();
  // The delay has one use, which the first pull takes, so the second pull isn't held. The 30
  // seconds are an upper limit that release_delayed_calls() cuts short.
  sandbox_.add_fault("/api/client/tasks/pull/", "delay", 1, Json{{"seconds", 30}});
  std::thread first([this] { pull_waiting_tasks(env_); });
  // The first pull waits at the service while the second one runs to its end.
  ASSERT_FALSE(sandbox_.wait_for_call("/api/client/tasks/pull/").is_null());
  // Runs to its end while the first pull is still without its answer, so the task is in the store
  // before the first one gets to write it.
  pull_waiting_tasks(env_);
  sandbox_.release_delayed_calls();
  first.join();
  int new_total = 0, pulls = 0;
  for (const auto& e : drain()) {
    if (e.kind != "waiting_tasks_pulled") continue;
    ++pulls;
    EXPECT_EQ(e.payload["count"], 1);
    new_total += e.payload["new_count"].get<int>();
  }
  EXPECT_EQ(pulls, 2);
  // Each pull reports count 1, but their new_count values must add up to 1. This requires deciding
  // whether a task is new when it is written, not from a look at the store before the request.
  EXPECT_EQ(new_total, 1);
  EXPECT_EQ(store_->list_pending_tasks().size(), 1u);
}

// The password change from a second device makes this device's next call fail. That failure has
// its own event kind, and the exact list of kinds shows that no ordinary error accompanies it.
TEST_F(SyncPasses, PasswordChangedElsewhereIsSignalledNotReported) {
  auto other = sandbox_.login();
  MerchantClientApi(sandbox_.base_url(), other.device_id, other.device_token, "0.2.46")
      .change_password(Json{{"old_password", "kavori-demo"},
                            {"new_password", "kavori-demo-2"},
                            {"new_password_confirm", "kavori-demo-2"}});
  sync_task_events(env_);
  auto events = drain();
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"password_changed"}));
  EXPECT_NE(events[0].payload.get<std::string>().find("重新登录"), std::string::npos);
}

// Three steps fail in three ways: an unreadable body, an HTTP error and a broken connection. Each
// posts its own message, in the order of the steps, and none stops the pass.
TEST_F(SyncPasses, ServiceErrorsOfEveryStepAreReportedAndThePassGoesOn) {
  sandbox_.add_fault("/api/client/requests/pending/", "non_json", 1);
  sandbox_.add_fault("/api/client/tasks/events/", "http_500", 1);
  sandbox_.add_fault("/api/client/tasks/pull/", "reset", 1);
  run_startup_sync_once(env_);
  std::vector<std::string> errors;
  for (const auto& e : drain()) {
    if (e.kind == "error") errors.push_back(e.payload.get<std::string>());
  }
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].rfind("刷新失败: ", 0), 0u);
  EXPECT_EQ(errors[1].rfind("同步任务事件失败: ", 0), 0u);
  EXPECT_EQ(errors[2].rfind("同步等待开票任务失败: 网络连接失败: ", 0), 0u);
  // The last step still ran.
  EXPECT_EQ(call_paths().back(), "GET /api/client/sidebar-announcements/");
}

TEST_F(SyncPasses, ResultUploadRecordsFailureThenSucceeds) {
  const std::string task_id = approved_task("结果公司");
  store_->mark_task_success(task_id, "26342000000000000077", "D:\\fapiao_pdf\\结果公司_26342000000000000077.pdf");
  drain();
  // The fault is added on the common start of the task paths and takes effect on the complete call
  // below it.
  sandbox_.add_fault("/api/executor/tasks/", "http_500", 1);
  sync_task_results(env_);
  auto failed = store_->get_task(task_id);
  // A failed result upload is recorded on the task, with its reason, and posts no event, unlike a
  // failed approval.
  EXPECT_EQ(failed->sync_status, "sync_failed");
  EXPECT_EQ(failed->failure_reason.rfind("HTTP 500", 0), 0u) << failed->failure_reason;
  EXPECT_TRUE(drain().empty());

  sync_task_results(env_);
  EXPECT_EQ(store_->get_task(task_id)->sync_status, "synced");
  auto events = drain();
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"task_synced"}));
  // The payload is the bare task id, not an object.
  EXPECT_EQ(events[0].payload, task_id);
  Json remote = sandbox_task(task_id);
  EXPECT_EQ(json_text(remote, "status"), "success");
  EXPECT_EQ(json_text(remote, "invoice_number"), "26342000000000000077");
  EXPECT_EQ(json_text(remote, "file_name"), "结果公司_26342000000000000077.pdf");
}

// A task whose invoice may exist: pulls that still list it as waiting keep the
// mark and send nothing; the merchant's "issued" answer is reported as usual.
TEST_F(SyncPasses, UnconfirmedTaskWaitsForTheMerchantThenIsReported) {
  const std::string task_id = approved_task("待确认公司");
  // The task stays pending with a mark and a reason. The three steps that follow each had a chance
  // to overwrite the mark or upload a result.
  store_->mark_task_issue_unconfirmed(task_id, "发票可能已开具，请在税局确认：等待发票下载按钮超时");
  pull_waiting_tasks(env_);
  sync_task_events(env_);
  sync_task_results(env_);
  auto waiting = store_->get_task(task_id);
  EXPECT_TRUE(waiting->issue_unconfirmed);
  EXPECT_EQ(waiting->failure_reason, "发票可能已开具，请在税局确认：等待发票下载按钮超时");
  // The service has been told nothing yet, so it still lists the task as waiting.
  EXPECT_EQ(json_text(sandbox_task(task_id), "status"), "pending");

  // Stands for the merchant's answer. It clears the mark and makes the result due for upload like
  // that of any other issued task.
  store_->mark_task_success(task_id, "26342000000000000088", "/data/fapiao_pdf/待确认公司_26342000000000000088.pdf");
  sync_task_results(env_);
  EXPECT_EQ(store_->get_task(task_id)->sync_status, "synced");
  EXPECT_FALSE(store_->get_task(task_id)->issue_unconfirmed);
  Json remote = sandbox_task(task_id);
  EXPECT_EQ(json_text(remote, "status"), "success");
  EXPECT_EQ(json_text(remote, "invoice_number"), "26342000000000000088");
  EXPECT_EQ(json_text(remote, "file_name"), "待确认公司_26342000000000000088.pdf");
}

// The last argument of update_task_fields makes the edit due for upload, as the pending_edit_sync
// status shows. The result step then sends the edited fields of a task that is still waiting, not
// an invoice result.
TEST_F(SyncPasses, EditedWaitingTaskIsSavedAtTheService) {
  const std::string task_id = approved_task("编辑公司");
  store_->update_task_fields(task_id, Json{{"note", "改过的备注"}}, true);
  EXPECT_EQ(store_->get_task(task_id)->sync_status, "pending_edit_sync");
  sync_task_results(env_);
  EXPECT_EQ(store_->get_task(task_id)->sync_status, "synced");
  EXPECT_EQ(json_text(sandbox_task(task_id), "note"), "改过的备注");
}

}  // namespace

namespace {

// Local waiting tasks the service has never seen, written in one transaction.
void local_waiting_tasks(ClientStore& store, int count) {
  store.transact([count](db::Connection& db) {
    // Ids run from local-0 to local-(count - 1); a count of 1200 ends at local-1199, which the
    // test below looks for.
    for (int n = 0; n < count; ++n)
      db.execute(
          "INSERT INTO invoice_tasks (task_id, buyer_name, buyer_tax_id, total_amount, status, created_at, updated_at) "
          "VALUES (?, ?, '91310000MA1K00000X', '10.00', 'pending', '2026-07-01T10:00:00+08:00', "
          "'2026-07-01T10:00:00+08:00')",
          {"local-" + std::to_string(n), "本地公司" + std::to_string(n)});
  });
}

}  // namespace

// The store holds 1201 waiting tasks: 1200 local ones and the one finished at the service, whose
// local copy still says pending. All their ids must be sent although one call can't take them all,
// and the answer about the one finished task must be applied whichever batch carries it.
TEST_F(SyncPasses, ReconcileOfMoreTasksThanTheServiceTakesAtOnceGoesInBatches) {
  const std::string finished = approved_task("批量公司");
  local_waiting_tasks(*store_, 1200);
  // Finished elsewhere; without a cursor the feed asks for a reconcile.
  sandbox_.control("POST", "/sandbox/tasks/" + finished + "/status",
                   Json{{"status", "success"}, {"invoice_number", "26342000000000000042"}});
  sandbox_.clear_calls();
  ASSERT_TRUE(sync_task_events(env_));
  auto events = drain();
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"task_events_synced"}));
  // Only the finished task changes; the 1200 ids unknown to the service add nothing to the number.
  EXPECT_EQ(events[0].payload["reconciled"], 1);
  EXPECT_EQ(store_->get_task(finished)->status, "success");
  EXPECT_EQ(store_->get_task(finished)->invoice_number, "26342000000000000042");

  // Every local waiting id went out exactly once, in calls the service takes.
  std::multiset<std::string> sent;
  int reconcile_calls = 0;
  for (const auto& call : sandbox_.calls()) {
    if (json_text(call, "path") != "/api/client/tasks/reconcile/") continue;
    // Counted to show the split: three calls for 1201 ids fit full batches of 401 to 600, since
    // two of 600 would leave one id over.
    ++reconcile_calls;
    const Json ids = call["body"]["task_ids"];
    ASSERT_TRUE(ids.is_array());
    EXPECT_LE(ids.size(), RECONCILE_BATCH_SIZE);
    for (const auto& id : ids) sent.insert(id.get<std::string>());
  }
  EXPECT_EQ(reconcile_calls, 3);
  EXPECT_EQ(sent.size(), 1201u);
  EXPECT_EQ(sent.count(finished), 1u);
  EXPECT_EQ(sent.count("local-1199"), 1u);
  // The multiset kept repeated ids, so equal sizes here mean that no id was sent twice, not even
  // at the border between two batches.
  EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), sent.size());
}
