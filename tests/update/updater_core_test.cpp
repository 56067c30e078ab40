// The staged apply on real folders: verification before any change, backup
// and restore, removals, the test-release marker, and paths or links that
// would lead outside the installation.
#include "update/updater_core.hpp"
#include "core/process.hpp"
#include "update/install_layout.hpp"
#include "update_fixture.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kavori::update {
namespace {

using test::read_file;
using test::release_file;
using test::TempFolder;
using test::write_file;

// Describes one update: files are written to staging and listed in the manifest, while removed
// only names paths to delete from the installation.
struct Staged {
  std::vector<std::pair<std::string, std::string>> files;  // path, content
  std::vector<std::string> removed;
};

// Writes the staged files and their manifest; returns the manifest path.
fs::path stage(const fs::path& staging, const Staged& staged) {
  std::vector<ReleaseFile> files;
  for (const auto& [path, content] : staged.files) {
    write_file(join_manifest_path(staging, path), content);
    // Size and hash come from the string and not from the file on disk. A test that changes the
    // staged file afterwards gets a manifest that no longer matches it.
    files.push_back(release_file(path, content));
  }
  Json manifest = manifest_to_dict("0.2.47", files);
  // manifest_to_dict takes only the version and the files, so the removals are added to its
  // result.
  manifest["removed_files"] = staged.removed;
  save_manifest(staging / "manifest.json", manifest);
  return staging / "manifest.json";
}

// Turns the outcome into text: the message of the exception, or an empty string when the apply
// went through. A test that expects a message therefore also fails when nothing was refused.
std::string apply_error(const fs::path& install, const fs::path& staging, const fs::path& manifest) {
  try {
    apply_update_from_staging(install, staging, manifest, std::nullopt);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Makes each link (to a folder or a file); false when the standard library
// cannot make links on this platform (MinGW's), so the test is skipped.
bool make_links(const std::vector<std::pair<fs::path, fs::path>>& links) {
  for (const auto& [target, link] : links) {
    std::error_code ec;
    // Folders and files need different calls because Windows has separate kinds of links for them.
    // The target must exist by now, or is_directory takes it for a file.
    fs::is_directory(target) ? fs::create_directory_symlink(target, link, ec) : fs::create_symlink(target, link, ec);
    if (ec == std::errc::function_not_supported || ec == std::errc::not_supported) return false;
    // Only missing support for links leads to a skip. Any other error, such as a link name already
    // in use, throws, so a broken setup does not pass as a skipped test.
    if (ec) throw fs::filesystem_error("cannot make link", target, link, ec);
  }
  return true;
}

// Both folders start empty. A test first fills install with the old state, then calls stage() for
// the new one.
class ApplyTest : public ::testing::Test {
 protected:
  TempFolder install;
  TempFolder staging;
};

TEST_F(ApplyTest, ReplacesFilesKeepsBackupsRemovesPathsAndTheTestMarker) {
  write_file(install / "kavori-client", "old client");
  write_file(install / "old.dll", "old dll");
  write_file(install / std::string(LOCAL_TEST_RELEASE_MARKER), "");
  fs::create_directories(install / "folder-to-keep");
  // The removal list mixes a file, a folder and a path that does not exist. Only the file is
  // removed; the other two are passed over without an error.
  fs::path manifest = stage(staging.path(), {{{"kavori-client", "new client"}, {"_internal/new.so", "new lib"}},
                                             {"old.dll", "folder-to-keep", "already-gone.txt"}});
  ApplyResult result = apply_update_from_staging(install.path(), staging.path(), manifest);
  // Counts every staged file put in place, so _internal/new.so is included although it had no
  // earlier version.
  EXPECT_EQ(result.replaced, 2);
  EXPECT_EQ(result.removed_backups, 3);  // the old client, the removed dll, the marker
  EXPECT_EQ(read_file(install / "kavori-client"), "new client");
  EXPECT_EQ(read_file(install / "_internal/new.so"), "new lib");
  EXPECT_FALSE(fs::exists(install / "old.dll"));
  // The marker goes away although the manifest does not mention it.
  EXPECT_FALSE(fs::exists(install / std::string(LOCAL_TEST_RELEASE_MARKER)));
  EXPECT_TRUE(fs::is_directory(install / "folder-to-keep"));
  // The apply reports a resolved path, so install is resolved here too. The two would differ if
  // the temporary directory were reached through a link.
  EXPECT_EQ(result.backup_dir.parent_path(), fs::canonical(install.path()) / std::string(BACKUP_DIR_NAME));
  EXPECT_EQ(read_file(result.backup_dir / "kavori-client"), "old client");
  EXPECT_EQ(read_file(result.backup_dir / "old.dll"), "old dll");
  EXPECT_TRUE(fs::exists(result.backup_dir / std::string(LOCAL_TEST_RELEASE_MARKER)));
  EXPECT_TRUE(fs::exists(staging / "kavori-client"));  // staging stays

  // A second apply in the same second gets a backup folder of its own.
  ApplyResult again = apply_update_from_staging(install.path(), staging.path(), manifest);
  EXPECT_NE(again.backup_dir, result.backup_dir);
  // The backup holds what was installed just before this apply, and that is already the client
  // from the first one.
  EXPECT_EQ(read_file(again.backup_dir / "kavori-client"), "new client");
}

TEST_F(ApplyTest, KeepsModificationTimeAndPermissionsOfStagedFiles) {
  fs::path manifest = stage(staging.path(), {{{"kavori-client", "#!/bin/sh\n"}}, {}});
  // Whole seconds: Windows keeps file times in steps of 100 ns.
  const auto stamp =
      std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now()) - std::chrono::hours(48);
  fs::last_write_time(staging / "kavori-client", stamp);
#ifdef _WIN32
  // Windows has only the read-only bit.
  const fs::perms kept = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
#else
  // This is mode 0740. A newly created file does not get execute rights by itself, so the mode can
  // only come from the staged file.
  const fs::perms kept = fs::perms::owner_all | fs::perms::group_read;
#endif
  fs::permissions(staging / "kavori-client", kept);
  apply_update_from_staging(install.path(), staging.path(), manifest);
  EXPECT_EQ(fs::last_write_time(install / "kavori-client"), stamp);
  EXPECT_EQ(fs::status(install / "kavori-client").permissions(), kept);
}

TEST_F(ApplyTest, AStagedFileThatNoLongerMatchesStopsTheApplyBeforeAnyChange) {
  write_file(install / "a.txt", "old a");
  write_file(install / "b.txt", "old b");
  // The damaged file is the second one. If files were checked and replaced one at a time, a.txt
  // would already be new when b.txt is refused; its old content and the missing backup folder show
  // that checking is finished before the first change.
  const Staged staged{{{"a.txt", "new a"}, {"b.txt", "new b"}}, {"a.txt"}};
  struct Case {
    std::function<void()> damage;
    std::string message;
  };
  // "new B" has the same five bytes in length as "new b", so only the hash can tell them apart.
  // "new b, longer" has 13 bytes and a different hash as well; the expected message shows that the
  // size is compared first.
  const std::vector<Case> cases = {
      {[&] { write_file(staging / "b.txt", "new B"); }, "staged file sha256 mismatch: b.txt"},
      {[&] { write_file(staging / "b.txt", "new b, longer"); }, "staged file size mismatch: b.txt"},
      {[&] { fs::remove(staging / "b.txt"); }, "missing staged file: b.txt"},
  };
  for (const Case& c : cases) {
    // Staging again rewrites b.txt, which undoes the damage or the deletion of the case before.
    fs::path manifest = stage(staging.path(), staged);
    c.damage();
    EXPECT_EQ(apply_error(install.path(), staging.path(), manifest), c.message);
    EXPECT_EQ(read_file(install / "a.txt"), "old a");
    EXPECT_EQ(read_file(install / "b.txt"), "old b");
    EXPECT_FALSE(fs::exists(install / std::string(BACKUP_DIR_NAME)));
  }
}

TEST_F(ApplyTest, AFailureOnTheThirdOfFiveFilesRestoresEveryEarlierFile) {
  write_file(install / "1.txt", "old 1");
  write_file(install / "sub/4.txt", "old 4");
  // The third target is a folder with content: no file can be put there.
  write_file(install / "3.txt/inside", "keep");
  // 3.txt is third in the list, so 1.txt and 2-new.txt are already in place when the apply fails.
  // 1.txt has to come back from its backup, 2-new.txt has no earlier version to restore, and 5.txt
  // is never created.
  fs::path manifest = stage(
      staging.path(),
      {{{"1.txt", "new 1"}, {"2-new.txt", "new 2"}, {"3.txt", "new 3"}, {"sub/4.txt", "new 4"}, {"5.txt", "new 5"}},
       {}});
  EXPECT_NE(apply_error(install.path(), staging.path(), manifest), "");
  EXPECT_EQ(read_file(install / "1.txt"), "old 1");
  EXPECT_EQ(read_file(install / "sub/4.txt"), "old 4");
  EXPECT_EQ(read_file(install / "2-new.txt"), "new 2");  // new files stay
  EXPECT_EQ(read_file(install / "3.txt/inside"), "keep");
  EXPECT_FALSE(fs::exists(install / "5.txt"));
  // This has to be an ASSERT, because opening a directory iterator on a missing folder throws. The
  // next ASSERT stops the test before an end iterator is dereferenced.
  ASSERT_TRUE(fs::is_directory(install / std::string(BACKUP_DIR_NAME)));
  auto backups = fs::directory_iterator(install / std::string(BACKUP_DIR_NAME));
  ASSERT_NE(backups, fs::directory_iterator());
  // The restore leaves the backup where it is. Only one apply has run, so the first entry found is
  // its folder.
  EXPECT_EQ(read_file(backups->path() / "1.txt"), "old 1");
}

TEST_F(ApplyTest, ARouteThatOnlyRemovesFilesDeletesThem) {
  write_file(install / "_internal/old/plugin.so", "p");
  write_file(install / "keep.txt", "k");
  // No file is staged, which is a valid update. The removed path uses backslashes, and they count
  // as separators on every platform: the file deleted is _internal/old/plugin.so.
  fs::path manifest = stage(staging.path(), {{}, {"_internal\\old\\plugin.so"}});
  ApplyResult result = apply_update_from_staging(install.path(), staging.path(), manifest);
  EXPECT_EQ(result.replaced, 0);
  EXPECT_EQ(result.removed_backups, 1);
  EXPECT_FALSE(fs::exists(install / "_internal/old/plugin.so"));
  EXPECT_EQ(read_file(result.backup_dir / "_internal/old/plugin.so"), "p");
  EXPECT_EQ(read_file(install / "keep.txt"), "k");
}

TEST_F(ApplyTest, PathsThatLeaveTheInstallationAreRefused) {
  TempFolder outside;
  write_file(outside / "victim.txt", "outside");
  write_file(install / "a.txt", "old a");
  // Both links lie inside the installation and lead out of it. Their paths look harmless as text,
  // so they can be refused only by following the links.
  if (!make_links({{outside.path(), install / "linked-dir"}, {outside / "victim.txt", install / "linked-file.txt"}}))
    GTEST_SKIP() << "this standard library makes no links here";

  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> removed;
    std::string message;
  };
  // Each case lists the valid a.txt besides the bad path. Its old content at the end shows that a
  // refused apply leaves nothing half updated, whether the bad path is to be written or deleted.
  const std::vector<Case> cases = {
      {{{"a.txt", "new a"}, {"linked-dir/victim.txt", "evil"}},
       {},
       "refusing to update outside install dir: linked-dir/victim.txt"},
      {{{"a.txt", "new a"}, {"linked-file.txt", "evil"}},
       {},
       "refusing to update outside install dir: linked-file.txt"},
      {{{"a.txt", "new a"}},
       {"linked-dir/victim.txt"},
       "refusing to delete outside install dir: linked-dir/victim.txt"},
      {{{"a.txt", "new a"}}, {"linked-file.txt"}, "refusing to delete outside install dir: linked-file.txt"},
  };
  for (const Case& c : cases) {
    fs::path manifest = stage(staging.path(), {c.files, c.removed});
    EXPECT_EQ(apply_error(install.path(), staging.path(), manifest), c.message);
    EXPECT_EQ(read_file(outside / "victim.txt"), "outside");
    EXPECT_EQ(read_file(install / "a.txt"), "old a");  // restored
  }

  // Traversal and drive designators never get past validation.
  for (const auto& [path, message] :
       std::vector<std::pair<std::string, std::string>>{{"../victim.txt", "unsafe manifest path: '../victim.txt'"},
                                                        {"C:\\victim.txt", "unsafe manifest path: 'C:/victim.txt'"}}) {
    // stage() is not used here because it would first build a file path from the bad name. No
    // staged file exists, and the expected message is still about the path, so the path is checked
    // before the file is looked for.
    Json manifest = manifest_to_dict("2", {release_file(path, "evil")});
    save_manifest(staging / "bad.json", manifest);
    EXPECT_EQ(apply_error(install.path(), staging.path(), staging / "bad.json"), message);
  }
  // There are no files in this manifest, so the error can only come from the removal list, which
  // has a message of its own.
  Json removing = manifest_to_dict("2", {});
  removing["removed_files"] = Json::array({"../victim.txt"});
  save_manifest(staging / "bad.json", removing);
  EXPECT_EQ(apply_error(install.path(), staging.path(), staging / "bad.json"), "unsafe removed path: '../victim.txt'");
}

TEST_F(ApplyTest, AStagedLinkCannotPullInAFileFromElsewhere) {
  TempFolder outside;
  write_file(outside / "secret.txt", "secret");
  // The manifest describes the same text as the file outside. Size and hash would both match
  // through the link, so only the link itself can be the reason for the refusal.
  fs::path manifest = stage(staging.path(), {{{"copied.txt", "secret"}}, {}});
  // The name must be free before a link can take it.
  fs::remove(staging / "copied.txt");
  if (!make_links({{outside / "secret.txt", staging / "copied.txt"}}))
    GTEST_SKIP() << "this standard library makes no links here";
  // A staged link is reported as if the file were not there.
  EXPECT_EQ(apply_error(install.path(), staging.path(), manifest), "missing staged file: copied.txt");
  EXPECT_FALSE(fs::exists(install / "copied.txt"));
}

TEST(WaitForProcessExit, EndsAtOnceForNoProcessAndWaitsOnTheClockForALiveOne) {
  ScaledClock clock(0.0);
  // An id of 0 or below stands for no process to wait for, and the answer is true without waiting.
  EXPECT_TRUE(wait_for_process_exit(0, 90, clock));
  EXPECT_TRUE(wait_for_process_exit(-5, 90, clock));
  const auto before = clock.wall_now();
  EXPECT_FALSE(wait_for_process_exit(own_process_id(), 90, clock));
  // The wait moves this clock on by the full 90 s although hardly any real time passes. The upper
  // bound allows less than 2 s beyond the limit.
  EXPECT_GE(clock.wall_now() - before, std::chrono::seconds(90));
  EXPECT_LT(clock.wall_now() - before, std::chrono::seconds(92));

#ifndef _WIN32  // the Windows tests wait for a child of their own
  pid_t child = fork();
  // _exit ends the child without running the exit handlers and flushing the buffers it inherited
  // from the test program.
  if (child == 0) _exit(0);
  int status = 0;
  // The child must be reaped first. Until then it remains a zombie, and its process id still
  // counts as existing.
  waitpid(child, &status, 0);
  EXPECT_TRUE(wait_for_process_exit(child, 90, clock));
#endif
}

}  // namespace
}  // namespace kavori::update
