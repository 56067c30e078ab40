#pragma once
// Text and path helpers of the mail module.
#include <filesystem>
#include <string>
#include <string_view>

namespace kavori::mail_text {

// Strips white space at both ends: ASCII white space plus the no-break and
// ideographic spaces that pasted text brings along.
std::string_view trim(std::string_view text);

// Paths from and to UTF-8 text, the program's text encoding also on Windows.
std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_from_path(const std::filesystem::path& path);

}  // namespace kavori::mail_text
