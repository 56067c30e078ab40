/*
 * Finds where the program's data lives, carries an older installation's data there, looks for
 * Chrome and starts or queries processes, with separate branches for Windows and other systems.
 * The path of the running executable decides whether this is a development run, and that decision
 * with the environment picks the data folder. Migration copies item by item into hidden temporary
 * names and renames each one when complete, so a start cut short can be repeated. What stays in
 * memory between calls is the build-tree answer and the fixed name lists.
 */
#include "core/platform.hpp"

#include "core/chrome_paths.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QSysInfo>
#include <QUuid>

#include <chrono>
#include <fstream>
#include <system_error>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#endif

namespace kavori {

// ---- paths and text --------------------------------------------------------

fs::path path_from_utf8(std::string_view text) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string path_to_utf8(const fs::path& path) {
  std::u8string u = path.u8string();
  // In C++20 u8string() gives char8_t characters, a type std::string cannot be built from
  // directly, so the same bytes are copied one by one.
  return std::string(u.begin(), u.end());
}

fs::path path_from_qstring(const QString& text) { return path_from_utf8(text.toStdString()); }

QString path_to_qstring(const fs::path& path) { return QString::fromStdString(path_to_utf8(path)); }

fs::path home_dir() { return path_from_qstring(QDir::homePath()); }

namespace {

// Outside Windows a backslash is an ordinary file name character and must not end the "~user"
// part.
bool is_separator(char c) {
#ifdef Q_OS_WIN
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

// Takes the home folder as an argument so that default_data_dir can be worked out for any inputs,
// not just this process. With "~/a/b" end stays 1, rest is "a/b" and the result is home/a/b; with
// "~bob/x" end stops at 4, the user is "bob" and rest is "x".
fs::path expand_user_with(std::string_view text, const fs::path& home) {
  if (text.empty() || text[0] != '~') return path_from_utf8(text);
  std::size_t end = 1;
  while (end < text.size() && !is_separator(text[end])) ++end;
  std::string_view rest = end < text.size() ? text.substr(end + 1) : std::string_view{};
  fs::path base;
  if (end == 1) {
    base = home;
  } else {
#ifdef Q_OS_WIN
    return path_from_utf8(text);
#else
    std::string user(text.substr(1, end - 1));
    struct passwd pwd;
    struct passwd* found = nullptr;
    // getpwnam_r stores the strings of the entry in this buffer, so it must live until pw_dir has
    // been copied into base. An unknown user gives 0 with found null, which is why both are
    // tested; the text then comes back unexpanded.
    std::vector<char> buffer(16384);
    if (getpwnam_r(user.c_str(), &pwd, buffer.data(), buffer.size(), &found) != 0 || !found)
      return path_from_utf8(text);
    base = fs::path(found->pw_dir);
#endif
  }
  // Joining an empty path would add a trailing separator, so a bare "~" returns base itself.
  return rest.empty() ? base : base / path_from_utf8(rest);
}

// An unset variable and an empty one both give an empty string, so callers treat them alike.
std::string env_text(const char* name) { return qEnvironmentVariable(name).toStdString(); }

}  // namespace

fs::path expand_user(std::string_view text) { return expand_user_with(text, home_dir()); }

// ---- how this program runs -------------------------------------------------

fs::path executable_path() {
#ifdef Q_OS_WIN
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    // A path that does not fit is cut and n equals the buffer size, so only n below the size is a
    // full answer. The buffer doubles until then, for example from 260 to 520 characters.
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) break;
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
#else
  // Where there is no such link, the error code keeps this from throwing and Qt is asked below.
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !self.empty()) return self;
#endif
  // applicationFilePath needs an application object. Without one the result is an empty path,
  // which build_tree_of and legacy_frozen_data_dir both turn into none.
  if (QCoreApplication::instance()) return path_from_qstring(QCoreApplication::applicationFilePath());
  return {};
}

// Looks in at most six folders, starting with the executable's own: for /t/bin/app it tries /t/bin
// and then /t. A folder that cannot be read counts as not holding the file, because the error code
// overload does not throw.
std::optional<fs::path> build_tree_of(const fs::path& executable) {
  std::error_code ec;
  fs::path dir = executable.parent_path();
  // Executables of a build tree sit in <tree>/bin or <tree>/tests, maybe deeper.
  for (int level = 0; level < 6 && !dir.empty(); ++level) {
    if (fs::is_regular_file(dir / "CMakeCache.txt", ec)) return dir;
    fs::path parent = dir.parent_path();
    // The root folder is its own parent, so the climb ends here.
    if (parent == dir) break;
    dir = parent;
  }
  return std::nullopt;
}

bool is_development_run() {
  // A test or the demo may run a build-tree program as if it were installed.
  std::string mode = trim(env_text("KAVORI_RUN_MODE"));
  // The variable is read again at each call and wins over the search. Any other value, blank
  // included, falls through to the search, whose first answer is kept for the life of the process.
  if (mode == "installed") return false;
  if (mode == "development") return true;
  static const bool in_build_tree = build_tree_of(executable_path()).has_value();
  return in_build_tree;
}

// ---- data directory --------------------------------------------------------

DataDirInputs current_data_dir_inputs() {
  DataDirInputs in;
  in.env_data_dir = env_text(DATA_ENV_VAR);
  in.appdata = env_text("APPDATA");
  in.xdg_data_home = env_text("XDG_DATA_HOME");
  in.home = home_dir();
  in.installed = !is_development_run();
  if (!in.installed) {
    // KAVORI_RUN_MODE can force a development run on a program outside a build tree; the data
    // folder then goes under the current folder.
    auto tree = build_tree_of(executable_path());
    in.development_dir = (tree ? *tree : fs::current_path()) / DEVELOPMENT_DATA_DIR_NAME;
  }
#ifdef Q_OS_WIN
  in.windows = true;
#endif
  return in;
}

// The first rule that applies wins, and nothing is created. Each text is trimmed first, so a
// variable holding only spaces counts as unset.
fs::path default_data_dir(const DataDirInputs& in) {
  std::string override_dir = trim(in.env_data_dir);
  if (!override_dir.empty()) return expand_user_with(override_dir, in.home);
  if (!in.installed) return in.development_dir;
  std::string appdata = trim(in.appdata);
  // Tested before in.windows, so a set APPDATA decides on other systems too.
  if (!appdata.empty()) return path_from_utf8(appdata) / APPDATA_DIR_NAME / CLIENT_DATA_DIR_NAME;
  if (in.windows) return in.home / "AppData" / "Roaming" / APPDATA_DIR_NAME / CLIENT_DATA_DIR_NAME;
  // Relative XDG paths are invalid by the XDG rules and ignored.
  std::string xdg = trim(in.xdg_data_home);
  // With XDG_DATA_HOME "/d" the result is /d/Kavori/ClientData; with "d", which is relative, it is
  // home/.local/share/Kavori/ClientData.
  fs::path data_home =
      !xdg.empty() && path_from_utf8(xdg).is_absolute() ? path_from_utf8(xdg) : in.home / ".local" / "share";
  return data_home / APPDATA_DIR_NAME / CLIENT_DATA_DIR_NAME;
}

fs::path default_data_dir() { return default_data_dir(current_data_dir_inputs()); }

std::optional<fs::path> legacy_frozen_data_dir() {
  if (is_development_run()) return std::nullopt;
  fs::path exe = executable_path();
  if (exe.empty()) return std::nullopt;
  return exe.parent_path();
}

const std::vector<std::string>& legacy_data_item_names() {
  static const std::vector<std::string> names = {"client.db", ".secret_key", "client.key", "fapiao_pdf",
                                                 "chrome_tax_profile"};
  return names;
}

const std::vector<std::string>& database_companion_names() {
  static const std::vector<std::string> names = {"client.db-wal", "client.db-shm", "client.db-journal"};
  return names;
}

LegacyMigrationError::LegacyMigrationError(std::string message, std::vector<fs::path> copied,
                                           std::vector<std::string> failures)
    : std::runtime_error(std::move(message)), copied_(std::move(copied)), failures_(std::move(failures)) {}

namespace {

// Gives dst the access and modification times of src.
void copy_times(const fs::path& src, const fs::path& dst) {
#ifdef Q_OS_WIN
  // The standard library has no call for the access time, so only the modification time is carried
  // over here.
  fs::last_write_time(dst, fs::last_write_time(src));
#else
  struct stat st;
  if (::stat(src.c_str(), &st) != 0)
    throw fs::filesystem_error("stat", src, std::error_code(errno, std::generic_category()));
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0)
    throw fs::filesystem_error("utimensat", dst, std::error_code(errno, std::generic_category()));
#endif
}

// Throws on any failure, leaving the caller to remove what was written. The type test follows
// links, so a dangling link, a socket or a pipe is refused before anything is opened.
void copy_file_with_metadata(const fs::path& src, const fs::path& dst) {
  if (!fs::is_regular_file(src))
    throw fs::filesystem_error("not a regular file", src, std::make_error_code(std::errc::not_supported));
  // With no options set, an existing dst is an error rather than being overwritten.
  fs::copy_file(src, dst, fs::copy_options::none);
  copy_times(src, dst);
  fs::permissions(dst, fs::status(src).permissions(), fs::perm_options::replace);
}

// An exception from any entry abandons the whole tree, and migrate_legacy_data_dir then removes
// the part already copied. The folder's times are set after the loop because each entry added
// changes its modification time.
void copy_tree(const fs::path& src, const fs::path& dst, int depth) {
  // Since links are followed, one pointing at a folder above it would recurse without end. Depths
  // 0 to 64 are copied and 65 throws.
  if (depth > 64)
    throw fs::filesystem_error("folder nesting too deep", src,
                               std::make_error_code(std::errc::too_many_symbolic_link_levels));
  fs::create_directory(dst);
  for (const auto& entry : fs::directory_iterator(src)) {
    fs::path target = dst / entry.path().filename();
    // Links are followed: the copy holds what they point at.
    if (fs::is_directory(entry.path()))
      copy_tree(entry.path(), target, depth + 1);
    else
      copy_file_with_metadata(entry.path(), target);
  }
  // The folder's own permissions last, so a read-only folder can be filled.
  copy_times(src, dst);
  fs::permissions(dst, fs::status(src).permissions(), fs::perm_options::replace);
}

// Makes two spellings of one folder comparable. weakly_canonical resolves the part that exists and
// tidies the rest, so a data folder not yet created works too; on an error the absolute path is
// only normalised as text.
fs::path canonical_or_absolute(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path canon = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : canon;
}

bool entry_present(const fs::path& p) {
  std::error_code ec;
  // Anything under the name counts, even a dangling link: it is never replaced.
  return fs::exists(fs::symlink_status(p, ec));
}

// A log or journal beside client.db is part of it (SQLite applies it at the
// next open): the legacy file's go with it, and any left in the data folder
// by another file would be applied to the copy. In place before the file is.
void carry_database_companions(const fs::path& legacy, const fs::path& data) {
  for (const std::string& name : database_companion_names()) {
    // Done for each name even when the legacy folder has no such file. An exception here fails
    // client.db as a whole, and as its real name is still missing, the next start comes through
    // here again.
    fs::remove(data / name);
    // The log's index is rebuilt from the log at the first open.
    if (name == "client.db-shm" || !fs::exists(legacy / name)) continue;
    const fs::path temporary = data / ("." + name + ".carry-over");
    fs::remove(temporary);
    copy_file_with_metadata(legacy / name, temporary);
    fs::rename(temporary, data / name);
  }
}

}  // namespace

// Returns an empty list when there is no legacy folder or it is the data folder itself. An item
// whose name is already taken in the data folder is skipped, so repeated starts do not overwrite
// newer data.
std::vector<fs::path> migrate_legacy_data_dir(const std::optional<fs::path>& legacy_dir, const fs::path& data_dir) {
  std::vector<fs::path> copied;
  if (!legacy_dir || legacy_dir->empty()) return copied;
  const fs::path legacy = canonical_or_absolute(*legacy_dir);
  const fs::path data = canonical_or_absolute(data_dir);
  std::error_code ec;
  if (legacy == data || !fs::is_directory(legacy, ec)) return copied;
  // Compares the folders themselves, which catches one folder reached by two paths that still
  // differ as text.
  if (fs::exists(data, ec) && fs::equivalent(legacy, data, ec)) return copied;

  std::vector<std::string> failures;
  for (const auto& name : legacy_data_item_names()) {
    const fs::path source = legacy / name;
    const fs::path target = data / name;
    if (!fs::exists(source, ec) || entry_present(target)) continue;
    // Copied under a temporary name first: a copy cut short never shows up
    // under the real name, so it is neither taken for data nor skipped later.
    const fs::path temporary = data / ("." + name + ".carry-over");
    // One try for each item, so a failure is noted and the next item still gets its turn.
    try {
      fs::create_directories(data);
      fs::remove_all(temporary);  // left over from an interrupted start
      if (fs::is_directory(source))
        copy_tree(source, temporary, 0);
      else
        copy_file_with_metadata(source, temporary);
      // Must come before the rename: with client.db in place first, an interruption would leave it
      // without its log, and later starts would skip it as already present.
      if (name == "client.db") carry_database_companions(legacy, data);
      fs::rename(temporary, target);
      copied.push_back(target);
    } catch (const std::exception& e) {
      // Errors of the clean-up are dropped, as an exception leaving this handler would stop the
      // remaining items.
      std::error_code cleanup;
      fs::remove_all(temporary, cleanup);
      failures.push_back(name + "：" + e.what());
    }
  }
  if (!failures.empty()) {
    // Built before the throw below, which moves failures away.
    std::string message = "旧版本数据迁移失败：";
    for (std::size_t i = 0; i < failures.size(); ++i) message += (i ? "；" : "") + failures[i];
    throw LegacyMigrationError(std::move(message), std::move(copied), std::move(failures));
  }
  return copied;
}

fs::path invoice_pdf_root(const fs::path& data_dir) { return data_dir / INVOICE_PDF_DIR_NAME; }

fs::path invoice_pdf_dir_for_today(const fs::path& data_dir, Clock& clock) {
  // The clock's time is taken as milliseconds since 1970 and turned into a local date: 23:30 UTC
  // on 31 January gives the folder of 1 February on a machine at UTC+8.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  QDate today = QDateTime::fromMSecsSinceEpoch(ms).date();  // local time
  return invoice_pdf_root(data_dir) / today.toString(QStringLiteral("yyyy-MM-dd")).toStdString();
}

// ---- Chrome ----------------------------------------------------------------

std::vector<fs::path> chrome_candidates() {
  std::vector<fs::path> out;
  QString configured = qEnvironmentVariable("CHROME_PATH");
  // Added without a check that it exists. find_chrome does that, so a CHROME_PATH naming no file
  // falls through to the next candidate.
  if (!configured.isEmpty()) out.push_back(path_from_qstring(configured));
#ifdef Q_OS_WIN
  for (const fs::path& candidate : windows_chrome_candidates()) out.push_back(candidate);
#else
  for (const char* name : {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"}) {
    QString found = QStandardPaths::findExecutable(QString::fromLatin1(name));
    if (!found.isEmpty()) out.push_back(path_from_qstring(found));
  }
#endif
  return out;
}

std::optional<fs::path> find_chrome() {
  std::error_code ec;
  for (const auto& candidate : chrome_candidates())
    if (fs::is_regular_file(candidate, ec)) return candidate;
  return std::nullopt;
}

// ---- processes ---------------------------------------------------------------

DetachedStart start_detached(const QString& program, const QStringList& arguments, const QString& working_dir,
                             bool hidden) {
#ifdef Q_OS_WIN
  // QProcess passes the null device by handle inheritance, so the child would
  // inherit every inheritable handle of ours; CreateProcessW with none.
  std::vector<std::string> args;
  for (const QString& a : arguments) args.push_back(a.toStdString());
  ProcessStart started = start_program(path_from_qstring(program), args, hidden,
                                       working_dir.isEmpty() ? fs::path() : path_from_qstring(working_dir));
  return DetachedStart{started.started, started.pid, started.error};
#else
  QProcess process;
  process.setProgram(program);
  process.setArguments(arguments);
  if (!working_dir.isEmpty()) process.setWorkingDirectory(working_dir);
  // The streams, like the program and folder above, must be set before startDetached, which reads
  // them from this object.
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  (void)hidden;
  DetachedStart result;
  qint64 pid = 0;
  // A detached program is not tied to the QProcess object, so it keeps running when process is
  // destroyed on return.
  result.started = process.startDetached(&pid);
  if (result.started)
    result.pid = pid;
  else
    result.error = process.errorString().toStdString();
  return result;
#endif
}

// Inherits the rules of process_running: on Linux a process that has exited but is not yet reaped
// counts as gone.
bool process_exists(long long pid) { return process_running(pid); }

long long current_process_id() { return QCoreApplication::applicationPid(); }

bool running_as_root() {
#ifdef Q_OS_WIN
  return false;
#else
  // The effective user is what counts, so a program started through sudo is root here.
  return ::geteuid() == 0;
#endif
}

std::string machine_name() { return QSysInfo::machineHostName().toStdString(); }

std::string random_uuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }

std::string random_uuid_hex() { return QUuid::createUuid().toString(QUuid::Id128).toStdString(); }

}  // namespace kavori
