#pragma once
// From the workbench to the blue-invoice entry form.
#include "browser/page.hpp"

namespace kavori::taxsite {

// True when the invoice business hall ("发票业务") is open. Errors propagate.
bool enter_invoice_business(browser::Page& page);
// From the hall through "蓝字发票开具", "立即开票" and the ticket-type dialog
// (choosing "普通发票" with the keyboard) to the loaded entry form.
bool navigate_to_invoice_form(browser::Page& page);

}  // namespace kavori::taxsite
