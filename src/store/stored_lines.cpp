#include "store/stored_lines.hpp"

#include "core/text.hpp"

#include <optional>
#include <string>

namespace kavori::store_detail {
namespace {

// Lines as the store writes them: an array of flat objects whose values are
// texts without escapes. Reading them by hand is several times faster than
// the generic parser, which is most of what a task list costs; any other
// shape (numbers, nesting, escapes, odd bytes) is left to the generic parser.
class FlatLinesReader {
 public:
  explicit FlatLinesReader(std::string_view text) : s_(text) {}

  std::optional<Json> read() {
    Json lines = Json::array();
    if (!take('[')) return std::nullopt;
    if (!take(']')) {
      do {
        Json line = Json::object();
        line.get_ref<Json::object_t&>().reserve(8);  // a line has eight members
        if (!read_object(line)) return std::nullopt;
        lines.push_back(std::move(line));
      } while (take(','));
      if (!take(']')) return std::nullopt;
    }
    skip_space();
    if (pos_ != s_.size()) return std::nullopt;
    return lines;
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

  bool read_object(Json& line) {
    if (!take('{')) return false;
    if (take('}')) return true;
    do {
      std::string_view key, value;
      if (!read_text(key) || !take(':') || !read_text(value)) return false;
      // As the generic parser: a repeated key keeps its place and the last value.
      line[std::string(key)] = std::string(value);
    } while (take(','));
    return take('}');
  }

  // A text without escapes or control characters, in valid UTF-8 (the
  // generic parser's rule); false for anything else.
  bool read_text(std::string_view& out) {
    if (!take('"')) return false;
    const std::size_t start = pos_;
    for (;;) {
      pos_ = plain_json_text_end(s_, pos_);
      if (pos_ >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        out = s_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      const std::size_t len = c >= 0x80 ? utf8_sequence_length(s_, pos_) : 0;
      if (len == 0) return false;  // a control character, an escape, or broken UTF-8
      pos_ += len;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

Json parse_stored_lines(std::string_view text) {
  if (text.empty()) return Json::array();
  if (auto lines = FlatLinesReader(text).read()) return std::move(*lines);
  Json parsed = parse_json_or_discarded(text);
  return parsed.is_array() ? std::move(parsed) : Json::array();
}

}  // namespace kavori::store_detail
