/*
 * Checks how the store keeps e-mail settings: one active configuration, a profile for each
 * provider, and a sync state that says whether the active one still has to be uploaded. A local
 * save normally marks the configuration pending; a failed upload delays the next try, and a
 * successful one or an import from the cloud clears the mark. Authorization codes stay on the
 * local side: they are left out of the pending record, and imports and provider switches must not
 * lose them. The back-off test replaces the process-wide clock, so it can pass the waits without
 * sleeping.
 */
#include "core/clock.hpp"
#include "store/client_store.hpp"
#include "store_fixture.hpp"

#include <gtest/gtest.h>

using namespace kavori;
using kavori::test::StoreFixture;

namespace {

// Leaves mark_pending_sync at its default, so a save built here counts as a local change waiting
// for upload.
EmailConfigSave own(const std::string& provider, const std::string& address, const std::string& code,
                    const std::string& server = "smtp.example.cn", const std::string& port = "465", bool ssl = true) {
  return {.provider = provider,
          .email = address,
          .password = code,
          .smtp_server = server,
          .smtp_port = port,
          .use_ssl = ssl};
}

// Installs a clock whose time a test can move on; restores real time after.
class MovableTime {
 public:
  // The store reads time through the default clock. Sharing one clock object between that global
  // and this class lets advance() move the time the store sees.
  MovableTime() : clock_(std::make_shared<ScaledClock>(0.0)) { set_default_clock(clock_); }
  // The default clock outlives the test, so a real one must go back even when an assertion ends
  // the test early.
  ~MovableTime() { set_default_clock(std::make_shared<RealClock>()); }
  void advance(std::chrono::seconds s) { clock_->advance(s); }

 private:
  std::shared_ptr<ScaledClock> clock_;
};

}  // namespace

// Reading after reopen() shows that both the configuration and its pending mark are stored, not
// just held in memory.
TEST_F(StoreFixture, SavedOwnProviderIsPendingWithoutCodeAndSurvivesReopen) {
  store().save_email_config(own("126", "shop@126.com", "AUTHCODE126"));
  reopen();
  auto pending = store().get_pending_email_config_sync();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->provider, "126");
  EXPECT_EQ(pending->email_address, "shop@126.com");
  EXPECT_EQ(pending->smtp_port, "465");
  EXPECT_TRUE(pending->use_ssl);
  Json j = to_json(*pending);
  // The five fields are provider, address, server, port and the SSL flag. Checking the key names
  // and then the whole text catches a code that slips in under another name.
  EXPECT_EQ(j.size(), 5u);
  for (auto it = j.begin(); it != j.end(); ++it) EXPECT_EQ(it.key().find("password"), std::string::npos);
  EXPECT_EQ(j.dump().find("AUTHCODE126"), std::string::npos);
  auto active = store().load_email_config();
  EXPECT_EQ(active.email_provider, "126");
  EXPECT_EQ(active.email_password, "AUTHCODE126");
  EXPECT_EQ(store().load_self_email_provider(), "126");
}

// An empty code in a save means "unchanged", while the other fields are still overwritten. The
// code is kept per provider: 163 starts without one and does not inherit the one from qq.
TEST_F(StoreFixture, EmptyCodeKeepsTheOneEnteredBefore) {
  store().save_email_config(own("qq", "a@qq.com", "CODE-QQ"));
  store().save_email_config(own("qq", "b@qq.com", ""));
  EXPECT_EQ(store().load_email_config().email_password, "CODE-QQ");
  EXPECT_EQ(store().load_email_config().email_address, "b@qq.com");
  // A provider never saved before has no code to keep.
  store().save_email_config(own("163", "c@163.com", ""));
  EXPECT_EQ(store().load_email_config().email_password, "");
  EXPECT_EQ(store().load_email_profile("qq").email_password, "CODE-QQ");
}

TEST_F(StoreFixture, BackOffHoldsUploadUntilTheWaitHasPassed) {
  MovableTime time;
  store().save_email_config(own("126", "shop@126.com", "C"));
  // The error text is longer than the store keeps; 1200 characters are cut to 1000.
  store().mark_email_config_sync_failed(std::string(1200, 'x'));
  EXPECT_FALSE(store().get_pending_email_config_sync());
  EXPECT_EQ(store().get_setting("email_sync_status"), "sync_failed");
  EXPECT_EQ(store().get_setting("email_sync_attempts"), "1");
  EXPECT_EQ(store().get_setting("email_sync_last_error").size(), 1000u);
  // The first failure waits 60 seconds: at 59 the upload is still held back, and at 61 it is
  // offered again.
  time.advance(std::chrono::seconds(59));
  EXPECT_FALSE(store().get_pending_email_config_sync());
  time.advance(std::chrono::seconds(2));
  EXPECT_TRUE(store().get_pending_email_config_sync());

  // Waits double up to an hour: 60, 120, ..., 1920, then 3600.
  const long long expected[] = {120, 240, 480, 960, 1920, 3600, 3600};
  // These are failures 2 to 8. The wait is 60 seconds doubled for each earlier failure, so the
  // seventh would reach 3840 and is capped at 3600. Time need not pass between failures, because
  // each wait counts from the moment of its own failure.
  for (long long wait : expected) {
    auto before = default_clock().wall_now();
    store().mark_email_config_sync_failed("again");
    auto next = parse_iso_datetime(store().get_setting("email_sync_next_attempt_at"));
    ASSERT_TRUE(next);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(*next - before).count();
    // One second of leeway either way allows for fractions lost when the time is stored as text
    // and cut to whole seconds.
    EXPECT_GE(secs, wait - 1);
    EXPECT_LE(secs, wait + 1);
  }
  // One failure before the loop and seven in it.
  EXPECT_EQ(store().get_setting("email_sync_attempts"), "8");

  // An unreadable count counts as 0, an unreadable time holds nothing back.
  store().set_setting("email_sync_attempts", "many");
  store().mark_email_config_sync_failed("x");
  EXPECT_EQ(store().get_setting("email_sync_attempts"), "1");
  store().set_setting("email_sync_next_attempt_at", "soon");
  EXPECT_TRUE(store().get_pending_email_config_sync());

  // A save without marking, then synced: nothing pending, code readable.
  store().save_email_config({.provider = "126", .email = "shop@126.com", .mark_pending_sync = false});
  store().mark_email_config_synced();
  EXPECT_FALSE(store().get_pending_email_config_sync());
  EXPECT_EQ(store().get_setting("email_sync_status"), "synced");
  EXPECT_FALSE(store().get_setting("email_synced_at").empty());
  EXPECT_EQ(store().load_email_config().email_password, "C");
  // A new local save resets the back-off.
  store().save_email_config(own("126", "shop@126.com", ""));
  EXPECT_TRUE(store().get_pending_email_config_sync());
  // Without the reset, a corrected configuration would still sit out the wait earned by the old
  // one.
  EXPECT_EQ(store().get_setting("email_sync_attempts"), "0");
}

TEST_F(StoreFixture, SwitchingToOfficialKeepsEveryProfile) {
  // The last name stands for a provider the store has no special knowledge of; its profile must be
  // kept like the others.
  const std::vector<std::string> providers = {"126", "163", "qq", "自定义", "future-provider"};
  // Values are derived from the provider name so that a mixed-up profile shows. The port adds the
  // name's length in bytes: qq gives 462 and future-provider gives 4615.
  for (const auto& p : providers)
    store().save_email_config(own(p, p + "@mail.example", "CODE-" + p, "smtp." + p, "46" + std::to_string(p.size())));
  // The spaces around the name are trimmed before it is compared and stored.
  store().save_email_config({.provider = " official "});
  auto active = store().load_email_config();
  EXPECT_EQ(active.email_provider, "official");
  EXPECT_EQ(active.email_address, "");
  EXPECT_EQ(active.email_password, "");
  EXPECT_EQ(active.email_use_ssl, "1");
  // The fallback "x" does not come back, so the switch stores an empty address and does not remove
  // the setting.
  EXPECT_EQ(store().get_setting("email_address", "x"), "");
  // Official is not a provider of the user's own, so the last one saved before it,
  // future-provider, is still remembered.
  EXPECT_EQ(store().load_self_email_provider(), "future-provider");
  for (const auto& p : providers) {
    auto prof = store().load_email_profile(p);
    EXPECT_EQ(prof.email_provider, p);
    EXPECT_EQ(prof.email_address, p + "@mail.example");
    EXPECT_EQ(prof.email_password, "CODE-" + p);
    EXPECT_EQ(prof.email_smtp_server, "smtp." + p);
    EXPECT_EQ(prof.email_smtp_port, "46" + std::to_string(p.size()));
  }
  auto pending = store().get_pending_email_config_sync();
  ASSERT_TRUE(pending);
  // The switch itself has to be uploaded, with address, server and port blank and SSL at its
  // default of on.
  EXPECT_EQ(pending->provider, "official");
  EXPECT_EQ(pending->email_address, "");
  EXPECT_EQ(pending->smtp_server, "");
  EXPECT_EQ(pending->smtp_port, "");
  EXPECT_TRUE(pending->use_ssl);
}

TEST_F(StoreFixture, FlatConfigurationFromBeforeProfilesIsPreserved) {
  // Writes the flat keys directly, since save_email_config would also create a profile. The code
  // is encrypted first because the store expects to decrypt what it reads there.
  std::string code = store().crypto().encrypt("OLD-QQ-CODE");
  store().set_setting("email_provider", "qq");
  store().set_setting("email_address", "old@qq.com");
  store().set_setting("email_password", code);
  store().set_setting("email_smtp_server", "smtp.qq.com");
  store().set_setting("email_smtp_port", "465");
  // Before the switch, the profile reads from the flat keys.
  EXPECT_EQ(store().load_email_profile("qq").email_password, "OLD-QQ-CODE");
  // Switching to official blanks the flat keys, so the old values must be copied into the qq
  // profile first or they would be lost.
  store().save_email_config({.provider = "official"});
  auto prof = store().load_email_profile("qq");
  EXPECT_EQ(prof.email_address, "old@qq.com");
  EXPECT_EQ(prof.email_password, "OLD-QQ-CODE");
  EXPECT_EQ(prof.email_smtp_server, "smtp.qq.com");
  EXPECT_EQ(prof.email_smtp_port, "465");
  // The flat configuration had no SSL setting, so the profile falls back to "1".
  EXPECT_EQ(prof.email_use_ssl, "1");
  EXPECT_EQ(store().get_setting("email_profile:qq:email_password"), code);  // copied still encrypted
  EXPECT_EQ(store().load_self_email_provider(), "qq");
}

TEST_F(StoreFixture, ImportKeepsLocalCodes) {
  store().save_email_config(own("126", "a@126.com", "CODE-126"));
  store().save_email_config(own("qq", "q@qq.com", "CODE-QQ"));
  store().save_email_config(own("自定义", "me@corp.example", "CODE-CUSTOM", "mail.corp.example", "25", false));
  // The cloud record carries no code and gives the port as a number: the import keeps the local
  // code and stores 994 as text.
  EXPECT_TRUE(store().import_email_config_from_cloud(
      {{"provider", "126"}, {"email_address", "new@126.com"}, {"smtp_server", "smtp.126.com"}, {"smtp_port", 994}}));
  auto active = store().load_email_config();
  EXPECT_EQ(active.email_provider, "126");
  EXPECT_EQ(active.email_address, "new@126.com");
  EXPECT_EQ(active.email_smtp_port, "994");
  EXPECT_EQ(active.email_password, "CODE-126");
  // The earlier local saves had left a pending mark. The import clears it, since what just came
  // from the cloud need not be sent back.
  EXPECT_FALSE(store().get_pending_email_config_sync());
  EXPECT_EQ(store().load_email_profile("qq").email_password, "CODE-QQ");
  EXPECT_EQ(store().load_email_profile("自定义").email_address, "me@corp.example");
  EXPECT_EQ(store().load_email_profile("自定义").email_use_ssl, "0");

  // The Chinese display name is accepted as another spelling of official.
  EXPECT_TRUE(store().import_email_config_from_cloud({{"provider", "官方邮件代发"}}));
  EXPECT_EQ(store().load_email_config().email_provider, "official");
  for (const char* p : {"126", "qq", "自定义"}) EXPECT_FALSE(store().load_email_profile(p).email_password.empty()) << p;
  EXPECT_FALSE(store().get_pending_email_config_sync());

  // A record without provider changes nothing.
  store().save_email_config(own("qq", "q@qq.com", ""));
  // A provider of nothing but spaces counts as missing. The refused import must leave the pending
  // mark too, or the local save before it would never be uploaded.
  EXPECT_FALSE(store().import_email_config_from_cloud({{"provider", "  "}, {"email_address", "x@y"}}));
  EXPECT_FALSE(store().import_email_config_from_cloud(Json::object()));
  EXPECT_EQ(store().load_email_config().email_provider, "qq");
  EXPECT_EQ(store().load_email_config().email_password, "CODE-QQ");
  EXPECT_TRUE(store().get_pending_email_config_sync());  // still pending from the local save
}

TEST_F(StoreFixture, ImportAllMakesTheNamedRecordActive) {
  store().save_email_config(own("126", "a@126.com", "CODE-126"));
  store().save_email_config(own("qq", "q@qq.com", "CODE-QQ"));
  store().save_email_config(own("自定义", "me@corp.example", "CODE-CUSTOM"));
  Json records = Json::array({
      {{"provider", "126"},
       {"email_address", "cloud@126.com"},
       {"smtp_server", "smtp.126.com"},
       {"smtp_port", "465"},
       {"is_active", false}},
      {{"provider", "qq"},
       {"email_address", "cloud@qq.com"},
       {"smtp_server", "smtp.qq.com"},
       {"smtp_port", "465"},
       {"is_active", true}},
      {{"provider", "自定义"},
       {"email_address", "cloud@corp.example"},
       {"smtp_server", "mx.corp.example"},
       {"smtp_port", 2525},
       {"use_ssl", false},
       {"is_active", false}},
      "junk",
      {{"provider", ""}},
  });
  // Three of the five entries count; the bare string and the empty provider are skipped without
  // failing the rest. The second argument only names the active provider, and its details come
  // from the matching record in the array.
  EXPECT_EQ(store().import_email_configs_from_cloud(records, {{"provider", "qq"}}), 3);
  auto active = store().load_email_config();
  EXPECT_EQ(active.email_provider, "qq");
  EXPECT_EQ(active.email_address, "cloud@qq.com");
  EXPECT_EQ(active.email_password, "CODE-QQ");
  // Records that do not become active still update their own profiles, again without touching the
  // local codes.
  auto p126 = store().load_email_profile("126");
  EXPECT_EQ(p126.email_address, "cloud@126.com");
  EXPECT_EQ(p126.email_password, "CODE-126");
  auto custom = store().load_email_profile("自定义");
  EXPECT_EQ(custom.email_address, "cloud@corp.example");
  EXPECT_EQ(custom.email_smtp_server, "mx.corp.example");
  EXPECT_EQ(custom.email_smtp_port, "2525");
  EXPECT_EQ(custom.email_use_ssl, "0");
  EXPECT_EQ(custom.email_password, "CODE-CUSTOM");
  EXPECT_FALSE(store().get_pending_email_config_sync());

  // Without an active record the flagged one wins; without a flag the last.
  EXPECT_EQ(store().import_email_configs_from_cloud(Json::array({records[1], records[0]})), 2);
  EXPECT_EQ(store().load_email_config().email_provider, "qq");
  Json unflagged = Json::array({records[1], records[0]});
  // With the flags gone the order decides, and 126 is last.
  for (auto& r : unflagged) r.erase("is_active");
  EXPECT_EQ(store().import_email_configs_from_cloud(unflagged), 2);
  EXPECT_EQ(store().load_email_config().email_provider, "126");
  EXPECT_EQ(store().import_email_configs_from_cloud(Json::array()), 0);
}

// With nothing saved the provider is empty, not official, so a caller can tell "never configured"
// from a choice. SSL is on by default in both the local and the cloud form.
TEST_F(StoreFixture, EmptyConfigurationLoadsDefaults) {
  auto c = store().load_email_config();
  EXPECT_EQ(c.email_provider, "");
  EXPECT_EQ(c.email_use_ssl, "1");
  EXPECT_FALSE(store().get_pending_email_config_sync());
  auto cloud = store().load_email_config_for_cloud();
  EXPECT_EQ(cloud.provider, "");
  EXPECT_TRUE(cloud.use_ssl);
}
