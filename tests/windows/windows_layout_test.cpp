// The installed layout: a program at the top finds the DLLs it imports in
// _internal through the private assembly that its manifest names, wherever
// the installation is copied; without _internal.manifest it cannot start.
#include "child_process.hpp"
#include "update_fixture.hpp"

#include <gtest/gtest.h>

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
    EXPECT_EQ(output, "loaded from _internal from _internal\r\n");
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

}  // namespace
}  // namespace kavori::update
