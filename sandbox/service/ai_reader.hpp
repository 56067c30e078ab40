#pragma once
// The simulated AI recognition: a deterministic, rule-based reader of a
// pasted message (company name, tax id, e-mail, amount, remark).
#include "util.hpp"

namespace kavori::sandbox {

// Members buyer_name, buyer_tax_id, buyer_email, total_amount, note; each ""
// when nothing was recognised.
Json read_invoice_text(const std::string& text);

}  // namespace kavori::sandbox
