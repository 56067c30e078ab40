/*
 * Applies a staged release to an installation so that it either completes or puts the saved files
 * back. apply_update_from_staging checks the manifest, every staged file and the removal list
 * first, then saves and replaces or deletes files one by one. When a step throws, restore_backup
 * copies the saved files over the installation and the exception goes on to the caller.
 * wait_for_process_exit is separate and has to be called beforehand by whoever needs the client
 * gone.
 */
#include "update/updater_core.hpp"

#include "core/process.hpp"
#include "update/file_copy.hpp"
#include "update/install_layout.hpp"

#include <chrono>
#include <ctime>

namespace kavori::update {

namespace {

// Compares whole path components, not characters, so /opt/app2/x is not within /opt/app, while
// /opt/app itself is. Both paths must already be resolved, because ".." and links are not
// interpreted here.
bool is_within(const fs::path& resolved, const fs::path& root) {
  auto r = resolved.begin();
  for (auto it = root.begin(); it != root.end(); ++it, ++r) {
    if (it->empty() && std::next(it) == root.end()) break;  // a trailing separator
    if (r == resolved.end() || *r != *it) return false;
  }
  return true;
}

// Links followed as far as the path exists, so a link cannot lead outside.
fs::path resolve(const fs::path& path) { return fs::weakly_canonical(fs::absolute(path)); }

// The copy lands under a temporary name and is renamed over the target, so
// a target is never half written and a running program can be replaced.
void copy_with_times(const fs::path& from, const fs::path& to) {
  fs::path temp = to;
  temp += ".kavori-new";
  // A copy left behind by an interrupted run would otherwise sit in the way; removing a missing
  // file is not an error.
  fs::remove(temp);
  copy_file_replacing(from, temp);
  try {
    fs::permissions(temp, fs::status(from).permissions());
    move_file_replacing(temp, to);
  } catch (...) {
    // The error_code overload keeps a failed clean-up from replacing the exception that is being
    // rethrown.
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw;
  }
}

// With 20250101-120000 taken, the next names tried are 20250101-120000-2, then -3. The directory
// is only named here; the caller creates it.
fs::path unique_backup_dir(const fs::path& root, const std::string& stamp) {
  fs::path candidate = root / stamp;
  // Two applies within one second must not share (and later restore) a backup.
  for (int n = 2; fs::exists(candidate); ++n) candidate = root / (stamp + "-" + std::to_string(n));
  return candidate;
}

// Each backup sits under the same relative path as its original, so backup_dir/lib/a.dll goes back
// to install_dir/lib/a.dll.
void restore_backup(const fs::path& backup_dir, const fs::path& install_dir) {
  std::error_code ec;
  if (!fs::is_directory(backup_dir, ec)) return;
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(backup_dir); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) files.push_back(it->path());
  std::sort(files.begin(), files.end());
  // Every file is tried: one that cannot go back must not keep the others out.
  for (const fs::path& file : files) {
    try {
      const fs::path target = install_dir / file.lexically_relative(backup_dir);
      fs::create_directories(target.parent_path());
      copy_with_times(file, target);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace

std::string clock_time_text(Clock& clock, bool utc, const char* format) {
  std::time_t t = std::chrono::system_clock::to_time_t(clock.wall_now());
  std::tm tm{};
#ifdef _WIN32
  utc ? gmtime_s(&tm, &t) : localtime_s(&tm, &t);
#else
  utc ? gmtime_r(&t, &tm) : localtime_r(&t, &tm);
#endif
  // The expanded format must fit in 64 bytes with its terminator, since strftime's result is not
  // checked.
  char text[64];
  std::strftime(text, sizeof(text), format, &tm);
  return text;
}

bool wait_for_process_exit(long long pid, int timeout_seconds, Clock& clock) {
  if (pid <= 0) return true;
  const auto start = clock.wall_now();
  // A negative time-out counts as zero, which still asks once: the process is checked before the
  // limit, so one that ends during the last sleep counts as ended.
  const auto limit = std::chrono::seconds(std::max(0, timeout_seconds));
  while (true) {
    if (!process_running(pid)) return true;
    if (clock.wall_now() - start >= limit) return false;
    clock.sleep_for(Millis(1000));
  }
}

void verify_staged_file(const fs::path& staging_dir, const ReleaseFile& file) {
  const fs::path staged = join_manifest_path(staging_dir, file.path);
  std::error_code ec;
  if (!fs::is_regular_file(staged, ec)) throw ManifestError("missing staged file: " + file.path);
  // A link in the staging directory must not pull in a file from elsewhere.
  if (!is_within(resolve(staged), resolve(staging_dir))) throw ManifestError("missing staged file: " + file.path);
  // Size is compared before the hash, so a truncated download is refused without reading it
  // through.
  auto size = fs::file_size(staged, ec);
  if (ec || static_cast<std::int64_t>(size) != file.size)
    throw ManifestError("staged file size mismatch: " + file.path);
  if (sha256_file(staged) != file.sha256) throw ManifestError("staged file sha256 mismatch: " + file.path);
}

ApplyResult apply_update_from_staging(const fs::path& install_dir, const fs::path& staging_dir,
                                      const fs::path& manifest_path, const std::optional<fs::path>& backup_root,
                                      Clock& clock) {
  // canonical throws when a directory does not exist, and gives the link-free root that is_within
  // needs for the resolved targets below.
  const fs::path install = fs::canonical(fs::absolute(install_dir));
  const fs::path staging = fs::canonical(fs::absolute(staging_dir));
  const Json manifest = load_manifest(manifest_path);
  const std::vector<ReleaseFile> files = validate_manifest(manifest);
  ApplyResult result;
  result.backup_dir = unique_backup_dir(backup_root ? *backup_root : install / std::string(BACKUP_DIR_NAME),
                                        clock_time_text(clock, false, "%Y%m%d-%H%M%S"));

  for (const ReleaseFile& file : files) verify_staged_file(staging, file);
  // Validated before the backup directory is made, so a bad removal list also fails with the
  // installation untouched.
  const std::vector<std::string> removed =
      validate_removed_paths(manifest.contains("removed_files") ? manifest["removed_files"] : Json());

  fs::create_directories(result.backup_dir);
  std::error_code ec;
  try {
    for (const ReleaseFile& file : files) {
      // Checked again for each file on the resolved path: a link inside the installation could
      // lead a harmless-looking manifest path elsewhere.
      const fs::path target = resolve(join_manifest_path(install, file.path));
      if (!is_within(target, install)) throw ManifestError("refusing to update outside install dir: " + file.path);
      // A file new in this release has nothing to save. With three files of which two exist, plus
      // one deleted, replaced is 3 and removed_backups is 3, as the latter counts every file
      // saved.
      if (fs::is_regular_file(target, ec)) {
        const fs::path backup = join_manifest_path(result.backup_dir, file.path);
        fs::create_directories(backup.parent_path());
        copy_file_replacing(target, backup);
        ++result.removed_backups;
      }
      fs::create_directories(target.parent_path());
      copy_with_times(join_manifest_path(staging, file.path), target);
      ++result.replaced;
    }
    for (const std::string& path : removed) {
      const fs::path target = resolve(join_manifest_path(install, path));
      if (!is_within(target, install)) throw ManifestError("refusing to delete outside install dir: " + path);
      if (!fs::is_regular_file(target, ec)) continue;
      const fs::path backup = join_manifest_path(result.backup_dir, path);
      fs::create_directories(backup.parent_path());
      // The copy must come before the removal, or a later failure could not bring the file back.
      copy_file_replacing(target, backup);
      fs::remove(target);
      ++result.removed_backups;
    }
    const fs::path marker = install / std::string(LOCAL_TEST_RELEASE_MARKER);
    if (fs::is_regular_file(marker, ec)) {
      fs::copy_file(marker, result.backup_dir / std::string(LOCAL_TEST_RELEASE_MARKER),
                    fs::copy_options::overwrite_existing);
      fs::remove(marker);
      ++result.removed_backups;
    }
  } catch (...) {
    restore_backup(result.backup_dir, install);
    throw;
  }
  return result;
}

}  // namespace kavori::update
