// AutoInvoiceRunner on a real store and a real headless Chromium tab, with a
// flow of the test's own that behaves like the tax-site flow: it writes the
// PDF into the run's folder and returns its number, fails with a reason, or
// meets a stop request.
#include "runner_fixture.hpp"

#include "core/clock.hpp"
#include "mail/email_sender.hpp"
#include "support/chromium_process.hpp"
#include "support/smtp_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace kavori::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Initialising this namespace-scope variable registers the environment before main runs.
// GoogleTest takes ownership of the pointer, so nothing here deletes it, and nothing reads the
// variable afterwards.
[[maybe_unused]] auto* const browser_env = ::testing::AddGlobalTestEnvironment(new SharedBrowserEnvironment);

// How the scripted flow ends for one buyer. fail and stop_in_flow throw before a number exists.
// lost_after_submit throws with a number but no PDF. issue and stop_after_issue both return a
// normal result, the latter with a stop request already pending.
enum class Act { issue, fail, stop_in_flow, stop_after_issue, lost_after_submit };

// Stands in for the tax-site flow.
class ScriptedFlow {
 public:
  // Snapshot taken when the flow is entered. The values are copies, so a test can compare them
  // after the runner has moved the task on to another status.
  struct Call {
    std::string task_id;
    std::string page_url;
    bool check_bank_prompt = false;
    std::string bank_name;
    std::string bank_account;
    std::string status_in_store;
    std::string status_after_pull;  // after a task pull listed the task as waiting, when pull_during_flow
  };

  // Keyed by buyer name, not task id, so two tasks with the same buyer share one outcome.
  std::map<std::string, Act> acts;  // by buyer name; issue when absent
  std::vector<Call> calls;
  // Not owned. make_runner points it at the runner it has just built, and the two stop acts
  // dereference it, so that runner must still be alive when the flow runs.
  AutoInvoiceRunner* runner = nullptr;
  // Must be the same store the runner writes to, otherwise status_in_store would not show the
  // runner's own marks. run() dereferences it without a check, so it has to be set before the
  // first call.
  std::shared_ptr<ClientStore> store;
  // The service still lists the task as waiting and a task pull merges it mid-flow.
  bool pull_during_flow = false;

  // The returned function keeps a pointer to this object, so the ScriptedFlow must stay at the
  // same address for as long as a runner may call it. Assigning a new value into flow_ is fine,
  // because the address does not change.
  TaxSiteFlow as_flow() {
    return [this](const FlowCall& call) { return run(call); };
  }

  // Gives the same number for the same id within one process, so a test can recompute what the
  // flow returned. The remainder is not zero-padded: 42 would give 263420000042, so the length
  // varies from 11 to 20 digits.
  static std::string number_for(const std::string& task_id) {
    return "2634200000" + std::to_string(std::hash<std::string>{}(task_id) % 10000000000ULL);
  }

 private:
  // Records the call before anything can throw, then does the optional pull, then plays the act.
  // Failed and stopped calls are therefore counted in calls too.
  FlowResult run(const FlowCall& call) {
    const auto stored = store->get_task(call.task.task_id);
    // The bank fields come from the record handed to the flow, not from the store. That lets a
    // test tell details filled in memory from details that were saved.
    calls.push_back({call.task.task_id, call.page.url(), call.check_bank_account_prompt,
                     call.task.invoice_subject_bank_name, call.task.invoice_subject_bank_account,
                     stored ? stored->status : "", ""});
    if (pull_during_flow) {
      // Upserts the same id, buyer and creation time over the row the runner has already marked,
      // then reads the status back to see whether the merge overwrote that mark.
      store->upsert_invoice_task(task_json(call.task.task_id, call.task.buyer_name, call.task.created_at));
      calls.back().status_after_pull = store->get_task(call.task.task_id)->status;
    }
    const std::string prefix = "[" + call.task.buyer_name + "] ";
    const auto it = acts.find(call.task.buyer_name);
    const Act act = it == acts.end() ? Act::issue : it->second;
    if (act == Act::fail) {
      call.log(prefix + "未能完成票类选择：请选择普通发票并点击确定");
      // The exception text is what the runner is expected to store as failure_reason; the line
      // logged just before is extra detail that goes to the log alone.
      throw std::runtime_error("发票表单填写失败");
    }
    if (act == Act::stop_in_flow) {
      runner->stop();
      // Throws once the request made through the runner is visible in the call's own stop flag. If
      // the flag did not carry over, the flow would go on to issue an invoice and the test's
      // expected pending status would not hold.
      if (call.stop.is_set()) throw std::runtime_error("用户手动停止");
    }
    call.log(prefix + "表单填写完成，等待发票下载按钮...");
    const std::string number = number_for(call.task.task_id);
    // Thrown before the file is written: the number travels in the exception and the path is
    // empty, so the runner can record which invoice to look for.
    if (act == Act::lost_after_submit) throw InvoiceUnconfirmedError("发票文件下载失败", {number, ""});
    const fs::path pdf = call.pdf_dir / (call.task.buyer_name + "_" + number + ".pdf");
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before its path is returned and a mail thread can read it.
    std::ofstream(pdf, std::ios::binary) << "%PDF-1.4\n% invoice " << number << "\n%%EOF\n";
    // No throw here: the invoice is returned as usual, so the runner has to record it first and
    // obey the stop afterwards.
    if (act == Act::stop_after_issue) runner->stop();  // the merchant pressed stop during "继续开票"
    return {number, fs::absolute(pdf).string()};
  }
};

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own database file under its own temporary directory. pdf_dir_ is just a
    // path at this point; creating the folder is left to the runner, and a test below depends on
    // that.
    store_ = std::make_shared<ClientStore>(dir_.path() / "data" / "client.db");
    pdf_dir_ = dir_.path() / "data" / "fapiao_pdf" / "2026-07-28";
    flow_.store = store_;
    // Two deliberately unequal subjects: subj-1 has full bank data to fill gaps from, while subj-2
    // is known but has none. The bank check tests rely on this difference.
    store_->sync_subject_cache(Json::array({
        Json{{"public_id", "subj-1"},
             {"name", "甲公司"},
             {"province", "上海"},
             {"bank_name", "工商银行"},
             {"bank_account", "6222000011112222"},
             {"is_default", true}},
        Json{{"public_id", "subj-2"}, {"name", "乙公司"}, {"province", "上海"}},
    }));
  }

  // Takes store_ and log_ as they are at the time of the call. A test that replaces either one
  // must do so before building the runner, or the runner keeps using the old object.
  std::unique_ptr<AutoInvoiceRunner> make_runner(std::shared_ptr<BrowserManager> manager, EmailConfigRecord email = {},
                                                 std::string subject_id = "", OfficialEmailFn official = {}) {
    // The log callback holds its own shared_ptr copy, so a mail thread that outlasts the test can
    // still write a line. The update callback captures the fixture itself and must not be called
    // after the test ends.
    auto runner = std::make_unique<AutoInvoiceRunner>(
        std::move(manager), store_, std::move(email), pdf_dir_, [log = log_](const std::string& l) { log->add(l); },
        [this](const std::string& id) {
          // Reads the status back from the store instead of assuming it, so a notification sent
          // before the matching write would show up as a wrong entry in updates_.
          updates_.push_back({id, store_->get_task(id)->status});
        },
        std::move(subject_id), std::move(official));
    runner->set_flow(flow_.as_flow());
    SmtpOptions options;
    options.clock = &fast_clock();
    options.connect_timeout = 5000ms;
    options.transfer_timeout = 20000ms;
    runner->set_smtp_options(options);
    flow_.runner = runner.get();
    return runner;
  }

  // Outlives every mail thread a test leaves behind.
  static ScaledClock& fast_clock() {
    // Allocated once and not deleted, so no destructor runs at exit while a leftover mail thread
    // may still be using the clock.
    static ScaledClock* clock = new ScaledClock(0.0);
    return *clock;
  }

  // Dereferences without a check, so the id must already be in the store.
  TaskRecord task(const std::string& id) { return *store_->get_task(id); }

  // Declared first and therefore destroyed last: the fixture lets go of the store before the
  // directory that holds its database file goes away.
  TempDir dir_{"kavori-runner"};
  std::shared_ptr<ClientStore> store_;
  fs::path pdf_dir_;
  std::shared_ptr<LineLog> log_ = std::make_shared<LineLog>();
  std::vector<std::pair<std::string, std::string>> updates_;  // task id, status at the time
  ScriptedFlow flow_;
};

TEST_F(RunnerTest, IssuesPendingTasksOldestFirstWithMarksNotificationsAndLog) {
  // The newer task is inserted first, so running in insertion order would fail the order checks
  // below.
  store_->upsert_invoice_task(task_json("t-new", "购方乙", "2026-07-28T09:40:00+00:00"));
  store_->upsert_invoice_task(task_json("t-old", "购方甲", "2026-07-28T09:30:00+00:00"));
  auto manager = SharedBrowser::get().open_manager();
  auto runner = make_runner(manager);
  flow_.pull_during_flow = true;

  const RunResult result = runner->run_all_pending();

  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message, "");
  ASSERT_EQ(flow_.calls.size(), 2u);
  // a task pull during the flow does not set the task back to 等待开票
  EXPECT_EQ(flow_.calls[0].status_after_pull, "running");
  EXPECT_EQ(flow_.calls[1].status_after_pull, "running");
  EXPECT_EQ(flow_.calls[0].task_id, "t-old");
  EXPECT_EQ(flow_.calls[1].task_id, "t-new");
  // the flow acts in the working tab, on a task already marked running
  EXPECT_EQ(flow_.calls[0].page_url, SharedBrowser::get().tax_url());
  EXPECT_EQ(flow_.calls[0].status_in_store, "running");
  // the bank-account prompt is looked for in the first task only
  EXPECT_TRUE(flow_.calls[0].check_bank_prompt);
  EXPECT_FALSE(flow_.calls[1].check_bank_prompt);

  for (const char* id : {"t-old", "t-new"}) {
    const TaskRecord t = task(id);
    EXPECT_EQ(t.status, "success") << id;
    // A success waits to be synced, whereas the failure test below expects a failed task to stay
    // local.
    EXPECT_EQ(t.sync_status, "pending_sync") << id;
    EXPECT_EQ(t.invoice_number, ScriptedFlow::number_for(id)) << id;
    EXPECT_TRUE(fs::exists(t.local_pdf_path)) << id;
    EXPECT_EQ(fs::path(t.local_pdf_path).parent_path(), fs::absolute(pdf_dir_)) << id;
    EXPECT_EQ(t.failure_reason, "") << id;
  }
  // Compared as a whole, so a missing, repeated or interleaved notification fails. The first task
  // must be finished before the second is marked running.
  const std::vector<std::pair<std::string, std::string>> expected_updates = {
      {"t-old", "running"}, {"t-old", "success"}, {"t-new", "running"}, {"t-new", "success"}};
  EXPECT_EQ(updates_, expected_updates);

  const TaskRecord old_task = task("t-old");
  // The complete log in order, not a sample: one extra line anywhere breaks the test. The path
  // lines appear because these tasks have no mail address.
  const std::vector<std::string> expected_log = {
      "共 2 个待开票任务，开始处理...",
      "[购方甲] 开始开票...",
      "[购方甲] 表单填写完成，等待发票下载按钮...",
      "[购方甲] 开票成功 #" + old_task.invoice_number,
      "[购方甲] 开票任务没有设置邮箱，发票PDF文件保存路径是 " + old_task.local_pdf_path,
      "[购方乙] 开始开票...",
      "[购方乙] 表单填写完成，等待发票下载按钮...",
      "[购方乙] 开票成功 #" + task("t-new").invoice_number,
      "[购方乙] 开票任务没有设置邮箱，发票PDF文件保存路径是 " + task("t-new").local_pdf_path,
      "自动开票完成，共处理 2 个任务",
  };
  EXPECT_EQ(log_->lines(), expected_log);
}

TEST_F(RunnerTest, FailureAfterTheSubmitClickMarksTheTaskAndLaterRunsSkipIt) {
  store_->upsert_invoice_task(task_json("t-1", "失联购方", "2026-07-28T09:30:00+00:00"));
  store_->upsert_invoice_task(task_json("t-2", "成功购方", "2026-07-28T09:31:00+00:00"));
  flow_.acts["失联购方"] = Act::lost_after_submit;
  auto manager = SharedBrowser::get().open_manager();
  auto runner = make_runner(manager);

  EXPECT_TRUE(runner->run_all_pending().success);

  const TaskRecord marked = task("t-1");
  // The status goes back to pending just as for an ordinary failure, so this flag is what keeps a
  // later run from issuing a second invoice for the same task.
  EXPECT_TRUE(marked.issue_unconfirmed);
  EXPECT_EQ(marked.status, "pending");
  EXPECT_EQ(marked.failure_reason, "发票可能已开具，请在税局确认：发票文件下载失败");
  // The number from the exception is kept even though no PDF arrived, unlike an ordinary failure,
  // which leaves it empty.
  EXPECT_EQ(marked.invoice_number, ScriptedFlow::number_for("t-1"));
  EXPECT_EQ(task("t-2").status, "success");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"t-1", "running"}, {"t-1", "pending"}, {"t-2", "running"}, {"t-2", "success"}};
  EXPECT_EQ(updates_, expected);
  EXPECT_TRUE(log_->contains("[失联购方] 发票可能已开具，请在税局确认：发票文件下载失败"));
  EXPECT_FALSE(log_->contains("开票失败"));

  // A later run leaves it alone, and its subject's missing bank data no
  // longer blocks the others.
  store_->upsert_invoice_task(task_json("t-3", "新购方", "2026-07-28T09:32:00+00:00"));
  // Makes t-1 a task that would fail the bank check: no account of its own, and a subject name
  // without cached bank data. The second run can start only if flagged tasks are left out before
  // that check.
  store_->update_task_fields("t-1", Json{{"invoice_subject_bank_account", ""}, {"invoice_subject_name", "乙公司"}});
  flow_.calls.clear();
  // Replaced before the second runner is built, because the log callback copies the pointer at
  // that moment. The new log then holds the second run alone, which the index 0 check below needs.
  log_ = std::make_shared<LineLog>();
  auto second = make_runner(manager);
  EXPECT_TRUE(second->run_all_pending().success);
  ASSERT_EQ(flow_.calls.size(), 1u);
  EXPECT_EQ(flow_.calls[0].task_id, "t-3");
  EXPECT_TRUE(task("t-1").issue_unconfirmed);
  // The skip notice comes before the count line, and the count is 1, so the skipped task is not
  // announced as work.
  EXPECT_EQ(log_->index_of("[失联购方] 等待确认是否已开具，已跳过"), 0) << log_->dump();
  EXPECT_TRUE(log_->contains("共 1 个待开票任务，开始处理..."));
}

TEST_F(RunnerTest, FailedFlowReturnsTheTaskToPendingWithItsReasonAndGoesOn) {
  store_->upsert_invoice_task(task_json("t-1", "失败购方", "2026-07-28T09:30:00+00:00"));
  store_->upsert_invoice_task(task_json("t-2", "成功购方", "2026-07-28T09:31:00+00:00"));
  flow_.acts["失败购方"] = Act::fail;
  auto runner = make_runner(SharedBrowser::get().open_manager());

  // One failed task does not make the run fail: success stays true and the second task is still
  // issued.
  EXPECT_TRUE(runner->run_all_pending().success);

  const TaskRecord failed = task("t-1");
  EXPECT_EQ(failed.status, "pending");
  EXPECT_EQ(failed.sync_status, "local");
  EXPECT_EQ(failed.failure_reason, "发票表单填写失败");
  EXPECT_EQ(failed.invoice_number, "");
  EXPECT_EQ(task("t-2").status, "success");
  // running once, then back to pending; never success
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"t-1", "running"}, {"t-1", "pending"}, {"t-2", "running"}, {"t-2", "success"}};
  EXPECT_EQ(updates_, expected);
  EXPECT_TRUE(log_->contains("[失败购方] 未能完成票类选择：请选择普通发票并点击确定"));
  EXPECT_TRUE(log_->contains("[失败购方] 开票失败: 发票表单填写失败"));
  EXPECT_TRUE(log_->contains("自动开票完成，共处理 2 个任务"));
}

TEST_F(RunnerTest, StopRequests) {
  // One row per moment at which the stop can arrive. expected_log_parts must appear in the given
  // order, each on a later line than the one before; other lines may lie between them.
  struct Case {
    const char* name;
    bool stop_before_run;
    Act first_act;
    std::string first_status;
    std::vector<std::string> expected_log_parts;
    size_t flow_calls;
  };
  // The closing count includes the task that was under way: a stop inside the flow gives 1/2
  // although that task returns to pending, while a stop before the run gives 0/2. The first row
  // also shows that starting a run does not clear an earlier stop request.
  const std::vector<Case> cases = {
      {"before the run",
       true,
       Act::issue,
       "pending",
       {"共 2 个待开票任务，开始处理...", "用户手动停止，已处理 0/2 个任务"},
       0},
      {"inside the flow",
       false,
       Act::stop_in_flow,
       "pending",
       {"[购方甲] 开始开票...", "[购方甲] 已停止", "用户手动停止，已处理 1/2 个任务"},
       1},
      // The invoice exists on the tax site: it is kept as issued, and the run ends.
      {"after the invoice was issued",
       false,
       Act::stop_after_issue,
       "success",
       {"[购方甲] 开始开票...", "[购方甲] 开票成功 #", "[购方甲] 开票任务没有设置邮箱，发票PDF文件保存路径是 ",
        "用户手动停止，已处理 1/2 个任务"},
       1},
  };
  auto manager = SharedBrowser::get().open_manager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store file per case.
    store_ = std::make_shared<ClientStore>(dir_.path() / c.name / "client.db");
    // Clears acts, calls and the runner pointer left from the previous case. That runner was
    // destroyed at the end of its iteration, and make_runner sets the pointer again below.
    flow_ = ScriptedFlow{};
    flow_.store = store_;
    log_ = std::make_shared<LineLog>();
    updates_.clear();
    store_->upsert_invoice_task(task_json("t-1", "购方甲", "2026-07-28T09:30:00+00:00"));
    store_->upsert_invoice_task(task_json("t-2", "购方乙", "2026-07-28T09:31:00+00:00"));
    flow_.acts["购方甲"] = c.first_act;
    auto runner = make_runner(manager);
    if (c.stop_before_run) runner->stop();

    const RunResult result = runner->run_all_pending();

    EXPECT_TRUE(result.success);
    EXPECT_EQ(flow_.calls.size(), c.flow_calls);
    const TaskRecord first = task("t-1");
    EXPECT_EQ(first.status, c.first_status);
    // In the case stopped before the run the flow was not entered, so no reason is checked there;
    // a stop inside the flow must leave the stop text as the reason.
    if (c.first_status == "success") {
      EXPECT_EQ(first.invoice_number, ScriptedFlow::number_for("t-1"));
      EXPECT_TRUE(fs::exists(first.local_pdf_path));
      EXPECT_EQ(first.failure_reason, "");
    } else if (c.flow_calls > 0) {
      EXPECT_EQ(first.failure_reason, "用户手动停止");
    }
    EXPECT_EQ(task("t-2").status, "pending");
    EXPECT_EQ(task("t-2").failure_reason, "");
    int last = -1;
    for (const std::string& part : c.expected_log_parts) {
      const int at = log_->index_of(part);
      EXPECT_GT(at, last) << part << "\n" << log_->dump();
      last = at;
    }
    EXPECT_FALSE(log_->contains("自动开票完成"));
    EXPECT_FALSE(log_->contains("[购方乙]"));
  }
}

TEST_F(RunnerTest, BankCheckNamesEachIncompleteSubjectOnceSortedAndTouchesNothing) {
  // 甲公司 takes its missing account from the subject cache; 乙公司 has none
  // cached; 丙公司 is not cached at all; a task without subject is skipped.
  store_->upsert_invoice_task(
      task_json("t-1", "A", "2026-07-28T09:30:00+00:00", "", "subj-1", "甲公司", "工商银行", ""));
  store_->upsert_invoice_task(task_json("t-2", "B", "2026-07-28T09:31:00+00:00", "", "subj-2", "乙公司", "", ""));
  store_->upsert_invoice_task(
      task_json("t-3", "C", "2026-07-28T09:32:00+00:00", "", "subj-3", "丙公司", "农业银行", ""));
  // Has an account but no bank name, so it is still incomplete: both are needed. It shares 乙公司
  // with t-2, yet the name must appear once in the message.
  store_->upsert_invoice_task(task_json("t-4", "D", "2026-07-28T09:33:00+00:00", "", "subj-2", "乙公司", "", "1"));
  store_->upsert_invoice_task(task_json("t-5", "E", "2026-07-28T09:34:00+00:00", "", "", "", "", ""));
  auto runner = make_runner(SharedBrowser::get().open_manager());

  const RunResult result = runner->run_all_pending();

  EXPECT_FALSE(result.success);
  // 丙公司 comes first although its task is newer than t-2, because the names are sorted by text and
  // not by task age.
  EXPECT_EQ(result.message,
            "以下开票主体的银行信息不完整，无法自动开票：\n\n丙公司、乙公司\n\n"
            "请先在【设置】→【开票主体银行信息】中获取并保存完整的开户银行和银行账号。");
  // The refusal comes before the run begins: no task is marked, no notification is sent and not
  // even the count line is logged.
  EXPECT_TRUE(flow_.calls.empty());
  EXPECT_TRUE(updates_.empty());
  EXPECT_TRUE(log_->lines().empty()) << log_->dump();
  for (const char* id : {"t-1", "t-2", "t-3", "t-4", "t-5"}) EXPECT_EQ(task(id).status, "pending");
}

TEST_F(RunnerTest, WithoutBankCheckTheFlowGetsBankDetailsFilledFromTheSubjectCache) {
  store_->upsert_invoice_task(task_json("t-1", "A", "2026-07-28T09:30:00+00:00", "", "subj-1", "甲公司", "", ""));
  auto runner = make_runner(SharedBrowser::get().open_manager());

  // false turns the bank check off, but filling gaps from the subject cache must still happen,
  // since the flow needs the details either way.
  EXPECT_TRUE(runner->run_all_pending(false).success);

  ASSERT_EQ(flow_.calls.size(), 1u);
  EXPECT_EQ(flow_.calls[0].bank_name, "工商银行");
  EXPECT_EQ(flow_.calls[0].bank_account, "6222000011112222");
  // only the record in hand was filled
  EXPECT_EQ(task("t-1").invoice_subject_bank_name, "");
}

TEST_F(RunnerTest, RunsOnlyTheTasksOfItsSubjectFilter) {
  store_->upsert_invoice_task(task_json("t-1", "A", "2026-07-28T09:30:00+00:00", "", "subj-1", "甲公司"));
  // Carries its own bank details because the cache has none for 乙公司; without them the bank check
  // would refuse the run before the filter could be observed.
  store_->upsert_invoice_task(
      task_json("t-2", "B", "2026-07-28T09:31:00+00:00", "", "subj-2", "乙公司", "建设银行", "6217"));
  auto runner = make_runner(SharedBrowser::get().open_manager(), {}, "subj-2");
  EXPECT_EQ(runner->subject_filter_id(), "subj-2");

  runner->run_all_pending();

  ASSERT_EQ(flow_.calls.size(), 1u);
  EXPECT_EQ(flow_.calls[0].task_id, "t-2");
  EXPECT_EQ(task("t-1").status, "pending");
  EXPECT_TRUE(log_->contains("共 1 个待开票任务"));
}

TEST_F(RunnerTest, MailsEachIssuedPdfInTheBackgroundOverSmtp) {
  using namespace kavori::smtp_test;
  SmtpTestServer server({.mode = SmtpMode::smtps});
  // Makes the mail client accept the test server's certificate. The variable has to stay set until
  // both background mails are through, which the waits below ensure.
  ScopedEnv ca(MAIL_EXTRA_CA_BUNDLE_ENV, server.certificates().ca_cert);
  store_->upsert_invoice_task(task_json("t-1", "购方甲", "2026-07-28T09:30:00+00:00", "a@buyer.example"));
  store_->upsert_invoice_task(task_json("t-2", "购方乙", "2026-07-28T09:31:00+00:00", "b@buyer.example"));
  EmailConfigRecord email;
  email.email_provider = "qq";
  email.email_address = "merchant@example.com";
  email.email_password = "auth-code-123";
  email.email_smtp_server = server.host();
  email.email_smtp_port = std::to_string(server.port());
  email.email_use_ssl = "1";
  auto runner = make_runner(SharedBrowser::get().open_manager(), email);

  EXPECT_TRUE(runner->run_all_pending().success);

  EXPECT_EQ(task("t-1").status, "success");
  EXPECT_EQ(task("t-2").status, "success");
  EXPECT_EQ(log_->count("正在后台发送邮件..."), 2);
  // Sending happens on background threads, so the result is waited for. Once both lines are
  // present, the server's list can be read without racing the senders.
  ASSERT_TRUE(log_->wait_for("[购方甲] 邮件已发送到 a@buyer.example")) << log_->dump();
  ASSERT_TRUE(log_->wait_for("[购方乙] 邮件已发送到 b@buyer.example")) << log_->dump();
  const auto mails = server.received();
  ASSERT_EQ(mails.size(), 2u);
  // The two mails may arrive in either order, so recipients are compared as a set. Together with
  // the count of 2, this proves one mail per buyer.
  std::set<std::string> recipients;
  for (const auto& m : mails) {
    recipients.insert(json_text(m.summary, "to"));
    EXPECT_EQ(json_text(m.summary, "subject"), "发票请查收-技术服务-发票金额(121元)");
    bool has_pdf = false;
    for (const auto& part : m.summary["parts"])
      if (json_text(part, "content_type") == "application/pdf") has_pdf = true;
    EXPECT_TRUE(has_pdf);
  }
  EXPECT_EQ(recipients, (std::set<std::string>{"a@buyer.example", "b@buyer.example"}));
}

TEST_F(RunnerTest, RunDoesNotWaitForAMailServerThatNeverAnswers) {
  using namespace kavori::smtp_test;
  SmtpTestServer server({.mode = SmtpMode::silent});
  store_->upsert_invoice_task(task_json("t-1", "购方甲", "2026-07-28T09:30:00+00:00", "a@buyer.example"));
  store_->upsert_invoice_task(task_json("t-2", "购方乙", "2026-07-28T09:31:00+00:00", "b@buyer.example"));
  EmailConfigRecord email;
  email.email_provider = "qq";
  email.email_address = "merchant@example.com";
  email.email_password = "auth-code-123";
  email.email_smtp_server = server.host();
  email.email_smtp_port = std::to_string(server.port());
  auto runner = make_runner(SharedBrowser::get().open_manager(), email);

  EXPECT_TRUE(runner->run_all_pending().success);

  // Both invoices are recorded while the mails still hang on the server.
  EXPECT_EQ(task("t-1").status, "success");
  EXPECT_EQ(task("t-2").status, "success");
  EXPECT_TRUE(log_->contains("自动开票完成，共处理 2 个任务"));
  // Shows that the run returned with the mails still unsent; otherwise the checks above would also
  // pass for a runner that waits.
  EXPECT_FALSE(log_->contains("邮件已发送到"));
}

TEST_F(RunnerTest, OfficialProviderQueuesInTheBackgroundAndNeverUsesSmtp) {
  using namespace kavori::smtp_test;
  SmtpTestServer server({.mode = SmtpMode::smtps});
  ScopedEnv ca(MAIL_EXTRA_CA_BUNDLE_ENV, server.certificates().ca_cert);
  store_->upsert_invoice_task(task_json("t-1", "购方甲", "2026-07-28T09:30:00+00:00", "a@buyer.example"));
  store_->upsert_invoice_task(task_json("t-2", "购方乙", "2026-07-28T09:31:00+00:00", "b@buyer.example"));
  EmailConfigRecord email;
  email.email_provider = "official";
  email.email_address = "merchant@example.com";
  email.email_password = "auth-code-123";  // a stored code does not matter
  // The SMTP settings point at a live test server on purpose: if the runner fell back to SMTP, the
  // attempt could be seen in the server's records.
  email.email_smtp_server = server.host();
  email.email_smtp_port = std::to_string(server.port());

  // Shared and captured by value, so the background job keeps it alive whatever the test's own
  // scope does.
  auto queued = std::make_shared<LineLog>();
  OfficialEmailFn official = [queued](const TaskRecord& t, const std::string& pdf) {
    queued->add(t.task_id + "|" + pdf);
    // Thrown after the entry is recorded, so both tasks appear in queued. The error must end up as
    // a log line and leave the invoice's success untouched.
    if (t.task_id == "t-2") throw std::runtime_error("额度不足");
    return true;
  };
  auto runner = make_runner(SharedBrowser::get().open_manager(), email, "", official);

  EXPECT_TRUE(runner->run_all_pending().success);

  EXPECT_EQ(task("t-1").status, "success");
  EXPECT_EQ(task("t-2").status, "success");
  EXPECT_EQ(log_->count("正在后台加入官方邮件代发上传队列..."), 2);
  // Waiting for both outcomes first gives the later checks meaning: by then both background jobs
  // have run, so an empty server list is not just a matter of timing.
  ASSERT_TRUE(log_->wait_for("[购方甲] 已加入官方邮件代发上传队列")) << log_->dump();
  ASSERT_TRUE(log_->wait_for("[购方乙] 官方邮件代发PDF入队失败: 额度不足")) << log_->dump();
  EXPECT_TRUE(queued->contains("t-1|" + task("t-1").local_pdf_path));
  EXPECT_TRUE(queued->contains("t-2|" + task("t-2").local_pdf_path));
  EXPECT_FALSE(log_->contains("正在后台发送邮件"));
  EXPECT_TRUE(server.received().empty());
  EXPECT_TRUE(server.auth_attempts().empty());
}

TEST_F(RunnerTest, OfficialProviderWithoutQueueLogsThePdfPath) {
  store_->upsert_invoice_task(task_json("t-1", "购方甲", "2026-07-28T09:30:00+00:00", "a@buyer.example"));
  EmailConfigRecord email;
  email.email_provider = "official";
  // No queue function is passed, so the default empty one is used. The task does have a mail
  // address, yet the merchant must still be told where the PDF lies.
  auto runner = make_runner(SharedBrowser::get().open_manager(), email);

  runner->run_all_pending();

  EXPECT_TRUE(log_->contains("[购方甲] 官方邮件代发队列未就绪，发票PDF文件保存路径是 " + task("t-1").local_pdf_path))
      << log_->dump();
}

// Without a usable tab nothing is touched.
TEST_F(RunnerTest, WithoutBrowserOrTasksNothingIsMarked) {
  store_->upsert_invoice_task(task_json("t-1", "购方甲", "2026-07-28T09:30:00+00:00"));
  {
    auto runner = make_runner(nullptr);
    const RunResult r = runner->run_all_pending();
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.message, "浏览器未就绪");
  }
  {
    // a manager whose browser was never opened has no working tab
    auto runner = make_runner(std::make_shared<BrowserManager>("http://localhost:1/", 1));
    EXPECT_EQ(runner->run_all_pending().message, "浏览器未就绪");
  }
  // One line from each of the two runners above, which share this log.
  EXPECT_EQ(log_->count("没有可用的谷歌浏览器页面，已停止本次自动开票"), 2);
  EXPECT_TRUE(updates_.empty());
  EXPECT_TRUE(flow_.calls.empty());
  EXPECT_EQ(task("t-1").status, "pending");

  store_->mark_task_success("t-1", "1234567890", "/tmp/x.pdf");
  // The manager is null again, yet the message is now about missing tasks: an empty task list is
  // reported ahead of a missing browser.
  auto runner = make_runner(nullptr);
  const RunResult r = runner->run_all_pending();
  EXPECT_EQ(r.message, "没有待开票任务");
  EXPECT_TRUE(log_->contains("没有待开票任务"));
}

TEST_F(RunnerTest, ThePdfFolderIsCreatedWhenTheRunnerIsBuilt) {
  // Confirms that SetUp left the folder uncreated, so the check after building proves the runner
  // made it, without any run. The scripted flow writes its PDF there without creating the folder
  // itself.
  EXPECT_FALSE(fs::exists(pdf_dir_));
  auto runner = make_runner(nullptr);
  EXPECT_TRUE(fs::is_directory(pdf_dir_));
}

}  // namespace
}  // namespace kavori::test
