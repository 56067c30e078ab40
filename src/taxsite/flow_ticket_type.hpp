#pragma once
// The "选择开具信息" drawer that asks for the ticket type before the form.
#include "browser/page.hpp"

namespace kavori::taxsite {

// True when no drawer shows up within the timeout, or when it was confirmed
// with "普通发票"; false when the drawer is there but cannot be handled.
bool ensure_ordinary_invoice_ticket_type(browser::Page& page, double timeout_seconds = 3.0);

}  // namespace kavori::taxsite
