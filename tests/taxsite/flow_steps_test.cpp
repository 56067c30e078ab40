// Single steps on the simulated tax site, and the download folder rules.
#include "flow_fixture.hpp"

#include "browser/element.hpp"
#include "taxsite/download_invoice.hpp"
#include "taxsite/flow_bank_account_prompt.hpp"
#include "taxsite/flow_driver.hpp"
#include "taxsite/flow_form.hpp"
#include "taxsite/flow_ticket_type.hpp"
#include "taxsite/utils_rpa.hpp"

#include <gmock/gmock.h>

#include <fstream>
#include <thread>

namespace kavori::testing {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;
namespace by = browser::by;

// The temporary stream is destroyed at the end of its statement, so the file is closed and
// complete when this returns. An empty body leaves a file of zero bytes.
void write_pdf(const fs::path& p, const std::string& body = "%PDF-1.4 test\n") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

// --- folder and name rules (no browser) ---

TEST(DownloadRules, DatedFoldersShareOneStagingFolderBesideThem) {
  kavori::test::TempDir temp;
  fs::path dated = temp.path() / "fapiao_pdf" / "2026-07-15";
  EXPECT_EQ(taxsite::download_staging_dir(dated), temp.path() / "fapiao_pdf" / ".download_inbox");
  // The day does not matter: a dated last component is replaced by the shared inbox, so downloads
  // on either side of midnight use the same folder.
  EXPECT_EQ(taxsite::download_staging_dir(temp.path() / "fapiao_pdf" / "2026-07-16"),
            taxsite::download_staging_dir(dated));
  // A folder whose name is not a date is taken as the root itself, and the inbox goes inside it
  // instead of beside it.
  EXPECT_EQ(taxsite::download_staging_dir(temp.path() / "exports"), temp.path() / "exports" / ".download_inbox");
}

TEST(DownloadRules, FileNameDropsUnsafeCharacters) {
  EXPECT_EQ(taxsite::invoice_pdf_file_name("测试购方", "26342000002239653841"), "测试购方_26342000002239653841.pdf");
  // The forbidden characters are removed, not replaced, and the outer spaces go too, which leaves
  // ABCD. An empty buyer gets a fixed name, so the file name never starts with the underscore.
  EXPECT_EQ(taxsite::invoice_pdf_file_name(" A<B>:C\"/\\|?*D ", "1234567890"), "ABCD_1234567890.pdf");
  EXPECT_EQ(taxsite::invoice_pdf_file_name("", "1234567890"), "unknown_buyer_1234567890.pdf");
  EXPECT_EQ(taxsite::invoice_number_in_file_name("/x/测试购方_26342000002239653841.pdf"), "26342000002239653841");
  // The digits after the underscore must look like an invoice number: these nine are refused with
  // an empty answer, while the twenty above are returned.
  EXPECT_EQ(taxsite::invoice_number_in_file_name("/x/dzfp_123456789.pdf"), "");
}

TEST(DownloadRules, WaitTakesExactlyOneNewPdfFromStagingOnly) {
  kavori::test::TempDir temp;
  // With scale 0 here and a timeout of 0.0 below, the cases that find nothing do not hold up the
  // test.
  ScaledClock clock(0.0);
  fs::path staging = temp.path() / ".download_inbox";
  fs::path final_path = temp.path() / "2026-07-15" / "测试购方_26342000002239653841.pdf";
  fs::create_directories(staging);

  // A PDF outside the staging folder is never taken.
  write_pdf(temp.path() / "测试购方_26342000002239653841.pdf");
  // The {} is the snapshot of files known before the download. Being empty, it makes any PDF in
  // staging count as new, so the refusal here comes from the folder alone.
  EXPECT_FALSE(taxsite::wait_for_invoice_pdf(clock, staging, final_path, {}, 0.0));
  EXPECT_TRUE(fs::exists(temp.path() / "测试购方_26342000002239653841.pdf"));

  // One new file, whatever the browser called it, becomes the final file.
  write_pdf(staging / "dzfp_browser_name.pdf");
  auto got = taxsite::wait_for_invoice_pdf(clock, staging, final_path, {}, 0.0);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, final_path);
  EXPECT_TRUE(fs::exists(final_path));
  EXPECT_FALSE(fs::exists(staging / "dzfp_browser_name.pdf"));

  // An existing stable final file is answered at once.
  EXPECT_EQ(taxsite::wait_for_invoice_pdf(clock, staging, final_path, {}, 0.0), final_path);

  // Two new PDFs: no guessing.
  fs::remove(final_path);
  // The final file had to be removed first, because an existing one is answered at once and
  // staging would not decide the result.
  write_pdf(staging / "a.pdf");
  write_pdf(staging / "b.pdf");
  try {
    taxsite::wait_for_invoice_pdf(clock, staging, final_path, {}, 0.0);
    FAIL() << "two PDFs were accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("multiple PDFs"));
  }
  // Files of the snapshot and empty or non-PDF files are not candidates.
  fs::remove(staging / "b.pdf");
  write_pdf(staging / "empty.pdf", "");
  write_pdf(staging / "notes.txt");
  // Three files remain and each is ruled out for its own reason: a.pdf is in the snapshot,
  // empty.pdf has no content, and notes.txt holds the PDF text but has the wrong extension. The
  // snapshot entry is an absolute path. No candidate gives an empty answer, not an exception.
  EXPECT_FALSE(taxsite::wait_for_invoice_pdf(clock, staging, final_path, {fs::absolute(staging / "a.pdf")}, 0.0));
}

TEST(TextRules, DecimalEqualityAndNormalisation) {
  EXPECT_TRUE(taxsite::decimal_equal("8480.00", "8480"));
  // The rule is one-sided: an empty second argument, the expected value, accepts anything, but an
  // empty first argument does not match an expected 1.
  EXPECT_TRUE(taxsite::decimal_equal("anything", ""));
  EXPECT_FALSE(taxsite::decimal_equal("", "1"));
  EXPECT_FALSE(taxsite::decimal_equal("1.5", "1.05"));
  // Text that is not a number is still compared, after the three bytes in front and the space
  // behind are dropped.
  EXPECT_TRUE(taxsite::decimal_equal("\xE3\x80\x80项 ", "项"));
  EXPECT_EQ(taxsite::normalize_text("\xE3\x80\x80*蔬菜*蔬菜\xE3\x80\x80"), "*蔬菜*蔬菜");
}

// --- steps in the browser ---

class StepTest : public TaxSiteBrowserTest {};

TEST_F(StepTest, LateDrawerIsWaitedForThenConfirmed) {
  // A clock slow enough that the site's 150 ms lateness lies inside the 1.5 s settle.
  ScaledClock slower(0.2);
  // The clock is taken from the options at attach time, so a slower one needs its own connection
  // and tab. At 0.2 the 1.5 s settle lasts 300 ms, longer than the 150 ms delay; at the fixture's
  // 0.05 it would last 75 ms and end before the drawer appears.
  browser::PageOptions options;
  options.clock = &slower;
  auto other = browser::Browser::attach(chromium_->host(), chromium_->port(), options);
  auto page = other.new_page();
  // Set before navigating, so the delay is in force when the form page loads.
  switches(Json{{"drawer_delay_ms", 150}});
  page.navigate(site_->base_url() + "/blue-invoice-makeout/invoice-makeout");
  EXPECT_TRUE(taxsite::wait_for_next_invoice_form_ready(page, 6.0));
  EXPECT_TRUE(taxsite::run_script_bool(page, "drawer_visible"));
  EXPECT_TRUE(taxsite::ensure_ordinary_invoice_ticket_type(page, 3.0));
  EXPECT_FALSE(taxsite::run_script_bool(page, "drawer_visible"));
  // TearDown closes page_ only, so this extra tab has to be closed here.
  page.close_tab();
}

TEST_F(StepTest, ValidationReadsWhatTheFormHolds) {
  open("/blue-invoice-makeout/invoice-makeout");
  ASSERT_TRUE(taxsite::ensure_ordinary_invoice_ticket_type(*page_, 3.0));
  page_->require(by::attribute("placeholder", "请输入")).type("错误购方");
  // The maxlength attribute is matched on an outer element, and the input to type into is then
  // looked up inside it.
  page_->require(by::attribute("maxlength", "20")).require(by::tag("input")).type("WRONG");
  // The arguments are cell index and text, with the row as an optional third. Index 0 is the
  // project, 2 the unit, 3 the quantity and 4 the unit price; index 1 is left untouched.
  ASSERT_TRUE(taxsite::run_script_bool(*page_, "set_cell", Json::array({0, "蔬菜"})));
  ASSERT_TRUE(taxsite::run_script_bool(*page_, "set_cell", Json::array({2, "项"})));
  ASSERT_TRUE(taxsite::run_script_bool(*page_, "set_cell", Json::array({3, "1"})));
  ASSERT_TRUE(taxsite::run_script_bool(*page_, "set_cell", Json::array({4, "8480"})));

  Json form = sample_form_data();
  auto result = taxsite::validate_invoice_detail_before_submit(*page_, form, "蔬菜", "*蔬菜*蔬菜");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.state["project_name"], "蔬菜");
  std::string all;
  // All messages are joined so that the checks below depend on neither their order nor their
  // position.
  for (const auto& e : result.errors) all += e + "\n";
  EXPECT_THAT(all, HasSubstr("购方名称不匹配：当前 错误购方，预期 测试购方"));
  EXPECT_THAT(all, HasSubstr("购方纳税人识别号不匹配：当前 WRONG"));
  EXPECT_THAT(all, HasSubstr("项目名称不匹配：当前 蔬菜，预期 *蔬菜*蔬菜"));
  EXPECT_THAT(all, ::testing::Not(HasSubstr("单价不匹配")));

  // The amount cell is not compared; a fully matching row passes.
  form["client_name"] = "错误购方";
  // The expected buyer is changed to what was typed, which leaves the project cell as the one
  // thing to correct on the page.
  form["tax_id"] = "WRONG";
  ASSERT_TRUE(taxsite::run_script_bool(*page_, "set_cell", Json::array({0, "*蔬菜*蔬菜"})));
  // Typing into the project cell opened the site's suggestion list; it closes once the cell lost the focus.
  bool closed = false;
  // Polls in real time, not on the scaled clock, for at least 2 s (100 pauses of 20 ms) before
  // giving up. An answer without popup_visible counts as still open, so a missing state cannot end
  // the loop early.
  for (int i = 0; i < 100 && !closed; ++i) {
    closed = !taxsite::run_script(*page_, "detail_state", Json::array(), Json::object()).value("popup_visible", true);
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(closed);
  auto again = taxsite::validate_invoice_detail_before_submit(*page_, form, "蔬菜", "*蔬菜*蔬菜");
  EXPECT_TRUE(again.ok) << (again.errors.empty() ? "" : again.errors[0]);
}

// On a tall form the buyer fields lie above the window once the lines are in
// view; the check still reads them and leaves the merchant's scroll position
// alone when they already show.
TEST_F(StepTest, ValidationReadsBuyerFieldsScrolledOutOfView) {
  // The switch must be set before the page is opened, since the form is laid out on load.
  switches(Json{{"tall_form", true}});
  open("/blue-invoice-makeout/invoice-makeout");
  ASSERT_TRUE(taxsite::ensure_ordinary_invoice_ticket_type(*page_, 3.0));
  page_->require(by::attribute("placeholder", "请输入")).type("测试购方");
  page_->require(by::attribute("maxlength", "20")).require(by::tag("input")).type("91340100TEST00001X");
  ASSERT_TRUE(taxsite::run_script_bool(*page_, "set_cell", Json::array({0, "*蔬菜*蔬菜"})));
  ASSERT_TRUE(taxsite::run_script_bool(*page_, "set_cell", Json::array({2, "项"})));
  ASSERT_TRUE(taxsite::run_script_bool(*page_, "set_cell", Json::array({3, "1"})));
  ASSERT_TRUE(taxsite::run_script_bool(*page_, "set_cell", Json::array({4, "8480"})));
  // These rectangles are measured from the top of the window, so a bottom of 0 or less means the
  // field lies wholly above it.
  const char* name_bottom = "document.querySelector('input.buyer-name').getBoundingClientRect().bottom";
  const char* tax_bottom = "document.querySelector('input.buyer-tax-id').getBoundingClientRect().bottom";

  Json form = sample_form_data();
  for (bool only_name_hidden : {false, true}) {
    SCOPED_TRACE(only_name_hidden ? "name above the window, tax id in it" : "both above the window");
    if (only_name_hidden) {
      // Going to the top first makes the offset independent of where the previous case ended.
      // Scrolling by the name field's bottom plus 2 puts that edge 2 px above the window; the
      // assertion after it confirms that the tax id still shows.
      page_->evaluate(
          "window.scrollTo(0, 0); window.scrollBy(0, document.querySelector('input.buyer-name')"
          ".getBoundingClientRect().bottom + 2)");
      ASSERT_GT(page_->evaluate(tax_bottom).get<double>(), 0.0);
    } else {
      page_->require(by::contains_text("价税合计")).scroll_into_view();
      ASSERT_LE(page_->evaluate(tax_bottom).get<double>(), 0.0);
    }
    ASSERT_LE(page_->evaluate(name_bottom).get<double>(), 0.0);
    bool closed = false;
    taxsite::ValidationResult result;
    // The check itself is repeated until the suggestion list has closed, and the last result is
    // the one judged. An open list would otherwise mix its own state into the outcome.
    for (int i = 0; i < 100 && !closed; ++i) {
      result = taxsite::validate_invoice_detail_before_submit(*page_, form, "蔬菜", "*蔬菜*蔬菜");
      closed = !result.state.value("popup_visible", true);
      if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(result.ok) << ::testing::PrintToString(result.errors);
    // The check brought the hidden name field back into the window in order to read it.
    EXPECT_GT(page_->evaluate(name_bottom).get<double>(), 0.0);
  }

  // Fields already in view: nothing scrolls.
  page_->evaluate("window.scrollTo(0, 0)");
  // The field's top is compared as well as scrollY, because a scroll inside an inner container
  // would move the field and leave scrollY at 0.
  double before =
      page_->evaluate("document.querySelector('input.buyer-name').getBoundingClientRect().top").get<double>();
  EXPECT_TRUE(taxsite::validate_invoice_detail_before_submit(*page_, form, "蔬菜", "*蔬菜*蔬菜").ok);
  EXPECT_EQ(page_->evaluate("window.scrollY").get<double>(), 0.0);
  EXPECT_EQ(page_->evaluate("document.querySelector('input.buyer-name').getBoundingClientRect().top").get<double>(),
            before);
}

// The check covers every row, the row count and the total the site computed.
TEST_F(StepTest, ValidationComparesRowsCountAndTotal) {
  open("/blue-invoice-makeout/invoice-makeout");
  ASSERT_TRUE(taxsite::ensure_ordinary_invoice_ticket_type(*page_, 3.0));
  page_->require(by::attribute("placeholder", "请输入")).type("测试购方");
  page_->require(by::attribute("maxlength", "20")).require(by::tag("input")).type("91340100TEST00001X");
  page_->require(by::exact_text("增行")).click();
  ASSERT_EQ(taxsite::run_script(*page_, "row_count", Json::array(), 0), 2);
  // Each row lists project, unit, quantity and unit price. The site should arrive at 2 × 10.5 = 21
  // and 3 × 4 = 12, so 33 in total.
  const std::vector<std::vector<std::string>> rows = {{"*蔬菜*蔬菜", "项", "2", "10.5"},
                                                      {"*水果*苹果", "千克", "3", "4"}};
  // The columns skip cell 1: k = 0 goes to cell 0, and k = 1, 2, 3 go to cells 2, 3, 4.
  for (int r = 0; r < 2; ++r)
    for (int k = 0; k < 4; ++k)
      ASSERT_TRUE(taxsite::run_script_bool(*page_, "set_cell", Json::array({k == 0 ? 0 : k + 1, rows[r][k], r})));
  // Typing into a project cell opens the site's suggestion list; it closes once the cell lost the focus.
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    closed = !taxsite::run_script(*page_, "detail_state", Json::array(), Json::object()).value("popup_visible", true);
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(closed);

  // Returns the whole list as one text, so the comparisons below also fix the number and order of
  // the messages. An empty text means the form passed.
  auto errors_of = [&](const Json& form) {
    std::string all;
    for (const auto& e : taxsite::validate_invoice_detail_before_submit(*page_, form, "蔬菜", "*蔬菜*蔬菜").errors)
      all += e + "\n";
    return all;
  };
  Json form = sample_form_data();
  form["shuliang"] = "2";
  form["danjia"] = "10.5";
  // Totals are compared as numbers: 33.00 matches the site's 33. The sample's jine is still 8480
  // and causes no error.
  form["total_amount"] = "33.00";
  Json second{{"project_name", "苹果"}, {"shousuo_guanjianci", "*水果*苹果"},
              {"guige_xinghao", ""},    {"danwei", "千克"},
              {"shuliang", "3"},        {"danjia", "4"}};
  // The first entry may be empty because row 1 is checked against the top-level fields and the
  // keyword argument. Later rows bring their own values and their own keyword.
  form["lines"] = Json::array({Json::object(), second});
  EXPECT_EQ(errors_of(form), "") << "both rows as the task has them";

  // Row 1 is left correct, so just the two changed fields of row 2 and the total are reported,
  // rows first. The row prefix tells the merchant where to look.
  Json wrong = form;
  wrong["lines"][1]["danwei"] = "箱";
  wrong["lines"][1]["danjia"] = "5";
  wrong["total_amount"] = "36";
  EXPECT_EQ(errors_of(wrong),
            "第2行：单位不匹配：当前 千克，预期 箱\n第2行：单价不匹配：当前 4，预期 5\n"
            "价税合计不匹配：当前 33，预期 36\n");

  // Without a lines entry one row is expected. The surplus row is reported through the count, 2
  // against 1, and the total, 33 against 21, with no field messages for row 2.
  Json one_line = sample_form_data();
  one_line["shuliang"] = "2";
  one_line["danjia"] = "10.5";
  one_line["total_amount"] = "21";
  EXPECT_EQ(errors_of(one_line), "明细行数不匹配：当前 2，预期 1\n价税合计不匹配：当前 33，预期 21\n");
}

// The simulated form's rows: added by 增行, removed by a row's 删除 or by 删行
// for the ticked ones (the last row is emptied instead), renumbered, each
// row's amount and the total recomputed.
TEST_F(StepTest, SiteFormAddsAndDeletesRowsAndKeepsTheTotal) {
  open("/blue-invoice-makeout/invoice-makeout");
  ASSERT_TRUE(taxsite::ensure_ordinary_invoice_ticket_type(*page_, 3.0));
  // The form starts with one row, so two clicks give three.
  for (int i = 0; i < 2; ++i) page_->require(by::exact_text("增行")).click();
  // Quantity and unit price per row: 1 × 10 = 10, 2 × 20.5 = 41 and 3 × 1.1 = 3.3, together 54.30.
  // Without the middle row 13.30 remains.
  const std::vector<std::pair<const char*, const char*>> amounts = {{"1", "10"}, {"2", "20.5"}, {"3", "1.1"}};
  for (int r = 0; r < 3; ++r) {
    ASSERT_TRUE(taxsite::run_script_bool(*page_, "set_cell", Json::array({3, amounts[r].first, r})));
    ASSERT_TRUE(taxsite::run_script_bool(*page_, "set_cell", Json::array({4, amounts[r].second, r})));
  }
  // The helpers query the page on every call, so they show the rows as they are after each click
  // and hold no elements of deleted rows.
  auto rows = [&] { return taxsite::run_script(*page_, "detail_state", Json::array(), Json::object())["rows"]; };
  auto total = [&] { return page_->require(by::css(".total-small")).text(); };
  auto numbers = [&] {
    std::string out;
    for (const auto& cell : page_->find_all(by::css(".detail-row .row-no"))) out += cell.text() + ",";
    return out;
  };
  ASSERT_EQ(rows().size(), 3u);
  EXPECT_EQ(rows()[1]["amount"], "41.00");
  EXPECT_EQ(total(), "¥54.30");
  EXPECT_EQ(numbers(), "1,2,3,");

  // The middle row's own 删除.
  page_->find_all(by::exact_text("删除")).at(1).click();
  ASSERT_EQ(rows().size(), 2u);
  // Quantity 3 at index 1 shows that the former third row moved up and kept its values.
  EXPECT_EQ(rows()[1]["quantity"], "3");
  EXPECT_EQ(numbers(), "1,2,");
  EXPECT_EQ(total(), "¥13.30");
  ASSERT_EQ(page_->find_all(by::css("input.hwhyslwfwmc_1")).size(), 1u) << "cells renamed by row";

  // 删行 removes the ticked rows; ticking every row leaves one empty row.
  for (auto& box : page_->find_all(by::css(".detail-row input[type=checkbox]"))) box.click();
  page_->require(by::exact_text("删行")).click();
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0]["quantity"], "");
  EXPECT_EQ(total(), "¥0.00");
}

TEST_F(StepTest, StopRequestedDuringTheFormCancelsTheClick) {
  open("/blue-invoice-makeout/invoice-makeout");
  ASSERT_TRUE(taxsite::ensure_ordinary_invoice_ticket_type(*page_, 3.0));
  // Must exist before the flow step runs, because the assertions below read the progress lines it
  // collected.
  taxsite::ProgressCapture capture;
  // The callback asks for a stop from the very beginning, yet the log still shows the final
  // validation passing. The stop takes effect between that validation and the click, the last
  // point before an invoice is issued, which the empty invoice list confirms.
  EXPECT_THROW(taxsite::fill_invoice_form(*page_, sample_form_data(), sample_merchant_config(), [] { return true; }),
               taxsite::StopError);
  EXPECT_TRUE(invoices().empty());
  std::string all;
  for (const auto& l : capture.lines()) all += l + "\n";
  EXPECT_THAT(all, HasSubstr("✅ 发票开具前最终校验通过"));
  EXPECT_THAT(all, HasSubstr("⚠️ 用户手动停止，已取消点击【发票开具】"));
  EXPECT_THAT(all, ::testing::Not(HasSubstr("成功点击'发票开具'按钮")));
}

TEST_F(StepTest, ContinueButtonAbsentAnswersFalse) {
  open("/portal/workbench");
  // No button within the timeout is an ordinary answer, false, and not an exception; the page is
  // not turned into a form either.
  EXPECT_FALSE(taxsite::click_continue_invoice_if_available(*page_, 1.5));
  EXPECT_FALSE(taxsite::invoice_form_ready(*page_));
}

TEST_F(StepTest, LeftoverInStagingFailsTheDownload) {
  // pdf_dir_ ends in a date, so staging lies beside it and the leftover does not make pdf_dir_
  // itself non-empty.
  fs::path staging = taxsite::download_staging_dir(pdf_dir_);
  write_pdf(staging / "leftover.pdf");
  open("/blue-invoice-makeout/invoice-makeout");
  try {
    taxsite::run_tax_site_flow(*page_, sample_form_data(), sample_merchant_config(), pdf_dir_);
    FAIL() << "a leftover in staging was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "发票文件下载失败");
  }
  // The invoice was issued before the download failed, so this error does not mean that nothing
  // happened on the site. A caller has to treat the two outcomes separately.
  EXPECT_EQ(invoices().size(), 1u);
  EXPECT_TRUE(fs::exists(staging / "leftover.pdf"));
  // is_empty throws for a missing path, so this also shows that the flow created the dated folder,
  // while the leftover was neither moved nor deleted.
  EXPECT_TRUE(fs::is_empty(pdf_dir_));
}

TEST_F(StepTest, SuccessPageGivesNumberAndBuyer) {
  open("/blue-invoice-makeout/invoice-makeout");
  // The buyer contains a middle dot and an inner space, and the reader must return both unchanged.
  auto result =
      taxsite::run_tax_site_flow(*page_, sample_form_data("深圳·测试 购方"), sample_merchant_config(), pdf_dir_);
  // Back on the previous success page the readers find the same number and buyer.
  page_->evaluate("history.back()");
  // history.back() does not wait for the page to load, so the number label is awaited for up to 5
  // s before the readers run.
  ASSERT_TRUE(page_->find(by::contains_text("数电发票号码"), std::chrono::milliseconds(5000)));
  EXPECT_EQ(taxsite::get_invoice_number(*page_).value_or(""), result.invoice_number);
  // value_or turns a missing answer into an empty text, which shows up as a plain mismatch.
  EXPECT_EQ(taxsite::get_buyer_name(*page_).value_or(""), "深圳·测试 购方");
}

}  // namespace
}  // namespace kavori::testing
