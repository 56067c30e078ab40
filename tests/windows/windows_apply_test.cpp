// The staged apply on Windows: installations under drive letters spelt with
// backslashes, forward slashes and other letter cases, names outside the ANSI
// code page, targets held open by another process, and the wait for a live
// Windows process.
#include "child_process.hpp"
#include "core/process.hpp"
#include "core/windows_error.hpp"
#include "update/file_copy.hpp"
#include "update/install_layout.hpp"
#include "update/updater_core.hpp"
#include "update_fixture.hpp"

#include <gtest/gtest.h>

namespace kavori::update {
namespace {

using test::ChildProcess;
using test::DriveCFolder;
using test::read_file;
using test::release_file;
using test::write_file;

fs::path stage(const fs::path& staging, const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<ReleaseFile> listed;
  for (const auto& [path, content] : files) {
    write_file(join_manifest_path(staging, normalize_manifest_path(path)), content);
    listed.push_back(release_file(path, content));
  }
  save_manifest(staging / "manifest.json", manifest_to_dict("0.2.47", listed));
  return staging / "manifest.json";
}

std::vector<std::string> leftovers(const fs::path& install) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(install))
    if (entry.path().extension() == ".kavori-new") found.push_back(path_to_text(entry.path()));
  return found;
}

TEST(WindowsApply, InstallationsSpeltWithDriveLettersAndEitherSlashApply) {
  DriveCFolder root;
  const std::string base = path_to_text(root.path());  // C:\kavori-windows-test-...
  std::string forward = base;
  std::replace(forward.begin(), forward.end(), '\\', '/');
  std::string lower = base;
  lower[0] = 'c';
  struct Case {
    std::string folder;    // where the installation is made
    std::string spelling;  // how the apply is told of it
  };
  const std::vector<Case> cases = {
      {base + "\\back", base + "\\back"},      {base + "\\fore", forward + "/fore"},
      {base + "\\trail", base + "\\trail\\"},  {base + "\\lower", lower + "\\lower"},
      {base + "\\mixed", forward + "\\mixed"}, {base + "\\安装 目录", base + "\\安装 目录"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spelling);
    const fs::path install = path_from_text(c.folder);
    write_file(install / "kavori-client.exe", "old client");
    write_file(install / "_internal" / "Qt6Core.dll", "old core");
    const fs::path staging = install.parent_path() / (install.filename().wstring() + L"-staging");
    const fs::path manifest =
        stage(staging, {{"kavori-client.exe", "new client"}, {"_internal\\Qt6Core.dll", "new core"}});
    ApplyResult result = apply_update_from_staging(path_from_text(c.spelling), staging, manifest);
    EXPECT_EQ(result.replaced, 2);
    EXPECT_EQ(result.removed_backups, 2);
    EXPECT_EQ(read_file(install / "kavori-client.exe"), "new client");
    EXPECT_EQ(read_file(install / "_internal" / "Qt6Core.dll"), "new core");
    EXPECT_EQ(read_file(result.backup_dir / "_internal" / "Qt6Core.dll"), "old core");
    EXPECT_TRUE(fs::equivalent(result.backup_dir.parent_path(), install / std::string(BACKUP_DIR_NAME)));
    EXPECT_EQ(path_to_text(result.backup_dir).substr(1, 2), ":\\");
  }
}

// Drive designators are refused; leading separators are dropped by the
// normalisation, so a rooted or UNC spelling lands inside the installation.
TEST(WindowsApply, ManifestPathsWithDrivesAreRefusedAndRootedOnesStayInside) {
  DriveCFolder root;
  const fs::path install = root.path() / "inst";
  write_file(install / "a.txt", "old");
  struct Case {
    std::string path;
    std::string refused;  // the message, or empty when it applies
    std::string lands;    // where it lands inside the installation
  };
  const std::vector<Case> cases = {
      {"C:\\Windows\\evil.dll", "unsafe manifest path: 'C:/Windows/evil.dll'", ""},
      {"c:evil.dll", "unsafe manifest path: 'c:evil.dll'", ""},
      {"1:\\evil.dll", "unsafe manifest path: '1:/evil.dll'", ""},
      {"\\\\server\\share\\inside.dll", "", "server/share/inside.dll"},
      {"\\inside.dll", "", "inside.dll"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const fs::path staging = root.path() / "staging";
    fs::remove_all(staging);
    std::string error;
    try {
      if (c.refused.empty()) {
        apply_update_from_staging(install, staging, stage(staging, {{c.path, "content"}}));
      } else {
        save_manifest(root.path() / "bad.json", manifest_to_dict("2", {release_file(c.path, "evil")}));
        apply_update_from_staging(install, root.path(), root.path() / "bad.json");
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.refused);
    if (!c.lands.empty()) {
      EXPECT_EQ(read_file(join_manifest_path(install, c.lands)), "content");
    }
    EXPECT_EQ(read_file(install / "a.txt"), "old");
    EXPECT_FALSE(fs::exists(path_from_text("C:\\Windows\\evil.dll")));
  }
}

// The third of four targets is in use by another process: open without
// sharing (the backup cannot read it), open for reading only, or a running
// program (neither can be replaced). The apply ends with every file as it
// was and an error that names the file and gives the system's reason.
TEST(WindowsApply, ATargetInUseEndsInARestoreAndAClearError) {
  struct Case {
    std::string name;
    std::vector<std::string> helper_arguments;  // {} runs the target itself
    std::string error_start;
    std::vector<unsigned long> codes;  // the system's reasons it may give
  };
  const std::vector<Case> cases = {
      {"3.dll", {"hold", "{target}", "none"}, "cannot copy ", {ERROR_SHARING_VIOLATION}},
      {"3.dll", {"hold", "{target}", "read"}, "cannot replace ", {ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED}},
      {"3.exe", {}, "cannot replace ", {ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED}},
  };
  for (const Case& c : cases) {
    DriveCFolder root;
    const fs::path install = root.path() / "inst";
    const fs::path target = install / c.name;
    SCOPED_TRACE(c.name + " " + (c.helper_arguments.empty() ? "running" : c.helper_arguments.back()));
    std::vector<std::pair<std::string, std::string>> staged;
    for (const std::string name : {"1.dll", "2.dll", c.name.c_str(), "4.dll"}) {
      write_file(install / name, "old " + name);
      staged.push_back({name, "new " + name});
    }
    const fs::path manifest = stage(root.path() / "staging", staged);
    std::string old_target = read_file(target);
    std::unique_ptr<ChildProcess> user;
    if (c.helper_arguments.empty()) {
      fs::copy_file(test::helper_program(), target, fs::copy_options::overwrite_existing);
      old_target = read_file(target);
      user = std::make_unique<ChildProcess>(target, std::vector<std::string>{"wait"});
    } else {
      std::vector<std::string> arguments = c.helper_arguments;
      arguments[1] = path_to_text(target);
      user = std::make_unique<ChildProcess>(test::helper_program(), arguments);
      ASSERT_EQ(user->read_line(), "held\r\n");
    }

    std::string error;
    try {
      apply_update_from_staging(install, root.path() / "staging", manifest);
    } catch (const std::exception& e) {
      error = e.what();
    }
    bool reason_given = false;
    for (unsigned long code : c.codes)
      reason_given = reason_given || error == c.error_start + path_to_text(target) + ": " + windows_error_text(code);
    EXPECT_TRUE(reason_given) << error;
    EXPECT_EQ(user->finish(), 0);  // lets go, so the held file can be read
    for (const std::string name : {"1.dll", "2.dll", "4.dll"}) EXPECT_EQ(read_file(install / name), "old " + name);
    EXPECT_EQ(read_file(target), old_target);
    EXPECT_EQ(leftovers(install), std::vector<std::string>{});

    // The same staging applies now.
    EXPECT_EQ(apply_update_from_staging(install, root.path() / "staging", manifest).replaced, 4);
    EXPECT_EQ(read_file(target), "new " + c.name);
  }
}

TEST(WindowsApply, WaitsForALiveWindowsProcessUntilItEnds) {
  ScaledClock clock(0.0);
  ChildProcess child(test::helper_program(), {"wait"});
  EXPECT_TRUE(process_running(child.pid()));
  const auto before = clock.wall_now();
  EXPECT_FALSE(wait_for_process_exit(child.pid(), 90, clock));
  EXPECT_GE(clock.wall_now() - before, std::chrono::seconds(90));
  EXPECT_EQ(child.finish(), 0);
  EXPECT_FALSE(process_running(child.pid()));
  EXPECT_TRUE(wait_for_process_exit(child.pid(), 90, clock));
  EXPECT_TRUE(process_running(own_process_id()));
}

}  // namespace
}  // namespace kavori::update
