#pragma once
// The invoice mail's subject and body, built from a task record. Neither the
// merchant's invoice subject nor the buyer is named in it.
#include "core/json.hpp"

#include <string>
#include <string_view>

namespace kavori {

struct InvoiceEmailMessage {
  std::string subject;
  std::string body;
};

// The task's total as mail text: trimmed; a decimal number is written without
// trailing zeros and without exponent ("88.50" -> "88.5", "121.00" -> "121",
// "1e3" -> "1000"); any other text stays as it is; empty stays empty.
std::string invoice_amount_text(std::string_view total_amount);

// The trimmed names of the lines that are objects with a name, joined with
// "、"; without any, the trimmed product_name, else product_names, else "发票".
std::string invoice_product_text(const Json& items, std::string_view product_name = {},
                                 std::string_view product_names = {});

// "发票请查收-{product}-发票金额({amount}元)" as subject and body; an empty amount reads "0".
InvoiceEmailMessage build_invoice_email_message(std::string_view total_amount, const Json& items,
                                                std::string_view product_name = {},
                                                std::string_view product_names = {});

// From a task as a JSON object (members total_amount, items, and the optional
// product_name / product_names of older task shapes).
InvoiceEmailMessage build_invoice_email_message(const Json& task);

// From a task record struct (members total_amount and items).
template <class Task>
requires requires(const Task& t) {
  { t.total_amount } -> std::convertible_to<std::string_view>;
  { t.items } -> std::convertible_to<const Json&>;
}
InvoiceEmailMessage build_invoice_email_message(const Task& task) {
  return build_invoice_email_message(std::string_view(task.total_amount), static_cast<const Json&>(task.items));
}

}  // namespace kavori
