// The runner with the production tax-site flow on the simulated tax site in
// headless Chromium: pending tasks are issued one after another, their PDFs
// stored in the run's folder, and a stop between tasks ends the run.
#include "runner_fixture.hpp"

#include "taxsite_server.hpp"
#include "ui/tasks_tab.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>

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

  TempDir dir_{"kavori-runner-site"};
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

}  // namespace
}  // namespace kavori::test
