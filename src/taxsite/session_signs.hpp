#pragma once
// The signs by which the tax site shows that its login is gone, in one place:
// the login page (a QR code to scan) and the dialog saying the login expired.
#include "browser/page.hpp"

#include <string>
#include <vector>

namespace kavori::taxsite {

// Texts of the dialog that tells the login has expired.
const std::vector<std::string>& expired_dialog_signs();
// Texts of the login page.
const std::vector<std::string>& login_page_signs();
// The dialog's buttons that lead to the login page.
const std::vector<std::string>& relogin_button_texts();

enum class TaxSiteLogin { logged_in, login_page, expired_dialog };

// One look at the tab. The browser library's errors (a tab that is gone or
// does not answer) pass through: they are no sign either way.
TaxSiteLogin look_at_tax_site_login(browser::Page& page);

// Brings the tab to the front on the login page: through the dialog's
// re-login button, else by opening the tax URL (the site answers a lost login
// with its login page). Errors pass through.
void show_tax_site_login(browser::Page& page, const std::string& tax_url);

}  // namespace kavori::taxsite
