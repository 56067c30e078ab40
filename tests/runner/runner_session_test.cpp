// The runner's watch on the tax site's login, with the production flow on the
// simulated tax site in headless Chromium: a login lost between tasks, while a
// form is filled or on the success page pauses the run; the harness scans the
// login code again and the run goes on, issuing every invoice exactly once. A
// stop ends the pause at once; ten minutes without a login end the run.
#include "runner_fixture.hpp"

#include "taxsite_server.hpp"
#include "ui/session_notice.hpp"
#include "ui/tasks_tab.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <set>

namespace kavori::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

[[maybe_unused]] auto* const browser_env = ::testing::AddGlobalTestEnvironment(new SharedBrowserEnvironment);

Json buyer_task(int n) {
  const std::string id = "t-" + std::to_string(n);
  Json t = task_json(id, "购方" + std::to_string(n), "2026-07-28T09:3" + std::to_string(n) + ":00+00:00", "", "subj-1",
                     "合肥星河信息科技有限公司", "中国工商银行合肥高新区支行", "1302010109000123456");
  t["buyer_tax_id"] = "91340100TEST0000" + std::to_string(n) + "X";
  t["total_amount"] = "100";
  t["items"] = Json::array({Json{{"product_name", "蔬菜"},
                                 {"search_keyword", "*蔬菜*蔬菜"},
                                 {"spec", ""},
                                 {"unit", "项"},
                                 {"quantity", "1"},
                                 {"unit_price", "100"},
                                 {"amount", "100"}}});
  return t;
}

// What the watch saw: each look with the clock's time, the URL and whether a
// pause was on.
struct Look {
  Clock::TimePoint at;
  std::string url;
  bool in_pause = false;
  TaxSiteLoginState state = TaxSiteLoginState::unknown;
};

class RunnerSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_default_clock(std::make_shared<ScaledClock>(0.05));
    site_ = std::make_unique<kavori::testing::TaxSiteServer>(dir_.path() / "site-state");
    control("/tax-control/reset", Json{{"logged_in", true}});
    store_ = std::make_shared<ClientStore>(dir_.path() / "data" / "client.db");
    pdf_dir_ = dir_.path() / "data" / "fapiao_pdf" / "today";
  }
  void TearDown() override { set_default_clock(std::make_shared<RealClock>()); }

  Json control(const std::string& path, const Json& body) {
    httplib::Client client("127.0.0.1", site_->port());
    auto res = client.Post(path, body.dump(), "application/json");
    if (!res || res->status != 200) throw std::runtime_error("control call failed: " + path);
    return Json::parse(res->body);
  }
  Json invoices() {
    httplib::Client client("127.0.0.1", site_->port());
    auto res = client.Get("/tax-control/invoices");
    if (!res || res->status != 200) throw std::runtime_error("invoice list failed");
    return Json::parse(res->body)["invoices"];
  }
  // The merchant scans the login code with the phone.
  void scan_login() { control("/tax-control/state", Json{{"logged_in", true}}); }

  std::string form_url() const { return site_->base_url() + "/blue-invoice-makeout/invoice-makeout"; }

  std::shared_ptr<BrowserManager> open_manager(const std::string& url) {
    auto manager = std::make_shared<BrowserManager>(url, SharedBrowser::get().port());
    manager->set_clock(&paced_);
    manager->open_browser();
    manager->page()->navigate(url);
    return manager;
  }

  // A runner with the production flow and watch. Every look is recorded;
  // the merchant scans the login code at the scan_at-th look of a pause (0:
  // never); on_pause runs on the runner's thread.
  std::unique_ptr<AutoInvoiceRunner> make_runner(const std::shared_ptr<BrowserManager>& manager, int scan_at = 2,
                                                 std::function<void(bool)> on_pause = {},
                                                 Clock* watch_clock = nullptr) {
    auto runner = std::make_unique<AutoInvoiceRunner>(manager, store_, EmailConfigRecord{}, pdf_dir_,
                                                      [log = log_](const std::string& l) { log->add(l); });
    runner->set_flow(ui::default_tax_site_flow());
    SessionWatch watch = ui::default_session_watch();
    watch.clock = watch_clock;
    Clock* clock = watch_clock ? watch_clock : &paced_;
    watch.check = [this, clock, scan_at, check = watch.check](const browser::Page& page) {
      const TaxSiteLoginState state = check(page);
      looks_.push_back({clock->now(), page.url(), in_pause_, state});
      if (in_pause_ && ++looks_in_pause_ == scan_at) scan_login();
      return state;
    };
    runner->set_session_watch(watch, [this, on_pause](bool paused) {
      in_pause_ = paused;
      looks_in_pause_ = 0;
      pauses_.push_back(paused);
      if (on_pause) on_pause(paused);
    });
    return runner;
  }

  std::vector<Look> pause_looks() const {
    std::vector<Look> out;
    for (const Look& l : looks_)
      if (l.in_pause) out.push_back(l);
    return out;
  }

  // Every task issued once, as its own invoice.
  void expect_each_issued_once(int count) {
    const Json issued = invoices();
    std::multiset<std::string> buyers;
    for (const Json& inv : issued) buyers.insert(json_text(inv, "buyer_name"));
    EXPECT_EQ(issued.size(), static_cast<size_t>(count)) << log_->dump();
    for (int n = 1; n <= count; ++n) {
      const std::string id = "t-" + std::to_string(n);
      EXPECT_EQ(buyers.count("购方" + std::to_string(n)), 1u) << id << "\n" << log_->dump();
      const TaskRecord t = *store_->get_task(id);
      EXPECT_EQ(t.status, "success") << id << " " << t.failure_reason;
      EXPECT_TRUE(fs::exists(t.local_pdf_path)) << id;
    }
  }

  TempDir dir_{"kavori-runner-session"};
  ScaledClock paced_{0.05};
  std::unique_ptr<kavori::testing::TaxSiteServer> site_;
  std::shared_ptr<ClientStore> store_;
  fs::path pdf_dir_;
  std::shared_ptr<LineLog> log_ = std::make_shared<LineLog>();
  std::vector<Look> looks_;
  std::vector<bool> pauses_;
  bool in_pause_ = false;
  int looks_in_pause_ = 0;
};

TEST_F(RunnerSessionTest, LoginLostAfterTheSecondOfFiveTasksPausesThenIssuesEachExactlyOnce) {
  for (int n = 1; n <= 5; ++n) store_->upsert_invoice_task(buyer_task(n));
  control("/tax-control/switches", Json{{"session_expire_after", 2}});
  auto manager = open_manager(form_url());
  auto runner = make_runner(manager);

  EXPECT_TRUE(runner->run_all_pending().success);

  expect_each_issued_once(5);
  EXPECT_EQ(pauses_, (std::vector<bool>{true, false}));
  EXPECT_EQ(log_->count(LOGIN_LOST_TEXT), 1) << log_->dump();
  EXPECT_EQ(log_->count(LOGIN_BACK_TEXT), 1);
  EXPECT_TRUE(log_->contains("自动开票完成，共处理 5 个任务"));
  // The pause came between the second and the third task, which waited for it.
  EXPECT_LT(log_->index_of("[购方2] 开票成功"), log_->index_of(LOGIN_LOST_TEXT));
  EXPECT_LT(log_->index_of(LOGIN_BACK_TEXT), log_->index_of("[购方3] 开始开票"));
  EXPECT_EQ(log_->count("[购方3] 开始开票"), 1);
  for (int n = 1; n <= 5; ++n) EXPECT_EQ(store_->get_task("t-" + std::to_string(n))->failure_reason, "");
  // The tab was taken to the login page; the pause looked every 3 s.
  const auto looks = pause_looks();
  ASSERT_GE(looks.size(), 2u);
  EXPECT_NE(looks.front().url.find("/login"), std::string::npos) << looks.front().url;
  for (size_t i = 1; i < looks.size(); ++i) {
    const auto gap = std::chrono::duration_cast<Millis>(looks[i].at - looks[i - 1].at);
    EXPECT_GE(gap.count(), 3000);
    EXPECT_LT(gap.count(), 4000);
  }
  EXPECT_EQ(looks.back().state, TaxSiteLoginState::logged_in);
}

// A login lost on the success page never costs the invoice that page showed:
// with its PDF saved the task is issued; without, it waits for the merchant's
// word (the invoice may exist). Neither is issued again after the new login.
TEST_F(RunnerSessionTest, LoginLostOnTheSuccessPageKeepsThatInvoice) {
  struct Case {
    const char* mode;
    bool first_issued;
  };
  for (const Case& c : {Case{"after_download", true}, Case{"before_download", false}}) {
    SCOPED_TRACE(c.mode);
    control("/tax-control/reset", Json{{"logged_in", true}});
    store_ = std::make_shared<ClientStore>(dir_.path() / c.mode / "client.db");
    log_ = std::make_shared<LineLog>();
    pauses_.clear();
    for (int n = 1; n <= 2; ++n) store_->upsert_invoice_task(buyer_task(n));
    control("/tax-control/switches", Json{{"session_expire_on_result", c.mode}});
    auto manager = open_manager(form_url());
    auto runner = make_runner(manager);

    EXPECT_TRUE(runner->run_all_pending().success);

    const Json issued = invoices();
    ASSERT_EQ(issued.size(), 2u) << log_->dump();
    EXPECT_EQ(json_text(issued[0], "buyer_name"), "购方1");
    EXPECT_EQ(json_text(issued[1], "buyer_name"), "购方2");
    const TaskRecord first = *store_->get_task("t-1");
    EXPECT_EQ(first.invoice_number, json_text(issued[0], "invoice_number")) << log_->dump();
    if (c.first_issued) {
      EXPECT_EQ(first.status, "success") << first.failure_reason;
      EXPECT_TRUE(fs::exists(first.local_pdf_path));
    } else {
      EXPECT_EQ(first.status, "pending");
      EXPECT_TRUE(first.issue_unconfirmed);
      EXPECT_EQ(first.failure_reason, "发票可能已开具，请在税局确认：发票文件下载失败");
    }
    EXPECT_EQ(store_->get_task("t-2")->status, "success") << log_->dump();
    EXPECT_EQ(pauses_, (std::vector<bool>{true, false})) << log_->dump();
    EXPECT_EQ(log_->count("[购方1] 开始开票"), 1);
  }
}

TEST_F(RunnerSessionTest, LoginLostWhileTheFormIsFilledReturnsTheTaskWithoutAFailure) {
  for (int n = 1; n <= 2; ++n) store_->upsert_invoice_task(buyer_task(n));
  store_->mark_task_retry_pending("t-1", "上次的原因");
  control("/tax-control/switches", Json{{"session_expire_mid_form", true}});
  auto manager = open_manager(form_url());
  std::vector<std::string> status_in_pause;
  auto runner = make_runner(manager, 2, [&](bool paused) {
    if (paused) status_in_pause.push_back(store_->get_task("t-1")->status);
  });

  EXPECT_TRUE(runner->run_all_pending().success);

  expect_each_issued_once(2);
  EXPECT_EQ(status_in_pause, std::vector<std::string>{"pending"});
  EXPECT_TRUE(log_->contains("[购方1] 税局登录已失效，本任务未开具，重新登录后将再次开票")) << log_->dump();
  EXPECT_FALSE(log_->contains("[购方1] 开票失败"));
  EXPECT_EQ(log_->count("[购方1] 开始开票"), 2);
  EXPECT_EQ(pauses_, (std::vector<bool>{true, false}));
  // No evidence either: nothing failed.
  EXPECT_FALSE(fs::exists(dir_.path() / "data" / "failure_evidence"));
}

TEST_F(RunnerSessionTest, StopDuringThePauseEndsItAtOnceAndLeavesEverythingPending) {
  for (int n = 1; n <= 3; ++n) store_->upsert_invoice_task(buyer_task(n));
  control("/tax-control/state", Json{{"logged_in", false}});
  auto manager = open_manager(form_url());
  AutoInvoiceRunner* running = nullptr;
  auto runner = make_runner(manager, 0, [&](bool paused) {
    if (paused) running->stop();  // the merchant presses 停止 as the pause begins
  });
  running = runner.get();

  EXPECT_TRUE(runner->run_all_pending().success);

  EXPECT_TRUE(invoices().empty());
  for (int n = 1; n <= 3; ++n) {
    const TaskRecord t = *store_->get_task("t-" + std::to_string(n));
    EXPECT_EQ(t.status, "pending");
    EXPECT_EQ(t.failure_reason, "");
  }
  EXPECT_TRUE(pause_looks().empty());  // not one 3 s wait more
  EXPECT_EQ(pauses_, (std::vector<bool>{true, false}));
  EXPECT_TRUE(log_->contains("用户手动停止，已处理 0/3 个任务")) << log_->dump();
  EXPECT_FALSE(log_->contains("开始开票"));
}

TEST_F(RunnerSessionTest, TenMinutesWithoutALoginEndTheRunWithTheRemainingTasksPending) {
  for (int n = 1; n <= 2; ++n) store_->upsert_invoice_task(buyer_task(n));
  control("/tax-control/state", Json{{"logged_in", false}});
  auto manager = open_manager(form_url());
  ScaledClock instant(0.0);
  auto runner = make_runner(manager, 0, {}, &instant);
  const auto started = instant.now();

  const RunResult result = runner->run_all_pending();

  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message, LOGIN_GIVEN_UP_TEXT);
  const auto looks = pause_looks();
  // One look every 3 s for 10 minutes. The looks' own real time counts too, so
  // the bounds allow for a slow look on a loaded machine.
  ASSERT_GE(looks.size(), 2u);
  EXPECT_LE(looks.size(), 200u);
  for (size_t i = 1; i < looks.size(); ++i) {
    const auto gap = std::chrono::duration_cast<Millis>(looks[i].at - looks[i - 1].at);
    EXPECT_GE(gap, LOGIN_CHECK_INTERVAL);
    EXPECT_LT(gap.count(), 4000);
  }
  EXPECT_GE(instant.now() - started, std::chrono::minutes(10));
  // The last look is the first one to find the 10 minutes over; the pause began
  // at least one interval before its first look.
  const auto pause_began_by = looks.front().at - LOGIN_CHECK_INTERVAL;
  EXPECT_LT(looks[looks.size() - 2].at - pause_began_by, std::chrono::minutes(10));
  EXPECT_TRUE(log_->contains(LOGIN_GIVEN_UP_TEXT));
  EXPECT_FALSE(log_->contains("自动开票完成"));
  EXPECT_TRUE(invoices().empty());
  for (int n = 1; n <= 2; ++n) {
    const TaskRecord t = *store_->get_task("t-" + std::to_string(n));
    EXPECT_EQ(t.status, "pending");
    EXPECT_EQ(t.failure_reason, "");
  }
  EXPECT_EQ(pauses_, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace kavori::test
