#include "core/json.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kavori {

std::string json_value_text(const Json& value) {
  if (value.is_null() || value.is_discarded()) return {};
  if (value.is_string()) return value.get<std::string>();
  return dump_json(value);
}

std::string json_text(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end()) return {};
  return json_value_text(*it);
}

Json json_object_member(const Json& object, std::string_view key) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end() && it->is_object()) return *it;
  }
  return Json::object();
}

Json json_array_member(const Json& object, std::string_view key) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end() && it->is_array()) return *it;
  }
  return Json::array();
}

Json json_array_member(Json&& object, std::string_view key) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end() && it->is_array()) return std::move(*it);
  }
  return Json::array();
}

std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

namespace {

bool eat(std::string_view& rest, std::string_view expected) {
  if (!rest.starts_with(expected)) return false;
  rest.remove_prefix(expected.size());
  return true;
}

bool eat(std::string_view& rest, char expected) {
  if (rest.empty() || rest.front() != expected) return false;
  rest.remove_prefix(1);
  return true;
}

// The quoted, escaped text as dump_json writes it; a string it has to repair
// is compared with dump_json's own text.
bool eat_string_as_dumped(std::string_view& rest, const std::string& value) {
  const std::string_view start = rest;
  if (!eat(rest, '"')) return false;
  static constexpr char HEX[] = "0123456789abcdef";
  const std::string_view v(value);
  std::size_t i = 0;
  std::size_t plain = 0;  // start of the run written as it is
  while (i < v.size()) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_length(v, i);
      if (n == 0) {
        rest = start;
        return eat(rest, dump_json(Json(value)));
      }
      i += n;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      i = plain_json_text_end(v, i + 1);
      continue;
    }
    if (!eat(rest, v.substr(plain, i - plain))) return false;
    char escaped[6] = {'\\', 0, '0', '0', HEX[c >> 4], HEX[c & 0xF]};
    std::size_t len = 2;
    switch (c) {
      case '"':
        escaped[1] = '"';
        break;
      case '\\':
        escaped[1] = '\\';
        break;
      case '\b':
        escaped[1] = 'b';
        break;
      case '\f':
        escaped[1] = 'f';
        break;
      case '\n':
        escaped[1] = 'n';
        break;
      case '\r':
        escaped[1] = 'r';
        break;
      case '\t':
        escaped[1] = 't';
        break;
      default:
        escaped[1] = 'u';
        len = 6;
    }
    if (!eat(rest, std::string_view(escaped, len))) return false;
    plain = ++i;
  }
  return eat(rest, v.substr(plain)) && eat(rest, '"');
}

// The same, mostly without the escaping: in a text that holds no escape at
// all (checked once for the whole text), a value whose bytes are there up to
// the next '"' is written as it is.
bool eat_string(std::string_view& rest, const std::string& value, bool without_escapes) {
  const std::size_t n = value.size();
  if (without_escapes && rest.size() > n + 1 && rest[0] == '"' && rest[n + 1] == '"') {
    constexpr std::uint64_t ONES = 0x0101010101010101ull, HIGHS = 0x8080808080808080ull;
    const char* text = rest.data() + 1;
    const char* v = value.data();
    std::size_t i = 0;
    for (std::uint64_t a, b; i + 8 <= n; i += 8) {
      std::memcpy(&a, v + i, 8);
      std::memcpy(&b, text + i, 8);
      const std::uint64_t x = a ^ (ONES * '"');
      if (a != b || ((x - ONES) & ~x & HIGHS)) break;
    }
    while (i < n && v[i] == text[i] && v[i] != '"') ++i;
    if (i == n) {
      rest.remove_prefix(n + 2);
      return true;
    }
  }
  return eat_string_as_dumped(rest, value);
}

template <typename Number>
bool eat_integer(std::string_view& rest, Number n) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
  return eat(rest, std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

bool eat_value(std::string_view& rest, const Json& value, bool without_escapes) {
  switch (value.type()) {
    case Json::value_t::null:
      return eat(rest, "null");
    case Json::value_t::boolean:
      return eat(rest, value.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
      return eat_integer(rest, value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return eat_integer(rest, value.get<std::uint64_t>());
    case Json::value_t::string:
      return eat_string(rest, value.get_ref<const std::string&>(), without_escapes);
    case Json::value_t::array: {
      if (!eat(rest, '[')) return false;
      bool first = true;
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        if (!first && !eat(rest, ',')) return false;
        first = false;
        if (!eat_value(rest, element, without_escapes)) return false;
      }
      return eat(rest, ']');
    }
    case Json::value_t::object: {
      if (!eat(rest, '{')) return false;
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first && !eat(rest, ',')) return false;
        first = false;
        if (!eat_string(rest, key, without_escapes) || !eat(rest, ':') || !eat_value(rest, member, without_escapes))
          return false;
      }
      return eat(rest, '}');
    }
    default:  // floating point, binary, discarded: as dump_json spells them
      return eat(rest, dump_json(value));
  }
}

}  // namespace

bool dumps_as(const Json& value, std::string_view text) {
  std::string_view rest = text;
  return eat_value(rest, value, json_text_without_escapes(text)) && rest.empty();
}

namespace {

constexpr std::size_t NONE = std::string_view::npos;

// Past the whole number at s[i] ('-' or a digit there) written as dump_json
// writes it; NONE when it is not. More than 18 digits could leave the
// integers of the parser.
std::size_t past_dumped_integer(std::string_view s, std::size_t i) {
  const bool negative = s[i] == '-';
  if (negative) ++i;
  if (i == s.size() || s[i] < '0' || s[i] > '9') return NONE;
  if (s[i] == '0') return negative ? NONE : i + 1;
  const std::size_t first = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i - first <= 18 ? i : NONE;
}

// The rest of past_plain_string from s[i] on, past the first sixteen bytes:
// eight at a time, then the shared scan (also for text other than ASCII).
[[gnu::noinline]] std::size_t past_plain_string_rest(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const std::uint64_t stops = json_text_stop_bits(w);
    if (stops) {
      i += static_cast<std::size_t>(std::countr_zero(stops)) >> 3;
      if (s[i] == '"') return i + 1;
      break;
    }
    i += 8;
  }
  i = json_text_as_is_end(s, i);
  return i < n && s[i] == '"' ? i + 1 : NONE;
}

// Past the quoted text at s[i] when it holds no escape and only well-formed
// UTF-8; NONE otherwise. Short plain ASCII (most names and values) is found
// in one step of sixteen bytes.
inline std::size_t past_plain_string(std::string_view s, std::size_t i) {
  if (i >= s.size() || s[i] != '"') return NONE;
  ++i;
#if defined(__SSE2__)
  if (i + 16 <= s.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Signed: below ' ' are the control characters and every byte of 0x80 and up.
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                     _mm_cmplt_epi8(v, _mm_set1_epi8(' ')));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
    if (!mask) return past_plain_string_rest(s, i + 16);
    i += static_cast<std::size_t>(std::countr_zero(mask));
    if (s[i] == '"') return i + 1;
  }
#endif
  return past_plain_string_rest(s, i);
}

// Past the value at s[i] when it is written as dump_json writes what it
// parses to; NONE otherwise.
std::size_t past_dumped_value(std::string_view s, std::size_t i) {
  constexpr std::size_t MAX_NAMES = 256;
  struct Open {
    bool object;
    std::size_t names_at;  // its names in `names`
    std::uint64_t seen;    // one bit per name, by a hash: most names need no compare
  };
  struct Name {
    const char* at;
    std::size_t size;
  };
  std::array<Open, MAX_OUTSIDE_JSON_DEPTH> open;  // left unset: only those below `depth` are read
  std::array<Name, MAX_NAMES> names;              // and below `named`
  std::size_t depth = 0, named = 0;
  const std::size_t n = s.size();
  bool name_next = false;
  for (;;) {
    if (name_next) {
      // A member name and its ':'; each name once in its object.
      const std::size_t end = past_plain_string(s, i);
      if (end == NONE || end >= n || s[end] != ':' || named == MAX_NAMES) return NONE;
      const Name name{s.data() + i + 1, end - i - 2};
      Open& top = open[depth - 1];
      const unsigned first = name.size ? static_cast<unsigned char>(name.at[0]) : 0;
      const unsigned last = name.size ? static_cast<unsigned char>(name.at[name.size - 1]) : 0;
      const std::uint64_t bit = 1ull << ((name.size * 7 + first + last * 3) & 63);
      if (top.seen & bit) {
        for (std::size_t k = top.names_at; k < named; ++k)
          if (names[k].size == name.size && std::memcmp(names[k].at, name.at, name.size) == 0) return NONE;
      }
      top.seen |= bit;
      names[named++] = name;
      i = end + 1;
    }
    // A value at s[i].
    if (i >= n) return NONE;
    const char c = s[i];
    if (c == '"') {
      i = past_plain_string(s, i);
    } else if (c == '{' || c == '[') {
      if (depth == open.size()) return NONE;
      open[depth++] = {c == '{', named, 0};
      ++i;
      if (i < n && s[i] == (c == '{' ? '}' : ']')) {
        --depth;
        ++i;
      } else {
        name_next = c == '{';
        continue;
      }
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      i = past_dumped_integer(s, i);
    } else if (s.substr(i, 4) == "true" || s.substr(i, 4) == "null") {
      i += 4;
    } else if (s.substr(i, 5) == "false") {
      i += 5;
    } else {
      return NONE;
    }
    if (i == NONE) return NONE;
    // After a value: the next one of the open array or object, or its end.
    for (;;) {
      if (depth == 0) return i;
      if (i >= n) return NONE;
      const Open& top = open[depth - 1];
      if (s[i] == ',') {
        ++i;
        name_next = top.object;
        break;
      }
      if (s[i] != (top.object ? '}' : ']')) return NONE;
      named = top.names_at;
      --depth;
      ++i;
    }
  }
}

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t past_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && is_json_blank(s[i])) ++i;
  return i;
}

// Past the quoted text at s[i] (s[i] is '"'); NONE when it does not end.
std::size_t past_quoted(std::string_view s, std::size_t i) {
  constexpr std::uint64_t ONES = 0x0101010101010101ull, HIGHS = 0x8080808080808080ull;
  const auto has_zero = [](std::uint64_t x) { return (x - ONES) & ~x & HIGHS; };
  const std::size_t n = s.size();
  ++i;
  for (;;) {
    // Eight bytes at a time, on to the next '"' or '\\'.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      const std::uint64_t stops = has_zero(w ^ (ONES * '"')) | has_zero(w ^ (ONES * '\\'));
      if (stops) {
        i += static_cast<std::size_t>(std::countr_zero(stops)) >> 3;
        break;
      }
      i += 8;
    }
    while (i < n && s[i] != '"' && s[i] != '\\') ++i;
    if (i >= n) return NONE;
    if (s[i] == '"') return i + 1;
    i += 2;  // the backslash and the byte it escapes
  }
}

// Past the value at s[i]; NONE when it does not end in s. The text is taken
// to be JSON that the parser has read: only its bounds are looked for.
std::size_t past_value(std::string_view s, std::size_t i) {
  if (i >= s.size()) return NONE;
  if (s[i] == '"') return past_quoted(s, i);
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && s[i] != ',' && s[i] != ']' && s[i] != '}' && !is_json_blank(s[i])) ++i;
    return i;
  }
  std::size_t depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      i = past_quoted(s, i);
      if (i == NONE) return i;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
    ++i;
  }
  return NONE;
}

}  // namespace

bool json_text_dumps_back(std::string_view text) { return past_dumped_value(text, 0) == text.size(); }

std::vector<WrittenJson> json_member_element_texts(std::string_view s, std::string_view key) {
  std::vector<WrittenJson> elements;
  bool found = false;
  std::size_t i = past_blanks(s, 0);
  if (i >= s.size() || s[i] != '{') return {};
  i = past_blanks(s, i + 1);
  if (i < s.size() && s[i] == '}') return {};
  for (;;) {
    if (i >= s.size() || s[i] != '"') return {};
    const std::size_t name_end = past_quoted(s, i);
    if (name_end == NONE) return {};
    const std::string_view name = s.substr(i + 1, name_end - i - 2);
    if (name.find('\\') != std::string_view::npos) return {};
    i = past_blanks(s, name_end);
    if (i >= s.size() || s[i] != ':') return {};
    i = past_blanks(s, i + 1);
    if (name == key) {
      if (found || i >= s.size() || s[i] != '[') return {};
      found = true;
      i = past_blanks(s, i + 1);
      if (i < s.size() && s[i] == ']') {
        ++i;
      } else {
        for (;;) {
          // Mostly written as dump_json writes it: then one scan finds its
          // end and says so; any other element is only bounded.
          std::size_t end = past_dumped_value(s, i);
          const bool dumps_back =
              end != NONE && (end == s.size() || s[end] == ',' || s[end] == ']' || is_json_blank(s[end]));
          if (!dumps_back) end = past_value(s, i);
          if (end == NONE) return {};
          elements.push_back(WrittenJson(s.substr(i, end - i), dumps_back));
          i = past_blanks(s, end);
          if (i < s.size() && s[i] == ',') {
            i = past_blanks(s, i + 1);
            continue;
          }
          if (i >= s.size() || s[i] != ']') return {};
          ++i;
          break;
        }
      }
    } else {
      i = past_value(s, i);
      if (i == NONE) return {};
    }
    i = past_blanks(s, i);
    if (i < s.size() && s[i] == ',') {
      i = past_blanks(s, i + 1);
      continue;
    }
    if (i >= s.size() || s[i] != '}') return {};
    break;
  }
  if (past_blanks(s, i + 1) != s.size()) return {};
  return elements;
}

std::string dump_json_file(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

Json parse_json_or_discarded(std::string_view text) { return Json::parse(text.begin(), text.end(), nullptr, false); }

long long json_int_or_zero(const Json& value) {
  const std::string text = trim(json_value_text(value));
  if (text.empty()) return 0;
  try {
    size_t used = 0;
    const long long n = std::stoll(text, &used);
    return used == text.size() ? n : 0;
  } catch (...) {
    return 0;
  }
}

namespace {

// Whether a number token that a double cannot hold is too large (rather than
// too small): the decimal exponent of its first significant digit is >= 0.
bool token_overflows(std::string_view token) {
  std::size_t i = (!token.empty() && token[0] == '-') ? 1 : 0;
  long long first_digit_exp = 0;
  bool seen_significant = false;
  long long int_digits = 0;
  for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
    if (token[i] != '0' || seen_significant) {
      seen_significant = true;
      ++int_digits;
    }
  }
  if (seen_significant) {
    first_digit_exp = int_digits - 1;
  } else if (i < token.size() && token[i] == '.') {
    long long zeros = 0;
    for (++i; i < token.size() && token[i] == '0'; ++i) ++zeros;
    if (i >= token.size() || token[i] < '1' || token[i] > '9') return false;
    first_digit_exp = -(zeros + 1);
  } else {
    return false;
  }
  std::size_t e = token.find_first_of("eE");
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t k = e + 1;
    bool negative = k < token.size() && token[k] == '-';
    if (k < token.size() && (token[k] == '-' || token[k] == '+')) ++k;
    for (; k < token.size() && token[k] >= '0' && token[k] <= '9'; ++k) {
      if (exponent < 100000) exponent = exponent * 10 + (token[k] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return first_digit_exp + exponent >= 0;
}

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

Json parse_outside_json(std::string_view text, int max_depth) {
  // One pass over the text outside strings: nesting depth and number tokens.
  // The parser itself validates everything else.
  std::string patched;
  bool use_patched = false;
  std::size_t copied = 0;
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return Json(Json::value_t::discarded);
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      while (end < text.size() && is_number_char(text[end])) ++end;
      std::string_view token = text.substr(i, end - i);
      double value = 0;
      auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
      if (ec == std::errc::result_out_of_range && token_overflows(token)) {
        if (!use_patched) patched.reserve(text.size());
        use_patched = true;
        patched.append(text.substr(copied, i - copied));
        patched += token[0] == '-' ? "-1.7976931348623157e308" : "1.7976931348623157e308";
        copied = end;
      }
      i = end - 1;
    }
  }
  if (!use_patched) return parse_json_or_discarded(text);
  patched.append(text.substr(copied));
  return parse_json_or_discarded(patched);
}

bool json_truthy(const Json& value) {
  if (value.is_null() || value.is_discarded()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<long long>() != 0;
  if (value.is_number_unsigned()) return value.get<unsigned long long>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();
}

bool json_has_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

bool json_member_truthy(const Json& object, std::string_view key, bool missing) {
  if (!json_has_member(object, key)) return missing;
  return json_truthy(*object.find(key));
}

long long json_integer(const Json& value, long long fallback, long long min, long long max) {
  auto clamp = [&](long double v) -> long long {
    if (v != v) return fallback;  // NaN
    if (v <= static_cast<long double>(min)) return min;
    if (v >= static_cast<long double>(max)) return max;
    return static_cast<long long>(v);
  };
  if (value.is_boolean()) return std::clamp<long long>(value.get<bool>() ? 1 : 0, min, max);
  // is_number_integer() holds for unsigned numbers too: ask for those first.
  if (value.is_number_unsigned()) return clamp(static_cast<long double>(value.get<unsigned long long>()));
  if (value.is_number_integer()) return std::clamp(value.get<long long>(), min, max);
  if (value.is_number_float()) return clamp(static_cast<long double>(value.get<double>()));
  if (value.is_string()) {
    const std::string trimmed = trim_ascii_ideographic(value.get_ref<const std::string&>());
    std::string_view s = trimmed;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.find_first_not_of("-0123456789") != std::string_view::npos ||
        s.find('-', 1) != std::string_view::npos || s == "-")
      return fallback;
    long long parsed = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
    if (ec == std::errc::result_out_of_range) return s.front() == '-' ? min : max;
    if (ec != std::errc() || ptr != s.data() + s.size()) return fallback;
    return std::clamp(parsed, min, max);
  }
  return fallback;
}

}  // namespace kavori
