#pragma once
// The runner's watch on the tax site's login. Before each task, and when a
// task fails, the runner looks at the tab; on a lost login the run pauses
// instead of failing task after task, looks again every 3 s and goes on with
// the same task once the merchant has scanned the login code again. A stop
// ends the pause at once; after 10 minutes the run ends, the remaining tasks
// still waiting.
#include "browser/page.hpp"
#include "core/clock.hpp"

#include <functional>
#include <string>

namespace kavori {

inline constexpr Millis LOGIN_CHECK_INTERVAL{3000};
inline constexpr Millis LOGIN_WAIT_LIMIT{10 * 60 * 1000};

// The texts of a pause, for the log and the notification window.
inline constexpr const char* LOGIN_LOST_TITLE = "税局登录已失效";
inline constexpr const char* LOGIN_LOST_TEXT =
    "税局登录已失效，自动开票已暂停：请在税局浏览器中扫码重新登录，登录后将自动继续开票";
inline constexpr const char* LOGIN_BACK_TEXT = "税局已重新登录，继续自动开票";
inline constexpr const char* LOGIN_GIVEN_UP_TEXT =
    "税局登录失效已超过 10 分钟，本次自动开票已停止，剩余任务保持等待开票";

enum class TaxSiteLoginState {
  logged_in,
  logged_out,  // the site shows a sign of a lost login
  unknown,     // the tab did not answer: no sign either way
};

struct SessionWatch {
  // One look at the tab.
  std::function<TaxSiteLoginState(const browser::Page& page)> check;
  // Brings the tab to the front on the login page (tax_url: the site's address).
  std::function<void(const browser::Page& page, const std::string& tax_url)> show_login;
  Millis check_interval = LOGIN_CHECK_INTERVAL;
  Millis wait_limit = LOGIN_WAIT_LIMIT;
  Clock* clock = nullptr;  // the page's clock when null

  explicit operator bool() const { return static_cast<bool>(check); }
};

// Told true when a pause begins and false when it ends (resumed, stopped or given up).
using LoginPauseFn = std::function<void(bool paused)>;

enum class LoginPauseEnd { resumed, stopped, gave_up };

}  // namespace kavori
