/*
 * Trims pasted text and converts between UTF-8 strings and file system paths. The trimmer works on
 * raw bytes and returns a view into the caller's buffer, so that buffer must outlive the result.
 */
#include "mail/mail_text.hpp"

#include <array>

namespace kavori::mail_text {
namespace {

// No-break space, ideographic space, byte-order mark.
constexpr std::array<std::string_view, 3> UNICODE_SPACES = {"\xC2\xA0", "\xE3\x80\x80", "\xEF\xBB\xBF"};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Repeats until a pass removes nothing, because ASCII and Unicode spaces may alternate: a no-break
// space, a tab and an ideographic space before "a" take three passes. Text made up of spaces alone
// ends as an empty view.
std::string_view trim(std::string_view text) {
  bool changed = true;
  while (changed && !text.empty()) {
    changed = false;
    if (is_ascii_space(text.front())) {
      text.remove_prefix(1);
      changed = true;
      continue;
    }
    for (auto space : UNICODE_SPACES) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        changed = true;
        break;
      }
    }
  }
  changed = true;
  while (changed && !text.empty()) {
    changed = false;
    if (is_ascii_space(text.back())) {
      text.remove_suffix(1);
      changed = true;
      continue;
    }
    for (auto space : UNICODE_SPACES) {
      // Compares whole UTF-8 sequences. Each begins with a lead byte, so in valid text a match
      // cannot be the tail of another character.
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        changed = true;
        break;
      }
    }
  }
  return text;
}

std::filesystem::path path_from_utf8(std::string_view text) {
  // A char8_t string makes the path constructor read the bytes as UTF-8; a plain char string would
  // be read in the platform's narrow encoding, which on Windows is usually a code page.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_from_path(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace kavori::mail_text
