#include "store/stored_lines.hpp"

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
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        out = s_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c < 0x20 || c == '\\') return false;
      if (c < 0x80) {
        ++pos_;
      } else if (!skip_utf8_sequence()) {
        return false;
      }
    }
    return false;
  }

  // One multi-byte sequence as RFC 3629 allows it (no overlong forms, no
  // surrogates, nothing above U+10FFFF).
  bool skip_utf8_sequence() {
    const auto byte = [&](std::size_t i) -> unsigned {
      return pos_ + i < s_.size() ? static_cast<unsigned char>(s_[pos_ + i]) : 0u;
    };
    const auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
    const unsigned b0 = byte(0), b1 = byte(1);
    std::size_t len = 0;
    if (in(b0, 0xC2, 0xDF) && in(b1, 0x80, 0xBF))
      len = 2;
    else if ((b0 == 0xE0 && in(b1, 0xA0, 0xBF)) || (in(b0, 0xE1, 0xEC) && in(b1, 0x80, 0xBF)) ||
             (b0 == 0xED && in(b1, 0x80, 0x9F)) || (in(b0, 0xEE, 0xEF) && in(b1, 0x80, 0xBF)))
      len = in(byte(2), 0x80, 0xBF) ? 3 : 0;
    else if ((b0 == 0xF0 && in(b1, 0x90, 0xBF)) || (in(b0, 0xF1, 0xF3) && in(b1, 0x80, 0xBF)) ||
             (b0 == 0xF4 && in(b1, 0x80, 0x8F)))
      len = in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
    pos_ += len;
    return len > 0;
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
