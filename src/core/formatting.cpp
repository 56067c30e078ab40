/*
 * Turns the texts of numbers, invoice lines and time stamps into display form and recalculates
 * invoice lines. Number texts try a digits-only shortcut first and fall back to Decimal, so both
 * routes must give the same text. A single line and a whole list share compute_line, which works
 * on Decimal and leaves the conversion to text to its callers; the total is therefore summed from
 * numbers, not from display strings. Time stamps are scanned by Scanner into an IsoStamp, moved to
 * the display zone only if they carry an offset, and printed by render.
 */
#include "core/formatting.hpp"

#include "core/text.hpp"

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <cstdio>

namespace kavori {

// ---- numbers ---------------------------------------------------------------

std::string format_decimal_display(const Decimal& value) { return value.to_display_string(); }

namespace {

// The usual amounts and quantities ("100.00", "3", "0.50": digits at both
// ends, at most one point) shown without the decimal arithmetic: leading
// zeros of the whole part and trailing zeros of the fraction dropped.
bool plain_decimal_display(std::string_view text, std::string& out) {
  // False means "not handled here", not "not a number": the caller then takes the Decimal route,
  // so the length limit rejects nothing.
  if (text.empty() || text.size() > 64) return false;
  std::size_t point = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') continue;
    // A second point or one at either end (".5", "2."), a sign, an exponent or a blank is left to
    // Decimal::parse.
    if (c != '.' || point != std::string_view::npos || i == 0 || i + 1 == text.size()) return false;
    point = i;
  }
  // With no point, substr(0, npos) is the whole text. "007.50" splits into "007" and "50", which
  // the loops cut to "7" and "5"; the whole part keeps its last digit, so "0.00" ends as "0".
  std::string_view whole = text.substr(0, point), fraction;
  if (point != std::string_view::npos) fraction = text.substr(point + 1);
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  out.assign(whole);
  if (!fraction.empty()) {
    out += '.';
    out += fraction;
  }
  return true;
}

}  // namespace

std::string format_decimal_display(std::string_view value) {
  std::string shown;
  if (plain_decimal_display(value, shown)) return shown;
  std::string_view text = trim_view(value);
  if (text.empty()) return {};
  auto number = Decimal::parse(text);
  if (!number) return std::string(text);
  return number->to_display_string();
}

std::string format_quantity_display(std::string_view value) { return format_decimal_display(value); }

// ---- invoice lines ---------------------------------------------------------

InvoiceLine InvoiceLine::from_json(const Json& object) {
  InvoiceLine line;
  line.product_id = json_text(object, "product_id");
  line.product_name = json_text(object, "product_name");
  line.search_keyword = json_text(object, "search_keyword");
  line.spec = json_text(object, "spec");
  line.unit = json_text(object, "unit");
  line.quantity = json_text(object, "quantity");
  line.unit_price = json_text(object, "unit_price");
  line.amount = json_text(object, "amount");
  return line;
}

// The keys must stay the same as those in from_json, or a written line would not read back.
Json InvoiceLine::to_json() const {
  Json j = Json::object();
  j["product_id"] = product_id;
  j["product_name"] = product_name;
  j["search_keyword"] = search_keyword;
  j["spec"] = spec;
  j["unit"] = unit;
  j["quantity"] = quantity;
  j["unit_price"] = unit_price;
  j["amount"] = amount;
  return j;
}

std::vector<InvoiceLine> invoice_lines_from_json(const Json& items) {
  std::vector<InvoiceLine> lines;
  // Anything but an array gives an empty list, not an error.
  if (!items.is_array()) return lines;
  lines.reserve(items.size());
  for (const auto& item : items)
    if (item.is_object()) lines.push_back(InvoiceLine::from_json(item));
  return lines;
}

Json invoice_lines_to_json(const std::vector<InvoiceLine>& lines) {
  Json out = Json::array();
  for (const auto& line : lines) out.push_back(line.to_json());
  return out;
}

Json LineAmounts::to_json() const {
  Json j = Json::object();
  j["quantity"] = quantity;
  j["unit_price"] = unit_price;
  j["amount"] = amount;
  return j;
}

namespace {

// The members start as zero, which is what compute_line returns for price and amount when neither
// text holds a positive number.
struct LineNumbers {
  Decimal quantity;
  Decimal unit_price;
  Decimal amount;
};

LineNumbers compute_line(std::string_view quantity_text, std::string_view price_text, std::string_view amount_text) {
  LineNumbers out;
  auto quantity = Decimal::parse(quantity_text);
  // A missing, malformed, zero or negative quantity counts as 1, so the division below never meets
  // a zero divisor.
  out.quantity = quantity && quantity->is_positive() ? *quantity : Decimal(1);
  auto price = Decimal::parse(price_text);
  auto amount = Decimal::parse(amount_text);
  // The price wins over a given amount: quantity 3, price 1.25 and amount 9 give 3.75, and the 9
  // is ignored.
  if (price && price->is_positive()) {
    out.unit_price = *price;
    out.amount = (out.quantity * *price).round_to_cents();
  } else if (amount && amount->is_positive()) {
    // The amount is not computed back from the rounded price: amount 10 for quantity 3 gives price
    // 3.33 while the amount stays 10.
    out.unit_price = Decimal::divide_to_places(*amount, out.quantity, 2);
    out.amount = amount->round_to_cents();
  }
  return out;
}

}  // namespace

LineAmounts recalculate_invoice_line(std::string_view quantity, std::string_view unit_price, std::string_view amount) {
  LineNumbers n = compute_line(quantity, unit_price, amount);
  return {n.quantity.to_display_string(), n.unit_price.to_display_string(), n.amount.to_display_string()};
}

NormalizedLines normalize_task_edit_items(const std::vector<InvoiceLine>& lines) {
  NormalizedLines out;
  // Sums amounts that compute_line has already rounded to cents, so the total agrees with the
  // amounts shown on the lines.
  Decimal total;
  for (const auto& line : lines) {
    std::string name = trim(line.product_name);
    // Skipped before the arithmetic, so a line without a name adds nothing to the total either.
    if (name.empty()) continue;
    LineNumbers n = compute_line(line.quantity, line.unit_price, line.amount);
    total += n.amount;
    InvoiceLine result;
    result.product_id = trim(line.product_id);
    result.product_name = std::move(name);
    result.search_keyword = trim(line.search_keyword);
    result.spec = trim(line.spec);
    result.unit = trim(line.unit);
    if (result.unit.empty()) result.unit = "项";
    result.quantity = n.quantity.to_display_string();
    result.unit_price = n.unit_price.to_display_string();
    result.amount = n.amount.to_display_string();
    out.items.push_back(std::move(result));
  }
  out.total = total.round_to_cents().to_display_string();
  return out;
}

NormalizedLines normalize_task_edit_items(const Json& items) {
  return normalize_task_edit_items(invoice_lines_from_json(items));
}

// ---- time stamps -----------------------------------------------------------

QTimeZone china_timezone_fallback() {
  // Named like the real zone when the system lacks it (Qt refuses a custom
  // zone under an id the system knows); the plain offset zone otherwise.
  QTimeZone named(QByteArray(CHINA_TIMEZONE_ID), 8 * 3600, QStringLiteral("China Standard Time"),
                  QStringLiteral("CST"));
  return named.isValid() ? named : QTimeZone(8 * 3600);
}

const QTimeZone& china_timezone() {
  // Built on the first call; the language guarantees a single initialization even when several
  // threads arrive at once. The returned reference stays valid until the program's statics are
  // destroyed.
  static const QTimeZone zone = [] {
    QTimeZone system{QByteArray(CHINA_TIMEZONE_ID)};
    return system.isValid() ? system : china_timezone_fallback();
  }();
  return zone;
}

namespace {

// The fields as written, not yet shifted to any zone. A date alone leaves the time at midnight,
// and has_offset tells a written "+00:00" from no offset at all.
struct IsoStamp {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  bool has_offset = false;
  int offset_seconds = 0;
};

// A cursor over text it does not own, so the text must outlive it. accept and digits move the
// position only on success; the parsers below give up on the whole stamp at the first mismatch.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}
  bool done() const { return pos_ == text_.size(); }
  // The '\0' at the end matches none of the characters the parsers ask for, so accept needs no
  // bounds check of its own.
  char peek() const { return done() ? '\0' : text_[pos_]; }
  bool accept(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  // Exactly n digits.
  bool digits(int n, int& value) {
    // The length is checked before any character is read, and value and position change only after
    // all n digits have passed.
    if (pos_ + static_cast<std::size_t>(n) > text_.size()) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      char c = text_[pos_ + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += static_cast<std::size_t>(n);
    value = v;
    return true;
  }
  // One or more digits, skipped (fractions of a second are not shown).
  bool skip_digits() {
    std::size_t start = pos_;
    while (!done() && peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ > start;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// HH[:MM[:SS[.fff]]] with the extended separators.
bool parse_time(Scanner& s, int& hour, int& minute, int& second) {
  if (!s.digits(2, hour)) return false;
  minute = second = 0;
  if (s.accept(':')) {
    if (!s.digits(2, minute)) return false;
    if (s.accept(':')) {
      if (!s.digits(2, second)) return false;
      // The fraction is dropped, not rounded: 17:32:04.999 stays at second 4, so no carry into the
      // minute can arise.
      if (s.accept('.') || s.accept(',')) {
        if (!s.skip_digits()) return false;
      }
    }
  }
  // Two digits can spell up to 99, so the ranges are checked here; hour 24 and second 60 are
  // refused.
  return hour < 24 && minute < 60 && second < 60;
}

// Z, ±HH, ±HHMM, ±HH:MM[:SS[.ffffff]]
bool parse_offset(Scanner& s, IsoStamp& out) {
  if (s.accept('Z')) {
    out.has_offset = true;
    out.offset_seconds = 0;
    return true;
  }
  int sign;
  if (s.accept('+'))
    sign = 1;
  else if (s.accept('-'))
    sign = -1;
  else
    return false;
  int hours = 0, minutes = 0, seconds = 0;
  if (!s.digits(2, hours)) return false;
  if (s.accept(':')) {
    if (!s.digits(2, minutes)) return false;
    if (s.accept(':')) {
      if (!s.digits(2, seconds)) return false;
      if (s.accept('.') && !s.skip_digits()) return false;
    }
  } else if (!s.done()) {
    // Without a colon, whatever follows the hours must be two minute digits, as in "+0530"; "+08"
    // alone ends above with zero minutes.
    if (!s.digits(2, minutes)) return false;
  }
  if (hours > 23 || minutes > 59 || seconds > 59) return false;
  out.has_offset = true;
  // The sign covers the whole sum: "-05:30" gives -(18000 + 1800) = -19800 seconds.
  out.offset_seconds = sign * (hours * 3600 + minutes * 60 + seconds);
  return true;
}

bool parse_iso(std::string_view text, IsoStamp& out) {
  Scanner s(text);
  if (!s.digits(4, out.year) || !s.accept('-') || !s.digits(2, out.month) || !s.accept('-') || !s.digits(2, out.day))
    return false;
  // Digits alone would let 2026-02-30 through; QDate knows the month lengths and leap years.
  if (out.year < 1 || !QDate::isValid(out.year, out.month, out.day)) return false;
  // A bare date is complete here and is later shown with 00:00:00.
  if (s.done()) return true;
  if (!(s.accept('T') || s.accept('t') || s.accept(' '))) return false;
  if (!parse_time(s, out.hour, out.minute, out.second)) return false;
  if (s.done()) return true;
  if (!parse_offset(s, out)) return false;
  // Leftover characters fail the whole stamp, which sends the caller to its plain-text fallback.
  return s.done();
}

std::string render(const QDate& date, const QTime& time, bool include_seconds) {
  char buffer[64];
  if (include_seconds)
    std::snprintf(buffer, sizeof buffer, "%d-%02d-%02d %02d:%02d:%02d", date.year(), date.month(), date.day(),
                  time.hour(), time.minute(), time.second());
  else
    std::snprintf(buffer, sizeof buffer, "%d-%02d-%02d %02d:%02d", date.year(), date.month(), date.day(), time.hour(),
                  time.minute());
  return buffer;
}

}  // namespace

std::string format_client_datetime_in(std::string_view value, bool include_seconds, const QTimeZone& zone) {
  std::string_view text = trim_view(value);
  if (text.empty()) return {};
  std::string candidate(text);
  if (candidate.back() == 'Z') candidate.replace(candidate.size() - 1, 1, "+00:00");
  IsoStamp stamp;
  // The fallback starts from text, not candidate, so the "+00:00" put in for a final Z never shows
  // up in it.
  if (!parse_iso(candidate, stamp)) return utf8_prefix(replace_all(text, "T", " "), include_seconds ? 19 : 16);
  QDate date(stamp.year, stamp.month, stamp.day);
  QTime time(stamp.hour, stamp.minute, stamp.second);
  // Without an offset the instant is unknown, so the written time is printed unconverted.
  if (!stamp.has_offset) return render(date, time, include_seconds);
  // Reads the written time as if it were UTC, then takes the offset off to get the real instant.
  // 17:32:04+08:00 becomes 09:32:04 UTC.
  qint64 utc_seconds = QDateTime(date, time, QTimeZone::utc()).toSecsSinceEpoch() - stamp.offset_seconds;
  // The date can change along with the time: 2026-07-28T20:00:00Z is 2026-07-29 04:00:00 at
  // +08:00, so both parts are taken from the converted value.
  QDateTime shown = QDateTime::fromSecsSinceEpoch(utc_seconds, zone);
  return render(shown.date(), shown.time(), include_seconds);
}

std::string format_client_datetime(std::string_view value, bool include_seconds) {
  // QTimeZone is reentrant, not thread-safe: each thread converts with its own.
  thread_local const QTimeZone zone = [] {
    QTimeZone system{QByteArray(CHINA_TIMEZONE_ID)};
    return system.isValid() ? system : china_timezone_fallback();
  }();
  return format_client_datetime_in(value, include_seconds, zone);
}

}  // namespace kavori
