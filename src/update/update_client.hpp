#pragma once
// Everything before files are replaced: fetching update metadata (signed
// when a public key is configured), downloading files with digest checks,
// choosing and expanding the route for the installed version, verifying an
// installation at a limited disk rate, keeping the updater runtime (a
// private copy of the wizard and its runtime files) and starting the wizard
// or the command-line updater.
#include "core/clock.hpp"
#include "core/process.hpp"
#include "update/release_manifest.hpp"

#include <chrono>
#include <functional>

namespace kavori::update {

// Every expected failure here; what() is written for the merchant.
class UpdatePreparationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using ProgressCallback = std::function<void(const std::string&)>;
using PauseCallback = std::function<bool()>;
using FetchJson = std::function<Json(const std::string& url)>;
using ProgramStarter =
    std::function<ProcessStart(const fs::path& program, const std::vector<std::string>& arguments, bool hidden)>;

inline constexpr std::chrono::seconds METADATA_TIMEOUT{30};
inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{120};
inline constexpr std::size_t TRANSFER_BLOCK_SIZE = 1048576;
inline constexpr std::int64_t VERIFY_BYTES_PER_SECOND = 31457280;
inline constexpr std::size_t VERIFY_CHUNK_SIZE = 2097152;
inline constexpr std::size_t VERIFY_MIN_CHUNK_SIZE = 65536;
inline constexpr const char* UPDATER_RUNTIME_DIR_NAME = "updater-runtime";
inline constexpr const char* UPDATER_RUNTIME_METADATA = "runtime.json";
inline constexpr const char* UPDATER_RUNTIME_LOG = "updater-runtime.log";

// The support site's host name (a build setting), named when no route fits.
std::string support_host();
// The version a document names, else the fallback, else "latest".
std::string version_or_latest(const std::string& version, const std::string& fallback);

struct Anomaly {
  std::string path;
  std::string reason;  // "missing", "size_mismatch", "sha256_mismatch"
  Json to_json() const { return Json{{"path", path}, {"reason", reason}}; }
  bool operator==(const Anomaly&) const = default;
};

struct RouteExpansion {
  std::vector<ReleaseFile> files;    // sorted by path
  std::vector<std::string> removed;  // sorted, distinct
};

// ---- metadata and files ----------------------------------------------------

Json fetch_json(const std::string& url, std::chrono::seconds timeout = METADATA_TIMEOUT);
void download_file(const std::string& url, const fs::path& destination, const std::string& expected_sha256 = {},
                   std::chrono::seconds timeout = DOWNLOAD_TIMEOUT);

Json route_for_current_version(const Json& routes_index, const std::string& installed_version,
                               const FetchJson& fetch = {});
RouteExpansion expand_route_files(const Json& route_document, const FetchJson& fetch = {});

std::vector<Anomaly> verify_manifest_files(const fs::path& install_dir, const Json& manifest,
                                           const PauseCallback& pause = {},
                                           std::int64_t bytes_per_second = VERIFY_BYTES_PER_SECOND,
                                           std::size_t chunk_size = VERIFY_CHUNK_SIZE, Clock& clock = default_clock());

// ---- the updater runtime ---------------------------------------------------

std::string updater_exe_name();
fs::path updater_runtime_dir(const fs::path& staging_root);
fs::path updater_runtime_metadata_path(const fs::path& runtime_dir);
bool is_updater_file(std::string_view path);
bool is_internal_file(std::string_view path);
bool files_include_updater(const std::vector<ReleaseFile>& files);
bool files_include_internal(const std::vector<ReleaseFile>& files);
std::vector<fs::path> updater_runtime_key_files(const fs::path& runtime_dir);
bool is_updater_runtime_valid(const fs::path& runtime_dir, const std::string& client_version = {});
void write_updater_runtime_metadata(const fs::path& runtime_dir, const std::string& client_version,
                                    Clock& clock = default_clock());
fs::path rebuild_updater_runtime(const fs::path& install_dir, const fs::path& runtime_dir,
                                 const std::string& client_version, const ProgressCallback& progress = {});
fs::path ensure_updater_runtime(const fs::path& install_dir, const fs::path& staging_root,
                                const std::string& client_version, const ProgressCallback& progress = {});
std::string maintain_updater_runtime(const fs::path& install_dir, const fs::path& staging_root,
                                     const std::string& client_version, Clock& clock = default_clock());
void sync_updater_runtime_files(const fs::path& runtime_dir, const std::vector<ReleaseFile>& files,
                                const std::string& target_version, const ProgressCallback& progress = {});
void update_installed_updater(const fs::path& install_dir, const std::vector<ReleaseFile>& files,
                              const ProgressCallback& progress = {});

// ---- starting the wizard ---------------------------------------------------

// What the wizard is told on its command line.
struct WizardOptions {
  fs::path install_dir;
  fs::path staging_root;
  std::string manifest_url;
  std::string routes_url;
  std::string full_manifest_url;
  bool force_full_repair = false;
  std::string download_url;
  std::string current_version;
  std::string target_version;  // empty: shown and used as "latest"
  long long wait_pid = 0;      // the client's process (start_update_wizard passes its own)
};

struct WizardStartOptions {
  WizardOptions wizard;
  ProgressCallback progress;
  ProgramStarter starter;  // empty: start_program
};

struct WizardStart {
  fs::path program;
  std::vector<std::string> arguments;
  long long pid = 0;
};

WizardStart start_update_wizard(const WizardStartOptions& options);

// ---- the client-staged path ------------------------------------------------

struct StagedUpdate {
  fs::path staging_dir;
  int file_count = 0;
};

StagedUpdate prepare_incremental_update(const fs::path& install_dir, const fs::path& staging_root,
                                        const std::string& manifest_url, const std::string& version);
StagedUpdate prepare_route_update(const fs::path& staging_root, const std::string& routes_url,
                                  const std::string& current_version, const std::string& target_version);
WizardStart start_updater(const fs::path& install_dir, const fs::path& staging_dir, const fs::path& relaunch,
                          const ProgramStarter& starter = {});

}  // namespace kavori::update
