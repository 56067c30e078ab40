#pragma once
// Invoice line arithmetic and the display rules for numbers and time stamps.
// Every amount is decimal text in and out; arithmetic is exact decimal.
#include "core/decimal.hpp"
#include "core/json.hpp"

#include <QTimeZone>

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavori {

// The JSON overloads below are templates held to exactly Json, so that a
// call with a string literal or std::string picks the text overload instead
// of being ambiguous between the two implicit conversions.
template <class T>
concept JsonValue = std::same_as<T, Json>;

// The number a value's text names, or none (empty, malformed, not finite).
// JSON values are read as their text (null = empty).
template <JsonValue T>
std::optional<Decimal> decimal_or_none(const T& value) {
  return Decimal::parse(json_value_text(value));
}

// Display text of a quantity / of a price or amount: trailing zeros dropped,
// plain digits without exponent; text that is not a number is returned trimmed.
std::string format_quantity_display(std::string_view value);
std::string format_decimal_display(std::string_view value);
template <JsonValue T>
std::string format_quantity_display(const T& value) {
  return format_quantity_display(std::string_view(json_value_text(value)));
}
template <JsonValue T>
std::string format_decimal_display(const T& value) {
  return format_decimal_display(std::string_view(json_value_text(value)));
}
// The same rule for a number at hand.
std::string format_decimal_display(const Decimal& value);

// One invoice line as the service and the store keep it: eight text members.
struct InvoiceLine {
  std::string product_id;
  std::string product_name;
  std::string search_keyword;
  std::string spec;
  std::string unit;
  std::string quantity;
  std::string unit_price;
  std::string amount;

  // Reads the eight members as text (missing or null = empty, numbers in
  // their JSON spelling); other members are ignored.
  static InvoiceLine from_json(const Json& object);
  // The eight members in the order above.
  Json to_json() const;

  friend bool operator==(const InvoiceLine&, const InvoiceLine&) = default;
};

// Lines of a JSON array; members that are not objects are skipped.
std::vector<InvoiceLine> invoice_lines_from_json(const Json& items);
Json invoice_lines_to_json(const std::vector<InvoiceLine>& lines);

// Result of the line arithmetic, as display texts.
struct LineAmounts {
  std::string quantity;
  std::string unit_price;
  std::string amount;

  Json to_json() const;  // {"quantity", "unit_price", "amount"}
  friend bool operator==(const LineAmounts&, const LineAmounts&) = default;
};

// A usable quantity (else 1); a positive price sets the amount (price kept
// as given); otherwise a positive amount sets the price (both rounded to
// cents); otherwise both are 0.
LineAmounts recalculate_invoice_line(std::string_view quantity, std::string_view unit_price, std::string_view amount);
template <JsonValue T>
LineAmounts recalculate_invoice_line(const T& quantity, const T& unit_price, const T& amount) {
  return recalculate_invoice_line(std::string_view(json_value_text(quantity)),
                                  std::string_view(json_value_text(unit_price)),
                                  std::string_view(json_value_text(amount)));
}

struct NormalizedLines {
  std::vector<InvoiceLine> items;
  std::string total;  // sum of the line amounts, rounded to cents, display text

  Json items_json() const { return invoice_lines_to_json(items); }
};

// Drops lines without a product name, trims the text members, defaults the
// unit to "项", recalculates each line and totals the amounts.
NormalizedLines normalize_task_edit_items(const std::vector<InvoiceLine>& lines);
NormalizedLines normalize_task_edit_items(const Json& items);

// Zone name of China Standard Time.
inline constexpr const char* CHINA_TIMEZONE_ID = "Asia/Shanghai";
// China Standard Time (CHINA_TIMEZONE): Asia/Shanghai from the zone database,
// or a fixed +08:00 zone of the same name when the database lacks it.
const QTimeZone& china_timezone();
// The fixed +08:00 stand-in on its own.
QTimeZone china_timezone_fallback();

// "2026-07-28 17:32:04" (or without seconds) in China Standard Time for a
// stamp with offset; a stamp without offset is shown as written. Text that
// is not an ISO 8601 date or date-time is shown with "T" turned into a blank
// and cut to 19 (16) characters.
std::string format_client_datetime(std::string_view value, bool include_seconds = true);
template <JsonValue T>
std::string format_client_datetime(const T& value, bool include_seconds = true) {
  return format_client_datetime(std::string_view(json_value_text(value)), include_seconds);
}
// The same in a given display zone.
std::string format_client_datetime_in(std::string_view value, bool include_seconds, const QTimeZone& zone);

}  // namespace kavori
