#pragma once
// Where Google Chrome is installed on Windows, without Qt.
#include <filesystem>
#include <vector>

namespace kavori {

// In order: the App Paths registration of chrome.exe (the user's, then the
// machine's), then Google's install folders under %ProgramFiles%,
// %ProgramFiles(x86)% and %LOCALAPPDATA%. Paths need not exist. Empty
// elsewhere than on Windows.
std::vector<std::filesystem::path> windows_chrome_candidates();

}  // namespace kavori
