/*
 * Waits for the invoice form to be ready, then gives the bank account prompt a short time to
 * appear; when it does, the box against showing it again this week is ticked before the prompt is
 * closed. Readiness is settled first, so the wait for the prompt is counted from a form that can
 * show it. The checks poll scripts in the page and its frames, and the frame in which the prompt
 * was seen is kept for the tick and dismiss scripts.
 */
#include "taxsite/flow_bank_account_prompt.hpp"

#include "taxsite/utils_rpa.hpp"

#include <algorithm>
#include <optional>

namespace kavori::taxsite {

bool invoice_form_ready(browser::Page& page) {
  for (const auto& frame : page_and_frames(page))
    if (run_script_bool(page, "form_ready", Json::array(), frame)) return true;
  return false;
}

bool wait_for_invoice_form_ready(browser::Page& page, double timeout_seconds) {
  Clock& clock = page.clock();
  const auto deadline = clock.now() + seconds_ms(std::max(timeout_seconds, 0.5));
  while (true) {
    if (invoice_form_ready(page)) return true;
    if (clock.now() >= deadline) return false;
    sleep_seconds(clock, 0.3);
  }
}

bool handle_missing_bank_account_prompt(browser::Page& page, double ready_timeout_seconds, double wait_seconds) {
  Clock& clock = page.clock();
  if (!wait_for_invoice_form_ready(page, ready_timeout_seconds)) {
    progress("开票页面未就绪，无法检查银行账号提示");
    return false;
  }
  const auto deadline = clock.now() + seconds_ms(std::max(wait_seconds, 0.0));
  std::optional<std::string> context;
  while (true) {
    for (const auto& frame : page_and_frames(page)) {
      if (run_script_bool(page, "prompt_visible", Json::array(), frame)) {
        context = frame;
        break;
      }
    }
    if (context) break;
    if (clock.now() >= deadline) {
      progress("未出现银行账号提示弹窗");
      return true;
    }
    sleep_seconds(clock, 0.2);
  }
  progress("检测到银行账号提示弹窗");
  if (!run_script_bool(page, "prompt_tick", Json::array(), *context)) {
    progress("未能勾选本周不再提示");
    return false;
  }
  // The tick is read back for up to a second before the prompt is dismissed. If it never shows as
  // ticked, the prompt stays open and the result is false.
  const auto tick_deadline = clock.now() + seconds_ms(1.0);
  bool ticked = false;
  while (true) {
    if (run_script_bool(page, "prompt_ticked", Json::array(), *context)) {
      ticked = true;
      break;
    }
    if (clock.now() >= tick_deadline) break;
    sleep_seconds(clock, 0.1);
  }
  if (!ticked) {
    progress("本周不再提示未显示为已勾选，保留提示弹窗");
    return false;
  }
  if (!run_script_bool(page, "prompt_dismiss", Json::array(), *context)) {
    progress("未找到我知道了按钮");
    return false;
  }
  sleep_seconds(clock, 2.0);
  progress("已关闭银行账号提示弹窗");
  return true;
}

}  // namespace kavori::taxsite
