#include "store/stored_lines.hpp"

#include "core/text.hpp"

#include <string>
#include <utility>

namespace kavori::store_detail {
namespace {

// Lines as the store writes them: an array of flat objects whose values are
// texts without escapes. Reading them by hand is several times faster than
// the generic parser, which is most of what a task list costs; any other
// shape (numbers, nesting, escapes, odd bytes) is left to the generic parser.
// The sink hears of each line (line()) and its members (member(key, value))
// as they are read; a false read() leaves it half filled, for the caller to drop.
template <class Sink>
class FlatLinesReader {
 public:
  FlatLinesReader(std::string_view text, Sink& sink) : s_(text), sink_(sink) {}

  bool read() {
    if (!take('[')) return false;
    if (!take(']')) {
      do {
        if (!read_object()) return false;
      } while (take(','));
      if (!take(']')) return false;
    }
    skip_space();
    return pos_ == s_.size();
  }

 private:
  void skip_space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  // Skips white space, then the character c when it comes next.
  bool take(char c) {
    skip_space();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool read_object() {
    if (!take('{')) return false;
    sink_.line();
    if (take('}')) return true;
    do {
      std::string_view key, value;
      if (!read_text(key) || !take(':') || !read_text(value)) return false;
      sink_.member(key, value);
    } while (take(','));
    return take('}');
  }

  // A text without escapes or control characters, in valid UTF-8 (the
  // generic parser's rule); false for anything else.
  bool read_text(std::string_view& out) {
    if (!take('"')) return false;
    const std::size_t start = pos_;
    pos_ = json_text_as_is_end(s_, pos_);
    // Anything else stops it: a control character, an escape, broken UTF-8.
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    out = s_.substr(start, pos_ - start);
    ++pos_;
    return true;
  }

  std::string_view s_;
  Sink& sink_;
  std::size_t pos_ = 0;
};

struct JsonLinesSink {
  Json lines = Json::array();
  void line() {
    lines.push_back(Json::object());
    lines.back().get_ref<Json::object_t&>().reserve(8);  // a line has eight members
  }
  // As the generic parser: a repeated key keeps its place and the last value.
  void member(std::string_view key, std::string_view value) { lines.back()[std::string(key)] = std::string(value); }
};

struct LineFieldsSink {
  std::vector<TaskLineFields> lines;
  void line() { lines.emplace_back(); }
  // A repeated key: its last value, as json_text reads the parsed object.
  void member(std::string_view key, std::string_view value) {
    TaskLineFields& line = lines.back();
    if (key == "product_name")
      line.product_name.assign(value);
    else if (key == "quantity")
      line.quantity.assign(value);
    else if (key == "unit_price")
      line.unit_price.assign(value);
  }
};

// What the generic parser makes of a text that is not in the usual shape.
Json parse_unusual_lines(std::string_view text) {
  Json parsed = parse_json_or_discarded(text);
  return parsed.is_array() ? std::move(parsed) : Json::array();
}

}  // namespace

Json parse_stored_lines(std::string_view text) {
  if (text.empty()) return Json::array();
  JsonLinesSink sink;
  if (FlatLinesReader(text, sink).read()) return std::move(sink.lines);
  return parse_unusual_lines(text);
}

std::vector<TaskLineFields> read_stored_line_fields(std::string_view text) {
  if (text.empty()) return {};
  LineFieldsSink sink;
  sink.lines.reserve(1);
  if (FlatLinesReader(text, sink).read()) return std::move(sink.lines);
  return task_line_fields(parse_unusual_lines(text));
}

}  // namespace kavori::store_detail

namespace kavori {

std::vector<TaskLineFields> task_line_fields(const Json& items) {
  std::vector<TaskLineFields> lines;
  if (!items.is_array()) return lines;
  for (const Json& line : items) {
    if (!line.is_object()) continue;
    lines.push_back({json_text(line, "product_name"), json_text(line, "quantity"), json_text(line, "unit_price")});
  }
  return lines;
}

}  // namespace kavori
