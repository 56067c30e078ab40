#pragma once
// The prompt about missing bank account details ("本周不再提示" / "我知道了").
#include "browser/page.hpp"

namespace kavori::taxsite {

// The blue-invoice form is ready in the page or one of its frames.
bool invoice_form_ready(browser::Page& page);
bool wait_for_invoice_form_ready(browser::Page& page, double timeout_seconds = 20.0);

// True when the form is ready and the prompt is absent or was ticked and dismissed.
bool handle_missing_bank_account_prompt(browser::Page& page, double ready_timeout_seconds = 20.0,
                                        double wait_seconds = 3.0);

}  // namespace kavori::taxsite
