/*
 * Starts programs that outlive this one, tells whether a process is running and reads this
 * program's arguments, with one implementation for Windows and one for other systems. On Windows
 * the arguments are quoted into a single command line for CreateProcessW. Elsewhere the program is
 * started from a second fork, which sends its process id and any start error back through a pipe.
 * No state is kept between calls.
 */
#include "core/process.hpp"

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
// CommandLineToArgvW
#include <shellapi.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#endif

namespace kavori {

#ifdef _WIN32

namespace {

// Quotes one argument so that the usual Windows parsing gives it back unchanged. Backslashes are
// special there only before a quote, so they are counted and written once the next character is
// known.
std::wstring quote_argument(const std::wstring& arg) {
  // An empty argument must still be quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      // Doubles the pending backslashes and adds one for the quote: one backslash and a quote
      // become three backslashes and a quote.
      out.append(backslashes * 2 + 1, L'\\');
      out += c;
      backslashes = 0;
    } else {
      out.append(backslashes, L'\\');
      out += c;
      backslashes = 0;
    }
  }
  // The closing quote follows, so trailing backslashes are doubled to keep them from escaping it.
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace

ProcessStart start_program(const std::filesystem::path& program, const std::vector<std::string>& arguments, bool hidden,
                           const std::filesystem::path& working_dir) {
  std::wstring command = quote_argument(program.wstring());
  for (const std::string& a : arguments)
    command += L" " + quote_argument(std::filesystem::path(std::u8string(a.begin(), a.end())).wstring());
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  DWORD flags = CREATE_NEW_PROCESS_GROUP;
  if (hidden) {
    flags |= CREATE_NO_WINDOW;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
  }
  PROCESS_INFORMATION info{};
  ProcessStart result;
  const wchar_t* directory = working_dir.empty() ? nullptr : working_dir.c_str();
  // No application name is passed, so the first quoted word of command names the program. The
  // buffer must be writable, as CreateProcessW may change it.
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, flags, nullptr, directory, &startup, &info)) {
    result.error = "CreateProcess failed with error " + std::to_string(GetLastError());
    return result;
  }
  result.started = true;
  result.pid = info.dwProcessId;
  // Closing the handles does not end the program; it only gives up our hold on it.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return result;
}

bool process_running(long long pid) {
  if (pid <= 0) return false;
  HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  // Access denied means that the process exists but may not be opened by us.
  if (!handle) return GetLastError() == ERROR_ACCESS_DENIED;
  // A process handle is signalled once the process ends, so a wait of zero that times out means it
  // is still running.
  bool alive = WaitForSingleObject(handle, 0) == WAIT_TIMEOUT;
  CloseHandle(handle);
  return alive;
}

long long own_process_id() { return static_cast<long long>(GetCurrentProcessId()); }

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // The minimum keeps the range valid when argc is 0.
  if (!wide) return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
  std::vector<std::string> out;
  for (int i = 1; i < count; ++i) {
    std::u8string u8 = std::filesystem::path(wide[i]).u8string();
    out.emplace_back(u8.begin(), u8.end());
  }
  LocalFree(wide);
  return out;
}

#else

ProcessStart start_program(const std::filesystem::path& program, const std::vector<std::string>& arguments, bool,
                           const std::filesystem::path& working_dir) {
  ProcessStart result;
  std::string file = program.string();
  std::vector<std::string> args = {file};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers lead into args, which must not change from here until execv.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The grandchild reports a failed exec through a pipe closed on exec.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    result.error = std::strerror(errno);
    return result;
  }
  pid_t child = fork();
  if (child < 0) {
    result.error = std::strerror(errno);
    close(report[0]);
    close(report[1]);
    return result;
  }
  if (child == 0) {
    // Fork twice so that the program is never our zombie and outlives us.
    setsid();
    pid_t grandchild = fork();
    // The middle process exits at once and is reaped by waitpid below, leaving the grandchild to
    // be adopted by the system.
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != report[1]) close(fd);
    // Sent by the grandchild itself, since the fork result is known only to the middle process.
    long long pid = getpid();
    (void)!write(report[1], &pid, sizeof(pid));
    // execv returns only on failure, so the lines below report its error or that of chdir.
    if (working_dir.empty() || chdir(working_dir.c_str()) == 0) execv(file.c_str(), argv.data());
    int err = errno;
    (void)!write(report[1], &err, sizeof(err));
    _exit(127);
  }
  // Our copy of the write end must go, or the second read would never see the end of the pipe.
  close(report[1]);
  int status = 0;
  waitpid(child, &status, 0);
  long long pid = 0;
  int err = 0;
  ssize_t got = read(report[0], &pid, sizeof(pid));
  // A successful exec closes the pipe and gives 0 bytes here; a failed one gives the error number.
  // No process id at all means the grandchild was never made.
  ssize_t got_err = got == sizeof(pid) ? read(report[0], &err, sizeof(err)) : 0;
  close(report[0]);
  if (got != sizeof(pid)) {
    result.error = "cannot start " + file;
  } else if (got_err == sizeof(err)) {
    result.error = "cannot start " + file + ": " + std::strerror(err);
  } else {
    result.started = true;
    result.pid = pid;
  }
  return result;
}

bool process_running(long long pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  // Signal 0 only checks the target; EPERM means it exists but belongs to someone else.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
#ifdef __linux__
  // An exited process that nobody has reaped yet is not running any more.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (stat && std::getline(stat, line)) {
    // The name in parentheses may itself hold spaces or brackets, so the last one is sought. In
    // "42 (a b) Z 1" it is at 7 and the state at 9.
    std::size_t paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size()) {
      char state = line[paren + 2];
      if (state == 'Z' || state == 'X') return false;
    }
  }
#endif
  return true;
}

long long own_process_id() { return static_cast<long long>(getpid()); }

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

#endif

}  // namespace kavori
