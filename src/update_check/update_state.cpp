/*
 * Keeps the update addresses and the state of the full file verification in the client's settings.
 * A check stores addresses, which later serve both a repair decision and run_full_verification.
 * record_update_launch_state marks an unverified version, full_verify_due reads that mark, and the
 * verification replaces it with its outcome. An abnormal outcome then makes
 * has_abnormal_update_verification true for that version.
 */
#include "update_check/update_state.hpp"

#include "core/iso_time.hpp"
#include "core/text.hpp"

namespace kavori::update_check {
namespace {

constexpr std::size_t MAX_STORED_ERROR_CHARS = 1000;

// symlink_status does not follow links, so a marker that is a dangling link still counts as
// present.
bool path_present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

void set_if_not_empty(const ClientStore& store, const char* key, const std::string& value) {
  if (!value.empty()) store.set_setting(key, value);
}

}  // namespace

bool is_local_test_release_install(const fs::path& dir) {
  const fs::path marker = dir / LOCAL_TEST_RELEASE_MARKER;
  if (!path_present(marker)) return false;
  for (const char* formal : FORMAL_INSTALL_MARKERS) {
    if (path_present(dir / formal)) {
      std::error_code ec;
      fs::remove(marker, ec);
      return false;
    }
  }
  return true;
}

void store_update_urls(const ClientStore& store, const UpdateDecision& decision) {
  set_if_not_empty(store, MANIFEST_URL_KEY, decision.manifest_url);
  set_if_not_empty(store, FULL_MANIFEST_URL_KEY, decision.full_manifest_url);
  set_if_not_empty(store, ROUTES_URL_KEY, decision.routes_url);
}

UpdateDecision repair_decision_from_settings(const ClientStore& store, const std::string& running_version) {
  UpdateDecision d;
  d.available = true;
  d.required = true;
  d.manifest_url = store.get_setting(MANIFEST_URL_KEY);
  d.full_manifest_url = store.get_setting(FULL_MANIFEST_URL_KEY);
  // Settings may hold only the plain manifest address; the repair then uses it for both.
  if (d.full_manifest_url.empty()) d.full_manifest_url = d.manifest_url;
  d.routes_url = store.get_setting(ROUTES_URL_KEY);
  // A repair brings back the running version's own files, so no newer version is named.
  d.latest_version = running_version;
  return d;
}

bool has_abnormal_update_verification(const ClientStore& store, const std::string& running_version,
                                      bool local_test_release) {
  if (local_test_release) return false;
  return store.get_setting(VERIFY_STATUS_KEY) == STATUS_ABNORMAL &&
         store.get_setting(VERIFY_VERSION_KEY) == running_version;
}

// Both early returns protect a result: an abnormal status must survive a restart, and a version
// verified once is not queued again.
void record_update_launch_state(const ClientStore& store, const std::string& running_version) {
  if (has_abnormal_update_verification(store, running_version, false)) return;
  if (store.get_setting(VERIFIED_VERSION_KEY) == running_version) return;
  store.set_setting(VERIFY_STATUS_KEY, STATUS_NOT_VERIFIED);
  store.set_setting(VERIFY_VERSION_KEY, running_version);
}

bool full_verify_due(const ClientStore& store) {
  const std::string status = store.get_setting(VERIFY_STATUS_KEY);
  return status == STATUS_REPAIR_COMPLETED || status == STATUS_NOT_VERIFIED;
}

FullVerifyOutcome run_full_verification(const ClientStore& store, const FullVerifyOptions& options) {
  std::string manifest_url = store.get_setting(FULL_MANIFEST_URL_KEY);
  if (manifest_url.empty()) manifest_url = store.get_setting(MANIFEST_URL_KEY);
  // Returns before any status is written, so the request for a verification stays open until an
  // address is known.
  if (manifest_url.empty()) return FullVerifyOutcome::skipped;
  Clock& clock = options.clock ? *options.clock : default_clock();
  try {
    store.set_setting(VERIFY_STATUS_KEY, STATUS_VERIFYING);
    store.set_setting(VERIFY_STARTED_AT_KEY, now_iso());
    const Json manifest = options.fetch ? options.fetch(manifest_url) : update::fetch_json(manifest_url);
    const std::vector<update::Anomaly> anomalies = update::verify_manifest_files(
        options.install_dir, manifest, options.pause, options.bytes_per_second, update::VERIFY_CHUNK_SIZE, clock);
    Json stored = Json::array();
    // Only the first 200 anomalies are stored, but the outcome below looks at the whole list: 250
    // anomalies store 200 and still count as abnormal.
    for (std::size_t i = 0; i < anomalies.size() && i < MAX_STORED_ANOMALIES; ++i)
      stored.push_back(anomalies[i].to_json());
    store.set_setting(VERIFY_ABNORMAL_FILES_KEY, dump_json(stored));
    if (!anomalies.empty()) {
      store.set_setting(VERIFY_LAST_ERROR_KEY, ANOMALIES_FOUND_ERROR);
      // The status is written after the details, so "abnormal" is not recorded before its file
      // list and error text. VERIFY_VERSION_KEY is not touched here, though
      // has_abnormal_update_verification compares it.
      store.set_setting(VERIFY_STATUS_KEY, STATUS_ABNORMAL);
      return FullVerifyOutcome::abnormal;
    }
    store.set_setting(VERIFIED_VERSION_KEY, options.running_version);
    store.set_setting(VERIFY_CHECKED_AT_KEY, now_iso());
    store.set_setting(VERIFY_LAST_ERROR_KEY, "");
    store.set_setting(VERIFY_STATUS_KEY, STATUS_VERIFIED);
    return FullVerifyOutcome::verified;
  } catch (const std::exception& e) {
    try {
      // A failed fetch or check says nothing about the files, so the status goes back to one that
      // full_verify_due accepts.
      store.set_setting(VERIFY_STATUS_KEY, STATUS_NOT_VERIFIED);
      store.set_setting(VERIFY_LAST_ERROR_KEY, utf8_prefix(e.what(), MAX_STORED_ERROR_CHARS));
    } catch (const std::exception&) {
      // A store that cannot be written now leaves "verifying"; the next start verifies again.
    }
    return FullVerifyOutcome::failed;
  }
}

}  // namespace kavori::update_check
