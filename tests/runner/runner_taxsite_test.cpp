// The runner with the production tax-site flow on the simulated tax site in
// headless Chromium: pending tasks are issued one after another, their PDFs
// stored in the run's folder, and a stop between tasks ends the run. A task
// whose invoice may have been issued is never issued again by a run.
#include "runner_fixture.hpp"

#include "taxsite_server.hpp"
#include "ui/tasks_tab.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace kavori::test {
namespace {

namespace fs = std::filesystem;

[[maybe_unused]] auto* const browser_env = ::testing::AddGlobalTestEnvironment(new SharedBrowserEnvironment);

Json site_task(const std::string& id, const std::string& buyer, const std::string& created_at) {
  Json t = task_json(id, buyer, created_at, "", "subj-1", "合肥星河信息科技有限公司", "中国工商银行合肥高新区支行",
                     "1302010109000123456");
  t["buyer_tax_id"] = "91340100TEST00001X";
  t["total_amount"] = "8480";
  t["items"] = Json::array({Json{{"product_name", "蔬菜"},
                                 {"search_keyword", "*蔬菜*蔬菜"},
                                 {"spec", ""},
                                 {"unit", "项"},
                                 {"quantity", "1"},
                                 {"unit_price", "8480"},
                                 {"amount", "8480"}}});
  return t;
}

class RunnerTaxSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = std::make_unique<kavori::testing::TaxSiteServer>(dir_.path() / "site-state");
    httplib::Client client("127.0.0.1", site_->port());
    auto res = client.Post("/tax-control/reset", R"({"logged_in": true})", "application/json");
    ASSERT_TRUE(res && res->status == 200);
    store_ = std::make_shared<ClientStore>(dir_.path() / "data" / "client.db");
    pdf_dir_ = dir_.path() / "data" / "fapiao_pdf" / "today";
    set_default_clock(std::make_shared<ScaledClock>(0.05));
  }
  void TearDown() override { set_default_clock(nullptr); }

  Json invoices() {
    httplib::Client client("127.0.0.1", site_->port());
    auto res = client.Get("/tax-control/invoices");
    if (!res || res->status != 200) throw std::runtime_error("invoice list failed");
    return Json::parse(res->body)["invoices"];
  }

  Json switches(const Json& values) {
    httplib::Client client("127.0.0.1", site_->port());
    auto res = client.Post("/tax-control/switches", values.dump(), "application/json");
    if (!res || res->status != 200) throw std::runtime_error("switches failed");
    return Json::parse(res->body);
  }

  std::string form_url() const { return site_->base_url() + "/blue-invoice-makeout/invoice-makeout"; }

  // A manager whose working tab shows a fresh form (switches apply from its load).
  std::shared_ptr<BrowserManager> open_manager() {
    auto manager = std::make_shared<BrowserManager>(form_url(), SharedBrowser::get().port());
    manager->set_clock(&paced_);
    manager->open_browser();
    manager->page()->navigate(form_url());
    return manager;
  }

  RunResult run(const std::shared_ptr<BrowserManager>& manager) {
    AutoInvoiceRunner runner(manager, store_, {}, pdf_dir_, [log = log_](const std::string& l) { log->add(l); });
    runner.set_flow(ui::default_tax_site_flow());
    return runner.run_all_pending();
  }

  TempDir dir_{"kavori-runner-site"};
  // The tab's waits use the manager's clock: keep a little real time for the browser.
  ScaledClock paced_{0.05};
  std::unique_ptr<kavori::testing::TaxSiteServer> site_;
  std::shared_ptr<ClientStore> store_;
  fs::path pdf_dir_;
  std::shared_ptr<LineLog> log_ = std::make_shared<LineLog>();
};

TEST_F(RunnerTaxSiteTest, IssuesPendingTasksOnTheTaxSite) {
  store_->upsert_invoice_task(site_task("t-1", "测试购方一", "2026-07-28T09:30:00+00:00"));
  store_->upsert_invoice_task(site_task("t-2", "测试购方二", "2026-07-28T09:31:00+00:00"));
  auto manager = std::make_shared<BrowserManager>(site_->base_url() + "/blue-invoice-makeout/invoice-makeout",
                                                  SharedBrowser::get().port());
  // The tab's waits use the manager's clock: keep a little real time for the browser.
  ScaledClock paced(0.05);
  manager->set_clock(&paced);
  manager->open_browser();
  AutoInvoiceRunner runner(manager, store_, {}, pdf_dir_, [log = log_](const std::string& l) { log->add(l); });
  runner.set_flow(ui::default_tax_site_flow());

  const RunResult result = runner.run_all_pending();

  EXPECT_TRUE(result.success) << result.message;
  ASSERT_TRUE(log_->contains("自动开票完成，共处理 2 个任务")) << log_->dump();
  for (const char* id : {"t-1", "t-2"}) {
    const TaskRecord t = *store_->get_task(id);
    EXPECT_EQ(t.status, "success") << id << " " << t.failure_reason << "\n" << log_->dump();
    EXPECT_FALSE(t.invoice_number.empty()) << id;
    EXPECT_TRUE(fs::exists(t.local_pdf_path)) << id;
  }
  const Json issued = invoices();
  ASSERT_EQ(issued.size(), 2u) << dump_json(issued);
  EXPECT_NE(store_->get_task("t-1")->invoice_number, store_->get_task("t-2")->invoice_number);
  EXPECT_TRUE(log_->contains("[测试购方一] 开票成功 #" + store_->get_task("t-1")->invoice_number));
}

// Each way the site can leave the run without a confirmed invoice after the
// submit click: the task is marked, keeps what was learned, and a second run
// issues nothing for it.
TEST_F(RunnerTaxSiteTest, FailureAfterTheSubmitClickMarksTheTaskAndIsNeverIssuedAgain) {
  struct Case {
    const char* name;
    Json switches;
    const char* reason;
    bool number_learned;
  };
  const std::vector<Case> cases = {
      {"no answer after issuing", Json{{"issue_no_answer", true}}, "等待发票下载按钮超时", false},
      {"success page without the download button", Json{{"result_no_download", true}}, "等待发票下载按钮超时", true},
      {"the PDF never arrives", Json{{"download", "none"}}, "发票文件下载失败", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Client client("127.0.0.1", site_->port());
    ASSERT_TRUE(client.Post("/tax-control/reset", R"({"logged_in": true})", "application/json"));
    store_ = std::make_shared<ClientStore>(dir_.path() / c.name / "client.db");
    log_ = std::make_shared<LineLog>();
    store_->upsert_invoice_task(site_task("t-1", "测试购方", "2026-07-28T09:30:00+00:00"));
    switches(c.switches);
    auto manager = open_manager();

    EXPECT_TRUE(run(manager).success);

    const Json issued = invoices();
    ASSERT_EQ(issued.size(), 1u) << log_->dump();
    const TaskRecord marked = *store_->get_task("t-1");
    EXPECT_TRUE(marked.issue_unconfirmed) << log_->dump();
    EXPECT_EQ(marked.status, "pending");
    EXPECT_EQ(marked.failure_reason, std::string("发票可能已开具，请在税局确认：") + c.reason);
    EXPECT_EQ(marked.invoice_number, c.number_learned ? json_text(issued[0], "invoice_number") : "");
    EXPECT_TRUE(log_->contains("[测试购方] 发票可能已开具，请在税局确认：" + std::string(c.reason)));

    // The site answers normally again; the next run still leaves the task alone.
    switches(Json{{"issue_no_answer", nullptr}, {"result_no_download", nullptr}, {"download", nullptr}});
    manager->page()->navigate(form_url());
    log_ = std::make_shared<LineLog>();
    EXPECT_TRUE(run(manager).success);
    EXPECT_EQ(invoices().size(), 1u) << log_->dump();
    EXPECT_TRUE(log_->contains("[测试购方] 等待确认是否已开具，已跳过")) << log_->dump();
    EXPECT_TRUE(log_->contains("没有待开票任务"));
    EXPECT_TRUE(store_->get_task("t-1")->issue_unconfirmed);
  }
}

// A stored task of several lines goes on the form line for line; one whose
// line cannot be put on the form goes back to pending with the reason, and
// the run carries on.
TEST_F(RunnerTaxSiteTest, TasksOfSeveralLinesAreIssuedLineForLine) {
  Json three = site_task("t-1", "测试购方一", "2026-07-28T09:30:00+00:00");
  three["items"] = Json::array({Json{{"product_name", "蔬菜"},
                                     {"search_keyword", "*蔬菜*蔬菜"},
                                     {"unit", "项"},
                                     {"quantity", "2"},
                                     {"unit_price", "30"},
                                     {"amount", "60"}},
                                Json{{"product_name", "咨询"},
                                     {"search_keyword", "*现代服务*咨询服务"},
                                     {"unit", "次"},
                                     {"quantity", "1"},
                                     {"unit_price", "500"},
                                     {"amount", "500"}},
                                Json{{"product_name", "苹果"},
                                     {"search_keyword", "*水果*苹果"},
                                     {"unit", "千克"},
                                     {"quantity", "4.5"},
                                     {"unit_price", "8"},
                                     {"amount", "36"}}});
  three["total_amount"] = "596.00";
  Json unknown = site_task("t-2", "测试购方二", "2026-07-28T09:31:00+00:00");
  unknown["items"].push_back(Json{{"product_name", "无此商品"}, {"quantity", "1"}, {"unit_price", "5"}});
  unknown["total_amount"] = "8485";
  store_->upsert_invoice_task(three);
  store_->upsert_invoice_task(unknown);
  auto manager = open_manager();

  EXPECT_TRUE(run(manager).success);

  const Json issued = invoices();
  ASSERT_EQ(issued.size(), 1u) << log_->dump();
  EXPECT_EQ(issued[0]["buyer_name"], "测试购方一");
  EXPECT_EQ(issued[0]["amount"], "596.00");
  const Json& lines = issued[0]["lines"];
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const Json& want = three["items"][i];
    EXPECT_EQ(lines[i]["project_name"], want["search_keyword"]) << i;
    EXPECT_EQ(lines[i]["unit"], want["unit"]) << i;
    EXPECT_EQ(lines[i]["quantity"], want["quantity"]) << i;
    EXPECT_EQ(lines[i]["unit_price"], want["unit_price"]) << i;
  }
  const TaskRecord done = *store_->get_task("t-1");
  EXPECT_EQ(done.status, "success") << done.failure_reason << "\n" << log_->dump();
  EXPECT_EQ(done.invoice_number, json_text(issued[0], "invoice_number"));

  const TaskRecord refused = *store_->get_task("t-2");
  EXPECT_EQ(refused.status, "pending");
  EXPECT_FALSE(refused.issue_unconfirmed);
  EXPECT_EQ(refused.failure_reason, "发票表单填写失败：第2行：项目名称无法从候选项中选择：无此商品");
  EXPECT_TRUE(log_->contains("自动开票完成，共处理 2 个任务")) << log_->dump();
}

TEST_F(RunnerTaxSiteTest, NotIssuedAnswerIssuesExactlyOneMore) {
  store_->upsert_invoice_task(site_task("t-1", "测试购方", "2026-07-28T09:30:00+00:00"));
  switches(Json{{"issue_no_answer", true}});
  auto manager = open_manager();
  run(manager);
  ASSERT_TRUE(store_->get_task("t-1")->issue_unconfirmed) << log_->dump();
  ASSERT_EQ(invoices().size(), 1u);

  // The merchant found nothing on the site: "未开具，重新开票".
  ASSERT_TRUE(store_->clear_task_issue_unconfirmed("t-1"));
  switches(Json{{"issue_no_answer", false}});
  manager->page()->navigate(form_url());
  run(manager);

  const Json issued = invoices();
  ASSERT_EQ(issued.size(), 2u) << log_->dump();
  const TaskRecord done = *store_->get_task("t-1");
  EXPECT_EQ(done.status, "success") << done.failure_reason;
  EXPECT_FALSE(done.issue_unconfirmed);
  EXPECT_EQ(done.invoice_number, json_text(issued[1], "invoice_number"));
  EXPECT_TRUE(fs::exists(done.local_pdf_path));
}

// The client ends right after the submit click, before the outcome is
// stored: the file as it stood then, opened by the next client, holds a task
// that waits for the merchant's word and that no run issues again.
TEST_F(RunnerTaxSiteTest, AClientEndingRightAfterTheSubmitClickLeavesATaskNoRunIssuesAgain) {
  store_->upsert_invoice_task(site_task("t-1", "测试购方", "2026-07-28T09:30:00+00:00"));
  auto manager = open_manager();
  const fs::path left_behind = dir_.path() / "after-click" / "client.db";
  fs::create_directories(left_behind.parent_path());
  AutoInvoiceRunner runner(manager, store_, {}, pdf_dir_, [this, &left_behind](const std::string& line) {
    log_->add(line);
    // What the disk holds when the process dies at this line.
    if (line.find("表单填写完成，等待发票下载按钮") != std::string::npos)
      store_->connect().execute("VACUUM INTO ?", {left_behind.string()});
  });
  runner.set_flow(ui::default_tax_site_flow());
  EXPECT_TRUE(runner.run_all_pending().success);
  ASSERT_EQ(invoices().size(), 1u) << log_->dump();
  ASSERT_EQ(store_->get_task("t-1")->status, "success") << log_->dump();
  ASSERT_TRUE(fs::exists(left_behind)) << log_->dump();

  auto next = std::make_shared<ClientStore>(left_behind);
  const TaskRecord stored = *next->get_task("t-1");
  EXPECT_EQ(stored.status, "running");
  EXPECT_TRUE(stored.issue_unconfirmed);
  EXPECT_EQ(stored.failure_reason, "发票可能已开具，请在税局确认：点击发票开具后开票未完成");

  // The next client's pull finds the task still waiting at the service, and
  // its run leaves the task alone.
  next->upsert_invoice_task(site_task("t-1", "测试购方", "2026-07-28T09:30:00+00:00"));
  ASSERT_EQ(next->get_task("t-1")->status, "pending");
  ASSERT_TRUE(next->get_task("t-1")->issue_unconfirmed);
  manager->page()->navigate(form_url());
  log_ = std::make_shared<LineLog>();
  AutoInvoiceRunner again(manager, next, {}, pdf_dir_, [log = log_](const std::string& l) { log->add(l); });
  again.set_flow(ui::default_tax_site_flow());
  EXPECT_TRUE(again.run_all_pending().success);
  EXPECT_EQ(invoices().size(), 1u) << log_->dump();
  EXPECT_TRUE(log_->contains("[测试购方] 等待确认是否已开具，已跳过")) << log_->dump();
}

TEST_F(RunnerTaxSiteTest, StopAfterTheSubmitClickKeepsTheInvoiceReadAsIssued) {
  store_->upsert_invoice_task(site_task("t-1", "测试购方一", "2026-07-28T09:30:00+00:00"));
  store_->upsert_invoice_task(site_task("t-2", "测试购方二", "2026-07-28T09:31:00+00:00"));
  auto manager = open_manager();
  AutoInvoiceRunner* running = nullptr;
  AutoInvoiceRunner runner(manager, store_, {}, pdf_dir_, [this, &running](const std::string& line) {
    log_->add(line);
    if (line.find("表单填写完成，等待发票下载按钮") != std::string::npos) running->stop();
  });
  running = &runner;
  runner.set_flow(ui::default_tax_site_flow());

  EXPECT_TRUE(runner.run_all_pending().success);

  const Json issued = invoices();
  ASSERT_EQ(issued.size(), 1u) << log_->dump();
  const TaskRecord first = *store_->get_task("t-1");
  EXPECT_EQ(first.status, "success") << first.failure_reason << "\n" << log_->dump();
  EXPECT_FALSE(first.issue_unconfirmed);
  EXPECT_EQ(first.invoice_number, json_text(issued[0], "invoice_number"));
  EXPECT_TRUE(fs::exists(first.local_pdf_path));
  EXPECT_EQ(store_->get_task("t-2")->status, "pending");
  EXPECT_TRUE(log_->contains("用户手动停止，已处理 1/2 个任务"));
}

// The merchant presses 停止 while the form is being filled: the run ends in
// the pause that follows, the task is back in the queue with the stop as its
// reason, the next task is not started, and the page gets no further input.
TEST_F(RunnerTaxSiteTest, StopDuringFormFillingEndsTheRunWithoutAnotherPageAction) {
  store_->upsert_invoice_task(site_task("t-1", "测试购方一", "2026-07-28T09:30:00+00:00"));
  store_->upsert_invoice_task(site_task("t-2", "测试购方二", "2026-07-28T09:31:00+00:00"));
  switches(Json{{"trace_actions", true}});
  // Pauses at 30 % of the human pace: the stop lands in the pause after the buyer name.
  ScaledClock paced(0.3);
  auto manager = std::make_shared<BrowserManager>(form_url(), SharedBrowser::get().port());
  manager->set_clock(&paced);
  manager->open_browser();
  manager->page()->navigate(form_url());
  AutoInvoiceRunner runner(manager, store_, {}, pdf_dir_, [log = log_](const std::string& l) { log->add(l); });
  runner.set_flow(ui::default_tax_site_flow());

  RunResult result;
  std::thread worker([&] { result = runner.run_all_pending(); });
  const std::string buyer_field = "INPUT[请输入]";
  bool typed = false;
  httplib::Client client("127.0.0.1", site_->port());
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!typed && std::chrono::steady_clock::now() < give_up) {
    auto res = client.Get("/tax-control/trace");
    if (!res || res->status != 200) continue;
    const Json trace = Json::parse(res->body);
    for (const Json& a : json_array_member(trace, "actions"))
      if (json_text(a, "type") == "input" && json_text(a, "target") == buyer_field) typed = true;
  }
  runner.stop();
  worker.join();
  ASSERT_TRUE(typed) << log_->dump();

  EXPECT_TRUE(result.success);
  const TaskRecord first = *store_->get_task("t-1");
  EXPECT_EQ(first.status, "pending") << log_->dump();
  EXPECT_EQ(first.failure_reason, "用户手动停止");
  EXPECT_TRUE(log_->contains("[测试购方一] 已停止")) << log_->dump();
  EXPECT_FALSE(log_->contains("开票失败")) << log_->dump();
  EXPECT_TRUE(log_->contains("用户手动停止，已处理 1/2 个任务")) << log_->dump();
  EXPECT_FALSE(log_->contains("[测试购方二]")) << log_->dump();
  EXPECT_EQ(store_->get_task("t-2")->failure_reason, "");
  EXPECT_TRUE(invoices().empty());
  // The buyer name was the page's last input: nothing was clicked, typed or
  // pressed after the stop.
  const Json actions = manager->page()->evaluate("window.__taxsiteActions");
  ASSERT_TRUE(actions.is_array() && !actions.empty()) << dump_json(actions);
  EXPECT_EQ(json_text(actions.back(), "type"), "input") << dump_json(actions);
  EXPECT_EQ(json_text(actions.back(), "target"), buyer_field) << dump_json(actions);
}

}  // namespace
}  // namespace kavori::test
