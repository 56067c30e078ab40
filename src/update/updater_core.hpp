#pragma once
// The apply step shared by the wizard and the command-line updater: waiting
// for the client to end, checking staged files, and replacing the files of an
// installation from a staging directory with a backup that is copied back
// when anything fails. No GUI runtime: it replaces those very libraries.
#include "core/clock.hpp"
#include "update/release_manifest.hpp"

#include <functional>
#include <optional>

namespace kavori::update {

struct ApplyResult {
  int replaced = 0;
  int removed_backups = 0;
  fs::path backup_dir;
};

inline constexpr int DEFAULT_PROCESS_WAIT_SECONDS = 60;

// The clock's wall time through strftime, in UTC or local time.
std::string clock_time_text(Clock& clock, bool utc, const char* format);

// True when the process has ended (or pid <= 0), false when it still runs
// once timeout_seconds of wall-clock time have passed. Asks once a second.
bool wait_for_process_exit(long long pid, int timeout_seconds = DEFAULT_PROCESS_WAIT_SECONDS,
                           Clock& clock = default_clock());

// Throws ManifestError naming the first difference of the staged copy.
void verify_staged_file(const fs::path& staging_dir, const ReleaseFile& file);

// Applies the staged manifest to install_dir. Nothing in the installation
// changes until every staged file has been verified; on a later failure the
// backed-up files are copied back and the failure is rethrown.
ApplyResult apply_update_from_staging(const fs::path& install_dir, const fs::path& staging_dir,
                                      const fs::path& manifest_path,
                                      const std::optional<fs::path>& backup_root = std::nullopt,
                                      Clock& clock = default_clock());

}  // namespace kavori::update
