#pragma once
// Names in an installation directory: the two programs at the top, the
// shared runtime folder both load, and the runtime files without which the
// wizard cannot start from a copy of that folder. One place per platform.
#include <array>
#include <string_view>

namespace kavori::update {

inline constexpr std::string_view INTERNAL_DIR_NAME = "_internal";
inline constexpr std::string_view UPDATER_SCRIPT_NAME = "KavoriUpdater.ps1";
inline constexpr std::string_view LOCAL_TEST_RELEASE_MARKER = ".local_test_release";
inline constexpr std::string_view BACKUP_DIR_NAME = "_update_backups";

#ifdef _WIN32
inline constexpr std::string_view CLIENT_EXE_NAME = "kavori-client.exe";
inline constexpr std::string_view UPDATER_EXE_NAME = "KavoriUpdater.exe";
// The compiler's C++ runtime and the three Qt libraries.
#ifdef _MSC_VER
inline constexpr std::array<std::string_view, 4> UPDATER_RUNTIME_REQUIRED_INTERNAL_FILES = {
    "msvcp140.dll", "Qt6Core.dll", "Qt6Gui.dll", "Qt6Widgets.dll"};
#else
inline constexpr std::array<std::string_view, 4> UPDATER_RUNTIME_REQUIRED_INTERNAL_FILES = {
    "libstdc++-6.dll", "Qt6Core.dll", "Qt6Gui.dll", "Qt6Widgets.dll"};
#endif
#else
inline constexpr std::string_view CLIENT_EXE_NAME = "kavori-client";
inline constexpr std::string_view UPDATER_EXE_NAME = "KavoriUpdater";
inline constexpr std::array<std::string_view, 4> UPDATER_RUNTIME_REQUIRED_INTERNAL_FILES = {
    "libstdc++.so.6", "libQt6Core.so.6", "libQt6Gui.so.6", "libQt6Widgets.so.6"};
#endif

// The Windows names, which published documents use whatever builds them.
inline constexpr std::string_view WINDOWS_UPDATER_EXE_NAME = "KavoriUpdater.exe";

}  // namespace kavori::update
