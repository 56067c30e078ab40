// The whole flow on the simulated tax site in headless Chromium.
#include "flow_fixture.hpp"

#include "taxsite/download_invoice.hpp"
#include "taxsite/flow_driver.hpp"
#include "taxsite/utils_rpa.hpp"

#include <gmock/gmock.h>

namespace kavori::testing {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

class FlowTest : public TaxSiteBrowserTest {
 protected:
  taxsite::FlowResult run(const Json& form, const Json& merchant, bool bank_check = false,
                          const StopSignal* stop = nullptr) {
    return taxsite::run_tax_site_flow(*page_, form, merchant, pdf_dir_,
                                      [this](const std::string& line) { log_.push_back(line); }, stop, bank_check);
  }
  // Index of the first log line containing text, or -1.
  int line_of(const std::string& text, int from = 0) const {
    for (int i = from; i < static_cast<int>(log_.size()); ++i)
      if (log_[i].find(text) != std::string::npos) return i;
    return -1;
  }
  std::string joined_log() const {
    std::string s;
    for (const auto& l : log_) s += l + "\n";
    return s;
  }
  std::vector<std::string> log_;
};

TEST_F(FlowTest, IssuesFromTheFormAndLeavesTheNextFormOpen) {
  switches(Json{{"bank_prompt", true}});
  open("/blue-invoice-makeout/invoice-makeout");
  auto result = run(sample_form_data(), sample_merchant_config(), /*bank_check=*/true);

  Json issued = invoices();
  ASSERT_EQ(issued.size(), 1u) << joined_log();
  EXPECT_EQ(result.invoice_number, issued[0]["invoice_number"]);
  EXPECT_EQ(issued[0]["buyer_name"], "测试购方");
  EXPECT_EQ(issued[0]["buyer_tax_id"], "91340100TEST00001X");
  EXPECT_EQ(issued[0]["project_name"], "*蔬菜*蔬菜");
  EXPECT_EQ(issued[0]["unit"], "项");
  EXPECT_EQ(issued[0]["quantity"], "1");
  EXPECT_EQ(issued[0]["amount"], "8480.00");
  EXPECT_EQ(issued[0]["ticket_type"], "普通发票");
  EXPECT_EQ(issued[0]["seller_bank_name"], "中国工商银行合肥高新区支行");
  EXPECT_EQ(issued[0]["seller_bank_account"], "1302010109000123456");

  fs::path expected = pdf_dir_ / ("测试购方_" + result.invoice_number + ".pdf");
  EXPECT_EQ(fs::path(result.pdf_path), expected);
  std::string pdf = read_file(expected);
  EXPECT_TRUE(pdf.starts_with("%PDF-"));
  EXPECT_THAT(pdf, HasSubstr(result.invoice_number));
  EXPECT_TRUE(fs::is_empty(taxsite::download_staging_dir(pdf_dir_)));

  // The Part's lines, in order, each with the buyer label.
  for (const auto& line : log_) EXPECT_TRUE(line.starts_with("[测试购方] ")) << line;
  int pos = 0;
  for (const char* text : {"🚀 [模块] 开始【填写发票表单】...", "✅ 发票开具前最终校验通过", "✅ 成功点击'发票开具'按钮",
                           "🎉 发票表单全部填写完毕！等待确认...", "表单填写完成，等待发票下载按钮...",
                           "已检测到发票下载PDF按钮，开始获取发票号码...", "开始下载发票 PDF...", "发票 PDF 已稳定落地：",
                           "准备点击继续开票...", "已点击继续开票，等待下一张开票页面就绪...", "下一张开票页面已就绪"}) {
    int at = line_of(text, pos);
    ASSERT_GE(at, 0) << "missing or out of order: " << text << "\n" << joined_log();
    pos = at + 1;
  }
  EXPECT_THAT(page_->url(), HasSubstr("/blue-invoice-makeout/invoice-makeout"));
}

struct StartCase {
  const char* name;
  const char* path;
  const char* active_entity;
};

class FlowStartTest : public FlowTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(FlowStartTest, ReachesTheFormAndIssues) {
  const StartCase& c = GetParam();
  control("/tax-control/state", Json{{"active_entity", c.active_entity}});
  open(c.path);
  auto result = run(sample_form_data(), sample_merchant_config());
  Json issued = invoices();
  ASSERT_EQ(issued.size(), 1u) << joined_log();
  EXPECT_EQ(issued[0]["invoice_number"], result.invoice_number);
  EXPECT_EQ(issued[0]["seller_name"], "合肥星河信息科技有限公司");
  EXPECT_TRUE(fs::exists(result.pdf_path));
}

INSTANTIATE_TEST_SUITE_P(
    StartingPoints, FlowStartTest,
    ::testing::Values(StartCase{"workbench_other_entity", "/portal/workbench", "南京云帆商贸有限公司"},
                      StartCase{"workbench", "/portal/workbench", "合肥星河信息科技有限公司"},
                      StartCase{"loginb_other_entity", "/loginb/", "南京云帆商贸有限公司"},
                      StartCase{"business_hall", "/invoice-business/", "合肥星河信息科技有限公司"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavori::testing
