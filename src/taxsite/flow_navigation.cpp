/*
 * Opens the invoice hall, then walks from it to the entry form one screen at a time. Before going
 * on, the walk looks for the element or script answer the next step depends on, and a missing one
 * ends it with a progress line and false. Page scripts take over for an entry the locators miss
 * and for the whole type dialog, whose steps all run in the one frame found to hold it.
 */
#include "taxsite/flow_navigation.hpp"

#include "browser/element.hpp"
#include "taxsite/utils_rpa.hpp"

#include <cmath>

namespace kavori::taxsite {

using namespace std::chrono_literals;
namespace by = browser::by;

namespace {

// A normal click that throws is retried as a script click; an error from that second click reaches
// the caller.
void click_with_fallback(const browser::Element& element) {
  try {
    element.click();
  } catch (const std::exception&) {
    element.click_by_script();
  }
}

// A script whose errors must reach the caller.
Json call_script(browser::Page& page, std::string_view name, const std::string& frame_id = {}) {
  return page.call(page_script(name), Json::array(), frame_id);
}

// A non-string answer becomes an empty string, so comparing it with an expected status word simply
// fails.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

}  // namespace

bool enter_invoice_business(browser::Page& page) {
  Clock& clock = page.clock();
  if (page.find(by::xpath(R"(//div[contains(@class, "second-level-header__left-title")]//span[text()="发票业务"])"),
                2000ms)) {
    progress("发票业务大厅已打开");
    return true;
  }
  auto item = page.find(by::contains_text("发票业务"), 15000ms);
  if (!item) {
    progress("未找到发票业务菜单");
    return false;
  }
  item->click();
  human_delay(clock, 1.0, 2.0);
  progress("已进入发票业务");
  return true;
}

bool navigate_to_invoice_form(browser::Page& page) {
  Clock& clock = page.clock();
  const browser::Query locators[] = {
      by::xpath(R"(//div[contains(@class, "app_name__bold") and contains(text(), "蓝字发票")])"),
      by::xpath(R"(//*[contains(text(), "蓝字发票开具")])"),
      by::xpath(R"(//*[contains(text(), "蓝字发票") and contains(text(), "开具")])"),
      by::contains_text("蓝字发票开具"),
      by::contains_text("蓝字发票"),
  };
  // 1. The first locator whose element is displayed; else the last outcome that did not raise.
  std::optional<browser::Element> entry;
  for (const auto& query : locators) {
    try {
      // Each locator may wait up to 5 s, so five misses cost about 25 s before the script below
      // gets its turn.
      auto found = page.find(query, 5000ms);
      entry = found;
      if (found && found->is_displayed()) break;
    } catch (const std::exception&) {
      // a failing locator is skipped
    }
  }
  bool clicked = false;
  if (!entry) {
    // 2. The entry-finding script, clicked at the element's centre.
    Json found = call_script(page, "entry_finder");
    if (found.is_object() && found.value("found", false)) {
      // The target is the middle of the box: x 100 with width 50 gives 125. A missing number
      // counts as 0.
      double x = found.value("x", 0.0) + found.value("width", 0.0) / 2;
      double y = found.value("y", 0.0) + found.value("height", 0.0) / 2;
      progress("通过页面脚本找到蓝字发票入口: " + text_of(found["text"]));
      if (x > 0 && y > 0) {
        page.click_at(std::floor(x), std::floor(y));
        human_delay(clock, 2.0, 3.5);
      }
      clicked = true;
    }
  }
  if (!entry && !clicked) {
    progress("未找到蓝字发票开具入口");
    return false;
  }
  if (entry) {
    click_with_fallback(*entry);
    human_delay(clock, 2.0, 3.5);
  }

  auto now_button = page.find(by::contains_text("立即开票"), 30000ms, browser::WaitFor::Visible);
  if (!now_button) {
    progress("未找到立即开票按钮");
    return false;
  }
  human_delay(clock, 2.0, 3.0);
  click_with_fallback(*now_button);
  human_delay(clock, 2.0, 3.0);

  if (!page.find(by::css(".t-dialog"), 15000ms, browser::WaitFor::Visible)) {
    progress("点击立即开票后未出现票类选择弹窗");
    return false;
  }
  human_delay(clock, 2.0, 3.0);

  // The dialog may live in the page or in one of its frames.
  std::optional<std::string> context;
  // The empty id stands for the page itself and is tried first. That is why context is optional:
  // "" means the dialog is in the page, no value means it was found nowhere.
  for (const auto& frame : page_and_frames(page)) {
    if (run_script_bool(page, "dialog_present", Json::array(), frame)) {
      context = frame;
      break;
    }
  }
  if (!context) {
    progress("未找到票类选择弹窗所在的页面或框架");
    return false;
  }
  // A script error yields the empty fallback, so it ends the walk just like an answer other than
  // SUCCESS.
  if (text_of(run_script(page, "dialog_open_select", Json::array(), "", *context)) != "SUCCESS") {
    progress("未能打开票类下拉框");
    return false;
  }
  sleep_seconds(clock, 2.0);
  sleep_seconds(clock, 3.0);
  if (!run_script_bool(page, "dialog_option_visible", Json::array(), *context)) {
    progress("票类下拉框中未出现普通发票");
    return false;
  }
  if (text_of(run_script(page, "dialog_keyboard", Json::array(), "", *context)) != "KEYBOARD_SENT") {
    progress("未找到票类输入框，无法用键盘选择");
    return false;
  }
  sleep_seconds(clock, 2.0);
  // This check only picks the progress line; the confirm step follows either way.
  progress(run_script_bool(page, "dialog_value_check", Json::array(), *context) ? "票类已选择: 普通发票"
                                                                                : "票类输入框未显示普通发票，继续确认");
  human_delay(clock, 0.5, 1.0);
  if (text_of(run_script(page, "dialog_confirm", Json::array(), "", *context)) != "SUCCESS") {
    progress("未找到票类弹窗的确定按钮");
    return false;
  }
  human_delay(clock, 0.5, 1.0);
  // Up to 30 looks with a 1 s pause after each, so about 30 s plus the scripts' own time. An
  // answer that is not a boolean counts as not ready, while a script error leaves the function.
  for (int attempt = 0; attempt < 30; ++attempt) {
    Json ready = call_script(page, "form_entry_ready");
    if (ready.is_boolean() && ready.get<bool>()) {
      human_delay(clock, 2.0, 3.5);
      progress("开票页面已加载");
      return true;
    }
    sleep_seconds(clock, 1.0);
  }
  progress("等待开票页面加载超时");
  return false;
}

}  // namespace kavori::taxsite
