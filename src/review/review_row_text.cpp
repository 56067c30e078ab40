#include "review/review_row_text.hpp"

#include "core/formatting.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

#include <vector>

namespace kavori::review {
namespace {

// Requests as the store holds them: objects, lists, texts without escapes,
// numbers and literals. Reading them by hand is several times faster than
// the generic parser; where a text has escapes, a shown member is a number,
// an object or a list, or anything is not plain JSON, it cannot tell. Where a
// member repeats, the last one counts, as in the parsed object.
class RowScanner {
 public:
  struct Line {
    std::string_view product_name, quantity, unit_price;
  };
  std::string_view id, total_amount;
  bool buyer_is_object = false;
  std::string_view buyer_name, buyer_tax_id, buyer_email;
  std::vector<Line> lines;

  explicit RowScanner(std::string_view text) : s_(text) {}

  bool read() {
    // Mostly the whole text holds no escape, control character or broken
    // UTF-8: then each text in it ends at the next '"'.
    without_escapes_ = json_text_without_escapes(s_);
    skip_space();
    if (!peek('{') || !value(Kind::top, nullptr, 0)) return false;
    skip_space();
    return pos_ == s_.size();
  }

 private:
  enum class Kind { top, buyer, items, line, other };
  static constexpr int MAX_DEPTH = 64;

  // The shown member a key of an object of this kind goes to.
  std::string_view* slot(Kind kind, std::string_view key) {
    switch (kind) {
      case Kind::top:
        return key == "id" ? &id : key == "total_amount" ? &total_amount : nullptr;
      case Kind::buyer:
        return key == "name" ? &buyer_name : key == "tax_id" ? &buyer_tax_id : key == "email" ? &buyer_email : nullptr;
      case Kind::line:
        return key == "product_name" ? &lines.back().product_name
               : key == "quantity"   ? &lines.back().quantity
               : key == "unit_price" ? &lines.back().unit_price
                                     : nullptr;
      default:
        return nullptr;
    }
  }

  // One value; `shown` receives it when it is a shown member (then it must
  // be a text or a literal whose text is known).
  bool value(Kind kind, std::string_view* shown, int depth) {
    skip_space();
    if (pos_ >= s_.size() || depth > MAX_DEPTH) return false;
    const char c = s_[pos_];
    if (c == '"') {
      std::string_view text;
      if (!read_text(text)) return false;
      if (shown) *shown = text;
      return true;
    }
    if (c == '{' || c == '[') {
      if (shown) return false;
      return c == '{' ? object(kind, depth) : array(kind, depth);
    }
    for (const std::string_view literal :
         {std::string_view("null"), std::string_view("true"), std::string_view("false")})
      if (s_.substr(pos_, literal.size()) == literal) {
        pos_ += literal.size();
        if (shown) *shown = literal == "null" ? std::string_view() : literal;
        return true;
      }
    return !shown && skip_number();
  }

  bool object(Kind kind, int depth) {
    ++pos_;  // {
    skip_space();
    if (take('}')) return true;
    do {
      skip_space();
      std::string_view key;
      if (!read_text(key) || !take(':')) return false;
      Kind inner = Kind::other;
      if (kind == Kind::top && key == "buyer") {
        // Whatever came before, this one counts.
        buyer_is_object = next_is('{');
        buyer_name = buyer_tax_id = buyer_email = {};
        if (buyer_is_object) inner = Kind::buyer;
      } else if (kind == Kind::top && key == "items") {
        lines.clear();
        if (next_is('[')) inner = Kind::items;
      }
      if (!value(inner, slot(kind, key), depth + 1)) return false;
    } while (take(','));
    return take('}');
  }

  bool array(Kind kind, int depth) {
    ++pos_;  // [
    skip_space();
    if (take(']')) return true;
    do {
      Kind inner = Kind::other;
      if (kind == Kind::items && next_is('{')) {
        lines.emplace_back();
        inner = Kind::line;
      }
      if (!value(inner, nullptr, depth + 1)) return false;
    } while (take(','));
    return take(']');
  }

  void skip_space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool next_is(char c) {
    skip_space();
    return pos_ < s_.size() && s_[pos_] == c;
  }
  bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool take(char c) {
    if (!next_is(c)) return false;
    ++pos_;
    return true;
  }

  // A text without escapes or control characters, in valid UTF-8.
  bool read_text(std::string_view& out) {
    if (!take('"')) return false;
    const std::size_t end = without_escapes_ ? s_.find('"', pos_) : json_text_as_is_end(s_, pos_);
    if (end >= s_.size() || s_[end] != '"') return false;
    out = s_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return true;
  }

  // A number as JSON writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool skip_number() {
    const auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (peek('-')) ++pos_;
    if (peek('0')) {
      ++pos_;
    } else if (digits() == 0) {
      return false;
    }
    if (peek('.')) {
      ++pos_;
      if (digits() == 0) return false;
    }
    if (peek('e') || peek('E')) {
      ++pos_;
      if (peek('+') || peek('-')) ++pos_;
      if (digits() == 0) return false;
    }
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  bool without_escapes_ = false;
};

}  // namespace

std::optional<ReviewRowValues> review_table_values_of_text(std::string_view payload_json) {
  RowScanner r(payload_json);
  if (!r.read()) return std::nullopt;
  std::vector<std::string> names, quantities, prices;
  for (const RowScanner::Line& line : r.lines) {
    names.emplace_back(line.product_name);
    quantities.push_back(format_quantity_display(line.quantity));
    prices.push_back(format_decimal_display(line.unit_price));
  }
  ReviewRowValues v;
  v.id = std::string(r.id);
  if (r.buyer_is_object) {
    v.buyer_name = std::string(r.buyer_name);
    v.buyer_tax_id = std::string(r.buyer_tax_id);
    v.buyer_email = std::string(r.buyer_email);
  }
  v.product_names = join(names, " / ");
  v.quantities = join(quantities, " / ");
  v.unit_prices = join(prices, " / ");
  v.total_amount = format_decimal_display(r.total_amount);
  return v;
}

}  // namespace kavori::review
