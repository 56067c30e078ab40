#include "core/chrome_paths.hpp"

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <string>
#endif

namespace kavori {

#ifdef _WIN32

namespace {

constexpr const wchar_t* APP_PATHS_KEY = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe";

std::wstring registered_path(HKEY root) {
  DWORD bytes = 0;
  if (RegGetValueW(root, APP_PATHS_KEY, nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS) return {};
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (RegGetValueW(root, APP_PATHS_KEY, nullptr, RRF_RT_REG_SZ, nullptr, value.data(), &bytes) != ERROR_SUCCESS)
    return {};
  value.resize(wcsnlen(value.c_str(), value.size()));
  // Some installers register the path in quotes.
  if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') value = value.substr(1, value.size() - 2);
  return value;
}

std::wstring environment(const wchar_t* name) {
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), size));
  return value;
}

}  // namespace

std::vector<std::filesystem::path> windows_chrome_candidates() {
  std::vector<std::filesystem::path> out;
  auto add = [&out](const std::filesystem::path& p) {
    if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  add(registered_path(HKEY_CURRENT_USER));
  add(registered_path(HKEY_LOCAL_MACHINE));
  for (const wchar_t* root : {L"ProgramFiles", L"ProgramFiles(x86)", L"LOCALAPPDATA"}) {
    const std::wstring folder = environment(root);
    if (!folder.empty()) add(std::filesystem::path(folder) / L"Google" / L"Chrome" / L"Application" / L"chrome.exe");
  }
  return out;
}

#else

std::vector<std::filesystem::path> windows_chrome_candidates() { return {}; }

#endif

}  // namespace kavori
