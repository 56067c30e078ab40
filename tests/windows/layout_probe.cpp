// A program with the installation's manifest that imports a DLL found only
// in _internal: it starts only when the loader takes the folder as the
// private assembly the manifest names. Says where the DLL came from.
#include <windows.h>

#include <cstdio>
#include <filesystem>

extern "C" __declspec(dllimport) const char* kavori_layout_probe();

int main() {
  wchar_t buffer[32768];
  DWORD n = GetModuleFileNameW(GetModuleHandleW(L"kavori-layout-probe.dll"), buffer, 32768);
  const std::filesystem::path dll(std::wstring(buffer, n));
  std::printf("%s from %s\n", kavori_layout_probe(), dll.parent_path().filename().string().c_str());
  // The manifest asks for UTF-8 as the ANSI code page.
  std::printf("code page %u\n", GetACP());
  return 0;
}
