#pragma once
// Small UTF-8 text helpers shared by every module.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavori {

// Strips white space at both ends: ASCII blanks and control white space and
// the Unicode spaces merchants paste (no-break space, ideographic space, ...).
std::string_view trim_view(std::string_view text);
std::string trim(std::string_view text);
// True when the text holds nothing but white space.
bool is_blank(std::string_view text);
// Strips ASCII white space only (" \t\n\v\f\r"): protocol text, keys, URLs.
std::string trim_ascii(std::string_view text);
// Strips ASCII white space and the ideographic space a Chinese keyboard types
// (the rule of stored ids and names).
std::string trim_ascii_ideographic(std::string_view text);

// The first max_chars characters (code points, not bytes) of UTF-8 text.
std::string utf8_prefix(std::string_view text, std::size_t max_chars);
// Number of code points in UTF-8 text (invalid bytes count one each).
std::size_t utf8_length(std::string_view text);

// The parts with sep between each two.
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);
bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

// Length of the well-formed UTF-8 sequence starting at s[i] (RFC 3629: no
// overlong form, no surrogate, nothing above U+10FFFF); 0 when none starts
// there. Inline: the JSON readers call it for every character that is not ASCII.
inline std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size() || byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return n;
}

// The bytes of eight (as one little-endian word) that are not plain JSON
// text (high, a control character, '"' or '\\'): the high bit of each such
// byte is set, exactly so up to the first one (later bits may be set anyway).
inline std::uint64_t json_text_stop_bits(std::uint64_t w) {
  constexpr std::uint64_t ONES = 0x0101010101010101ull, HIGHS = 0x8080808080808080ull;
  const auto has_zero = [](std::uint64_t x) { return (x - ONES) & ~x & HIGHS; };
  return (w & HIGHS) | has_zero(w & 0xE0E0E0E0E0E0E0E0ull) | has_zero(w ^ (ONES * '"')) | has_zero(w ^ (ONES * '\\'));
}

// Whether eight bytes (as one word) are all plain JSON text.
inline bool plain_json_text_word(std::uint64_t w) {
  constexpr std::uint64_t ONES = 0x0101010101010101ull, HIGHS = 0x8080808080808080ull;
  const auto has_zero = [](std::uint64_t x) { return (x - ONES) & ~x & HIGHS; };
  return !((w & HIGHS) || has_zero(w & 0xE0E0E0E0E0E0E0E0ull) || has_zero(w ^ (ONES * '"')) ||
           has_zero(w ^ (ONES * '\\')));
}

// The same for one byte.
inline bool plain_json_text_byte(char byte) {
  const auto c = static_cast<unsigned char>(byte);
  return static_cast<unsigned char>(c - 0x20) < 0x60 && c != '"' && c != '\\';
}

// Where the run of plain JSON text bytes starting at s[i] ends: the first
// byte from i on that is not ASCII, a control character, '"' or '\\'.
std::size_t plain_json_text_end(std::string_view s, std::size_t i);

// Where the run starting at s[i] that a JSON text holds as it is (and
// dump_json writes as it is) ends: the first byte from i on that is a control
// character, '"' or '\\', or starts no well-formed UTF-8 sequence.
std::size_t json_text_as_is_end(std::string_view s, std::size_t i);

// Whether a JSON text holds no backslash, no control character and only
// well-formed UTF-8: each string in it then reads as its bytes up to the next
// '"', and dump_json writes a string of such bytes as they are.
bool json_text_without_escapes(std::string_view text);

// A 128-bit digest of a text, to tell texts apart without keeping them:
// keyed with a key drawn per process, so texts from outside cannot be made
// to share one. Not stable across runs (keep none). A seed gives another
// family of digests, e.g. one per key.
struct TextDigest {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  bool operator==(const TextDigest&) const = default;
};
TextDigest text_digest(std::string_view text, std::uint64_t seed = 0);
// SipHash-2-4 with its 128-bit output, under the key k0, k1.
TextDigest siphash_128(std::string_view text, std::uint64_t k0, std::uint64_t k1);

}  // namespace kavori
