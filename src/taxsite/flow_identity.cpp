/*
 * Moves the tax site to the entity a task names by driving its menus with randomised pauses. One
 * lookup of the title decides whether anything is clicked at all; after that, each click opens the
 * view the next lookup needs, so the order is fixed. The entity name enters the selectors through
 * the two quoting functions, which keep quotes inside a name from ending the literal early.
 */
#include "taxsite/flow_identity.hpp"

#include "browser/element.hpp"
#include "taxsite/utils_rpa.hpp"

namespace kavori::taxsite {

using namespace std::chrono_literals;
namespace by = browser::by;

std::string css_string_literal(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      // A raw newline would break a CSS string, so its hex escape is written; the trailing space
      // ends the escape, so a following "b" is not read as another hex digit.
      out += "\\a ";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string xpath_string_literal(const std::string& value) {
  if (value.find('"') == std::string::npos) return "\"" + value + "\"";
  if (value.find('\'') == std::string::npos) return "'" + value + "'";
  // Both quote kinds: concat("...", '"', "...").
  std::string out = "concat(";
  // XPath 1.0 literals have no escapes, so the value is cut at each double quote: a"b'c gives
  // concat("a", '"', "b'c").
  std::string part;
  for (char c : value) {
    if (c == '"') {
      out += "\"" + part + "\", '\"', ";
      part.clear();
    } else {
      part += c;
    }
  }
  return out + "\"" + part + "\")";
}

bool ensure_correct_identity(browser::Page& page, const std::string& target_merchant) {
  Clock& clock = page.clock();
  // The active entity stands at the top left; switching needlessly risks the site's risk controls.
  if (page.find(by::css(".leftTopItem .title[title=" + css_string_literal(target_merchant) + "]"), 2000ms)) {
    progress("当前开票主体已是目标主体: " + target_merchant);
    return true;
  }
  try {
    human_delay(clock, 1.5, 3.0);
    auto menu = page.find(by::css(".tdesign-demo-dropdown__text"), 10000ms);
    if (!menu) {
      progress("未找到用户名菜单，当前页面不是工作台，无法切换开票主体");
      return false;
    }
    progress("切换开票主体: " + target_merchant);
    menu->hover();
    human_delay(clock, 1.5, 2.5);
    page.require(by::xpath(R"(//span[contains(@class, "grBtnTitle") and contains(text(), "账户中心")])")).click();
    human_delay(clock, 2.0, 3.5);
    page.require(by::contains_text("身份切换")).click();
    human_delay(clock, 1.5, 3.0);
    // A name can be the start of another's ("X有限公司" and "X有限公司上海分公司"):
    // the row whose cell reads exactly the name wins over one that merely contains it.
    const std::string name = xpath_string_literal(target_merchant);
    auto row = page.require(by::xpath("//tr[contains(@class, \"el-table__row\") and contains(., " + name + ")]"));
    // Looks once without waiting, since the rows are already there; with no exact cell, the
    // containing row is kept.
    if (auto exact = page.find(
            by::xpath("//tr[contains(@class, \"el-table__row\") and ./td[normalize-space(.) = " + name + "]]"),
            Millis(0)))
      row = *exact;
    row.require(by::contains_text("切换")).click();
    human_delay(clock, 1.5, 3.0);
    page.require(by::xpath(R"(//button[contains(@class, "el-button--primary") and contains(., "确定")])")).click();
    human_delay(clock, 3.0, 5.0);
    progress("已切换开票主体: " + target_merchant);
    return true;
  } catch (const std::exception& e) {
    progress(std::string("切换开票主体失败: ") + e.what());
    return false;
  }
}

}  // namespace kavori::taxsite
