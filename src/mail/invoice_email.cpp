/*
 * Turns a task's total and line items into one sentence that serves as both subject and body of
 * the mail. The amount is rewritten as plain decimal text where it parses as a number, the product
 * part falls back step by step to a fixed word, and the JSON overload only extracts members before
 * handing over to the overload that builds the text.
 */
#include "mail/invoice_email.hpp"

#include "core/text.hpp"

#include <optional>

namespace kavori {
namespace {

// Decimal exponents beyond this cannot sensibly be written out digit by digit.
constexpr long MAX_PLAIN_EXPONENT = 1000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Plain positional text of a decimal number without trailing zeros; none when
// the text is not a decimal number (sign, digits with an optional point, an
// optional exponent).
std::optional<std::string> plain_decimal(std::string_view text) {
  // The value is kept as a digit string and a power of ten, so no binary floating point can round
  // the amount. "88.50" is read as digits 8850 with two fraction digits.
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::string digits;
  std::size_t fraction_digits = 0;
  while (i < text.size() && is_digit(text[i])) digits += text[i++];
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) {
      digits += text[i++];
      ++fraction_digits;
    }
  }
  if (digits.empty()) return std::nullopt;
  long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponent_negative = text[i++] == '-';
    if (i >= text.size() || !is_digit(text[i])) return std::nullopt;
    while (i < text.size() && is_digit(text[i])) {
      exponent = exponent * 10 + (text[i++] - '0');
      // Checked after each digit so that a long exponent cannot overflow. The bound is looser than
      // the final one because fraction digits and trailing zeros still shift the exponent
      // afterwards.
      if (exponent > MAX_PLAIN_EXPONENT * 10) return std::nullopt;
    }
    if (exponent_negative) exponent = -exponent;
  }
  // Leftover characters, such as a currency sign or a thousands separator, make the whole text a
  // non-number.
  if (i != text.size()) return std::nullopt;

  // From here the value is digits times ten to the exponent: 8850 with -2 for "88.50", then 885
  // with -1 once the trailing zero is dropped.
  exponent -= static_cast<long>(fraction_digits);
  std::size_t first = digits.find_first_not_of('0');
  // Zero in any spelling, "-0.00" included, becomes "0" without a sign. Past this point a nonzero
  // digit leads, which also stops the loop below before the string runs empty.
  if (first == std::string::npos) return std::string("0");
  digits.erase(0, first);
  while (digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  if (exponent > MAX_PLAIN_EXPONENT || exponent < -MAX_PLAIN_EXPONENT) return std::nullopt;

  std::string out = negative ? "-" : "";
  if (exponent >= 0) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent), '0');
  } else {
    auto places = static_cast<std::size_t>(-exponent);
    // With 885 and one place the point falls inside the digits, giving "88.5". With 5 and two
    // places the digits are too few, so one zero is padded in and the result is "0.05".
    if (digits.size() > places) {
      out += digits.substr(0, digits.size() - places);
      out += '.';
      out += digits.substr(digits.size() - places);
    } else {
      out += "0.";
      out.append(places - digits.size(), '0');
      out += digits;
    }
  }
  return out;
}

}  // namespace

std::string invoice_amount_text(std::string_view total_amount) {
  std::string_view text = trim_view(total_amount);
  if (text.empty()) return {};
  if (auto plain = plain_decimal(text)) return *plain;
  return std::string(text);
}

std::string invoice_product_text(const Json& items, std::string_view product_name, std::string_view product_names) {
  std::string joined;
  if (items.is_array()) {
    for (const auto& line : items) {
      if (!line.is_object()) continue;
      // The trimmed view points into this string, which therefore has to live until the name has
      // been appended.
      std::string name_text = json_text(line, "product_name");
      std::string_view name = trim_view(name_text);
      if (name.empty()) continue;
      if (!joined.empty()) joined += "、";
      joined += name;
    }
  }
  if (!joined.empty()) return joined;
  std::string_view fallback = trim_view(product_name);
  if (fallback.empty()) fallback = trim_view(product_names);
  if (fallback.empty()) return "发票";
  return std::string(fallback);
}

InvoiceEmailMessage build_invoice_email_message(std::string_view total_amount, const Json& items,
                                                std::string_view product_name, std::string_view product_names) {
  std::string amount = invoice_amount_text(total_amount);
  // Covers an empty or blank total only; text that is not a number is still shown as it stands.
  if (amount.empty()) amount = "0";
  std::string text =
      "发票请查收-" + invoice_product_text(items, product_name, product_names) + "-发票金额(" + amount + "元)";
  return {text, text};
}

InvoiceEmailMessage build_invoice_email_message(const Json& task) {
  // Anything but an object takes the defaults throughout and reads "发票请查收-发票-发票金额(0元)".
  if (!task.is_object()) return build_invoice_email_message(std::string_view{}, Json::array());
  Json items = task.contains("items") ? task["items"] : Json::array();
  return build_invoice_email_message(json_text(task, "total_amount"), items, json_text(task, "product_name"),
                                     json_text(task, "product_names"));
}

}  // namespace kavori
