/*
 * Looks up a system message by error code, copies it out of the Windows buffer, trims its end and
 * re-encodes it.
 */
#include "core/windows_error.hpp"

#include <windows.h>

#include <filesystem>

namespace kavori {

std::string windows_error_text(unsigned long code) {
  wchar_t* text = nullptr;
  // Windows allocates the buffer and stores its address in text, hence the cast; inserts like %1
  // stay unexpanded because no arguments are passed.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n && text ? std::wstring(text, n) : L"";
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' '))
    message.pop_back();
  if (message.empty()) return "error " + std::to_string(code);
  // The path only converts UTF-16 to UTF-8; no file is touched.
  const std::u8string u8 = std::filesystem::path(message).u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace kavori
