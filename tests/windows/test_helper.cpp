// A helper process for the Windows tests.
//   kavori-test-helper hold PATH SHARE   opens PATH with the share mode SHARE
//                                        (0, read, read-delete), says "held"
//   kavori-test-helper wait              only runs
// Both run until their standard input ends.
//   kavori-test-helper probe HANDLE NAME writes to probe.txt in its working
//                                        folder whether HANDLE is the event
//                                        NAME (inherited), and that folder Started without arguments (as
// kavori-run-updater starts --launch), it writes "started" to launched.txt
// beside itself and sets the event named in launch-event.txt there.
#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::filesystem::path own_dir() {
  wchar_t buffer[32768];
  DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
  return std::filesystem::path(std::wstring(buffer, n)).parent_path();
}

void wait_for_end_of_input() {
  char buffer[64];
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof(buffer), &got, nullptr) && got > 0) {
  }
}

int launched() {
  const std::filesystem::path dir = own_dir();
  std::ofstream(dir / "launched.txt", std::ios::binary) << "started";
  std::string name;
  std::ifstream(dir / "launch-event.txt") >> name;
  HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str());
  if (!event) return 3;
  SetEvent(event);
  CloseHandle(event);
  return 0;
}

// HANDLE is the inherited event only if it follows the named one.
bool is_same_event(HANDLE handle, const std::wstring& name) {
  HANDLE named = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name.c_str());
  if (!named) return false;
  ResetEvent(named);
  const bool cleared = WaitForSingleObject(handle, 0) == WAIT_TIMEOUT;
  SetEvent(named);
  const bool set = WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
  CloseHandle(named);
  return cleared && set;
}

int probe(const std::wstring& handle_text, const std::wstring& name) {
  HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(handle_text)));
  DWORD flags = 0;
  const bool inherited = GetHandleInformation(handle, &flags) && is_same_event(handle, name);
  const std::filesystem::path here = std::filesystem::current_path();
  std::u8string folder = here.u8string();
  std::ofstream(here / "probe.txt", std::ios::binary) << (inherited ? "inherited" : "not inherited") << "\n"
                                                      << std::string(folder.begin(), folder.end());
  return 0;
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc <= 1) return launched();
  const std::wstring mode = argv[1];
  if (mode == L"wait") {
    wait_for_end_of_input();
    return 0;
  }
  if (mode == L"probe" && argc == 4) return probe(argv[2], argv[3]);
  if (mode == L"hold" && argc == 4) {
    const std::wstring share_name = argv[3];
    DWORD share = 0;
    if (share_name == L"read") share = FILE_SHARE_READ;
    if (share_name == L"read-delete") share = FILE_SHARE_READ | FILE_SHARE_DELETE;
    HANDLE file = CreateFileW(argv[2], GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      std::printf("cannot open: %lu\n", GetLastError());
      return 2;
    }
    std::printf("held\n");
    std::fflush(stdout);
    wait_for_end_of_input();
    CloseHandle(file);
    return 0;
  }
  return 1;
}
