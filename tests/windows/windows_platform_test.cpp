// The platform layer on Windows: a detached start inherits no handles and
// runs in the folder it is given; Chrome is looked for where its App Paths
// registration and the usual install folders say.
#include "child_process.hpp"
#include "core/chrome_paths.hpp"
#include "core/process.hpp"
#include "core/windows_error.hpp"
#include "update_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace kavori::update {
namespace {

using test::DriveCFolder;
using test::read_file;

std::string probe_result(const fs::path& folder) { return read_file(folder / "probe.txt"); }

// Three common system codes must give real text: neither the numeric fallback, such as "error 2"
// for ERROR_FILE_NOT_FOUND, nor a line break or space left at the end.
TEST(WindowsPlatform, ErrorTextsAreTheSystemsOwnWithoutTheLineBreak) {
  for (unsigned long code : {ERROR_FILE_NOT_FOUND, ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED}) {
    const std::string text = windows_error_text(code);
    ASSERT_FALSE(text.empty()) << code;
    EXPECT_NE(text, "error " + std::to_string(code));
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text.back(), ' ') << text;
  }
  EXPECT_NE(windows_error_text(ERROR_FILE_NOT_FOUND), windows_error_text(ERROR_SHARING_VIOLATION));
  // An application-defined code (bit 29) has no system text.
  EXPECT_EQ(windows_error_text(0x20001234UL), "error 536875572");
}

TEST(WindowsPlatform, ADetachedStartInheritsNoHandlesAndRunsInTheGivenFolder) {
  const std::wstring name = L"kavori-probe-" + std::to_wstring(GetCurrentProcessId());
  // TRUE marks the event handle as inheritable, so whether a child gets it depends only on how
  // that child is started.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE event = CreateEventW(&inheritable, TRUE, FALSE, name.c_str());
  ASSERT_NE(event, nullptr);
  // An inherited handle has the same numeric value in the child, so passing the number as text is
  // enough for the probe to test it.
  const std::vector<std::string> arguments = {"probe", std::to_string(reinterpret_cast<std::uintptr_t>(event)),
                                              path_to_text(fs::path(name))};
  DriveCFolder inheriting{"kavori 继承"}, detached{"kavori 分离"};

  {  // The probe sees a handle that is inherited (the test's own start passes them on).
    // This start is given no folder, so the child takes the test's current directory, and
    // probe.txt is expected there.
    SetCurrentDirectoryW(inheriting.path().c_str());
    test::ChildProcess child(test::helper_program(), arguments);
    EXPECT_EQ(child.finish(), 0);
    // A process keeps its current directory open, which would stop the folder from being removed.
    // Leaving it also means the detached probe can't land there by inheritance.
    SetCurrentDirectoryW(L"C:\\");
    EXPECT_EQ(probe_result(inheriting.path()), "inherited\n" + path_to_text(inheriting.path()));
  }

  ProcessStart started = start_program(test::helper_program(), arguments, true, detached.path());
  ASSERT_TRUE(started.started) << started.error;
  // The detached start reports only a process id, so a handle with SYNCHRONIZE access is opened to
  // wait for the end before reading probe.txt.
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(started.pid));
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
  CloseHandle(process);
  EXPECT_EQ(probe_result(detached.path()), "not inherited\n" + path_to_text(detached.path()));
  // The event stays open through both starts, because both probes are given its handle value and
  // name.
  CloseHandle(event);
}

// Sets or removes an environment variable for the length of a test.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const wchar_t* name, const fs::path& value) : name_(name) {
    wchar_t buffer[32768];
    DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
    // A length of 0 means unset or empty; in both cases the destructor passes null, which removes
    // the variable.
    had_ = n > 0;
    old_ = std::wstring(buffer, n);
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedEnvironment() { SetEnvironmentVariableW(name_, had_ ? old_.c_str() : nullptr); }

 private:
  // Only the pointer is kept, so the name must outlive this object, as the string literals used
  // here do.
  const wchar_t* name_;
  bool had_ = false;
  std::wstring old_;
};

TEST(WindowsPlatform, ChromeIsLookedForInItsRegistrationThenTheInstallFolders) {
  DriveCFolder root{"kavori chrome"};
  const fs::path registered = root.path() / "自定义" / "chrome.exe";
  // Both variables point into the test folder, where no chrome.exe is created, so the expected
  // candidates are paths that don't exist.
  ScopedEnvironment local(L"LOCALAPPDATA", root.path() / "local");
  ScopedEnvironment programs(L"ProgramFiles", root.path() / "programs");
  const wchar_t* key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe";
  const fs::path local_chrome = root.path() / "local" / "Google" / "Chrome" / "Application" / "chrome.exe";
  const fs::path program_chrome = root.path() / "programs" / "Google" / "Chrome" / "Application" / "chrome.exe";

  struct Case {
    std::wstring value;  // the registration, empty for none
    std::vector<fs::path> starts_with;
  };
  // A registration with or without quotes must give the same first path; with none, the
  // ProgramFiles path moves up to first.
  const std::vector<Case> cases = {
      {L"\"" + registered.wstring() + L"\"", {registered, program_chrome}},
      {registered.wstring(), {registered, program_chrome}},
      {L"", {program_chrome}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(path_to_text(fs::path(c.value)));
    // Each case starts without the key, so the empty one doesn't see the value of the case before
    // it.
    RegDeleteKeyW(HKEY_CURRENT_USER, key);
    if (!c.value.empty()) {
      // The null value name writes the key's default value. The size is in bytes and includes the
      // terminator: 10 characters give 22.
      ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key, nullptr, REG_SZ, c.value.c_str(),
                                static_cast<DWORD>((c.value.size() + 1) * sizeof(wchar_t))),
                ERROR_SUCCESS);
    }
    const std::vector<fs::path> found = windows_chrome_candidates();
    // std::equal reads as many elements from found as starts_with holds, so a shorter result has
    // to stop the test here.
    ASSERT_GE(found.size(), c.starts_with.size());
    EXPECT_TRUE(std::equal(c.starts_with.begin(), c.starts_with.end(), found.begin()));
    // Only the start and the end of the list are fixed; other candidates may stand between them.
    EXPECT_EQ(found.back(), local_chrome);
  }
  RegDeleteKeyW(HKEY_CURRENT_USER, key);
}

}  // namespace
}  // namespace kavori::update
