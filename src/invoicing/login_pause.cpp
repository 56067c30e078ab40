// The runner's pause on a lost tax-site login (see invoicing/session_watch.hpp).
#include "invoicing/auto_invoice_runner.hpp"

namespace kavori {

// Only a clear logged_out counts as lost. With no check function, no manager or no open tab the
// answer is false, and so it is for unknown, so a tab that does not answer never pauses a run.
bool AutoInvoiceRunner::login_lost() const {
  if (!watch_ || !browser_manager_ || !browser_manager_->page()) return false;
  try {
    return watch_.check(*browser_manager_->page()) == TaxSiteLoginState::logged_out;
  } catch (...) {
    return false;  // a look that fails is no sign of a lost login
  }
}

LoginPauseEnd AutoInvoiceRunner::pause_for_login() {
  // Needs a manager with an open page, which a true login_lost() has just established.
  const browser::Page page = *browser_manager_->page();
  auto tell = [this](bool paused) {
    if (!on_login_pause_) return;
    try {
      on_login_pause_(paused);
    } catch (...) {
    }
  };
  log(LOGIN_LOST_TEXT);
  tell(true);
  if (watch_.show_login) {
    try {
      watch_.show_login(page, browser_manager_->tax_url());
    } catch (const std::exception& e) {
      log(std::string("未能打开税局登录页面: ") + e.what());
    }
  }
  Clock& clock = watch_.clock ? *watch_.clock : page.clock();
  const auto since = clock.now();
  while (true) {
    // The wait comes before the look, so a stop is noticed before the tab is asked again.
    if (!clock.sleep_for(watch_.check_interval, stop_.get()) || stop_->is_set()) {
      tell(false);
      return LoginPauseEnd::stopped;
    }
    TaxSiteLoginState state = TaxSiteLoginState::unknown;
    try {
      state = watch_.check(page);
    } catch (...) {
    }
    if (state == TaxSiteLoginState::logged_in) {
      log(LOGIN_BACK_TEXT);
      tell(false);
      return LoginPauseEnd::resumed;
    }
    // Tested after the look, so a login found in the last round still resumes the run.
    if (clock.now() - since >= watch_.wait_limit) {
      log(LOGIN_GIVEN_UP_TEXT);
      tell(false);
      return LoginPauseEnd::gave_up;
    }
  }
}

}  // namespace kavori
