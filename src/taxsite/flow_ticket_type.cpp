/*
 * Polls the page and its frames for the drawer, then works in the frame where it was seen: pick
 * the type unless it is already set, then confirm. A script error reads as a false answer, so a
 * step that breaks ends in false like one that finds nothing.
 */
#include "taxsite/flow_ticket_type.hpp"

#include "taxsite/utils_rpa.hpp"

#include <algorithm>
#include <optional>

namespace kavori::taxsite {

bool ensure_ordinary_invoice_ticket_type(browser::Page& page, double timeout_seconds) {
  Clock& clock = page.clock();
  // A timeout below 1 s is raised to 1 s.
  const auto deadline = clock.now() + seconds_ms(std::max(timeout_seconds, 1.0));
  std::optional<std::string> context;
  while (true) {
    for (const auto& frame : page_and_frames(page)) {
      if (run_script_bool(page, "drawer_visible", Json::array(), frame)) {
        if (run_script_bool(page, "drawer_visible", Json::array(), frame)) context = frame;
        break;
      }
    }
    // The deadline is tested after a scan, so at least one scan runs however slow the scripts are.
    if (context || clock.now() >= deadline) break;
    sleep_seconds(clock, 0.5);
  }
  if (!context) {
    progress("未出现选择开具信息抽屉，无需选择票类");
    return true;
  }
  progress("检测到选择开具信息抽屉");
  if (run_script_bool(page, "drawer_already_ordinary", Json::array(), *context)) {
    progress("票类已是普通发票");
  } else {
    if (!run_script_bool(page, "drawer_open_selector", Json::array(), *context)) {
      progress("未能打开票类选择框");
      return false;
    }
    sleep_seconds(clock, 1.5);
    if (!run_script_bool(page, "drawer_pick_option", Json::array(), *context)) {
      progress("未找到普通发票选项");
      return false;
    }
    sleep_seconds(clock, 1.0);
    progress("已选择普通发票");
  }
  if (!run_script_bool(page, "drawer_confirm", Json::array(), *context)) {
    progress("未找到选择开具信息抽屉的确定按钮");
    return false;
  }
  sleep_seconds(clock, 2.0);
  progress("已确认票类: 普通发票");
  return true;
}

}  // namespace kavori::taxsite
