#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <random>

namespace kavori {

namespace {

// Length of the UTF-8 sequence starting with byte b (1 for invalid lead bytes).
std::size_t sequence_length(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

bool is_space_code_point(std::uint32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:  // a byte-order mark copied along with pasted text
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Decodes the code point at text[pos] whose sequence is len bytes long.
std::uint32_t decode(std::string_view text, std::size_t pos, std::size_t len) {
  auto b = static_cast<unsigned char>(text[pos]);
  if (len == 1) return b;
  std::uint32_t cp = b & (0xFF >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  return cp;
}

// Length of a valid sequence at pos, or 0 when the bytes there are not one.
std::size_t valid_sequence_at(std::string_view text, std::size_t pos) {
  std::size_t len = sequence_length(static_cast<unsigned char>(text[pos]));
  if (pos + len > text.size()) return 0;
  for (std::size_t i = 1; i < len; ++i)
    if (!is_continuation(static_cast<unsigned char>(text[pos + i]))) return 0;
  return len;
}

}  // namespace

std::string_view trim_view(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = valid_sequence_at(text, begin);
    if (len == 0 || !is_space_code_point(decode(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Walk back to the lead byte of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(text[start])) && end - start < 4) --start;
    std::size_t len = valid_sequence_at(text, start);
    if (len != end - start || !is_space_code_point(decode(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string trim(std::string_view text) { return std::string(trim_view(text)); }

bool is_blank(std::string_view text) { return trim_view(text).empty(); }

namespace {

constexpr std::string_view ASCII_SPACE = " \t\n\v\f\r";
constexpr std::string_view IDEOGRAPHIC_SPACE = "\xE3\x80\x80";

std::string_view trim_ascii_view(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(ASCII_SPACE);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(ASCII_SPACE) - begin + 1);
}

}  // namespace

std::string trim_ascii(std::string_view text) { return std::string(trim_ascii_view(text)); }

std::string trim_ascii_ideographic(std::string_view text) {
  while (true) {
    std::string_view before = text;
    text = trim_ascii_view(text);
    if (text.starts_with(IDEOGRAPHIC_SPACE)) text.remove_prefix(IDEOGRAPHIC_SPACE.size());
    if (text.ends_with(IDEOGRAPHIC_SPACE)) text.remove_suffix(IDEOGRAPHIC_SPACE.size());
    if (text.size() == before.size()) return std::string(text);
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  std::size_t chars = 0;
  while (pos < text.size() && chars < max_chars) {
    std::size_t len = valid_sequence_at(text, pos);
    pos += len == 0 ? 1 : len;
    ++chars;
  }
  return std::string(text.substr(0, pos));
}

std::size_t utf8_length(std::string_view text) {
  std::size_t pos = 0;
  std::size_t chars = 0;
  while (pos < text.size()) {
    std::size_t len = valid_sequence_at(text, pos);
    pos += len == 0 ? 1 : len;
    ++chars;
  }
  return chars;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

std::size_t plain_json_text_end(std::string_view s, std::size_t i) {
  // Eight bytes at a time while all are plain.
  while (i + 8 <= s.size()) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (!plain_json_text_word(w)) break;
    i += 8;
  }
  while (i < s.size() && plain_json_text_byte(s[i])) ++i;
  return i;
}

namespace {

// Past a run of three-byte UTF-8 sequences whose lead allows any
// continuation bytes (most Chinese text) starting at s[i].
std::size_t past_common_three_byte_run(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(s[k])); };
  for (const std::size_t n = s.size(); i + 3 <= n; i += 3) {
    const unsigned lead = byte(i);
    if (lead - 0xE1u > 0xEFu - 0xE1u || lead == 0xEDu) break;
    if (((byte(i + 1) & 0xC0u) ^ 0x80u) | ((byte(i + 2) & 0xC0u) ^ 0x80u)) break;
  }
  return i;
}

// Past the well-formed UTF-8 characters from s[i] (not ASCII) on: a run of
// the common three-byte ones, or else one of any length; i when none.
std::size_t past_utf8_characters(std::string_view s, std::size_t i) {
  const std::size_t past = past_common_three_byte_run(s, i);
  return past > i ? past : i + utf8_sequence_length(s, i);
}

}  // namespace

std::size_t json_text_as_is_end(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  while (i < n) {
    if (i + 8 <= n) {
      // Eight bytes at a time, on to the first that is not plain.
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      const std::uint64_t stops = json_text_stop_bits(w);
      if (!stops) {
        i += 8;
        continue;
      }
      i += static_cast<std::size_t>(std::countr_zero(stops)) >> 3;
    } else if (plain_json_text_byte(s[i])) {
      ++i;
      continue;
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) return i;  // a control character, '"' or '\\'
    const std::size_t past = past_utf8_characters(s, i);
    if (past == i) return i;
    i = past;
  }
  return i;
}

bool json_text_without_escapes(std::string_view s) {
  constexpr std::uint64_t ONES = 0x0101010101010101ull, HIGHS = 0x8080808080808080ull;
  const auto has_zero = [](std::uint64_t x) { return (x - ONES) & ~x & HIGHS; };
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      // Eight bytes at a time, on to the first high, control or '\\' byte.
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      const std::uint64_t stops = (w & HIGHS) | has_zero(w & 0xE0E0E0E0E0E0E0E0ull) | has_zero(w ^ (ONES * '\\'));
      if (!stops) {
        i += 8;
        continue;
      }
      i += static_cast<std::size_t>(std::countr_zero(stops)) >> 3;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == '\\') return false;
      ++i;
      continue;
    }
    const std::size_t past = past_utf8_characters(s, i);
    if (past == i) return false;
    i = past;
  }
  return true;
}

namespace {

// Words are read little-endian, as the digest is defined.
static_assert(std::endian::native == std::endian::little);

std::uint64_t load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void rounds(int n) {
    for (int i = 0; i < n; ++i) {
      v0 += v1;
      v1 = std::rotl(v1, 13);
      v1 ^= v0;
      v0 = std::rotl(v0, 32);
      v2 += v3;
      v3 = std::rotl(v3, 16);
      v3 ^= v2;
      v0 += v3;
      v3 = std::rotl(v3, 21);
      v3 ^= v0;
      v2 += v1;
      v1 = std::rotl(v1, 17);
      v1 ^= v2;
      v2 = std::rotl(v2, 32);
    }
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    rounds(2);
    v0 ^= m;
  }
};

// Drawn once per process: without it nobody can make two texts with one
// digest, so texts from outside cannot pass for each other.
const std::array<std::uint64_t, 2>& process_key() {
  static const std::array<std::uint64_t, 2> key = [] {
    std::random_device device;
    std::array<std::uint64_t, 2> k{};
    for (auto& half : k) half = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    return k;
  }();
  return key;
}

}  // namespace

TextDigest siphash_128(std::string_view text, std::uint64_t k0, std::uint64_t k1) {
  SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull ^ 0xee, k0 ^ 0x6c7967656e657261ull,
             k1 ^ 0x7465646279746573ull};
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) s.absorb(load64(p + i));
  std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
  for (std::size_t j = 0; i + j < n; ++j)
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i + j])) << (8 * j);
  s.absorb(last);
  s.v2 ^= 0xee;
  s.rounds(4);
  const std::uint64_t low = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  s.v1 ^= 0xdd;
  s.rounds(4);
  return {low, s.v0 ^ s.v1 ^ s.v2 ^ s.v3};
}

TextDigest text_digest(std::string_view text, std::uint64_t seed) {
  const auto& key = process_key();
  return siphash_128(text, key[0] ^ seed, key[1]);
}

}  // namespace kavori
