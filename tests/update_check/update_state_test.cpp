// The stored update state on a real store, the full verification of a
// folder against a release published to the sandbox's update host, and the
// start-up check against the sandbox's service.
#include "update_check/update_state.hpp"
#include "update_check/startup_check.hpp"

#include "core/clock.hpp"
#include "core/ui_events.hpp"
#include "support/chromium_process.hpp"
#include "support/sandbox_process.hpp"
#include "update/release_publisher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

namespace kavori::update_check {
namespace {

const fs::path SIGNING_KEY = fs::path(KAVORI_TEST_SOURCE_DIR) / "sandbox/update-signing/development-key.pem";
// The tests use 0.2.47 as the newer version, so this one must stay below it.
constexpr const char* RUNNING = "0.2.46";

// Binary mode keeps the bytes exactly as given, so sizes and digests match the string. The stream
// is a temporary and closes at the end of its statement, so the content is on disk before the
// caller reads it.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class UpdateStateTest : public ::testing::Test {
 protected:
  UpdateStateTest() : store_(temp_.path() / "data" / "client.db") {}
  // The tests read a key that was never written as an empty string, and use that to show that
  // nothing was stored.
  std::string setting(const char* key) const { return store_.get_setting(key); }

  // Declared before store_ because the store's path is built from it. Members are destroyed in
  // reverse order, so the store also closes before its folder goes.
  test::TempDir temp_;
  ClientStore store_;
};

TEST_F(UpdateStateTest, LocalTestReleaseOnlyWithoutAFormalInstallMarker) {
  struct Case {
    std::vector<const char*> files;
    bool expected;
    // Whether the marker file is still there after the call. The question has a side effect: with
    // unins000.exe or unins000.dat beside it, the answer is false and the marker is deleted.
    bool marker_left;
  };
  const Case cases[] = {
      {{}, false, false},
      {{".local_test_release"}, true, true},
      {{".local_test_release", "unins000.exe"}, false, false},
      {{".local_test_release", "unins000.dat"}, false, false},
      {{"unins000.exe"}, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own folder, so files of one cannot affect the next. The counter moves on
    // here, so the folder install-0 is reported as 1 in a failure message.
    const fs::path dir = temp_.path() / ("install-" + std::to_string(n++));
    fs::create_directories(dir);
    for (const char* f : c.files) write_file(dir / f, "");
    EXPECT_EQ(is_local_test_release_install(dir), c.expected) << n;
    EXPECT_EQ(fs::exists(dir / LOCAL_TEST_RELEASE_MARKER), c.marker_left) << n;
  }
}

TEST_F(UpdateStateTest, LaunchStateMarksANewVersionAndKeepsVerifiedAndAbnormal) {
  record_update_launch_state(store_, RUNNING);
  EXPECT_EQ(setting(VERIFY_STATUS_KEY), STATUS_NOT_VERIFIED);
  EXPECT_EQ(setting(VERIFY_VERSION_KEY), RUNNING);
  EXPECT_TRUE(full_verify_due(store_));

  // Writes by hand the two settings a successful verification leaves behind, so the next launch of
  // the same version has a result to keep.
  store_.set_setting(VERIFY_STATUS_KEY, STATUS_VERIFIED);
  store_.set_setting(VERIFIED_VERSION_KEY, RUNNING);
  record_update_launch_state(store_, RUNNING);
  EXPECT_EQ(setting(VERIFY_STATUS_KEY), STATUS_VERIFIED);
  EXPECT_FALSE(full_verify_due(store_));

  // The next version starts the cycle again.
  record_update_launch_state(store_, "0.2.47");
  EXPECT_EQ(setting(VERIFY_STATUS_KEY), STATUS_NOT_VERIFIED);
  EXPECT_EQ(setting(VERIFY_VERSION_KEY), "0.2.47");

  // The launch above already stored 0.2.47 as the version the status belongs to, so this abnormal
  // result counts for 0.2.47 and for no other version.
  store_.set_setting(VERIFY_STATUS_KEY, STATUS_ABNORMAL);
  record_update_launch_state(store_, "0.2.47");
  EXPECT_EQ(setting(VERIFY_STATUS_KEY), STATUS_ABNORMAL);
  EXPECT_TRUE(has_abnormal_update_verification(store_, "0.2.47", false));
  EXPECT_FALSE(has_abnormal_update_verification(store_, "0.2.47", true));   // a local test release ignores it
  EXPECT_FALSE(has_abnormal_update_verification(store_, "0.2.48", false));  // an older version's result

  // A finished repair is not proof of intact files, so this status makes the full verification due
  // again.
  store_.set_setting(VERIFY_STATUS_KEY, STATUS_REPAIR_COMPLETED);
  EXPECT_TRUE(full_verify_due(store_));
}

TEST_F(UpdateStateTest, EmptyAddressesNeverOverwriteAndTheRepairUsesTheStoredOnes) {
  UpdateDecision d;
  d.manifest_url = "https://u.example.cn/0.2.47/manifest.json";
  d.routes_url = "https://u.example.cn/0.2.47/routes.json";
  store_update_urls(store_, d);
  EXPECT_EQ(setting(FULL_MANIFEST_URL_KEY), "");
  // A repair reinstalls the running version: the decision is required, names that version as the
  // latest and takes its addresses from the store alone.
  UpdateDecision repair = repair_decision_from_settings(store_, RUNNING);
  EXPECT_TRUE(repair.available);
  EXPECT_TRUE(repair.required);
  EXPECT_EQ(repair.manifest_url, d.manifest_url);
  EXPECT_EQ(repair.full_manifest_url, d.manifest_url);  // no full manifest stored yet
  EXPECT_EQ(repair.routes_url, d.routes_url);
  EXPECT_EQ(repair.download_url, "");
  EXPECT_EQ(repair.latest_version, RUNNING);

  // All addresses in a default decision are empty. Storing it must leave the earlier ones alone,
  // or a later repair would have nothing to fetch.
  store_update_urls(store_, UpdateDecision{});
  EXPECT_EQ(setting(MANIFEST_URL_KEY), d.manifest_url);
  EXPECT_EQ(setting(ROUTES_URL_KEY), d.routes_url);
  d.full_manifest_url = "https://u.example.cn/0.2.47/full.json";
  store_update_urls(store_, d);
  EXPECT_EQ(repair_decision_from_settings(store_, RUNNING).full_manifest_url, d.full_manifest_url);
}

// A published release and an installation copied from it.
class FullVerificationTest : public UpdateStateTest {
 protected:
  // The installation is copied from the same build that was published, so it matches the manifest
  // until a test alters it. Recording the launch last sets the status to not verified, the state
  // each test starts from.
  void SetUp() override {
    build_ = temp_.path() / "build";
    write_file(build_ / "kavori-client", "client 0.2.46");
    write_file(build_ / "_internal/libQt6Core.so.6", std::string(300000, 'q'));
    write_file(build_ / "_internal/assets/brand/logo.png", "logo");
    update::PublishOptions o;
    // This folder and the base address below must mean the same place, since the sandbox serves
    // the published files from it. Otherwise the manifest address could not be fetched.
    o.update_dir = sandbox_.state_dir() / "updates";
    o.base_url = sandbox_.base_url() + "/updates";
    o.version = RUNNING;
    o.build_dir = build_;
    o.signing_key = SIGNING_KEY;
    manifest_url_ = update::publish_release(o).manifest_url;
    install_ = temp_.path() / "install";
    // Without the recursive option the nested files, such as the logo under
    // _internal/assets/brand, would not be copied and would count as missing.
    fs::copy(build_, install_, fs::copy_options::recursive);
    record_update_launch_state(store_, RUNNING);
  }
  FullVerifyOptions options() {
    FullVerifyOptions o;
    o.install_dir = install_;
    o.running_version = RUNNING;
    // The options hold a pointer to the fixture's clock, so they must not outlive the fixture.
    o.clock = &clock_;
    return o;
  }

  test::SandboxProcess sandbox_;
  ScaledClock clock_{0};
  fs::path build_, install_;
  std::string manifest_url_;
};

TEST_F(FullVerificationTest, WithoutAStoredManifestNothingChanges) {
  // SetUp stores no manifest address, so the run leaves the store alone: the status is still the
  // one the launch recorded and no start time appears.
  EXPECT_EQ(run_full_verification(store_, options()), FullVerifyOutcome::skipped);
  EXPECT_EQ(setting(VERIFY_STATUS_KEY), STATUS_NOT_VERIFIED);
  EXPECT_EQ(setting(VERIFY_STARTED_AT_KEY), "");
}

TEST_F(FullVerificationTest, AMatchingInstallationIsVerified) {
  store_.set_setting(MANIFEST_URL_KEY, manifest_url_);
  // An old error is planted to show that a successful run clears it.
  store_.set_setting(VERIFY_LAST_ERROR_KEY, "earlier");
  EXPECT_EQ(run_full_verification(store_, options()), FullVerifyOutcome::verified);
  EXPECT_EQ(setting(VERIFY_STATUS_KEY), STATUS_VERIFIED);
  EXPECT_EQ(setting(VERIFIED_VERSION_KEY), RUNNING);
  // A clean result is stored as an empty JSON list, not an empty string, so it can be parsed like
  // a list with entries.
  EXPECT_EQ(setting(VERIFY_ABNORMAL_FILES_KEY), "[]");
  EXPECT_EQ(setting(VERIFY_LAST_ERROR_KEY), "");
  EXPECT_NE(setting(VERIFY_STARTED_AT_KEY), "");
  // The time of the check is stored with its UTC offset.
  EXPECT_NE(setting(VERIFY_CHECKED_AT_KEY).find("+00:00"), std::string::npos);
  // Verified once, later starts keep it.
  record_update_launch_state(store_, RUNNING);
  EXPECT_FALSE(full_verify_due(store_));
}

TEST_F(FullVerificationTest, AlteredAndMissingFilesAreRecordedAsAbnormal) {
  // The other tests store only the plain manifest address; this one goes through the full
  // manifest's key.
  store_.set_setting(FULL_MANIFEST_URL_KEY, manifest_url_);
  // The new content is 300000 bytes long, just like the published file, so a comparison of sizes
  // would pass and only the digest shows the change.
  write_file(install_ / "_internal/libQt6Core.so.6", std::string(300000, 'x'));
  fs::remove(install_ / "_internal/assets/brand/logo.png");
  EXPECT_EQ(run_full_verification(store_, options()), FullVerifyOutcome::abnormal);
  EXPECT_EQ(setting(VERIFY_STATUS_KEY), STATUS_ABNORMAL);
  EXPECT_EQ(setting(VERIFY_LAST_ERROR_KEY), "文件完整性校验发现异常");
  const Json anomalies = Json::parse(setting(VERIFY_ABNORMAL_FILES_KEY));
  // The count is checked before the entries go into a set, which would hide duplicates. The set in
  // turn makes the order of the entries irrelevant.
  ASSERT_EQ(anomalies.size(), 2u);
  std::set<std::string> seen;
  for (const Json& a : anomalies) seen.insert(a.value("path", "") + ":" + a.value("reason", ""));
  EXPECT_EQ(seen, (std::set<std::string>{"_internal/libQt6Core.so.6:sha256_mismatch",
                                         "_internal/assets/brand/logo.png:missing"}));
  EXPECT_EQ(setting(VERIFIED_VERSION_KEY), "");
  EXPECT_TRUE(has_abnormal_update_verification(store_, RUNNING, false));
  record_update_launch_state(store_, RUNNING);  // the next start keeps it: a repair is forced
  EXPECT_EQ(setting(VERIFY_STATUS_KEY), STATUS_ABNORMAL);
}

TEST_F(FullVerificationTest, AFailedFetchIsRecordedAndVerifiesAgainNextStart) {
  // Release 9.9.9 was never published, so the host answers 404 and that number has to show up in
  // the stored error.
  store_.set_setting(MANIFEST_URL_KEY, sandbox_.base_url() + "/updates/releases/9.9.9/manifest.json");
  EXPECT_EQ(run_full_verification(store_, options()), FullVerifyOutcome::failed);
  // A failed download says nothing about the installed files. The status goes back to not verified
  // instead of abnormal, so no repair is forced and the next start tries again.
  EXPECT_EQ(setting(VERIFY_STATUS_KEY), STATUS_NOT_VERIFIED);
  EXPECT_NE(setting(VERIFY_LAST_ERROR_KEY).find("404"), std::string::npos) << setting(VERIFY_LAST_ERROR_KEY);
  EXPECT_TRUE(full_verify_due(store_));
}

TEST_F(FullVerificationTest, HeldWhilePausedThenFinishes) {
  store_.set_setting(MANIFEST_URL_KEY, manifest_url_);
  std::atomic<int> asked{0};
  FullVerifyOptions o = options();
  // The run asks again for as long as the answer is true. Calls 1 to 19 hold it, and each checks
  // that the stored status says verifying; call 20 lets it go on.
  o.pause = [&] {
    ++asked;
    if (asked < 20) {
      EXPECT_EQ(setting(VERIFY_STATUS_KEY), STATUS_VERIFYING);
      return true;
    }
    return false;
  };
  EXPECT_EQ(run_full_verification(store_, o), FullVerifyOutcome::verified);
  // At least 20, not exactly, because the run may ask again after it was let go.
  EXPECT_GE(asked.load(), 20);
}

class StartupCheckTest : public UpdateStateTest {
 protected:
  void announce(const Json& members) const { sandbox_.control("POST", "/sandbox/updates/latest", members); }
  // Picks the requests for latest.json out of the sandbox's log, so that other traffic does not
  // disturb the count.
  Json latest_calls() const {
    Json found = Json::array();
    for (const Json& call : sandbox_.calls())
      if (call.value("path", "") == "/updates/latest.json") found.push_back(call);
    return found;
  }
  test::SandboxProcess sandbox_;
};

TEST_F(StartupCheckTest, ANewerVersionGivesItsDecisionAndStoresTheAddresses) {
  announce({{"latest_version", "0.2.47"},
            {"manifest_url", "http://u.example.cn/0.2.47/manifest.json"},
            {"routes_url", "http://u.example.cn/0.2.47/routes.json"},
            {"full_manifest_url", nullptr}});
  // Empties the log after the announcement, so the single call expected below can only come from
  // the check itself.
  sandbox_.clear_calls();
  StartupCheckEvent event = run_startup_update_check(store_, sandbox_.base_url(), RUNNING, false);
  EXPECT_EQ(event.kind, ui_events::UPDATE_DECISION_CHECKED);
  const auto decision = UpdateDecision::from_json(event.payload);
  ASSERT_TRUE(decision);
  EXPECT_TRUE(decision->available);
  EXPECT_FALSE(decision->required);
  EXPECT_EQ(decision->latest_version, "0.2.47");
  EXPECT_EQ(setting(MANIFEST_URL_KEY), "http://u.example.cn/0.2.47/manifest.json");
  // The service announced null for the full manifest, so the plain manifest's address is stored
  // under this key as well.
  EXPECT_EQ(setting(FULL_MANIFEST_URL_KEY), "http://u.example.cn/0.2.47/manifest.json");
  EXPECT_EQ(setting(ROUTES_URL_KEY), "http://u.example.cn/0.2.47/routes.json");
  // Its own client: no device credentials, no client version.
  const Json calls = latest_calls();
  ASSERT_EQ(calls.size(), 1u);
  // The default is true, so a log entry without this member fails the test instead of passing
  // unnoticed.
  EXPECT_FALSE(calls[0].value("has_device_id", true));
  EXPECT_FALSE(calls[0].value("has_device_token", true));
  EXPECT_TRUE(calls[0]["client_version"].is_null());
}

TEST_F(StartupCheckTest, AFailedCheckOpensTheGateUnlessAnAbnormalResultForcesTheRepair) {
  // Stored up front because the failed checks bring no addresses; the forced repair further down
  // can only get them from here.
  store_.set_setting(MANIFEST_URL_KEY, "http://u.example.cn/m.json");
  store_.set_setting(ROUTES_URL_KEY, "http://u.example.cn/r.json");
  // Whatever the way of failing, the event is the same and carries no payload. A fault is added
  // before each run so that none meets a working service.
  for (const char* kind : {"http_500", "non_json", "reset"}) {
    sandbox_.add_fault("/updates/latest.json", kind);
    StartupCheckEvent event = run_startup_update_check(store_, sandbox_.base_url(), RUNNING, false);
    EXPECT_EQ(event.kind, ui_events::UPDATE_CHECK_FINISHED) << kind;
    EXPECT_TRUE(event.payload.is_null());
  }

  // Both settings are needed: an abnormal status forces a repair only when its recorded version is
  // the running one.
  store_.set_setting(VERIFY_STATUS_KEY, STATUS_ABNORMAL);
  store_.set_setting(VERIFY_VERSION_KEY, RUNNING);
  sandbox_.add_fault("/updates/latest.json", "http_500");
  StartupCheckEvent event = run_startup_update_check(store_, sandbox_.base_url(), RUNNING, false);
  // The repair arrives as the same kind of event as an ordinary decision, so a receiver tells them
  // apart by the payload, where required is now true.
  EXPECT_EQ(event.kind, ui_events::UPDATE_DECISION_CHECKED);
  const auto repair = UpdateDecision::from_json(event.payload);
  ASSERT_TRUE(repair);
  EXPECT_TRUE(repair->required);
  EXPECT_EQ(repair->manifest_url, "http://u.example.cn/m.json");
  EXPECT_EQ(repair->routes_url, "http://u.example.cn/r.json");
  EXPECT_EQ(repair->latest_version, RUNNING);

  // A local test release ignores the recorded result.
  sandbox_.add_fault("/updates/latest.json", "http_500");
  EXPECT_EQ(run_startup_update_check(store_, sandbox_.base_url(), RUNNING, true).kind,
            ui_events::UPDATE_CHECK_FINISHED);
}

TEST_F(StartupCheckTest, AnUnreachableServiceFailsWithinTheCheck) {
  // The port was just found free, so nothing should be listening there and the connection itself
  // fails, before any HTTP answer.
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::free_tcp_port());
  EXPECT_EQ(run_startup_update_check(store_, closed, RUNNING, false).kind, ui_events::UPDATE_CHECK_FINISHED);
}

}  // namespace
}  // namespace kavori::update_check
