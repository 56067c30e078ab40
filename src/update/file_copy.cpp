/*
 * Wraps the platform's copy and rename so that failures surface as exceptions: runtime_error with
 * the system's text on Windows, filesystem_error elsewhere.
 */
#include "update/file_copy.hpp"

#include "core/windows_error.hpp"
#include "update/release_manifest.hpp"

#ifdef _WIN32
#include <windows.h>

#include <stdexcept>
#include <string>
#endif

namespace kavori::update {

#ifdef _WIN32

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path) {
  // Read before the message is built, because the string and path work below may change the
  // thread's last error.
  const DWORD code = GetLastError();
  throw std::runtime_error(std::string(what) + " " + path_to_text(path) + ": " + windows_error_text(code));
}

}  // namespace

void copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // CopyFileW keeps the modification time and the attributes.
  if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) fail("cannot copy", from);
}

void move_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Write-through returns only once the move has reached the disk. Without the copy-allowed flag,
  // a move to another volume fails instead of becoming a copy.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    fail("cannot replace", to);
}

#else

void copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  // Set after the copy, since writing the target gives it a new time.
  std::filesystem::last_write_time(to, std::filesystem::last_write_time(from));
}

void move_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::rename(from, to);
}

#endif

}  // namespace kavori::update
