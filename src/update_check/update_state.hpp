#pragma once
// What the client keeps about updating in its settings: the update addresses
// of the last successful check and the state of the full verification of
// the installed files, plus the marker test of a local test release.
#include "core/clock.hpp"
#include "store/client_store.hpp"
#include "update/update_client.hpp"
#include "update_check/update_decision.hpp"

#include <filesystem>
#include <optional>

namespace kavori::update_check {

namespace fs = std::filesystem;

inline constexpr const char* LOCAL_TEST_RELEASE_MARKER = ".local_test_release";
inline constexpr const char* FORMAL_INSTALL_MARKERS[] = {"unins000.exe", "unins000.dat"};

inline constexpr const char* MANIFEST_URL_KEY = "update_manifest_url";
inline constexpr const char* FULL_MANIFEST_URL_KEY = "update_full_manifest_url";
inline constexpr const char* ROUTES_URL_KEY = "update_routes_url";
inline constexpr const char* VERIFY_STATUS_KEY = "update_full_verify_status";
inline constexpr const char* VERIFY_VERSION_KEY = "update_full_verify_version";
inline constexpr const char* VERIFIED_VERSION_KEY = "update_full_verify_verified_version";
inline constexpr const char* VERIFY_STARTED_AT_KEY = "update_full_verify_started_at";
inline constexpr const char* VERIFY_CHECKED_AT_KEY = "update_full_verify_checked_at";
inline constexpr const char* VERIFY_ABNORMAL_FILES_KEY = "update_full_verify_abnormal_files";
inline constexpr const char* VERIFY_LAST_ERROR_KEY = "update_full_verify_last_error";

inline constexpr const char* STATUS_NOT_VERIFIED = "updated_not_full_verified";
inline constexpr const char* STATUS_VERIFYING = "verifying";
inline constexpr const char* STATUS_VERIFIED = "verified";
inline constexpr const char* STATUS_ABNORMAL = "abnormal";
inline constexpr const char* STATUS_REPAIR_COMPLETED = "repair_completed";

inline constexpr const char* ANOMALIES_FOUND_ERROR = "文件完整性校验发现异常";
inline constexpr std::size_t MAX_STORED_ANOMALIES = 200;

// True when dir holds the test-release marker and no formal-install marker.
// A marker beside a formal-install marker is deleted (a failure to delete is
// ignored) and the installation counts as normal.
bool is_local_test_release_install(const fs::path& dir);

// The non-empty addresses of a successful check; empty ones never overwrite.
void store_update_urls(const ClientStore& store, const UpdateDecision& decision);
// The forced repair built from the stored addresses.
UpdateDecision repair_decision_from_settings(const ClientStore& store, const std::string& running_version);
// A recorded abnormal verification of the running version (never for a
// local test release).
bool has_abnormal_update_verification(const ClientStore& store, const std::string& running_version,
                                      bool local_test_release);
// At start-up of an installed build: a version not yet verified is marked
// for verification; an abnormal status of this version stays.
void record_update_launch_state(const ClientStore& store, const std::string& running_version);
// The status asks for a full verification.
bool full_verify_due(const ClientStore& store);

struct FullVerifyOptions {
  fs::path install_dir;
  std::string running_version;
  update::PauseCallback pause;
  // Fetches the manifest; empty: update::fetch_json with its time-out.
  update::FetchJson fetch;
  std::int64_t bytes_per_second = update::VERIFY_BYTES_PER_SECOND;
  Clock* clock = nullptr;  // empty: the default clock
};

enum class FullVerifyOutcome { skipped, verified, abnormal, failed };

// Verifies the installation against the stored full manifest and records
// the outcome in the settings. Never throws.
FullVerifyOutcome run_full_verification(const ClientStore& store, const FullVerifyOptions& options);

}  // namespace kavori::update_check
