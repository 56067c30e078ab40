// The installed layout: a program at the top finds the DLLs it imports in
// _internal through the private assembly that its manifest names, wherever
// the installation is copied; without _internal.manifest it cannot start.
// The programs' manifest and version resource as the programs carry them.
#include "child_process.hpp"
#include "update_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace kavori::update {
namespace {

TEST(WindowsLayout, ProgramsLoadTheirDllsFromInternalThroughTheAssemblyManifest) {
  const fs::path layout = test::program_dir() / "layout";
  ASSERT_TRUE(fs::exists(layout / "_internal" / "_internal.manifest"));
  ASSERT_FALSE(fs::exists(layout / "kavori-layout-probe.dll"));
  test::DriveCFolder root{"kavori 安装"};
  const fs::path install = root.path() / "Kavori";
  fs::copy(layout, install, fs::copy_options::recursive);

  {
    test::ChildProcess probe(install / "layout-probe.exe", {});
    std::string output;
    EXPECT_EQ(probe.finish(&output), 0);
    // The manifest also makes UTF-8 the program's ANSI code page.
    EXPECT_EQ(output, "loaded from _internal from _internal\r\ncode page 65001\r\n") << "ours: " << GetACP();
  }

  fs::remove(install / "_internal" / "_internal.manifest");
  bool started = true;
  try {
    test::ChildProcess probe(install / "layout-probe.exe", {});
    std::string output;
    started = probe.finish(&output) == 0;
  } catch (const std::exception&) {
    started = false;  // the loader refused to make the process
  }
  EXPECT_FALSE(started);
}

std::string version_text(const std::vector<char>& info, const wchar_t* name) {
  wchar_t* value = nullptr;
  UINT length = 0;
  const std::wstring query = std::wstring(L"\\StringFileInfo\\080404b0\\") + name;
  if (!VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &length) || !value) return {};
  return path_to_text(fs::path(std::wstring(value, wcsnlen(value, length))));
}

TEST(WindowsLayout, ProgramsCarryTheProjectVersionTheirNameAndTheIcon) {
  const fs::path program = test::program_dir() / "layout" / "layout-probe.exe";
  const DWORD size = GetFileVersionInfoSizeW(program.c_str(), nullptr);
  ASSERT_GT(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(program.c_str(), 0, size, info.data()));
  EXPECT_EQ(version_text(info, L"FileVersion"), KAVORI_VERSION);
  EXPECT_EQ(version_text(info, L"ProductVersion"), KAVORI_VERSION);
  EXPECT_EQ(version_text(info, L"ProductName"), "Kavori客户端");
  EXPECT_EQ(version_text(info, L"OriginalFilename"), "layout-probe.exe");

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  int major = 0, minor = 0, patch = 0;
  ASSERT_EQ(std::sscanf(KAVORI_VERSION, "%d.%d.%d", &major, &minor, &patch), 3);
  EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(major << 16 | minor));
  EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(patch << 16));

  HMODULE module = LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr);
  EXPECT_NE(FindResourceA(module, "IDI_ICON1", RT_GROUP_ICON), nullptr);
  FreeLibrary(module);
}

}  // namespace
}  // namespace kavori::update
