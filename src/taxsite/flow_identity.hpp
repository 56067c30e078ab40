#pragma once
// Makes the tax site act for the invoicing entity a task belongs to.
#include "browser/page.hpp"

#include <string>

namespace kavori::taxsite {

// True when the target entity is (or was made) the active one. Switching goes
// through the user-name menu, the account centre and "身份切换". An error of
// the first look propagates; any later error answers false.
bool ensure_correct_identity(browser::Page& page, const std::string& target_merchant);

// Quoting helpers for selectors built around a value.
std::string css_string_literal(const std::string& value);
std::string xpath_string_literal(const std::string& value);

}  // namespace kavori::taxsite
