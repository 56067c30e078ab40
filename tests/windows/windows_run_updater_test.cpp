// kavori-run-updater.exe as Windows starts it: a wide command line with
// backslash paths outside the ANSI code page, a live Windows process id to
// wait for, a target held open, and the relaunch of a program. Its standard
// output is in text mode, so its lines end in CR LF.
#include "child_process.hpp"
#include "update_fixture.hpp"

#include <gtest/gtest.h>

namespace kavori::update {
namespace {

using test::ChildProcess;
using test::DriveCFolder;
using test::read_file;
using test::release_file;
using test::write_file;

struct UpdaterRun {
  int status = -1;
  std::string output;
};

class RunUpdaterWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    // A scaled clock in the updater, so its 90 s wait passes at once.
    SetEnvironmentVariableW(L"KAVORI_PACE_SCALE", L"0");
    write_file(install / "kavori-client.exe", "old");
    write_file(staging / "kavori-client.exe", "new");
    save_manifest(staging / "manifest.json", manifest_to_dict("2", {release_file("kavori-client.exe", "new")}));
  }
  std::vector<std::string> args(long long pid) const {
    return {"--install-dir",       path_to_text(install), "--staging-dir",
            path_to_text(staging), "--manifest",          path_to_text(staging / "manifest.json"),
            "--wait-pid",          std::to_string(pid)};
  }
  static UpdaterRun run(const std::vector<std::string>& arguments) {
    ChildProcess updater(test::program_dir() / "kavori-run-updater.exe", arguments);
    UpdaterRun r;
    r.status = updater.finish(&r.output);
    return r;
  }
  DriveCFolder root{"kavori 更新"};
  fs::path install = root.path() / "安装";
  fs::path staging = root.path() / "暂存";
};

TEST_F(RunUpdaterWindows, ExitsWithTwoWhileALiveWindowsProcessRuns) {
  ChildProcess client(test::helper_program(), {"wait"});
  UpdaterRun r = run(args(client.pid()));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.output, "客户端仍在运行，无法更新。\r\n");
  EXPECT_EQ(read_file(install / "kavori-client.exe"), "old");
  EXPECT_EQ(client.finish(), 0);

  // The client has ended: the same command applies.
  UpdaterRun after = run(args(client.pid()));
  EXPECT_EQ(after.status, 0) << after.output;
  EXPECT_EQ(read_file(install / "kavori-client.exe"), "new");
}

TEST_F(RunUpdaterWindows, AppliesFromBackslashPathsAndStartsTheProgramToLaunch) {
  fs::copy_file(test::helper_program(), install / "relaunch.exe");
  const std::string event_name = "kavori-test-launched-" + std::to_string(GetCurrentProcessId());
  write_file(install / "launch-event.txt", event_name);
  HANDLE started = CreateEventA(nullptr, TRUE, FALSE, event_name.c_str());
  ASSERT_NE(started, nullptr);
  std::vector<std::string> a = args(0);
  a.insert(a.end(), {"--launch", path_to_text(install / "relaunch.exe")});

  UpdaterRun r = run(a);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "更新完成，已替换 1 个文件。\r\n");
  EXPECT_EQ(read_file(install / "kavori-client.exe"), "new");
  EXPECT_EQ(WaitForSingleObject(started, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(read_file(install / "launched.txt"), "started");
  CloseHandle(started);
}

TEST_F(RunUpdaterWindows, ATargetHeldOpenExitsWithOneAndLeavesTheInstallationAsItWas) {
  ChildProcess holder(test::helper_program(), {"hold", path_to_text(install / "kavori-client.exe"), "read"});
  ASSERT_EQ(holder.read_line(), "held\r\n");
  UpdaterRun r = run(args(0));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output.rfind("更新失败：", 0), 0u) << r.output;
  EXPECT_NE(r.output.find("kavori-client.exe"), std::string::npos) << r.output;
  EXPECT_EQ(holder.finish(), 0);
  EXPECT_EQ(read_file(install / "kavori-client.exe"), "old");
}

}  // namespace
}  // namespace kavori::update
