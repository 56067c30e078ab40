// kavori-run-updater as a program: its exit statuses, its messages, the wait
// for a live process (on a clock scaled to zero, so 90 s pass at once) and
// the relaunch after a successful apply.
#include "core/process.hpp"
#include "update_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace kavori::update {
namespace {

using test::read_file;
using test::release_file;
using test::TempFolder;
using test::write_file;

// The status stays -1 unless the program exits normally, so a crash cannot be mistaken for one of
// its own exit codes.
struct ProgramRun {
  int status = -1;
  std::string output;
};

// Keeps spaces and shell characters in a path literal. The text itself must hold no single quote,
// which would end the quoting early.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Runs the program through a shell with stderr merged into stdout, so the output holds its
// messages whichever stream they went to. The pace setting stands before the command and applies
// to that command alone.
ProgramRun run_updater_program(const std::vector<std::string>& args) {
  std::string command = "KAVORI_PACE_SCALE=0 " + quoted(std::string(KAVORI_TEST_BIN_DIR) + "/kavori-run-updater");
  for (const std::string& a : args) command += " " + quoted(a);
  command += " 2>&1";
  ProgramRun run;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) run.output.append(buffer, n);
  int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The manifest is built from the staged content "new", so an unmodified staging folder passes the
// updater's checks.
class RunUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(install / "kavori-client", "old");
    write_file(staging / "kavori-client", "new");
    save_manifest(staging / "manifest.json", manifest_to_dict("2", {release_file("kavori-client", "new")}));
  }
  std::vector<std::string> args(long long pid) const {
    return {"--install-dir", install.path().string(),
            "--staging-dir", staging.path().string(),
            "--manifest",    (staging / "manifest.json").string(),
            "--wait-pid",    std::to_string(pid)};
  }
  TempFolder install;
  TempFolder staging;
};

TEST_F(RunUpdaterTest, ExitsWithTwoWhileTheClientStillRunsAfterItsWait) {
  // The test passes its own process id and so plays the client that is still alive when the wait
  // ends.
  ProgramRun run = run_updater_program(args(own_process_id()));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.output, "客户端仍在运行，无法更新。\n");
  EXPECT_EQ(read_file(install / "kavori-client"), "old");
}

TEST_F(RunUpdaterTest, AppliesAndStartsTheProgramToLaunch) {
  const fs::path launched = install / "launched.txt";
  write_file(install / "relaunch.sh", "#!/bin/sh\necho started > '" + launched.string() + "'\n");
  // The script must be executable, or it could not be started as a program.
  fs::permissions(install / "relaunch.sh", fs::perms::owner_all);
  std::vector<std::string> a = args(0);
  a.insert(a.end(), {"--launch", (install / "relaunch.sh").string()});
  ProgramRun run = run_updater_program(a);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "更新完成，已替换 1 个文件。\n");
  EXPECT_EQ(read_file(install / "kavori-client"), "new");
  // The relaunched program runs on its own; give it a bounded time to write
  // (the file exists as soon as its shell opens it, before the line is in).
  for (int i = 0; i < 200 && read_file(launched) != "started\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(read_file(launched), "started\n");
}

TEST_F(RunUpdaterTest, ReportsAFailedApplyWithStatusOneAndUsageErrorsWithTwo) {
  // Eight bytes replace the three that the manifest records, so the size check reports the fault.
  write_file(staging / "kavori-client", "tampered");
  ProgramRun failed = run_updater_program(args(0));
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.output, "更新失败：staged file size mismatch: kavori-client\n");
  EXPECT_EQ(read_file(install / "kavori-client"), "old");

  std::vector<std::string> unknown = args(0), bad_pid = args(0);
  unknown.push_back("--unknown");
  // args() ends with the process id, so replacing the last element makes the --wait-pid value
  // non-numeric.
  bad_pid.back() = "x";
  for (const auto& a : {std::vector<std::string>{"--install-dir", install.path().string()}, unknown, bad_pid}) {
    ProgramRun run = run_updater_program(a);
    EXPECT_EQ(run.status, 2) << run.output;
    // Status 2 also means that the client is still running; the usage text tells the two apart.
    EXPECT_NE(run.output.find("usage: kavori-run-updater"), std::string::npos) << run.output;
  }
}

}  // namespace
}  // namespace kavori::update
