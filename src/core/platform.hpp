#pragma once
// Everything that differs between Windows and other systems: where user data
// lives, how an older installation's data is carried over, where Chrome is,
// how processes are started and looked for.
#include "core/clock.hpp"

#include <QString>
#include <QStringList>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kavori {

namespace fs = std::filesystem;

inline constexpr const char* APPDATA_DIR_NAME = "Kavori";
inline constexpr const char* CLIENT_DATA_DIR_NAME = "ClientData";
inline constexpr const char* DATA_ENV_VAR = "KAVORI_CLIENT_DATA_DIR";
inline constexpr const char* INVOICE_PDF_DIR_NAME = "fapiao_pdf";
// Folder inside a build tree that a development run keeps its data in.
inline constexpr const char* DEVELOPMENT_DATA_DIR_NAME = "client-data";

// ---- paths and text ------------------------------------------------------

// UTF-8 text <-> paths, also on Windows where std::string paths are ANSI.
fs::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const fs::path& path);
fs::path path_from_qstring(const QString& text);
QString path_to_qstring(const fs::path& path);

// The user's home folder.
fs::path home_dir();
// A leading "~" or "~/..." (and "~user/..." where the system knows users)
// becomes the home folder; anything else is returned unchanged.
fs::path expand_user(std::string_view text);

// ---- how this program runs ----------------------------------------------

// The running executable's file (absolute).
fs::path executable_path();

// A development run is an executable inside a CMake build tree: the folder
// of the executable or one of its ancestors holds CMakeCache.txt. Returns
// that build tree's root, or none for an installed executable.
std::optional<fs::path> build_tree_of(const fs::path& executable);
bool is_development_run();
inline bool is_installed_run() { return !is_development_run(); }

// ---- data directory -------------------------------------------------------

// Everything the data-directory rule reads, so that it can be evaluated for
// any environment.
struct DataDirInputs {
  std::string env_data_dir;   // KAVORI_CLIENT_DATA_DIR
  std::string appdata;        // APPDATA
  std::string xdg_data_home;  // XDG_DATA_HOME (not used on Windows)
  fs::path home;
  bool installed = true;
  fs::path development_dir;  // data folder of a development run
  bool windows = false;
};

// The inputs of this process: its environment, home and way of running.
DataDirInputs current_data_dir_inputs();

// The override variable (tilde expanded) when not blank; for the installed
// program APPDATA/Kavori/ClientData, or when APPDATA is blank
// home/AppData/Roaming/Kavori/ClientData on Windows and the XDG data home
// (XDG_DATA_HOME, else ~/.local/share) + Kavori/ClientData elsewhere; for a
// development run the fixed development folder.
fs::path default_data_dir(const DataDirInputs& inputs);
fs::path default_data_dir();

// The folder of the running executable for the installed program, where
// older versions kept their data; none in a development run.
std::optional<fs::path> legacy_frozen_data_dir();

// Names carried over from a legacy folder, in this order.
const std::vector<std::string>& legacy_data_item_names();
// Files SQLite may keep beside client.db: its write-ahead log (committed
// pages not yet in the file), the log's index, and a rollback journal (pages
// an interrupted write must undo). They belong to that one file.
const std::vector<std::string>& database_companion_names();

// Raised when some items could not be carried over. Items that were copied
// stay copied; a failed item leaves nothing behind under its name, so the
// next start tries it again.
class LegacyMigrationError : public std::runtime_error {
 public:
  LegacyMigrationError(std::string message, std::vector<fs::path> copied, std::vector<std::string> failures);
  const std::vector<fs::path>& copied() const { return copied_; }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  std::vector<fs::path> copied_;
  std::vector<std::string> failures_;
};

// Copies each legacy item that exists in legacy_dir but not yet in data_dir
// (a folder with all its content, a file with its times and permission
// bits) and returns the data-directory paths copied. client.db goes with its
// log and journal, and replaces any left beside a missing client.db in
// data_dir, so the copy reads as the legacy file does. Nothing in legacy_dir
// is changed. Each item is copied under a temporary name and renamed when
// complete. Throws LegacyMigrationError when any item failed (after trying
// all of them).
std::vector<fs::path> migrate_legacy_data_dir(const std::optional<fs::path>& legacy_dir, const fs::path& data_dir);

// data_dir/fapiao_pdf; nothing is created.
fs::path invoice_pdf_root(const fs::path& data_dir);
// data_dir/fapiao_pdf/YYYY-MM-DD for the clock's local date; nothing is created.
fs::path invoice_pdf_dir_for_today(const fs::path& data_dir, Clock& clock = default_clock());

// ---- Chrome ---------------------------------------------------------------

// Candidate Chrome executables in the order they are tried: CHROME_PATH when
// set; on Windows the two Program Files locations and the user's
// AppData\Local one; elsewhere google-chrome, google-chrome-stable, chromium
// and chromium-browser as found on PATH.
std::vector<fs::path> chrome_candidates();
// The first candidate that is an existing file.
std::optional<fs::path> find_chrome();

// ---- processes ------------------------------------------------------------

struct DetachedStart {
  bool started = false;
  long long pid = 0;
  std::string error;
};

// Starts a program that outlives this one, with standard input, output and
// error on the null device. `hidden` asks for no console window (Windows).
DetachedStart start_detached(const QString& program, const QStringList& arguments, const QString& working_dir = {},
                             bool hidden = false);

// True while a process with this id exists.
bool process_exists(long long pid);
long long current_process_id();

// Chrome refuses to run sandboxed as root: callers add --no-sandbox then.
bool running_as_root();

// The computer's network name.
std::string machine_name();
// A random UUID as "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" / as 32 hex digits.
std::string random_uuid();
std::string random_uuid_hex();

}  // namespace kavori
