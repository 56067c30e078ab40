#pragma once
// Filling the blue-invoice form, the check of what it holds before
// "发票开具", one repair pass, the click, and the confirmation prompt after it.
#include "browser/element.hpp"
#include "browser/page.hpp"
#include "core/json.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavori::taxsite {

using StopQuery = std::function<bool()>;

// Prompts after "发票开具" that may be confirmed automatically.
inline const std::vector<std::string> INVOICE_SUBMIT_CONFIRM_KEYWORDS = {"当前未查询到购买方纳税人信息"};

// form_data and merchant_config are the maps of the task mapping (keys
// client_name, tax_id, ..., lines, total_amount, shanghu_ming, shangpin_list).
// Every line goes on a row of its own, rows after the first added through the
// site's "增行"; the check before the click covers every row, the row count
// and the total. True only when "发票开具" was clicked after a passing check;
// throws StopError when a stop was requested before that click. On false,
// failure_reason (when given) receives what a merchant should read, or ""
// when the step has nothing to add to its progress lines. before_submit runs
// right before the click; a click that fails after it throws
// SubmittedFlowError, since the site may have taken it.
bool fill_invoice_form(browser::Page& page, const Json& form_data, const Json& merchant_config,
                       const StopQuery& stop_requested = {}, std::string* failure_reason = nullptr,
                       const std::function<void()>& before_submit = {});

// Types the project name and clicks the suggestion that reads exactly the
// search keyword (or the name when there is no keyword).
bool select_project_name_option(browser::Page& page, const browser::Element& input, const std::string& project_name,
                                const std::string& search_keyword, double wait_timeout_seconds = 10.0,
                                int attempts = 2);

struct ValidationResult {
  bool ok = false;
  std::vector<std::string> errors;
  Json state = Json::object();  // the detail state read from the page
};

ValidationResult validate_invoice_detail_before_submit(browser::Page& page, const Json& form_data,
                                                       const std::string& project_name,
                                                       const std::string& search_keyword);

bool click_invoice_button_after_validation(browser::Page& page, const Json& form_data, const std::string& project_name,
                                           const std::string& search_keyword,
                                           const std::optional<browser::Element>& project_input,
                                           const StopQuery& stop_requested = {});

// One look: {status: absent|matched|unmatched, text, clicked}.
Json check_invoice_submit_confirm_prompt(browser::Page& page,
                                         const std::vector<std::string>& keywords = INVOICE_SUBMIT_CONFIRM_KEYWORDS);

}  // namespace kavori::taxsite
