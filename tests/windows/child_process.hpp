#pragma once
// Windows processes for the tests: started with pipes on their standard
// streams, so a test can read what they say, end them by closing their input
// and wait for their exit status without sleeping.
#include "update/release_manifest.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavori::update::test {

inline std::wstring quoted(const std::wstring& arg) { return L"\"" + arg + L"\""; }

// The folder of the running test program; the helper programs are built there.
inline fs::path test_bin_dir() {
  wchar_t buffer[32768];
  DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
  return fs::path(std::wstring(buffer, n)).parent_path();
}

class ChildProcess {
 public:
  // Arguments are UTF-8; none may hold a double quote.
  ChildProcess(const fs::path& program, const std::vector<std::string>& arguments) {
    std::wstring command = quoted(program.wstring());
    for (const std::string& a : arguments) command += L" " + quoted(path_from_text(a).wstring());
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE child_in = nullptr, child_out = nullptr;
    if (!CreatePipe(&child_in, &input_, &inherit, 0) || !CreatePipe(&output_, &child_out, &inherit, 0))
      throw std::runtime_error("CreatePipe failed");
    SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_in;
    startup.hStdOutput = child_out;
    startup.hStdError = child_out;
    PROCESS_INFORMATION info{};
    const bool started =
        CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
    CloseHandle(child_in);
    CloseHandle(child_out);
    if (!started) throw std::runtime_error("CreateProcess failed: " + std::to_string(GetLastError()));
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    pid_ = info.dwProcessId;
  }
  ~ChildProcess() {
    close_input();
    if (process_) {
      WaitForSingleObject(process_, 10000);
      CloseHandle(process_);
    }
    if (output_) CloseHandle(output_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  long long pid() const { return pid_; }

  // Reads up to and including the next line break (or the end of output).
  std::string read_line() {
    std::string line;
    char c = 0;
    DWORD got = 0;
    while (ReadFile(output_, &c, 1, &got, nullptr) && got == 1) {
      line += c;
      if (c == '\n') break;
    }
    return line;
  }

  void close_input() {
    if (input_) CloseHandle(input_);
    input_ = nullptr;
  }

  // Everything it still writes, then its exit status (-1 when it hangs).
  int finish(std::string* output = nullptr) {
    close_input();
    std::string rest;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(output_, buffer, sizeof(buffer), &got, nullptr) && got > 0) rest.append(buffer, got);
    if (output) *output = rest;
    if (WaitForSingleObject(process_, 30000) != WAIT_OBJECT_0) return -1;
    DWORD status = 0;
    GetExitCodeProcess(process_, &status);
    return static_cast<int>(status);
  }

 private:
  HANDLE input_ = nullptr;
  HANDLE output_ = nullptr;
  HANDLE process_ = nullptr;
  long long pid_ = 0;
};

// Where kavori-run-updater.exe and the helper are: beside the test in the
// cross build, the build's program folder in a native one.
inline fs::path program_dir() {
#ifdef KAVORI_WINDOWS_PROGRAM_DIR
  return path_from_text(KAVORI_WINDOWS_PROGRAM_DIR);
#else
  return test_bin_dir();
#endif
}

inline fs::path helper_program() { return program_dir() / "kavori-test-helper.exe"; }

// A folder of its own at the root of drive C:, removed afterwards.
class DriveCFolder {
 public:
  explicit DriveCFolder(const std::string& name = "kavori-windows-test") {
    path_ =
        path_from_text("C:\\" + name + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter()++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~DriveCFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  fs::path path_;
};

}  // namespace kavori::update::test
