#pragma once
// Small UTF-8 text helpers shared by every module.
#include <cstddef>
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

}  // namespace kavori
