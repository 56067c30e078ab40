/*
 * Exercises the platform layer against real folders, environment variables and child processes,
 * and compares what its functions return with what is then on disk or running. Environment
 * variables are shared by the whole process, so tests change them through ScopedEnv, whose nested
 * scopes unwind in reverse order. The carry-over tests start from the legacy folder built by the
 * Migration fixture, call migrate_legacy_data_dir, and check both the returned list and the two
 * folders. Their data folder does not exist at first, so its mere presence shows that something
 * was written.
 */
#include "core/platform.hpp"

#include <QDateTime>
#include <QFile>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#ifndef _WIN32
#include <unistd.h>
#endif

using namespace kavori;

namespace {

// Sets an environment variable for one scope and restores it afterwards.
class ScopedEnv {
 public:
  // had_ and old_ must be taken before the variable changes. A null value unsets the variable,
  // while an empty string sets it to empty. The name pointer is kept for the destructor, so it has
  // to outlive the object; string literals do.
  ScopedEnv(const char* name, const char* value) : name_(name), had_(qEnvironmentVariableIsSet(name)) {
    if (had_) old_ = qgetenv(name);
    if (value)
      qputenv(name, value);
    else
      qunsetenv(name);
  }
  // A variable that was unset before is removed again, not set to empty, since code that asks
  // whether it is set would see a difference.
  ~ScopedEnv() {
    if (had_)
      qputenv(name_, old_);
    else
      qunsetenv(name_);
  }

 private:
  const char* name_;
  bool had_;
  QByteArray old_;
};

// Symbolic links in the temporary path are resolved here, so that later path comparisons do not
// fail over two spellings of one folder.
fs::path temp_root(QTemporaryDir& dir) { return fs::weakly_canonical(path_from_qstring(dir.path())); }

// Missing parent folders are made first, because ofstream does not create them. The unnamed stream
// closes at the end of its statement, so the next step already sees the full content.
void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Directory iteration has no fixed order, so the names are sorted for comparison with a literal
// list. The dot sorts before letters: ".secret_key" comes ahead of "client.db".
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(path_to_utf8(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

// Holds wall time still while now() keeps running on the steady clock. sleep_for returns at once,
// with false when a stop signal is given and already set, otherwise true.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point wall) : wall_(wall) {}
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() override { return wall_; }
  bool sleep_for(Millis, const StopSignal* stop) override { return !(stop && stop->is_set()); }

 private:
  std::chrono::system_clock::time_point wall_;
};

}  // namespace

// ---- data directory rules ----------------------------------------------------

TEST(DefaultDataDir, Rules) {
  const fs::path home = "/home/merchant";
  // The inputs are, in order: override, APPDATA, XDG data home, home folder, whether the run is an
  // installed one, the development folder, and whether the rules of Windows apply. An override
  // wins even in a development run; without one, a development run takes its own folder although
  // APPDATA is filled, as the last row shows.
  struct Case {
    const char* what;
    DataDirInputs in;
    fs::path expected;
  } cases[] = {
      {"override wins over APPDATA", {"/srv/kavori", "/appdata", "", home, true, "/dev", false}, "/srv/kavori"},
      {"override is trimmed", {"  /srv/k d  ", "", "", home, true, "", true}, "/srv/k d"},
      {"override tilde", {" ~/kavori-data ", "/appdata", "", home, true, "", false}, home / "kavori-data"},
      {"override bare tilde", {"~", "", "", home, false, "/dev", false}, home},
      {"override in a development run", {"/x", "", "", home, false, "/dev", false}, "/x"},
      {"blank override, APPDATA",
       {"   ", " /appdata ", "/xdg", home, true, "", false},
       fs::path("/appdata") / "Kavori" / "ClientData"},
      {"blank APPDATA on Windows",
       {"", "  ", "", home, true, "", true},
       home / "AppData" / "Roaming" / "Kavori" / "ClientData"},
      {"blank APPDATA elsewhere: XDG data home",
       {"", "", "/xdg", home, true, "", false},
       fs::path("/xdg") / "Kavori" / "ClientData"},
      {"relative XDG data home is ignored",
       {"", "", "rel/data", home, true, "", false},
       home / ".local" / "share" / "Kavori" / "ClientData"},
      {"no XDG data home", {"", "", "", home, true, "", false}, home / ".local" / "share" / "Kavori" / "ClientData"},
      {"development run",
       {"", "/appdata", "/xdg", home, false, "/src/build/client-data", false},
       "/src/build/client-data"},
  };
  for (const auto& c : cases) EXPECT_EQ(default_data_dir(c.in), c.expected) << c.what;
}

TEST(DefaultDataDir, EnvironmentOfThisProcess) {
  ScopedEnv data("KAVORI_CLIENT_DATA_DIR", "/tmp/kavori-explicit");
  ScopedEnv appdata("APPDATA", "/tmp/appdata-ignored");
  EXPECT_EQ(default_data_dir(), fs::path("/tmp/kavori-explicit"));
  {
    // Blank counts as no override, so APPDATA decides. The run mode has to be forced as well: this
    // test program lies in a build tree and would otherwise get the development folder. When the
    // block ends, the outer values return.
    ScopedEnv none("KAVORI_CLIENT_DATA_DIR", "  ");
    ScopedEnv installed("KAVORI_RUN_MODE", "installed");
    EXPECT_EQ(default_data_dir(), fs::path("/tmp/appdata-ignored") / "Kavori" / "ClientData");
  }
}

TEST(RunKind, BuildTreeExecutableIsADevelopmentRun) {
  fs::path exe = executable_path();
  ASSERT_FALSE(exe.empty());
  ASSERT_TRUE(fs::exists(exe));
  auto tree = build_tree_of(exe);
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(fs::weakly_canonical(*tree), fs::weakly_canonical(KAVORI_TEST_BUILD_DIR));
  {
    // With the mode unset, the location of the executable alone decides the kind of run.
    ScopedEnv mode("KAVORI_RUN_MODE", nullptr);
    EXPECT_TRUE(is_development_run());
    EXPECT_FALSE(legacy_frozen_data_dir().has_value());
    // An override left in the caller's environment would win over the development folder, so it is
    // removed first. APPDATA can stay, as a development run does not use it.
    ScopedEnv data("KAVORI_CLIENT_DATA_DIR", nullptr);
    EXPECT_EQ(default_data_dir(), *tree / DEVELOPMENT_DATA_DIR_NAME);
  }
  {
    ScopedEnv mode("KAVORI_RUN_MODE", "installed");
    EXPECT_TRUE(is_installed_run());
    EXPECT_EQ(legacy_frozen_data_dir(), exe.parent_path());
  }
  // An executable outside any build tree is an installed one.
  QTemporaryDir dir;
  // Nothing exists at this path below the temporary folder; the answer is still a plain "no build
  // tree", not an error.
  EXPECT_FALSE(build_tree_of(temp_root(dir) / "app" / "kavori-client").has_value());
}

TEST(ExpandUser, TildeForms) {
  fs::path home = home_dir();
  EXPECT_EQ(expand_user("~"), home);
  EXPECT_EQ(expand_user("~/a/b"), home / "a" / "b");
  // Only a leading tilde is expanded; one further inside the path is ordinary text.
  EXPECT_EQ(expand_user("/abs/~x"), fs::path("/abs/~x"));
  // An unknown user name leaves the text unchanged.
  EXPECT_EQ(expand_user("~no-such-user-kavori/x"), fs::path("~no-such-user-kavori/x"));
#ifndef _WIN32
  EXPECT_EQ(expand_user("~root/x"), fs::path("/root/x"));
#endif
}

// ---- carry-over ----------------------------------------------------------------

class Migration : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.isValid());
    root_ = temp_root(tmp_);
    legacy_ = root_ / "install";
    data_ = root_ / "appdata" / "Kavori" / "ClientData";
    write_file(legacy_ / "client.db", "legacy database");
    write_file(legacy_ / ".secret_key", "legacy key");
    write_file(legacy_ / "fapiao_pdf" / "2026-01-01" / "张三_26342000002239653841.pdf", "%PDF-1.4 legacy");
    write_file(legacy_ / "kavori-client", "the program itself");  // not carried over
    // Owner-only bits differ from what a new file gets under a common umask, so a copy that
    // dropped them would show.
    fs::permissions(legacy_ / ".secret_key", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    // Set back 400 days, so a copy stamped with the time of copying cannot pass for one that kept
    // the original time.
    old_time_ = fs::last_write_time(legacy_ / "client.db") - std::chrono::hours(24 * 400);
    fs::last_write_time(legacy_ / "client.db", old_time_);
  }

  QTemporaryDir tmp_;
  fs::path root_, legacy_, data_;
  fs::file_time_type old_time_;
};

TEST_F(Migration, CopiesPresentItemsOnceAndLeavesTheLegacyFolderAlone) {
  auto copied = migrate_legacy_data_dir(legacy_, data_);
  // The vector comparison fixes the order too: database, key, then PDF folder. Items the legacy
  // folder lacks, such as client.key, are left out of the list.
  EXPECT_EQ(copied, (std::vector<fs::path>{data_ / "client.db", data_ / ".secret_key", data_ / "fapiao_pdf"}));
  EXPECT_EQ(names_in(data_), (std::vector<std::string>{".secret_key", "client.db", "fapiao_pdf"}));
  EXPECT_EQ(read_file(data_ / "client.db"), "legacy database");
  EXPECT_EQ(read_file(data_ / "fapiao_pdf" / "2026-01-01" / "张三_26342000002239653841.pdf"), "%PDF-1.4 legacy");
  // Time stamps and permission bits travel with the file.
  EXPECT_EQ(fs::last_write_time(data_ / "client.db"), old_time_);
  EXPECT_EQ(fs::status(data_ / ".secret_key").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Nothing in the legacy folder moved.
  EXPECT_EQ(read_file(legacy_ / "client.db"), "legacy database");
  EXPECT_TRUE(fs::exists(legacy_ / "fapiao_pdf" / "2026-01-01" / "张三_26342000002239653841.pdf"));

  // A second run copies nothing, and data-directory items are never overwritten.
  write_file(data_ / "client.db", "newer data");
  // An item that turns up later is still carried over although the data folder is already in use:
  // the decision is made per item, not once for the folder.
  write_file(legacy_ / "client.key", "old key");
  EXPECT_EQ(migrate_legacy_data_dir(legacy_, data_), (std::vector<fs::path>{data_ / "client.key"}));
  EXPECT_EQ(read_file(data_ / "client.db"), "newer data");
  EXPECT_TRUE(migrate_legacy_data_dir(legacy_, data_).empty());
}

// SQLite's log and journal beside client.db belong to that file: they travel
// with it, and ones left in the data folder by another file are dropped; a
// client.db already in the data folder keeps its own.
TEST_F(Migration, TheDatabaseGoesWithItsLogAndJournalOnly) {
  // One row per starting state. Files are written with their origin as content, so
  // "client.db-wal=legacy" means the log exists and came from the legacy folder. In the second row
  // the data folder starts with three companions and the legacy one has just the log: the log is
  // replaced, and the other two disappear.
  struct Case {
    const char* name;
    std::vector<std::string> legacy_files;  // beside the legacy client.db
    std::vector<std::string> data_files;    // in the data folder before
    bool data_has_database;
    std::vector<std::string> expected;  // companions in the data folder after, with their origin
  };
  const std::vector<Case> cases = {
      {"log and journal travel, index is rebuilt",
       {"client.db-wal", "client.db-shm", "client.db-journal"},
       {},
       false,
       {"client.db-journal=legacy", "client.db-wal=legacy"}},
      {"stale ones of another file are replaced",
       {"client.db-wal"},
       {"client.db-wal", "client.db-shm", "client.db-journal"},
       false,
       {"client.db-wal=legacy"}},
      {"stale ones go even when the legacy file has none", {}, {"client.db-wal", "client.db-shm"}, false, {}},
      {"a database in the data folder keeps its own",
       {"client.db-wal", "client.db-journal"},
       {"client.db-wal", "client.db-shm"},
       true,
       {"client.db-shm=data", "client.db-wal=data"}},
  };
  for (const Case& c : cases) {
    // Every case has a fresh data folder named after it, but all share the legacy folder, which is
    // why the companions are removed from there at the end of each round.
    const fs::path data = root_ / "cases" / c.name;
    for (const std::string& f : c.legacy_files) write_file(legacy_ / f, "legacy");
    for (const std::string& f : c.data_files) write_file(data / f, "data");
    if (c.data_has_database) write_file(data / "client.db", "newer data");
    const auto copied = migrate_legacy_data_dir(legacy_, data);
    // A database already in the data folder is skipped, so the key becomes the first item copied.
    // The list cannot be empty when all goes well, as no case puts a key in the data folder
    // beforehand.
    EXPECT_EQ(copied.front(), data / (c.data_has_database ? ".secret_key" : "client.db")) << c.name;
    std::vector<std::string> found;
    for (const std::string& name : database_companion_names())
      if (fs::exists(data / name)) found.push_back(name + "=" + read_file(data / name));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.expected) << c.name;
    EXPECT_EQ(read_file(data / "client.db"), c.data_has_database ? "newer data" : "legacy database") << c.name;
    // Nothing is left under a temporary name, nothing in the legacy folder moved.
    for (const auto& entry : fs::directory_iterator(data))
      EXPECT_EQ(entry.path().filename().string().find(".carry-over"), std::string::npos) << c.name;
    for (const std::string& f : c.legacy_files) {
      EXPECT_EQ(read_file(legacy_ / f), "legacy") << c.name;
      fs::remove(legacy_ / f);
    }
  }
}

TEST_F(Migration, NothingToDo) {
  EXPECT_TRUE(migrate_legacy_data_dir(std::nullopt, data_).empty());
  EXPECT_TRUE(migrate_legacy_data_dir(root_ / "missing", data_).empty());
  // Neither an absent source nor a missing one may leave an empty data folder behind.
  EXPECT_FALSE(fs::exists(data_));
  // The same folder, however it is written.
  EXPECT_TRUE(migrate_legacy_data_dir(legacy_, legacy_ / "fapiao_pdf" / "..").empty());
#ifndef _WIN32
  fs::create_directory_symlink(legacy_, root_ / "link");
  EXPECT_TRUE(migrate_legacy_data_dir(root_ / "link", legacy_).empty());
#endif
  // Copying a folder onto itself would show here as extra or lost names.
  EXPECT_EQ(names_in(legacy_), (std::vector<std::string>{".secret_key", "client.db", "fapiao_pdf", "kavori-client"}));
}

#ifndef _WIN32
TEST_F(Migration, FailedCopyLeavesNoItemAndIsReported) {
  // A link to nowhere inside the PDF folder cannot be copied (also as root).
  fs::create_symlink(root_ / "gone.pdf", legacy_ / "fapiao_pdf" / "2026-01-01" / "broken.pdf");
  // A stale half copy of an interrupted start is cleared, not taken for data.
  write_file(data_ / ".fapiao_pdf.carry-over" / "junk", "x");
  try {
    migrate_legacy_data_dir(legacy_, data_);
    FAIL() << "no error reported";
  } catch (const LegacyMigrationError& e) {
    // Items finished before the failure stay in place and are listed in the exception, so a caller
    // can tell what did arrive.
    EXPECT_EQ(e.copied(), (std::vector<fs::path>{data_ / "client.db", data_ / ".secret_key"}));
    ASSERT_EQ(e.failures().size(), 1u);
    // rfind with position 0 matches only at the start, so the message has to begin with the item's
    // name.
    EXPECT_EQ(e.failures()[0].rfind("fapiao_pdf", 0), 0u) << e.failures()[0];
    EXPECT_NE(std::string(e.what()).find("fapiao_pdf"), std::string::npos);
  }
  // Neither a partial PDF folder nor the temporary ".fapiao_pdf.carry-over" may remain; a partial
  // one would look like existing data and be skipped on the next start.
  EXPECT_EQ(names_in(data_), (std::vector<std::string>{".secret_key", "client.db"}));

  // Once the cause is gone the next start carries the folder over.
  fs::remove(legacy_ / "fapiao_pdf" / "2026-01-01" / "broken.pdf");
  EXPECT_EQ(migrate_legacy_data_dir(legacy_, data_), (std::vector<fs::path>{data_ / "fapiao_pdf"}));
}

// Root reads every file: as root the check runs under an unprivileged user id
// that owns the folders, so a file without read permission stays unreadable.
class AsUnprivilegedUser {
 public:
  // Ownership is handed over first, while the process is still root, because the new user could
  // not do it. lchown changes a link itself and not its target, and the group id of -1 leaves the
  // group as it is. After any failure the process simply stays root.
  explicit AsUnprivilegedUser(const fs::path& tree) {
    if (::geteuid() != 0) return;
    constexpr uid_t nobody = 65534;
    if (::lchown(tree.c_str(), nobody, static_cast<gid_t>(-1)) != 0) return;
    for (const auto& entry : fs::recursive_directory_iterator(tree))
      if (::lchown(entry.path().c_str(), nobody, static_cast<gid_t>(-1)) != 0) return;
    // Only the effective id changes; the real id remains root, which lets the destructor switch
    // back.
    switched_ = ::seteuid(nobody) == 0;
  }
  ~AsUnprivilegedUser() {
    if (switched_) (void)::seteuid(0);
  }
  // Asks the system instead of reading switched_, so it is also true when the tests were started
  // by an ordinary user.
  bool unprivileged() const { return ::geteuid() != 0; }

 private:
  bool switched_ = false;
};

TEST_F(Migration, UnreadableFileIsNotHalfCopied) {
  fs::permissions(legacy_ / "client.db", fs::perms::none, fs::perm_options::replace);
  // Destroyed when the test body ends, before the fixture removes its temporary folder, so that
  // cleanup runs under the original user id.
  AsUnprivilegedUser user(root_);
  // Machines that deny root the change of user id still run the dangling-link case above.
  if (!user.unprivileged()) GTEST_SKIP() << "cannot leave the root user id here";
  // The database comes first in the order, yet the PDF folder is still carried over below: one
  // failed item does not stop those after it.
  EXPECT_THROW(migrate_legacy_data_dir(legacy_, data_), LegacyMigrationError);
  EXPECT_FALSE(fs::exists(data_ / "client.db"));
  EXPECT_TRUE(fs::exists(data_ / "fapiao_pdf"));
  fs::permissions(legacy_ / "client.db", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}
#endif

// ---- invoice PDF folders --------------------------------------------------------

TEST(InvoicePdfDirs, DayFolderOfTheClocksLocalDate) {
  const fs::path data = "/data/dir";
  EXPECT_EQ(invoice_pdf_root(data), data / "fapiao_pdf");
  // One second either side of midnight exposes a date taken in UTC. At UTC+8, 2026-01-01 00:00:01
  // is still 2025-12-31 in UTC, but the folder must be named 2026-01-01.
  for (QDateTime local :
       {QDateTime(QDate(2026, 1, 1), QTime(0, 0, 1)), QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59))}) {
    FixedClock clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(local.toMSecsSinceEpoch())));
    EXPECT_EQ(invoice_pdf_dir_for_today(data, clock),
              data / "fapiao_pdf" / local.date().toString("yyyy-MM-dd").toStdString());
  }
  // Asking for the paths creates nothing on disk.
  EXPECT_FALSE(fs::exists(data));
}

// ---- Chrome and processes ---------------------------------------------------------

TEST(Chrome, ConfiguredPathFirstAndMissingFilesSkipped) {
  QTemporaryDir dir;
  fs::path fake = temp_root(dir) / "my-chrome";
  write_file(fake, "#!/bin/sh\n");
  {
    ScopedEnv chrome("CHROME_PATH", path_to_utf8(fake).c_str());
    auto candidates = chrome_candidates();
    ASSERT_FALSE(candidates.empty());
    EXPECT_EQ(candidates.front(), fake);
    EXPECT_EQ(find_chrome(), fake);
  }
  {
    // A configured file that does not exist is passed over, and the search goes on. The result may
    // be empty on a machine without Chrome; both checks hold then too.
    ScopedEnv chrome("CHROME_PATH", path_to_utf8(temp_root(dir) / "absent").c_str());
    auto found = find_chrome();
    EXPECT_NE(found, temp_root(dir) / "absent");
    ScopedEnv unset("CHROME_PATH", nullptr);
    EXPECT_EQ(find_chrome(), found);  // the standard locations decide alone
  }
#ifndef _WIN32
  ScopedEnv unset("CHROME_PATH", nullptr);
  // PATH now names a folder whose one file is "my-chrome", and CHROME_PATH is unset, so no
  // candidate is left whatever the machine has installed.
  ScopedEnv path("PATH", path_to_utf8(temp_root(dir)).c_str());
  EXPECT_TRUE(chrome_candidates().empty());
  EXPECT_FALSE(find_chrome().has_value());
#endif
}

#ifndef _WIN32
TEST(Processes, DetachedStartAndExistence) {
  EXPECT_TRUE(process_exists(current_process_id()));
  // To kill(2), zero and negative numbers mean process groups, so passing them on unchecked could
  // report a process that is not there.
  EXPECT_FALSE(process_exists(0));
  EXPECT_FALSE(process_exists(-5));

  QTemporaryDir dir;
  fs::path out = temp_root(dir) / "pid.txt";
  // The argument after the script becomes $0, here the output path. The shell writes its id to a
  // temporary name and renames it, so the polling below never finds the file half written.
  DetachedStart s = start_detached(
      "/bin/sh",
      {"-c", "echo noise; echo noise >&2; echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"", path_to_qstring(out)});
  ASSERT_TRUE(s.started) << s.error;
  ASSERT_GT(s.pid, 0);
  // One ten-second limit covers both waits: for the file to appear and for the process to end.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline) QThread::msleep(10);
  ASSERT_TRUE(fs::exists(out));
  // Equal ids show that the reported pid is that of the started program itself, not of a helper in
  // between. stoll stops at the newline that echo adds.
  EXPECT_EQ(std::stoll(read_file(out)), s.pid);
  while (process_exists(s.pid) && std::chrono::steady_clock::now() < deadline) QThread::msleep(10);
  EXPECT_FALSE(process_exists(s.pid));

  DetachedStart missing = start_detached("/nonexistent/kavori-no-such-program", {});
  // A program that cannot be started is reported in the result, with a text, and not by an
  // exception.
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(missing.error.empty());
}
#endif

TEST(Identity, UuidsAndMachineName) {
  // The fixed 4 is the version digit of a random UUID, and the class [89ab] holds its variant
  // bits. Upper-case digits do not match.
  std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string a = random_uuid();
  EXPECT_TRUE(std::regex_match(a, uuid)) << a;
  EXPECT_NE(a, random_uuid());
  EXPECT_TRUE(std::regex_match(random_uuid_hex(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(machine_name(), QSysInfo::machineHostName().toStdString());
#ifndef _WIN32
  EXPECT_EQ(running_as_root(), ::geteuid() == 0);
#endif
}
