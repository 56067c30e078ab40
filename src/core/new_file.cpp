/*
 * Writes content to a file that must not exist yet, with one implementation for Windows and one
 * for POSIX. A taken name returns false and leaves that file untouched; other failures throw
 * NewFileError, its flag false when the open failed and true when writing failed after creation,
 * once removal of the partial file has been tried.
 */
#include "core/new_file.hpp"

#include "core/windows_error.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#endif

namespace kavori {

#ifdef _WIN32

bool create_new_file(const std::filesystem::path& path, std::string_view content) {
  // CREATE_NEW fails on an existing name in the same step that creates it.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) return false;
    throw NewFileError(false, windows_error_text(GetLastError()));
  }
  std::size_t written = 0;
  bool ok = true;
  while (ok && written < content.size()) {
    DWORD n = 0;
    // WriteFile counts in a DWORD, so larger content goes in pieces: 2.5 MiB as 1, 1 and 0.5 MiB.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - written, 1 << 20));
    ok = WriteFile(file, content.data() + written, chunk, &n, nullptr) != 0;
    written += n;
  }
  ok = ok && FlushFileBuffers(file);
  // Taken before CloseHandle and DeleteFileW, which can overwrite the last error.
  const std::string reason = ok ? "" : windows_error_text(GetLastError());
  CloseHandle(file);
  if (!ok) {
    DeleteFileW(path.c_str());
    throw NewFileError(true, reason);
  }
  return true;
}

#else

bool create_new_file(const std::filesystem::path& path, std::string_view content) {
  // O_EXCL makes the existence check and the creation one step, so two racing callers cannot both
  // succeed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw NewFileError(false, std::generic_category().message(errno));
  }
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      // Interrupted before any byte was written: retry from the same offset.
      if (errno == EINTR) continue;
      // close and unlink may change errno.
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      throw NewFileError(true, std::generic_category().message(err));
    }
    // write may accept fewer bytes than asked; the loop sends the rest.
    written += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  // The mode was asked for at creation; set it again against a umask, ignoring failure.
  ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
  return true;
}

#endif

}  // namespace kavori
