// The whole flow on the simulated tax site in headless Chromium.
#include "flow_fixture.hpp"

#include "browser/element.hpp"
#include "invoicing/task_mapping.hpp"
#include "store/client_store.hpp"
#include "support/sandbox_process.hpp"
#include "taxsite/download_invoice.hpp"
#include "taxsite/flow_driver.hpp"
#include "taxsite/utils_rpa.hpp"

#include <gmock/gmock.h>

#include "core/decimal.hpp"
#include "core/formatting.hpp"
#include "core/text.hpp"
#include "taxsite/flow_form.hpp"
#include "taxsite/flow_ticket_type.hpp"

#include <QByteArray>

#include <functional>
#include <set>
#include <thread>

namespace kavori::testing {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Drives the real flow against the simulated site and keeps every progress line, so tests can
// check what was issued, what was logged and in which order. The fixture supplies the page, the
// PDF folder and the site controls. The log grows across runs within one test, so a test that runs
// the flow again clears it first when its log checks must concern the latest run alone.
class FlowTest : public TaxSiteBrowserTest {
 protected:
  // Blocks until the flow returns or throws. Failures reach the test as exceptions, so a test that
  // expects one has to catch it, and the lines logged up to that point stay in log_ for the
  // assertions.
  taxsite::FlowResult run(const Json& form, const Json& merchant, bool bank_check = false,
                          const StopSignal* stop = nullptr) {
    return taxsite::run_tax_site_flow(
        *page_, form, merchant, pdf_dir_, [this](const std::string& line) { log_.push_back(line); }, stop, bank_check);
  }
  // Index of the first log line containing text, or -1.
  int line_of(const std::string& text, int from = 0) const {
    // The result is an index into the whole log, not an offset from the start position. A caller
    // checking order passes the previous match plus one: after a match at 4, the next search
    // begins at 5.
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

  // Polls up to 200 times with 25 ms pauses, so it gives up after roughly five seconds. The folder
  // may not exist yet, which is why existence is tested before emptiness, and the error_code
  // overloads report file system trouble without throwing.
  static bool eventually_nonempty(const fs::path& dir) {
    for (int i = 0; i < 200; ++i) {
      std::error_code ec;
      if (fs::exists(dir, ec) && !fs::is_empty(dir, ec)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
};

TEST_F(FlowTest, IssuesFromTheFormAndLeavesTheNextFormOpen) {
  switches(Json{{"bank_prompt", true}});
  open("/blue-invoice-makeout/invoice-makeout");
  // The bank check is on because the site was switched to show its bank prompt. The bank name and
  // account asserted below show that the invoice still carries the seller's bank details after
  // that prompt.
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
  // An empty staging folder means the PDF was moved to its final name, not copied.
  // TwoPdfsAtOnceBlockTheNextDownload shows why this matters: a leftover file there makes the next
  // invoice fail.
  EXPECT_TRUE(fs::is_empty(taxsite::download_staging_dir(pdf_dir_)));

  // The Part's lines, in order, each with the buyer label.
  for (const auto& line : log_) EXPECT_TRUE(line.starts_with("[测试购方] ")) << line;
  // Each search starts just past the previous match, so the texts must appear in this order,
  // though other lines may stand between them. If one is found at 3, the next can match at 4 at
  // the earliest, and a text logged too early counts as missing.
  int pos = 0;
  for (const char* text :
       {"🚀 [模块] 开始【填写发票表单】...", "✅ 发票开具前最终校验通过", "✅ 成功点击'发票开具'按钮",
        "🎉 发票表单全部填写完毕！等待确认...", "表单填写完成，等待发票下载按钮...",
        "已检测到发票下载PDF按钮，开始获取发票号码...", "开始下载发票 PDF...", "发票 PDF 已稳定落地：",
        "准备点击继续开票...", "已点击继续开票，等待下一张开票页面就绪...", "下一张开票页面已就绪"}) {
    int at = line_of(text, pos);
    ASSERT_GE(at, 0) << "missing or out of order: " << text << "\n" << joined_log();
    pos = at + 1;
  }
  EXPECT_THAT(page_->url(), HasSubstr("/blue-invoice-makeout/invoice-makeout"));
}

// One starting point for the flow. The name becomes the suffix of the generated test name, so it
// must be unique and use only letters, digits and underscores.
struct StartCase {
  const char* name;
  const char* path;
  const char* active_entity;
};

class FlowStartTest : public FlowTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(FlowStartTest, ReachesTheFormAndIssues) {
  const StartCase& c = GetParam();
  // The active entity is set before the page opens, so that the page already loads with it.
  control("/tax-control/state", Json{{"active_entity", c.active_entity}});
  open(c.path);
  auto result = run(sample_form_data(), sample_merchant_config());
  Json issued = invoices();
  ASSERT_EQ(issued.size(), 1u) << joined_log();
  EXPECT_EQ(issued[0]["invoice_number"], result.invoice_number);
  // Two of the four cases begin with another company active. The seller name must be the same in
  // all four, so those two pass only if the flow changed the entity before filling the form.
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

constexpr size_t ANY = static_cast<size_t>(-1);

// One site disturbance and how the run must end. Expected log texts are checked for successes and
// failures alike, and an empty list leaves only the buyer prefix to be checked on the log.
struct AwkwardCase {
  const char* name;
  const char* start;  // page the tab is on
  Json switches;      // site switches
  bool bank_check;    // first task of a run
  const char* error;  // expected failure text ("" = the invoice is issued)
  size_t issued;      // invoices the site really issued (ANY: may or may not have)
  std::vector<const char*> log_has;
};

class FlowAwkwardTest : public FlowTest, public ::testing::WithParamInterface<AwkwardCase> {};

TEST_P(FlowAwkwardTest, EndsAsExpected) {
  const AwkwardCase& c = GetParam();
  switches(c.switches);
  // The site can only fill in a tax number it knows, so the buyer is put in its book first. The
  // number is the one the sample form carries, so the field already holds the wanted value when
  // the flow gets there.
  if (c.switches.contains("autofill_tax_id"))
    control("/tax-control/state", Json{{"buyer_book", Json{{"测试购方", "91340100TEST00001X"}}}});
  open(c.start);
  std::string error;
  taxsite::FlowResult result;
  // The exception is turned into text so that one body serves both outcomes. The invoices are read
  // afterwards in either case, because a failed run may still have issued one.
  try {
    result = run(sample_form_data(), sample_merchant_config(), c.bank_check);
  } catch (const std::exception& e) {
    error = e.what();
  }
  Json issued = invoices();
  if (std::string(c.error).empty()) {
    // The error is checked before the count, so an unexpected failure shows its own message and
    // the log instead of a bare size mismatch.
    ASSERT_EQ(error, "") << joined_log();
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(issued[0]["invoice_number"], result.invoice_number);
    EXPECT_EQ(issued[0]["project_name"], "*蔬菜*蔬菜");
    EXPECT_EQ(issued[0]["unit"], "项");
    EXPECT_EQ(issued[0]["ticket_type"], "普通发票");
    EXPECT_TRUE(fs::exists(pdf_dir_ / ("测试购方_" + result.invoice_number + ".pdf")));
  } else {
    EXPECT_THAT(error, HasSubstr(c.error)) << joined_log();
    if (c.issued != ANY) {
      EXPECT_EQ(issued.size(), c.issued);
    }
  }
  // Every search starts at the top of the log, so these texts must be present but their order is
  // not checked.
  for (const char* text : c.log_has) EXPECT_GE(line_of(text), 0) << "missing: " << text << "\n" << joined_log();
  for (const auto& line : log_) EXPECT_TRUE(line.starts_with("[测试购方] ")) << line;
}

// Tests that open this path begin on the invoice form itself instead of on the portal or the
// business hall.
const char* FORM = "/blue-invoice-makeout/invoice-makeout";

// A failed run and an unissued invoice are different things here. In download_never_comes the site
// issues the invoice and only the file is missing, so an error comes with a count of 1. In
// success_page_never_comes the submit is ignored, so an error comes with 0. The repair cases go
// the other way: the first check fails, the field is entered again and the invoice is issued.
INSTANTIATE_TEST_SUITE_P(
    Switches, FlowAwkwardTest,
    ::testing::Values(
        AwkwardCase{"validation_message",
                    FORM,
                    Json{{"validation_message", "单价超出开票限额，请核实"}},
                    false,
                    "发票表单填写失败",
                    0,
                    {"⚠️ 发票开具前校验未通过，按字段类型尝试修复",
                     "页面存在校验提示：单价超出开票限额，请核实", "❌ 发票开具前最终校验失败，已停止点击【发票开具】"}},
        AwkwardCase{"unit_prefilled_repaired",
                    FORM,
                    Json{{"unit_prefill", "千克"}},
                    false,
                    "",
                    1,
                    {"单位不匹配：当前 千克，预期 项", "✅ 已重新录入单位", "✅ 发票开具前最终校验通过"}},
        AwkwardCase{"suggestions_covered_repaired",
                    FORM,
                    Json{{"suggest_covered", true}},
                    false,
                    "",
                    1,
                    {"⚠️ 发票开具前校验未通过，按字段类型尝试修复", "项目名称不匹配",
                     "✅ 发票开具前最终校验通过"}},
        AwkwardCase{"suggestions_slow",
                    FORM,
                    Json{{"suggest_delay_ms", 60}},
                    false,
                    "",
                    1,
                    {"✅ 找到项目名称候选项：*蔬菜*蔬菜，等待 2 秒稳定后选择"}},
        AwkwardCase{"confirm_prompt_keyword",
                    FORM,
                    Json{{"confirm_prompt", "当前未查询到购买方纳税人信息，请确认是否继续开具"}},
                    false,
                    "",
                    1,
                    {"检测到开具确认提示弹窗，已点击确定，等待3秒后继续等待发票下载PDF按钮..."}},
        AwkwardCase{
            "confirm_prompt_outside_wrapper",
            FORM,
            Json{{"confirm_prompt", "当前未查询到购买方纳税人信息，请确认是否继续开具"}, {"confirm_wrapper", false}},
            false,
            "",
            1,
            {"检测到开具确认提示弹窗，已点击确定"}},
        AwkwardCase{"confirm_prompt_other_text",
                    FORM,
                    Json{{"confirm_prompt", "是否放弃享受减税优惠？"}},
                    false,
                    "检测到未配置关键词的开具提示弹窗: 提示是否放弃享受减税优惠？",
                    0,
                    {"表单填写完成，等待发票下载按钮..."}},
        AwkwardCase{"drawer_already_ordinary", FORM, Json{{"drawer_ordinary", true}}, false, "", 1, {}},
        AwkwardCase{"frames_with_bank_prompt", FORM, Json{{"frames", true}, {"bank_prompt", true}}, true, "", 1, {}},
        AwkwardCase{"tax_id_filled_by_site",
                    FORM,
                    Json{{"autofill_tax_id", true}},
                    false,
                    "",
                    1,
                    {"✅ 纳税人识别号已由系统自动带出，免除输入！"}},
        AwkwardCase{"entry_text_split", "/invoice-business/", Json{{"entry_split", true}}, false, "", 1, {}},
        AwkwardCase{"download_never_comes",
                    FORM,
                    Json{{"download", "none"}},
                    false,
                    "发票文件下载失败",
                    1,
                    {"开始下载发票 PDF..."}},
        AwkwardCase{"success_page_never_comes",
                    FORM,
                    Json{{"submit_ignored", true}},
                    false,
                    "等待发票下载按钮超时",
                    0,
                    {"表单填写完成，等待发票下载按钮..."}},
        AwkwardCase{"not_logged_in", "/login", Json::object(), false, "发票表单填写失败", 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlowTest, BankPromptIsSnoozedForTheWeek) {
  // The site's own checkbox, and a plain native one that a user-like click toggles twice.
  for (bool native : {false, true}) {
    SCOPED_TRACE(native ? "native checkbox" : "site checkbox");
    // Both passes share one site, so it is reset in between. The count of exactly one invoice
    // below holds on the second pass only because the first pass's invoice is gone.
    control("/tax-control/reset", Json{{"logged_in", true}});
    switches(Json{{"bank_prompt", true}, {"bank_prompt_native", native}});
    open(FORM);
    log_.clear();
    run(sample_form_data(), sample_merchant_config(), true);
    EXPECT_EQ(invoices().size(), 1u) << joined_log();
    // The snooze is read from the site's own state, since an issued invoice alone would not show
    // that the checkbox ended up ticked. With the native box, two toggles would leave it as it
    // was.
    httplib::Client client("127.0.0.1", site_->port());
    auto res = client.Get("/tax-control/state");
    // A request that fails gives an empty result, so this has to hold before the body is read.
    ASSERT_TRUE(res);
    EXPECT_TRUE(Json::parse(res->body)["bank_prompt_snoozed"].get<bool>());
  }
}

// Filling the lines scrolls the buyer fields out of view on a tall form; the
// check before 发票开具 reads them anyway, so the invoice needs no repair.
TEST_F(FlowTest, TallFormIsIssuedWithoutARepairPass) {
  switches(Json{{"tall_form", true}});
  open(FORM);
  run(sample_form_data(), sample_merchant_config());
  Json issued = invoices();
  ASSERT_EQ(issued.size(), 1u) << joined_log();
  EXPECT_EQ(issued[0]["buyer_name"], "测试购方");
  EXPECT_EQ(issued[0]["buyer_tax_id"], "91340100TEST00001X");
  EXPECT_GE(line_of("✅ 发票开具前最终校验通过"), 0) << joined_log();
  // These two checks expect -1. A repaired form would also end in a correct invoice, so only the
  // absence of repair lines shows that the first check could read the fields.
  EXPECT_EQ(line_of("发票开具前校验未通过"), -1) << joined_log();
  EXPECT_EQ(line_of("已重新录入"), -1) << joined_log();
}

TEST_F(FlowTest, EntityWhoseNameStartsAnotherIsPickedByItsExactName) {
  const std::string target = "合肥星河信息科技有限公司";
  // The branch whose name begins with the target is listed first, so picking the first entry that
  // merely starts with or contains the target would choose the branch. A third company is active
  // at the start, which forces a switch.
  control("/tax-control/state",
          Json{{"entities", Json::array({Json{{"name", target + "上海分公司"}, {"tax_id", "91310000MA1BRANCH1"}},
                                         Json{{"name", target}, {"tax_id", "91340100MA2TDEMO01"}},
                                         Json{{"name", "南京云帆商贸有限公司"}, {"tax_id", "91320100MA1XDEMO02"}}})},
               {"active_entity", "南京云帆商贸有限公司"}});
  open("/portal/workbench");
  run(sample_form_data(), sample_merchant_config(target));
  Json issued = invoices();
  ASSERT_EQ(issued.size(), 1u) << joined_log();
  EXPECT_EQ(issued[0]["seller_name"], target);
  // Sending an empty object changes nothing and returns the current state, which shows that the
  // switch took place on the site and not just on the invoice.
  EXPECT_EQ(control("/tax-control/state", Json::object())["active_entity"], target);
}

TEST_F(FlowTest, StopBeforeRoutingTouchesNothing) {
  open(FORM);
  StopSignal stop;
  stop.set();
  // The inner handler checks the message and throws again, because EXPECT_THROW looks only at the
  // type and would give no access to the text.
  EXPECT_THROW(
      {
        try {
          run(sample_form_data(), sample_merchant_config(), false, &stop);
        } catch (const taxsite::StopError& e) {
          EXPECT_STREQ(e.what(), "用户手动停止");
          throw;
        }
      },
      taxsite::StopError);
  EXPECT_TRUE(invoices().empty());
  // An empty log shows that the stop is honoured before the first progress line, not merely before
  // the submit click.
  EXPECT_TRUE(log_.empty());
}

TEST_F(FlowTest, StopAfterTheSubmitClickKeepsTheIssuedInvoice) {
  open(FORM);
  StopSignal stop;
  // Calls the flow directly because the stop must be raised from inside the log callback. The
  // chosen line is logged after the submit click, so the signal is set at a fixed point of the
  // flow without a second thread or any timing.
  auto result = taxsite::run_tax_site_flow(
      *page_, sample_form_data(), sample_merchant_config(), pdf_dir_,
      [&](const std::string& line) {
        log_.push_back(line);
        if (line.find("表单填写完成，等待发票下载按钮") != std::string::npos) stop.set();
      },
      &stop, false);
  Json issued = invoices();
  ASSERT_EQ(issued.size(), 1u) << joined_log();
  EXPECT_EQ(result.invoice_number, issued[0]["invoice_number"]);
  EXPECT_TRUE(fs::exists(result.pdf_path)) << result.pdf_path;
  EXPECT_GE(line_of("已收到停止请求：本张发票已开具"), 0) << joined_log();
  // The stop still takes effect, only later: the issued invoice is fetched and saved, but the flow
  // does not go on to open the next form.
  EXPECT_EQ(line_of("准备点击继续开票"), -1);
}

// After the submit click every failure says the invoice may exist and carries
// what was learned; before it, a failure is a plain one.
TEST_F(FlowTest, FailuresAfterTheSubmitClickCarryWhatWasLearned) {
  // Keeps apart what the site did and what the flow found out: issued counts the site's invoices,
  // while number_learned says whether the exception carries the invoice number.
  struct Case {
    const char* name;
    Json switches;
    bool after_submit;
    const char* reason;
    size_t issued;
    bool number_learned;
  };
  // The first two cases fail with the same reason and each leave one issued invoice, yet differ in
  // what is known. Without an answer the number stays unknown; on a success page that lacks the
  // button it can still be read. The last case fails before the click and must arrive as an
  // ordinary exception.
  const std::vector<Case> cases = {
      {"no answer after issuing", Json{{"issue_no_answer", true}}, true, "等待发票下载按钮超时", 1, false},
      {"success page without the button", Json{{"result_no_download", true}}, true, "等待发票下载按钮超时", 1, true},
      {"the PDF never arrives", Json{{"download", "none"}}, true, "发票文件下载失败", 1, true},
      {"a prompt nobody may confirm", Json{{"confirm_prompt", "是否放弃享受减税优惠？"}}, true,
       "检测到未配置关键词的开具提示弹窗", 0, false},
      {"validation fails before the click", Json{{"validation_message", "单价超出开票限额，请核实"}}, false,
       "发票表单填写失败", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control("/tax-control/reset", Json{{"logged_in", true}});
    switches(c.switches);
    open(FORM);
    log_.clear();
    std::string reason;
    bool after_submit = false;
    taxsite::FlowResult learned;
    try {
      run(sample_form_data(), sample_merchant_config());
    } catch (const taxsite::SubmittedFlowError& e) {
      after_submit = true;
      reason = e.what();
      learned = e.learned();
    } catch (const std::exception& e) {
      reason = e.what();
    }
    EXPECT_EQ(after_submit, c.after_submit) << joined_log();
    EXPECT_THAT(reason, HasSubstr(c.reason));
    const Json issued = invoices();
    ASSERT_EQ(issued.size(), c.issued);
    // The first invoice is looked up only when a number is expected. The cases with no issued
    // invoice expect none, so the empty array is never indexed.
    EXPECT_EQ(learned.invoice_number, c.number_learned ? json_text(issued[0], "invoice_number") : "");
    EXPECT_EQ(learned.pdf_path, "");
  }
}

TEST_F(FlowTest, TwoPdfsAtOnceBlockTheNextDownload) {
  switches(Json{{"download", "double"}});
  open(FORM);
  auto first = run(sample_form_data(), sample_merchant_config());
  EXPECT_TRUE(fs::exists(first.pdf_path));
  // The second file stays in the isolated staging folder ...
  fs::path staging = taxsite::download_staging_dir(pdf_dir_);
  // The first run can return before the second file has landed, so the test waits for it. Starting
  // the next invoice too early would meet an empty folder and prove nothing.
  ASSERT_TRUE(eventually_nonempty(staging)) << "second PDF never arrived";
  // ... and the next invoice refuses to guess which file is its own.
  log_.clear();
  EXPECT_THROW(run(sample_form_data("第二购方", "91340100TEST00002X"), sample_merchant_config()), std::runtime_error);
  // The second run fails at the download step, after submitting, so the site holds two invoices
  // although only one run succeeded.
  EXPECT_EQ(invoices().size(), 2u);
  EXPECT_GE(line_of("开始下载发票 PDF..."), 0);
}

TEST_F(FlowTest, TenInvoicesInARowOnOneTab) {
  // The page is opened once. From the second invoice on, each run starts from wherever the
  // previous one left the tab, so this also tests that a finished run leaves a usable form.
  open("/portal/workbench");
  std::set<std::string> numbers;
  for (int i = 0; i < 10; ++i) {
    std::string buyer = "连续购方" + std::to_string(i);
    // Prices run from 100.50 to 109.50 and buyers from 0 to 9, so a value left over from the
    // previous form shows up as a mismatch. The tax number's suffix runs from 10 to 19, which
    // keeps its length the same in all ten.
    std::string price = std::to_string(100 + i) + ".50";
    auto result =
        run(sample_form_data(buyer, "9134010000000000" + std::to_string(10 + i), price), sample_merchant_config());
    // Inserting into the set reports false for a number already there, which would mean that two
    // runs returned the same invoice.
    EXPECT_TRUE(numbers.insert(result.invoice_number).second) << "number issued twice";
    fs::path pdf = pdf_dir_ / (buyer + "_" + result.invoice_number + ".pdf");
    ASSERT_EQ(fs::path(result.pdf_path), pdf) << joined_log();
    // A right file name does not prove right contents, so the number is looked for inside the PDF
    // too. This catches a previous invoice's file saved under the new name.
    EXPECT_THAT(read_file(pdf), HasSubstr(result.invoice_number));
  }
  Json issued = invoices();
  ASSERT_EQ(issued.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(issued[i]["buyer_name"], "连续购方" + std::to_string(i));
    EXPECT_EQ(issued[i]["unit_price"], std::to_string(100 + i) + ".50");
    EXPECT_EQ(issued[i]["downloads"], 1) << "each PDF is fetched once";
    EXPECT_TRUE(numbers.count(issued[i]["invoice_number"].get<std::string>()));
  }
  EXPECT_TRUE(fs::is_empty(taxsite::download_staging_dir(pdf_dir_)));
}

// Products the simulated site offers: the text typed and the classified name to pick.
struct Product {
  const char* name;
  const char* keyword;
};
// The first and last entries lead to the same classified name. A task of eight lines therefore has
// two lines with equal project names, which must still be kept apart by position.
constexpr Product PRODUCTS[] = {
    {"蔬菜", "*蔬菜*蔬菜"},
    {"苹果", "*水果*苹果"},
    {"技术服务", "*信息技术服务*技术服务费"},
    {"咨询", "*现代服务*咨询服务"},
    {"办公用纸", "*纸制品*办公用纸"},
    {"餐费", "*餐饮服务*餐费"},
    {"软件开发", "*信息技术服务*软件开发服务"},
    {"白菜", "*蔬菜*蔬菜"},
};

// A store task with `count` lines of varied units, quantities and prices, its
// total the sum of the line amounts.
Json task_with_lines(int count) {
  Json items = Json::array();
  for (int i = 0; i < count; ++i) {
    const Product& p = PRODUCTS[i % std::size(PRODUCTS)];
    items.push_back(Json{{"product_name", p.name},
                         {"search_keyword", p.keyword},
                         {"spec", i % 2 ? "规格" + std::to_string(i) : ""},
                         {"unit", i % 3 ? "个" : ""},
                         {"quantity", std::to_string(i + 1) + (i % 2 ? ".5" : "")},
                         {"unit_price", std::to_string(10 + i) + ".20"},
                         {"amount", ""}});
  }
  Json task{{"task_id", "multi-" + std::to_string(count)},
            {"buyer_name", "测试购方"},
            {"buyer_tax_id", "91340100TEST00001X"},
            {"invoice_subject_name", "合肥星河信息科技有限公司"},
            {"invoice_subject_bank_name", "中国工商银行合肥高新区支行"},
            {"invoice_subject_bank_account", "1302010109000123456"},
            {"items", items}};
  Decimal total;
  // Amounts come from the program's own line calculation instead of being typed in here, so the
  // task agrees with what the form should show. The sum stays a Decimal and is rounded once at the
  // end. The parse result is used unchecked, so each computed amount has to be a valid number.
  for (auto& line : task["items"]) {
    auto amounts = recalculate_invoice_line(json_text(line, "quantity"), json_text(line, "unit_price"), "");
    line["amount"] = amounts.amount;
    total += *Decimal::parse(amounts.amount);
  }
  task["total_amount"] = format_decimal_display(total.round_to_cents());
  return task;
}

class MultiLineFlowTest : public FlowTest, public ::testing::WithParamInterface<int> {};

TEST_P(MultiLineFlowTest, EveryLineIsIssuedInOrderAndTheTotalIsTheTasks) {
  const Json task = task_with_lines(GetParam());
  open(FORM);
  // Goes through the mapping from stored task to form data and merchant settings, not the sample
  // helpers, so an error in that mapping also fails here.
  auto result = run(task_to_rpa_data(task).to_json(), task_to_merchant_config(task).to_json());

  Json issued = invoices();
  ASSERT_EQ(issued.size(), 1u) << joined_log();
  EXPECT_EQ(issued[0]["invoice_number"], result.invoice_number);
  EXPECT_TRUE(taxsite::decimal_equal(json_text(issued[0], "amount"), json_text(task, "total_amount")))
      << issued[0]["amount"] << " vs " << task["total_amount"];
  const Json& lines = issued[0]["lines"];
  // Must stop the test on a mismatch, because the loop uses the same index in both lists.
  ASSERT_EQ(lines.size(), task["items"].size()) << joined_log();
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1));
    const Json& want = task["items"][i];
    EXPECT_EQ(lines[i]["project_name"], want["search_keyword"]);
    EXPECT_EQ(lines[i]["spec"], want["spec"]);
    EXPECT_EQ(lines[i]["unit"], json_text(want, "unit").empty() ? "项" : json_text(want, "unit"));
    EXPECT_TRUE(taxsite::decimal_equal(json_text(lines[i], "quantity"), json_text(want, "quantity")));
    EXPECT_EQ(lines[i]["unit_price"], want["unit_price"]);
    EXPECT_TRUE(taxsite::decimal_equal(json_text(lines[i], "amount"), json_text(want, "amount")));
  }
  // The first line stays the one a single-line reader sees.
  EXPECT_EQ(issued[0]["project_name"], task["items"][0]["search_keyword"]);
  // A single line uses the row the form already has, so nothing is added. For more lines the
  // message for the last one is looked up, such as 第 8 行 for eight.
  if (GetParam() > 1) {
    EXPECT_GE(line_of("➕ 新增第 " + std::to_string(GetParam()) + " 行明细"), 0) << joined_log();
  }
  EXPECT_GE(line_of("✅ 发票开具前最终校验通过"), 0);
}

// One line covers the form as it opens, two the first added row, and eight uses each entry of
// PRODUCTS once.
INSTANTIATE_TEST_SUITE_P(Lines, MultiLineFlowTest, ::testing::Values(1, 2, 8),
                         [](const auto& info) { return std::to_string(info.param) + "_lines"; });

// Problems with a further line stop the task before "发票开具", with a reason
// that names them, and nothing is issued.
TEST_F(FlowTest, AFurtherLineThatCannotGoOnTheFormIssuesNothing) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* reason;
    const char* log_has;
  };
  // Index 1 is the second line, hence 第2行 in the expected reason. The other case leaves the lines
  // intact and changes only the task total, so the form is filled completely and the mismatch
  // appears at the final check.
  const std::vector<Case> cases = {
      {"project without a suggestion",
       [](Json& t) {
         t["items"][1]["product_name"] = "不存在的商品";
         t["items"][1]["search_keyword"] = "";
       },
       "发票表单填写失败：第2行：项目名称无法从候选项中选择：不存在的商品",
       "❌ 未能选择第 2 行项目名称候选项，停止本单开票"},
      {"task total the lines do not reach", [](Json& t) { t["total_amount"] = "999.99"; }, "价税合计不匹配：当前",
       "❌ 发票开具前最终校验失败，已停止点击【发票开具】"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control("/tax-control/reset", Json{{"logged_in", true}});
    open(FORM);
    log_.clear();
    Json task = task_with_lines(3);
    c.change(task);
    std::string reason;
    try {
      // Being caught here is a failure in itself, since neither problem may get as far as the
      // submit click. The reason then stays empty and the check below fails as well.
      run(task_to_rpa_data(task).to_json(), task_to_merchant_config(task).to_json());
    } catch (const taxsite::SubmittedFlowError& e) {
      ADD_FAILURE() << "failed after the submit click: " << e.what();
    } catch (const std::exception& e) {
      reason = e.what();
    }
    EXPECT_THAT(reason, HasSubstr(c.reason)) << joined_log();
    EXPECT_GE(line_of(c.log_has), 0) << joined_log();
    EXPECT_EQ(line_of("成功点击'发票开具'按钮"), -1);
    EXPECT_TRUE(invoices().empty());
  }
}

// Three lines on the form, stopped just before "发票开具": the rows hold the
// task's lines and the site's total is the task's. Leaves a picture of the
// filled form in <build>/screenshots.
TEST_F(FlowTest, ThreeLinesOnTheFormBeforeTheSubmitClick) {
  const Json task = task_with_lines(3);
  open(FORM);
  // fill_invoice_form is called without the surrounding flow, so the test chooses the invoice type
  // itself beforehand.
  ASSERT_TRUE(taxsite::ensure_ordinary_invoice_ticket_type(*page_, 3.0));
  auto rows_on_form = [this] { return taxsite::run_script(*page_, "row_count", Json::array(), 0).get<int>(); };
  taxsite::ProgressCapture capture;
  // The last argument is the stop question. It turns true once the form has three rows, and the
  // fill then ends with StopError. The checks below need the third row filled as well, so they
  // also rely on the question not being asked between adding that row and filling it.
  EXPECT_THROW(taxsite::fill_invoice_form(*page_, task_to_rpa_data(task).to_json(),
                                          task_to_merchant_config(task).to_json(), [&] { return rows_on_form() == 3; }),
               taxsite::StopError);
  EXPECT_TRUE(invoices().empty());
  const Json state = taxsite::run_script(*page_, "detail_state", Json::array(), Json::object());
  ASSERT_EQ(state["rows"].size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const Json& want = task["items"][i];
    EXPECT_EQ(state["rows"][i]["project_name"], want["search_keyword"]);
    EXPECT_EQ(state["rows"][i]["unit_price"], want["unit_price"]);
    EXPECT_TRUE(taxsite::decimal_equal(json_text(state["rows"][i], "amount"), json_text(want, "amount")));
  }
  // The page shows its total with a currency sign, which is removed so that the rest can be
  // compared as a number.
  const std::string total = page_->require(browser::by::css(".total-small")).text();
  EXPECT_TRUE(taxsite::decimal_equal(replace_all(total, "¥", ""), json_text(task, "total_amount"))) << total;

  // The page as tall as its content, so the fixed footer sits below the form.
  const Json size = page_->evaluate("({w: window.innerWidth, h: document.documentElement.scrollHeight})");
  // Screenshots cover the visible area, so the viewport is stretched to the content height
  // measured just before. A scale factor of 1 gives one image pixel per page pixel.
  page_->send("Emulation.setDeviceMetricsOverride",
              Json{{"width", size["w"]}, {"height", size["h"]}, {"deviceScaleFactor", 1}, {"mobile", false}});
  page_->evaluate("window.scrollTo(0, 0)");
  const Json shot = page_->send("Page.captureScreenshot", Json{{"format", "png"}});
  // Lifts the size override again, so it does not outlast the picture.
  page_->send("Emulation.clearDeviceMetricsOverride");
  // The DevTools protocol returns the image as base64 text, which has to be decoded before it is
  // written.
  const QByteArray png = QByteArray::fromBase64(QByteArray::fromStdString(json_text(shot, "data")));
  // Checks the start of the PNG signature, so that an empty or undecodable answer fails here and
  // leaves no broken picture behind. The hex escape ends at the P, which is not a hex digit.
  ASSERT_TRUE(png.startsWith("\x89PNG"));
  const fs::path dir = fs::path(KAVORI_TEST_BUILD_DIR) / "screenshots";
  fs::create_directories(dir);
  // The temporary stream is closed at the end of the statement, which completes the file. Binary
  // mode keeps image bytes from being altered as line endings on Windows.
  std::ofstream(dir / "taxsite-form-three-lines.png", std::ios::binary).write(png.constData(), png.size());
}

// The same site inside kavori-sandbox: the root address leads to the QR login,
// the simulated scan logs in, and the flow issues from the workbench.
TEST_F(FlowTest, SandboxSiteFromQrLoginToInvoice) {
  // This process runs its own site, separate from the fixture's. Page addresses and the issued
  // invoices must therefore come from this object; invoices() would ask the other site.
  kavori::test::SandboxProcess sandbox;
  page_->navigate(sandbox.tax_base_url() + "/");
  ASSERT_THAT(page_->url(), HasSubstr("/login"));
  auto scan = page_->find(browser::by::contains_text("模拟扫码登录"), std::chrono::milliseconds(5000));
  // The search gives up after five seconds with an empty result, so it is checked before the click
  // uses it.
  ASSERT_TRUE(scan);
  scan->click();
  // Waits for an element that appears after login. Starting the flow straight after the click
  // could still find the login page.
  ASSERT_TRUE(page_->find(browser::by::css(".tdesign-demo-dropdown__text"), std::chrono::milliseconds(5000)));
  auto result = run(sample_form_data(), sample_merchant_config());
  Json issued = sandbox.control("GET", "/tax-control/invoices")["invoices"];
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0]["invoice_number"], result.invoice_number);
  EXPECT_TRUE(fs::exists(result.pdf_path));
}

}  // namespace
}  // namespace kavori::testing
