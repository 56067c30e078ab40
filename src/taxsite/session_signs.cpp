/*
 * Holds the texts that show a lost login and passes them to the page scripts as arguments, so
 * detection and re-login work from the same lists. Re-login probes the tab first, tries the
 * dialog's button, polls for the login page and falls back on navigation.
 */
#include "taxsite/session_signs.hpp"

#include "taxsite/utils_rpa.hpp"

namespace kavori::taxsite {

const std::vector<std::string>& expired_dialog_signs() {
  static const std::vector<std::string> signs = {"登录状态已失效", "登录已失效", "会话已过期"};
  return signs;
}

const std::vector<std::string>& login_page_signs() {
  static const std::vector<std::string> signs = {"扫描二维码登录"};
  return signs;
}

const std::vector<std::string>& relogin_button_texts() {
  static const std::vector<std::string> texts = {"重新登录", "去登录"};
  return texts;
}

TaxSiteLogin look_at_tax_site_login(browser::Page& page) {
  const Json answer =
      page.call(page_script("session_probe"), Json::array({expired_dialog_signs(), login_page_signs()}));
  const std::string state = answer.is_string() ? answer.get<std::string>() : std::string();
  if (state == "expired_dialog") return TaxSiteLogin::expired_dialog;
  if (state == "login_page") return TaxSiteLogin::login_page;
  // Any other answer, including one that is not a string, counts as logged in.
  return TaxSiteLogin::logged_in;
}

void show_tax_site_login(browser::Page& page, const std::string& tax_url) {
  page.activate();
  // Already on the login page, or logged in again meanwhile: nothing to do.
  if (look_at_tax_site_login(page) != TaxSiteLogin::expired_dialog) return;
  // A script error gives false here and leads to the navigation below.
  if (run_script_bool(page, "session_relogin", Json::array({expired_dialog_signs(), relogin_button_texts()}))) {
    Clock& clock = page.clock();
    const auto deadline = clock.now() + std::chrono::milliseconds(3000);
    while (clock.now() < deadline) {
      if (look_at_tax_site_login(page) == TaxSiteLogin::login_page) return;
      sleep_seconds(clock, 0.3);
    }
  }
  // Also reached when the button was clicked but no login page showed within 3 s; an empty URL
  // leaves the tab where it is.
  if (!tax_url.empty()) page.navigate(tax_url);
}

}  // namespace kavori::taxsite
