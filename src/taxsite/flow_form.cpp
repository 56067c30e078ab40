/*
 * Fills the invoice form, checks what the page then holds against the task, and clicks the submit
 * button once the two agree. fill_invoice_form goes through the buyer and seller fields, picks the
 * first project and types the rows; click_after_validation then checks, repairs at most once and
 * submits. form_lines turns the task into the rows that the typing, the check and the repair all
 * share, so they work from the same expected values. Before the click a failure returns false,
 * while a stop, or a click that raises, leaves as an exception. Messages go out through progress.
 */
#include "taxsite/flow_form.hpp"

#include "browser/errors.hpp"
#include "core/decimal.hpp"
#include "core/formatting.hpp"
#include "core/text.hpp"
#include "taxsite/flow_driver.hpp"
#include "taxsite/utils_rpa.hpp"

#include <cmath>

namespace kavori::taxsite {

using namespace std::chrono_literals;
namespace by = browser::by;

namespace {

std::string field(const Json& data, const char* key) { return json_text(data, key); }

// Gives a JSON null when the list is empty or its first entry is no object, so callers test
// is_object() before reading from it.
Json first_product(const Json& merchant_config) {
  Json list = json_array_member(merchant_config, "shangpin_list");
  if (!list.empty() && list[0].is_object()) return list[0];
  return nullptr;
}

std::string or_empty_marker(const std::string& value) { return value.empty() ? "<空>" : value; }

// One detail row as the form must hold it.
struct FormLine {
  std::string project_name;
  std::string keyword;  // the suggestion to pick; the project name when empty
  std::string spec;
  std::string unit;
  std::string quantity;
  std::string price;
};

// The rows of the task: the first from the flat members (with the project
// name and keyword the form step settled on), the others from "lines", each
// keyword from the merchant's product of the same place when it has one.
std::vector<FormLine> form_lines(const Json& form_data, const Json& merchant_config, const std::string& first_project,
                                 const std::string& first_keyword) {
  // The first row exists even when "lines" is empty, so the result is never empty. listed[0] is
  // not read, as the flat members stand for it; listed[1] pairs with products[1], and so on.
  std::vector<FormLine> lines{{first_project, first_keyword, field(form_data, "guige_xinghao"),
                               field(form_data, "danwei"), field(form_data, "shuliang"), field(form_data, "danjia")}};
  const Json listed = json_array_member(form_data, "lines");
  const Json products = json_array_member(merchant_config, "shangpin_list");
  for (size_t i = 1; i < listed.size(); ++i) {
    const Json& line = listed[i];
    // A missing product becomes an empty object, which lets the lookups below fall through to the
    // line's own values.
    const Json product = i < products.size() && products[i].is_object() ? products[i] : Json::object();
    FormLine l{normalize_text(json_text(line, "project_name")),
               json_text(product, "shousuo_guanjianci"),
               json_text(line, "guige_xinghao"),
               json_text(line, "danwei"),
               json_text(line, "shuliang"),
               json_text(line, "danjia")};
    // The two fallbacks run in opposite directions: the keyword prefers the product and then the
    // line, the project name prefers the line and then the product.
    if (l.keyword.empty()) l.keyword = json_text(line, "shousuo_guanjianci");
    if (l.project_name.empty()) l.project_name = normalize_text(json_text(product, "shangpin_jiancheng"));
    lines.push_back(std::move(l));
  }
  return lines;
}

// "第2行：" before a row's error when the task has several rows.
std::string row_label(const std::vector<FormLine>& lines, size_t row) {
  return lines.size() > 1 ? "第" + std::to_string(row + 1) + "行：" : std::string();
}

// A money text as the form shows it ("¥1,234.50") read as a number.
std::optional<Decimal> form_money(const std::string& text) {
  // Accepts the half-width and the full-width yen sign. Text that holds nothing else gives no
  // value rather than zero, so check_form can tell an unreadable amount from an amount of 0.
  std::string plain;
  for (char c : replace_all(replace_all(text, "¥", ""), "￥", ""))
    if (c != ',' && c != ' ') plain += c;
  return plain.empty() ? std::nullopt : Decimal::parse(plain);
}

// Tells repair_once what to enter again without parsing the message. Count and Total have no
// repair; Popup and Messages lead to one only when their text mentions the project.
enum class Fault { BuyerName, BuyerTaxId, Project, Popup, Unit, Quantity, Price, Messages, Count, Total };
struct RowFault {
  Fault fault;
  // Zero-based index into the task's rows, left at 0 for faults that concern the whole form.
  size_t row = 0;
};

// Faults and result.errors are filled in pairs by check_form, so entry i of one belongs to entry i
// of the other.
struct Check {
  ValidationResult result;
  std::vector<RowFault> faults;
};

// The keyword replaces the project name instead of joining it: with the name "咨询服务" and the
// keyword "信息咨询", only "信息咨询" is looked for. Both are normalized first, so a blank keyword counts
// as none.
std::vector<std::string> expected_option_texts(const std::string& project_name, const std::string& keyword) {
  std::string k = normalize_text(keyword), p = normalize_text(project_name);
  if (!k.empty()) return {k};
  if (!p.empty()) return {p};
  return {};
}

bool is_option(const Json& answer) { return answer.is_object() && !normalize_text(json_text(answer, "text")).empty(); }

// Tries a click by text in the page first, then falls back to the position the search reported,
// cut to whole pixels: 412.7, 96.2 becomes 412, 96. A missing or non-positive coordinate means
// there is no place to click, and the option counts as not clicked.
bool click_option(browser::Page& page, const Json& option) {
  std::string text = normalize_text(json_text(option, "text"));
  Json by_text = run_script(page, "option_click", Json::array({text}), false);
  if (by_text.is_boolean() && by_text.get<bool>()) return true;
  double x = std::trunc(option.value("x", 0.0)), y = std::trunc(option.value("y", 0.0));
  if (x <= 0 || y <= 0) return false;
  try {
    page.click_at(x, y);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The limit counts items, not characters: four errors with a limit of 3 give the first three
// joined and drop the fourth.
std::string join(const std::vector<std::string>& items, const std::string& sep, size_t limit = SIZE_MAX) {
  std::string out;
  for (size_t i = 0; i < items.size() && i < limit; ++i) out += (i ? sep : "") + items[i];
  return out;
}

Check check_form(browser::Page& page, const Json& form_data, const std::vector<FormLine>& lines);

// Repeats the check because the page may still be taking in the last entries. The deadline is
// tested after a check, so there is at least one, and on a timeout the latest failed check is
// returned for the repair to work from.
Check wait_until_valid(browser::Page& page, const Json& form_data, const std::vector<FormLine>& lines) {
  Clock& clock = page.clock();
  const auto deadline = clock.now() + 5000ms;
  while (true) {
    Check check = check_form(page, form_data, lines);
    if (check.result.ok || clock.now() >= deadline) return check;
    sleep_seconds(clock, 0.3);
  }
}

bool contains(const std::vector<std::string>& errors, const std::string& part) {
  for (const auto& e : errors)
    if (e.find(part) != std::string::npos) return true;
  return false;
}

bool has_fault(const std::vector<RowFault>& faults, Fault fault) {
  for (const auto& f : faults)
    if (f.fault == fault) return true;
  return false;
}

// One pass over the faults of a failed check. Each buyer repair catches its own exceptions, so one
// that fails does not keep the others from being tried. True means that something was entered
// again, not that the form is now right; the caller has to check once more.
bool repair_once(browser::Page& page, const Json& form_data, const std::vector<FormLine>& lines,
                 const std::optional<browser::Element>& project_input, const Check& check) {
  Clock& clock = page.clock();
  const std::vector<std::string>& errors = check.result.errors;
  bool repaired = false;
  if (has_fault(check.faults, Fault::BuyerName)) {
    try {
      // The first field with this placeholder is taken as the buyer name, the same choice
      // fill_invoice_form makes, so the two must change together.
      auto inputs = page.find_all(by::attribute("placeholder", "请输入"));
      if (inputs.empty()) throw browser::ElementNotFoundError("未找到购方名称输入框");
      inputs[0].clear();
      inputs[0].type(field(form_data, "client_name"));
      progress("✅ 已重新录入购方名称");
      repaired = true;
    } catch (const std::exception& e) {
      progress(std::string("⚠️ 重新录入购方名称失败: ") + e.what());
    }
  }
  if (has_fault(check.faults, Fault::BuyerTaxId)) {
    try {
      auto holder = page.find(by::attribute("maxlength", "20"), 2000ms);
      if (!holder) throw browser::ElementNotFoundError("未找到纳税人识别号输入框");
      auto input = holder->require(by::tag("input"));
      input.clear();
      input.type(field(form_data, "tax_id"));
      progress("✅ 已重新录入购方纳税人识别号");
      repaired = true;
    } catch (const std::exception& e) {
      progress(std::string("⚠️ 重新录入购方纳税人识别号失败: ") + e.what());
    }
  }
  // Rows whose project is wrong; an open list or a page message about the
  // project alone points at the first row.
  std::vector<size_t> reselect;
  for (const auto& f : check.faults)
    if (f.fault == Fault::Project) reselect.push_back(f.row);
  // Used when no row has a project fault of its own. The message about a list still open contains
  // both phrases, so it lands here and the first row's project is chosen again.
  if (reselect.empty() && (contains(errors, "项目名称") || contains(errors, "候选弹层"))) reselect.push_back(0);
  for (size_t row : reselect) {
    // The first row reuses the input found while filling; later rows are looked up afresh by row
    // index, with column 0 as the project cell. A single attempt is made for each.
    std::optional<browser::Element> input =
        row == 0 ? project_input : run_script_element(page, "row_cell", Json::array({row, 0}));
    if (input && select_project_name_option(page, *input, lines[row].project_name, lines[row].keyword, 10.0, 1))
      repaired = true;
  }
  bool cell_set = false;
  // Ties a fault to its column in the row and to the FormLine member holding the right value. A
  // quantity fault in the second row calls set_cell with column 3, lines[1].quantity and row 1.
  struct CellFix {
    Fault fault;
    int index;
    std::string FormLine::*value;
    const char* done;
  };
  for (const auto& f : check.faults) {
    for (const CellFix& fix : {CellFix{Fault::Unit, 2, &FormLine::unit, "✅ 已重新录入单位"},
                               CellFix{Fault::Quantity, 3, &FormLine::quantity, "✅ 已重新录入数量"},
                               CellFix{Fault::Price, 4, &FormLine::price, "✅ 已重新录入单价"}}) {
      if (f.fault != fix.fault) continue;
      if (run_script_bool(page, "set_cell", Json::array({fix.index, lines[f.row].*fix.value, f.row}))) {
        progress(row_label(lines, f.row) + fix.done);
        cell_set = true;
      }
    }
  }
  // One pause covers all the corrected cells and gives the page time to work out amounts before
  // the next check.
  if (cell_set) {
    sleep_seconds(clock, 1.0);
    repaired = true;
  }
  return repaired;
}

// Model (规格型号), unit, quantity and unit price of one row: the model cell is
// clicked, the others are reached by TAB; the last TAB makes the site compute the
// amount. Without a model cell the keyboard carries on from where the focus is.
void type_line_cells(browser::Page& page, const browser::Element* spec_input, const FormLine& line) {
  Clock& clock = page.clock();
  if (spec_input) {
    spec_input->click();
    human_delay(clock, 1.0, 2.0);
    if (!line.spec.empty()) {
      progress("✍️ 填写规格型号：" + line.spec);
      spec_input->type(line.spec);
    }
  }
  human_delay(clock, 1.0, 1.5);
  // The cells are reached purely by focus, so each Tab counts. It is pressed even when the model
  // is empty, and again after an empty unit; leaving one out would put the quantity into the unit
  // cell and shift what follows.
  page.press_key(browser::Key::Tab);
  progress("✍️ 填写单位：" + line.unit);
  human_delay(clock, 0.5, 1.0);
  page.type_text(line.unit);
  human_delay(clock, 1.0, 1.5);
  progress("✍️ 填写数量：" + line.quantity);
  page.press_key(browser::Key::Tab);
  human_delay(clock, 0.5, 1.0);
  page.type_text(line.quantity);
  human_delay(clock, 1.0, 1.5);
  progress("✍️ 填写单价：" + line.price);
  page.press_key(browser::Key::Tab);
  human_delay(clock, 0.5, 1.0);
  page.type_text(line.price);
  human_delay(clock, 1.0, 1.5);
  progress("⌨️ 按 TAB 键触发总金额自动计算...");
  page.press_key(browser::Key::Tab);
  human_delay(clock, 1.0, 1.5);
}

// An answer that is not an integer counts as 0 rows, which add_detail_row takes as rows still
// missing.
int detail_row_count(browser::Page& page) {
  Json n = run_script(page, "row_count", Json::array(), 0);
  return n.is_number_integer() ? n.get<int>() : 0;
}

// Has the site add one more detail row through its own "增行" button, unless
// the form already shows that many rows.
bool add_detail_row(browser::Page& page, int wanted_rows) {
  Clock& clock = page.clock();
  // Makes the call repeatable: with two rows showing and two wanted, the button is left alone and
  // no surplus row appears.
  if (detail_row_count(page) >= wanted_rows) return true;
  auto button = page.find(by::exact_text("增行"), 3000ms);
  if (!button) {
    progress("⚠️ 未找到'增行'按钮");
    return false;
  }
  button->click();
  const auto deadline = clock.now() + 3000ms;
  // Waits for the row itself, since the caller looks up its cells by index straight afterwards.
  while (detail_row_count(page) < wanted_rows) {
    if (clock.now() >= deadline) {
      progress("⚠️ 点击'增行'后未出现第 " + std::to_string(wanted_rows) + " 行");
      return false;
    }
    sleep_seconds(clock, 0.2);
  }
  human_delay(clock, 0.5, 1.0);
  return true;
}

// Rows 2 and on: a new row each, its project chosen like the first row's,
// then its cells typed.
bool fill_further_lines(browser::Page& page, const std::vector<FormLine>& lines, const StopQuery& stop_requested,
                        std::string& failure) {
  Clock& clock = page.clock();
  // Starts at 1 because the caller has already typed the first row. Rows go in order, each asking
  // for exactly row + 1 rows, so at most one is added per turn.
  for (size_t row = 1; row < lines.size(); ++row) {
    const FormLine& line = lines[row];
    const std::string number = std::to_string(row + 1);
    // Looked at between rows, and thrown rather than returned as false so that a stop is not
    // reported as a form that could not be filled.
    if (stop_requested && stop_requested()) {
      progress("⚠️ 用户手动停止，已停止填写后续明细");
      throw StopError();
    }
    progress("➕ 新增第 " + number + " 行明细：" + line.project_name);
    if (!add_detail_row(page, static_cast<int>(row + 1))) {
      failure = "未能新增第" + number + "行明细";
      return false;
    }
    auto project_input = run_script_element(page, "row_cell", Json::array({row, 0}));
    auto spec_input = run_script_element(page, "row_cell", Json::array({row, 1}));
    // Both cells are required here. Without the model cell, type_line_cells would carry on from
    // the current focus, which need not be in the new row.
    if (!project_input || !spec_input) {
      progress("⚠️ 未找到第 " + number + " 行的明细输入框");
      failure = "未找到第" + number + "行的明细输入框";
      return false;
    }
    project_input->scroll_into_view();
    human_delay(clock, 0.5, 1.0);
    if (!select_project_name_option(page, *project_input, line.project_name, line.keyword, 10.0, 2)) {
      progress("❌ 未能选择第 " + number + " 行项目名称候选项，停止本单开票");
      failure = row_label(lines, row) + "项目名称无法从候选项中选择：" + or_empty_marker(line.project_name);
      return false;
    }
    type_line_cells(page, &*spec_input, line);
    progress("✅ 第 " + number + " 行明细填写完成");
  }
  return true;
}

// The last gate before an invoice exists. Returning false or throwing StopError means the button
// was not clicked; once the click is attempted, a failure leaves as SubmittedFlowError. The public
// wrapper passes no failure pointer and no hook, so both are tested before use.
bool click_after_validation(browser::Page& page, const Json& form_data, const std::vector<FormLine>& lines,
                            const std::optional<browser::Element>& project_input, const StopQuery& stop_requested,
                            std::string* failure, const std::function<void()>& before_submit) {
  Clock& clock = page.clock();
  Check check = wait_until_valid(page, form_data, lines);
  if (!check.result.ok) {
    progress("⚠️ 发票开具前校验未通过，按字段类型尝试修复");
    for (const auto& e : check.result.errors) progress("   - " + e);
    // A second round of checks is worth its wait only if the repair entered something; otherwise
    // the first failed check stands. There is no second repair.
    if (repair_once(page, form_data, lines, project_input, check)) check = wait_until_valid(page, form_data, lines);
  }
  if (!check.result.ok) {
    progress("❌ 发票开具前最终校验失败，已停止点击【发票开具】");
    for (const auto& e : check.result.errors) progress("   - " + e);
    if (failure) *failure = join(check.result.errors, "；", 3);
    return false;
  }
  progress("✅ 发票开具前最终校验通过");
  // The last point at which a stop can still cancel the invoice, placed after the check because
  // the check and repair can take many seconds.
  if (stop_requested && stop_requested()) {
    progress("⚠️ 用户手动停止，已取消点击【发票开具】");
    throw StopError();
  }
  std::optional<browser::Element> button;
  try {
    button = page.find(by::exact_text("发票开具"), 3000ms);
  } catch (const std::exception& e) {
    progress(std::string("⚠️ 点击'发票开具'按钮时发生异常: ") + e.what());
    return false;
  }
  if (!button) {
    progress("⚠️ 未找到'发票开具'按钮");
    return false;
  }
  // Runs while a stop can still interrupt pauses and before the click, so an exception from it
  // leaves with the invoice not submitted.
  if (before_submit) before_submit();
  // Once clicked the invoice may exist: from here on a stop waits for the
  // flow to finish, so the task is never returned to pending and issued twice.
  release_pause_interrupt();
  try {
    button->click();
  } catch (const std::exception& e) {
    // A click that raises may still have reached the site, so this cannot be an ordinary false.
    // The empty result says that neither a number nor a PDF is known yet.
    const std::string reason = std::string("点击'发票开具'按钮时发生异常: ") + e.what();
    progress("⚠️ " + reason);
    throw SubmittedFlowError(reason, {});
  }
  progress("✅ 成功点击'发票开具'按钮");
  human_delay(clock, 2.0, 3.0);
  return true;
}

}  // namespace

// Types the project name but looks for a suggestion matching the keyword, which falls back to the
// name when blank. An attempt fails when no suggestion comes, when it vanishes during the settling
// pause, or when it cannot be clicked. True says that a suggestion was clicked; whether the page
// took it is found out by check_form.
bool select_project_name_option(browser::Page& page, const browser::Element& input, const std::string& project_name_in,
                                const std::string& search_keyword, double wait_timeout_seconds, int attempts) {
  Clock& clock = page.clock();
  std::string project_name = normalize_text(project_name_in);
  std::string keyword = normalize_text(search_keyword);
  if (keyword.empty()) keyword = project_name;
  if (project_name.empty()) {
    progress("❌ 项目名称为空，无法选择商品编码");
    return false;
  }
  Json expected = Json::array();
  for (const auto& t : expected_option_texts(project_name, keyword)) expected.push_back(t);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    progress("✍️ 输入开票项目名称：" + project_name + "（第 " + std::to_string(attempt) + " 次）");
    try {
      input.clear();
    } catch (const std::exception&) {
      // a cell that cannot be cleared is typed into as it is
    }
    try {
      // Unlike a missing suggestion, a typing error ends the call at once, leaving any remaining
      // attempts unused.
      input.type(project_name);
    } catch (const std::exception& e) {
      progress(std::string("❌ 输入项目名称失败: ") + e.what());
      return false;
    }
    const auto deadline = clock.now() + seconds_ms(wait_timeout_seconds);
    Json option;
    while (true) {
      option = run_script(page, "option_find", Json::array({expected}), Json::object());
      if (is_option(option) || clock.now() >= deadline) break;
      sleep_seconds(clock, 0.2);
    }
    if (!is_option(option)) {
      progress("⚠️ " + std::to_string(static_cast<long long>(wait_timeout_seconds)) + " 秒内未等到项目名称候选项");
      continue;
    }
    progress("✅ 找到项目名称候选项：" + json_text(option, "text") + "，等待 2 秒稳定后选择");
    sleep_seconds(clock, 2.0);
    // Searched again after the pause because the list may have been redrawn; the click then uses
    // the current text and position instead of those from two seconds ago.
    option = run_script(page, "option_find", Json::array({expected}), Json::object());
    if (!is_option(option)) {
      progress("⚠️ 等待后项目名称候选项消失，准备重试");
      continue;
    }
    if (!click_option(page, option)) {
      progress("⚠️ 点击项目名称候选项失败");
      continue;
    }
    progress("⏳ 已点击项目名称候选项，等待 2 秒确认页面联动");
    sleep_seconds(clock, 2.0);
    progress("✅ 项目名称候选项已点击，最终是否生效将在开票前统一校验");
    return true;
  }
  return false;
}

namespace {

// Compares the page with the task and collects the differences instead of stopping at the first,
// so one repair pass can deal with several. An empty buyer name, tax id, project or unit in the
// task is not compared, while quantity and price are compared in each row present. The model is
// typed but not checked here.
Check check_form(browser::Page& page, const Json& form_data, const std::vector<FormLine>& lines) {
  Check check;
  ValidationResult& result = check.result;
  Json state = run_script(page, "detail_state", Json::array(), Json::object());
  // An unreadable page turns into an empty object. It has no rows, while the task has at least
  // one, so the row count below keeps such a page from passing.
  if (!state.is_object()) state = Json::object();
  // Filling the lines may have scrolled the buyer fields out of the part of
  // the window the buyer state reads.
  run_script(page, "buyer_into_view", Json::array(), false);
  Json buyer = run_script(page, "buyer_state", Json::array(), Json::object());
  if (!buyer.is_object()) buyer = Json::object();
  result.state = state;
  // The one place that records a difference, which keeps the fault list and the error list in
  // step.
  auto fail = [&](Fault fault, size_t row, std::string text) {
    check.faults.push_back(RowFault{fault, row});
    result.errors.push_back(std::move(text));
  };
  auto mismatch = [](const std::string& label, const std::string& actual, const std::string& expected) {
    return label + "不匹配：当前 " + or_empty_marker(actual) + "，预期 " + expected;
  };

  std::string name = normalize_text(field(form_data, "client_name"));
  std::string actual_name = normalize_text(json_text(buyer, "client_name"));
  if (!name.empty() && name != actual_name) fail(Fault::BuyerName, 0, mismatch("购方名称", actual_name, name));
  std::string tax_id = normalize_text(field(form_data, "tax_id"));
  std::string actual_tax = normalize_text(json_text(buyer, "tax_id"));
  if (!tax_id.empty() && tax_id != actual_tax)
    fail(Fault::BuyerTaxId, 0, mismatch("购方纳税人识别号", actual_tax, tax_id));

  // The first row is read from the state's own members (empty when the page
  // cannot be read), the others from its rows.
  const Json rows = json_array_member(state, "rows");
  for (size_t row = 0; row < lines.size(); ++row) {
    // Rows missing from the page are reported once, by the row count below, instead of as a
    // mismatch for each of their cells.
    if (row > 0 && row >= rows.size()) break;
    const Json& cells = row == 0 ? state : rows[row];
    const FormLine& line = lines[row];
    const std::string at = row_label(lines, row);
    auto cell = [&](const char* key) { return normalize_text(json_text(cells, key)); };
    // The keyword comes first because the suggestion was picked by it, so the cell is expected to
    // hold that text rather than the typed name.
    std::string expected_project = normalize_text(line.keyword);
    if (expected_project.empty()) expected_project = normalize_text(line.project_name);
    if (!expected_project.empty() && expected_project != cell("project_name"))
      fail(Fault::Project, row, at + mismatch("项目名称", cell("project_name"), expected_project));
    if (row == 0 && state.value("popup_visible", false)) fail(Fault::Popup, 0, "项目名称候选弹层仍未关闭");
    std::string unit = normalize_text(line.unit);
    if (!unit.empty() && unit != cell("unit")) fail(Fault::Unit, row, at + mismatch("单位", cell("unit"), unit));
    if (!decimal_equal(cell("quantity"), line.quantity))
      fail(Fault::Quantity, row, at + mismatch("数量", cell("quantity"), normalize_text(line.quantity)));
    if (!decimal_equal(cell("unit_price"), line.price))
      fail(Fault::Price, row, at + mismatch("单价", cell("unit_price"), normalize_text(line.price)));
  }

  // Every line on the form, and nothing else: the invoice's total is the task's.
  if (rows.size() != lines.size())
    fail(Fault::Count, 0, mismatch("明细行数", std::to_string(rows.size()), std::to_string(lines.size())));
  const std::string total = normalize_text(field(form_data, "total_amount"));
  // The total is compared only when the task's own total can be read as a number. The sum runs
  // over the rows on the page, not those of the task, so a surplus row counts too: "¥100.00" and
  // "¥23.50" match a total of "123.50".
  if (auto expected = form_money(total)) {
    std::optional<Decimal> sum = Decimal(0);
    for (const auto& r : rows) {
      auto amount = form_money(normalize_text(json_text(r, "amount")));
      if (!amount) {
        // One unreadable amount voids the whole sum. The check then fails and shows the current
        // total as "<空>" rather than a partial figure.
        sum.reset();
        break;
      }
      *sum += *amount;
    }
    if (!sum || *sum != *expected)
      fail(Fault::Total, 0, mismatch("价税合计", sum ? format_decimal_display(sum->round_to_cents()) : "", total));
  }

  // The page's own messages block the submit even when the fields match. They make a single fault
  // however many there are, and its text quotes up to three.
  std::vector<std::string> messages;
  for (const auto& m : json_array_member(state, "messages"))
    if (m.is_string() && !m.get<std::string>().empty()) messages.push_back(m.get<std::string>());
  if (!messages.empty()) fail(Fault::Messages, 0, "页面存在校验提示：" + join(messages, "；", 3));
  result.ok = result.errors.empty();
  return check;
}

}  // namespace

// Passes an empty merchant configuration, so the keywords of the second and later rows come from
// the task's lines alone.
ValidationResult validate_invoice_detail_before_submit(browser::Page& page, const Json& form_data,
                                                       const std::string& project_name,
                                                       const std::string& search_keyword) {
  return check_form(page, form_data, form_lines(form_data, Json::object(), project_name, search_keyword)).result;
}

bool click_invoice_button_after_validation(browser::Page& page, const Json& form_data, const std::string& project_name,
                                           const std::string& search_keyword,
                                           const std::optional<browser::Element>& project_input,
                                           const StopQuery& stop_requested) {
  return click_after_validation(page, form_data, form_lines(form_data, Json::object(), project_name, search_keyword),
                                project_input, stop_requested, nullptr, {});
}

// Reduces the script's answer to a fixed shape with status, text and clicked. An answer that is no
// object or has an unknown status becomes "absent", which wait_for_success_page treats as nothing
// to act on and keeps polling.
Json check_invoice_submit_confirm_prompt(browser::Page& page, const std::vector<std::string>& keywords) {
  Json absent{{"status", "absent"}, {"text", ""}, {"clicked", false}};
  Json list = Json::array();
  for (const auto& k : keywords) list.push_back(k);
  Json look = run_script(page, "confirm_prompt", Json::array({list}), absent);
  if (!look.is_object()) return absent;
  std::string status = json_text(look, "status");
  if (status != "matched" && status != "unmatched") return absent;
  return Json{{"status", status}, {"text", json_text(look, "text")}, {"clicked", look.value("clicked", false)}};
}

// Works from top to bottom, and steps differ in how much they matter. Trouble with the seller's
// bank fields or with scrolling is reported and the work goes on, whereas a missing project or
// detail cell returns false. True means the submit button was clicked, not that the site has
// issued the invoice.
bool fill_invoice_form(browser::Page& page, const Json& form_data, const Json& merchant_config,
                       const StopQuery& stop_requested, std::string* failure_reason,
                       const std::function<void()>& before_submit) {
  Clock& clock = page.clock();
  std::string failure;
  // Whatever way the step ends, the caller learns the reason found.
  struct Report {
    std::string& failure;
    std::string* out;
    // The destructor covers returns and exceptions alike. The object is declared after the text it
    // refers to, so it is destroyed first and the text is still there to copy. On success it
    // writes an empty reason.
    ~Report() {
      if (out) *out = failure;
    }
  } report{failure, failure_reason};
  progress("🚀 [模块] 开始【填写发票表单】...");
  Json product = first_product(merchant_config);
  std::string keyword = product.is_object() ? json_text(product, "shousuo_guanjianci") : std::string();
  progress("[配置] 使用商品搜索关键词: " + keyword);
  try {
    // Buyer name.
    std::string client_name = field(form_data, "client_name");
    progress("✍️ 输入企业名称：" + client_name);
    auto name_inputs = page.find_all(by::attribute("placeholder", "请输入"));
    // A missing input does not end the step here; the check before submitting reports the name if
    // the page does not hold it.
    if (!name_inputs.empty()) name_inputs[0].type(client_name);
    human_delay(clock, 1.5, 2.5);
    try {
      page.click_at(10, 10);  // away from the fields, so the site takes the name in
    } catch (const std::exception&) {
    }
    human_delay(clock, 1.0, 2.0);

    // Buyer tax id (the site may fill it in itself).
    std::string tax_id = field(form_data, "tax_id");
    progress("✍️ 检查/输入纳税人识别号：" + tax_id);
    if (auto holder = page.find(by::attribute("maxlength", "20"), 2000ms)) {
      auto input = holder->require(by::tag("input"));
      if (input.value() == tax_id) {
        progress("✅ 纳税人识别号已由系统自动带出，免除输入！");
      } else {
        // Cleared first so that a different id already in the field does not run together with the
        // typed one.
        input.clear();
        input.type(tax_id);
      }
    }
    human_delay(clock, 1.0, 2.0);

    // Seller bank name.
    std::string bank_name = field(form_data, "merchant_bank_name");
    progress("✍️ 输入开户银行名称：" + bank_name);
    try {
      // Searches the whole page for the label first, then the second form block. If neither leads
      // to an input the step goes on, and check_form does not compare this field, so the progress
      // lines are where a miss shows.
      std::optional<browser::Element> input;
      if (auto label = page.find(by::contains_text("销方开户银行"), 3000ms))
        input = label->following(by::tag("input"), 3000ms);
      if (!input) {
        auto forms = page.find_all(by::css("form.form-list-wrap__form"), 2000ms);
        if (forms.size() >= 2) {
          if (auto label = forms[1].find(by::contains_text("销方开户银行"), 2000ms))
            input = label->following(by::tag("input"), 2000ms);
        }
      }
      if (input) {
        input->type(bank_name);
        progress("✅ 成功填写销方开户银行: " + bank_name);
      }
    } catch (const std::exception& e) {
      progress(std::string("⚠️ 销方开户银行定位失败，使用备用方案: ") + e.what());
    }
    human_delay(clock, 1.0, 2.0);

    // Seller bank account: the second "银行账号" label belongs to the seller.
    std::string account = field(form_data, "merchant_bank_account");
    progress("✍️ 输入银行账号：" + account);
    try {
      auto labels = page.find_all(by::contains_text("银行账号"), 3000ms);
      if (labels.size() >= 2) {
        if (auto input = labels[1].following(by::tag("input"), 3000ms)) {
          input->clear();
          input->type(account);
          progress("✅ 成功填写销售方银行账号: " + account);
        } else {
          progress("❌ 找到了销售方银行账号标签，但未找到对应的输入框");
        }
      } else if (auto bank_label = page.find(by::contains_text("销方开户银行"), 3000ms)) {
        // With fewer than two account labels, the seller's bank label serves as the anchor and the
        // next account label after it is used, which keeps the buyer's field from being picked.
        auto account_label = bank_label->following(by::contains_text("银行账号"));
        std::optional<browser::Element> input;
        if (account_label) input = account_label->following(by::tag("input"), 3000ms);
        if (input) {
          input->clear();
          input->type(account);
          progress("✅ 成功通过备用方案填写销售方银行账号: " + account);
        }
      } else {
        progress("❌ 无法定位到销售方银行账号区域");
      }
    } catch (const std::exception& e) {
      progress(std::string("❌ 填写销售方银行账号时发生异常: ") + e.what());
    }
    human_delay(clock, 1.0, 2.0);

    // Bring the detail table into view.
    progress("🔍 尝试将后续区域滚动到可视范围...");
    try {
      if (auto total = page.find(by::contains_text("价税合计"), 3000ms)) {
        total->scroll_into_view();
        human_delay(clock, 1.0, 2.0);
        progress("✅ 成功滚动到后续输入区域");
      }
    } catch (const std::exception& e) {
      progress(std::string("⚠️ 页面滚动时发生异常: ") + e.what());
    }

    // Project name.
    progress("🔍 查找项目名称输入框...");
    std::optional<browser::Element> project_input;
    std::string project_name;
    std::vector<FormLine> lines;
    try {
      auto header = page.find(by::contains_text("项目名称"), 3000ms);
      if (!header) {
        progress("⚠️ 页面上未找到 '项目名称' 文本标签");
        return false;
      }
      // The input has no label of its own, so it is reached in steps: the column heading, the row
      // number after it, then the first input behind that, or a textarea if there is none.
      auto row_number = header->following(by::contains_text("1"), 3000ms);
      if (!row_number) {
        progress("⚠️ 找到了表头，但未定位到明细行序号 1");
        return false;
      }
      project_input = row_number->following(by::tag("input"), 3000ms);
      if (!project_input) project_input = row_number->following(by::tag("textarea"), 2000ms);
      if (!project_input) {
        progress("⚠️ 找到了明细行序号 1，但没找到它后面的输入框");
        return false;
      }
      project_name = normalize_text(field(form_data, "project_name"));
      // The task's own name takes precedence, and the merchant's first product stands in when it
      // is blank. The rows are built after this choice, so the typing and the later check use the
      // same name.
      if (project_name.empty() && product.is_object()) {
        project_name = json_text(product, "shangpin_jiancheng");
        progress("[提示] 任务中未指定项目名称，使用商户配置中的商品名称: " + project_name);
      }
      lines = form_lines(form_data, merchant_config, project_name, keyword);
      if (!select_project_name_option(page, *project_input, project_name, keyword, 10.0, 2)) {
        progress("❌ 未能选择项目名称候选项，停止本单开票");
        failure = row_label(lines, 0) + "项目名称无法从候选项中选择：" + or_empty_marker(project_name);
        return false;
      }
    } catch (const StopError&) {
      // Passed on ahead of the general handler, which would report a stop as a failed lookup and
      // return false.
      throw;
    } catch (const std::exception& e) {
      progress(std::string("⚠️ 项目名称定位发生异常: ") + e.what());
      return false;
    }

    // Detail row: specification, then unit, quantity and unit price by TAB.
    progress("🔍 查找项目明细输入框...");
    try {
      progress("🔍 尝试定位发票明细行（项目明细）...");
      auto info = page.find(by::contains_text("开票信息"), 3000ms);
      if (!info) {
        progress("⚠️ 未找到'开票信息'区域");
        return false;
      }
      auto row_number = info->following(by::exact_text("1"), 3000ms);
      if (!row_number) {
        progress("⚠️ 未找到明细行序号 1");
        return false;
      }
      auto inputs = row_number->following_all(by::tag("input"));
      // Counts the inputs after the row number before typing starts. With fewer than four the
      // expected cells are not there, and keystrokes sent by focus could end up elsewhere.
      if (inputs.size() < 4) {
        progress("⚠️ 输入框数量不足，找到 " + std::to_string(inputs.size()) + " 个");
        return false;
      }
      progress("✍️ 按顺序填写项目明细...");
      progress("🔍 确保规格型号输入框有焦点...");
      // The first input after the row number took the project name, and the model cell follows it.
      // If it is not found, typing carries on from the current focus.
      auto spec_input = row_number->following_nth(by::tag("input"), 2);
      type_line_cells(page, spec_input ? &*spec_input : nullptr, lines[0]);
      // The remaining rows are added and typed before the check, which expects the page to hold
      // all of the task's rows and their full total.
      if (!fill_further_lines(page, lines, stop_requested, failure)) return false;
      progress("✅ 项目明细全部填写完成");
      progress("🔍 开票前校验项目明细并准备点击'发票开具'按钮...");
      if (!click_after_validation(page, form_data, lines, project_input, stop_requested, &failure, before_submit))
        return false;
    } catch (const StopError&) {
      throw;
    } catch (const SubmittedFlowError&) {
      // Has to leave unchanged: turned into false, it would tell the caller that nothing was
      // submitted, although the click may have gone through. The outer handlers pass it on for the
      // same reason.
      throw;
    } catch (const std::exception& e) {
      progress(std::string("❌ 填写项目明细时发生异常: ") + e.what());
      return false;
    }
    progress("🎉 发票表单全部填写完毕！等待确认...");
    return true;
  } catch (const StopError&) {
    throw;
  } catch (const SubmittedFlowError&) {
    throw;
  } catch (const std::exception& e) {
    progress(std::string("❌ 自动填写表单时出现逻辑错误或元素未找到：") + e.what());
    return false;
  }
}

}  // namespace kavori::taxsite
