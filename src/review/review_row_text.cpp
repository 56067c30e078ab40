#include "review/review_row_text.hpp"

#include "core/formatting.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

#include <vector>

namespace kavori::review {
namespace {

// Reads the members the row shows as the parser hands them over. Where a
// member repeats, the last one counts, as in the parsed object.
class RowReader : public nlohmann::json_sax<Json> {
 public:
  struct Line {
    std::string product_name, quantity, unit_price;
  };
  std::string id, total_amount;
  bool buyer_is_object = false;
  std::string buyer_name, buyer_tax_id, buyer_email;
  std::vector<Line> lines;

  bool null() override { return text({}); }
  bool boolean(bool value) override { return text(value ? "true" : "false"); }
  bool number_integer(number_integer_t value) override { return text(dump_json(Json(value))); }
  bool number_unsigned(number_unsigned_t value) override { return text(dump_json(Json(value))); }
  bool number_float(number_float_t value, const string_t&) override { return text(dump_json(Json(value))); }
  bool string(string_t& value) override { return text(std::move(value)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    frames_.back().key = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Kind { top, buyer, items, line, other };
  struct Frame {
    Kind kind;
    std::string key;  // of the member being read (objects)
  };

  // The text member a value goes to; nullptr when none is shown.
  std::string* slot() {
    if (frames_.empty()) return nullptr;
    Frame& f = frames_.back();
    switch (f.kind) {
      case Kind::top:
        if (f.key == "id") return &id;
        if (f.key == "total_amount") return &total_amount;
        return nullptr;
      case Kind::buyer:
        if (f.key == "name") return &buyer_name;
        if (f.key == "tax_id") return &buyer_tax_id;
        if (f.key == "email") return &buyer_email;
        return nullptr;
      case Kind::line:
        if (f.key == "product_name") return &lines.back().product_name;
        if (f.key == "quantity") return &lines.back().quantity;
        if (f.key == "unit_price") return &lines.back().unit_price;
        return nullptr;
      default:
        return nullptr;
    }
  }
  bool at_top(const char* name) const { return frames_.size() == 1 && frames_.back().key == name; }

  bool text(std::string value) {
    if (frames_.empty()) return false;  // a text, number or literal, no object
    if (at_top("buyer")) {
      buyer_is_object = false;
    } else if (at_top("items")) {
      lines.clear();
    } else if (std::string* s = slot()) {
      *s = std::move(value);
    }
    return true;
  }
  bool open(bool object) {
    if (frames_.empty()) {
      if (!object) return false;  // a list, no object
      frames_.push_back({Kind::top, {}});
      return true;
    }
    if (slot()) return false;  // a shown member holding an object or list: its text is its JSON
    Kind kind = Kind::other;
    if (at_top("buyer")) {
      buyer_is_object = object;
      buyer_name.clear();
      buyer_tax_id.clear();
      buyer_email.clear();
      if (object) kind = Kind::buyer;
    } else if (at_top("items")) {
      lines.clear();
      if (!object) kind = Kind::items;
    } else if (object && frames_.back().kind == Kind::items) {
      lines.emplace_back();
      kind = Kind::line;
    }
    frames_.push_back({kind, {}});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  std::vector<Frame> frames_;
};

}  // namespace

std::optional<ReviewRowValues> review_table_values_of_text(std::string_view payload_json) {
  RowReader r;
  if (!Json::sax_parse(payload_json.begin(), payload_json.end(), &r)) return std::nullopt;
  std::vector<std::string> names, quantities, prices;
  for (const RowReader::Line& line : r.lines) {
    names.push_back(line.product_name);
    quantities.push_back(format_quantity_display(std::string_view(line.quantity)));
    prices.push_back(format_decimal_display(std::string_view(line.unit_price)));
  }
  ReviewRowValues v;
  v.id = std::move(r.id);
  if (r.buyer_is_object) {
    v.buyer_name = std::move(r.buyer_name);
    v.buyer_tax_id = std::move(r.buyer_tax_id);
    v.buyer_email = std::move(r.buyer_email);
  }
  v.product_names = join(names, " / ");
  v.quantities = join(quantities, " / ");
  v.unit_prices = join(prices, " / ");
  v.total_amount = format_decimal_display(std::string_view(r.total_amount));
  return v;
}

}  // namespace kavori::review
