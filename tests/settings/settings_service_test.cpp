// The settings section's service work against the real sandbox: caches change
// only after the service accepted a change, the default subject holds locally
// when its upload fails, the PNG download replaces the chosen file or leaves
// it alone, and the e-mail import never brings an authorisation code.
#include "settings/settings_service.hpp"
#include "mail/official_email.hpp"
#include "support/sandbox_process.hpp"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kavori::settings {
namespace {

using test::SandboxProcess;

// Reads in binary so that PNG bytes arrive unchanged. A file that cannot be opened gives an empty
// string, not an error.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SettingsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    store_ = std::make_shared<ClientStore>(path("client.db"));
    // The login comes before the service is built, and the factory reads base_url and device_ when
    // it is called. It captures this, so the fixture must outlive the service.
    device_ = sandbox_.login();
    service_ = std::make_unique<SettingsService>(store_, [this] {
      return MerchantClientApi(sandbox_.base_url(), device_.device_id, device_.device_token, "0.2.46");
    });
  }
  std::filesystem::path path(const std::string& name) const {
    return std::filesystem::path(dir_.path().toStdString()) / name;
  }
  // Reads the local cache, not the service, so a changed count means that the code under test
  // wrote to the store.
  std::vector<std::string> cached_subject_ids() const {
    std::vector<std::string> ids;
    for (const auto& s : store_->list_cached_subjects()) ids.push_back(s.id);
    return ids;
  }

  // The order of these members matters on destruction, which runs from the last to the first:
  // service_ goes before the sandbox and login its factory refers to, and the directory goes last.
  QTemporaryDir dir_;
  SandboxProcess sandbox_;
  SandboxProcess::Login device_;
  std::shared_ptr<ClientStore> store_;
  std::unique_ptr<SettingsService> service_;
};

TEST_F(SettingsServiceTest, FetchesRegionsAndSubjectsWithTheServicesDefault) {
  // The return value is the number of regions fetched. The same addresses must also reach the
  // store, where the 安徽 entry is compared with the service's own map.
  EXPECT_EQ(service_->fetch_regions(), 3);
  ASSERT_EQ(service_->regions().size(), 3u);
  EXPECT_EQ(service_->regions().at("安徽").rfind("http://localhost:", 0), 0u);
  EXPECT_EQ(store_->get_cached_tax_url("安徽"), service_->regions().at("安徽"));
  EXPECT_EQ(service_->fetch_subjects(), 2);
  // The default comes from the service's answer: no test step sets it locally before this point.
  EXPECT_EQ(store_->get_setting("default_subject_id"), "subj-demo-1");
  EXPECT_EQ(cached_subject_ids().size(), 2u);
}

TEST_F(SettingsServiceTest, SaveAndDeleteChangeTheCacheOnlyAfterTheServiceAccepts) {
  service_->fetch_subjects();
  service_->fetch_qrcodes();
  const Json fresh{{"name", "新主体"}, {"province", "上海"}, {"bank_name", "银行"}, {"bank_account", "1"}};

  // A fault is used up by one call, so each save below meets the answer queued just before it and
  // the third reaches the real service.
  sandbox_.add_fault("/api/client/subjects/save/", "http_500");
  EXPECT_THROW(service_->save_subject(fresh), MerchantClientApiError);
  EXPECT_EQ(cached_subject_ids().size(), 2u);

  // An answer without the subject changes nothing locally.
  sandbox_.add_fault("/api/client/subjects/save/", "json", 1, Json{{"status", 200}, {"body", {{"ok", true}}}});
  // An answer with status 200 but no subject is reported as false, not thrown, so callers have to
  // look at the result as well as catch the error.
  EXPECT_FALSE(service_->save_subject(fresh));
  EXPECT_EQ(cached_subject_ids().size(), 2u);

  EXPECT_TRUE(service_->save_subject(fresh));
  EXPECT_EQ(cached_subject_ids().size(), 3u);

  // Deleting the default subject takes its QR codes and the default with it.
  auto codes_of = [this](const std::string& subject) {
    int n = 0;
    for (const auto& q : store_->list_cached_qrcodes()) n += q.invoice_subject_id == subject;
    return n;
  };
  // Without this the later check for zero codes would pass on an empty cache and prove nothing.
  ASSERT_GT(codes_of("subj-demo-1"), 0);
  sandbox_.add_fault("/api/client/subjects/delete/", "http_500");
  EXPECT_THROW(service_->delete_subject("subj-demo-1"), MerchantClientApiError);
  EXPECT_GT(codes_of("subj-demo-1"), 0);
  service_->delete_subject("subj-demo-1");
  EXPECT_EQ(codes_of("subj-demo-1"), 0);
  EXPECT_EQ(store_->get_setting("default_subject_id"), "");
  // Three subjects were cached after the accepted save; removing the default leaves two.
  EXPECT_EQ(cached_subject_ids().size(), 2u);
}

TEST_F(SettingsServiceTest, DefaultSubjectHoldsLocallyWhenTheUploadFails) {
  service_->fetch_subjects();
  sandbox_.add_fault("/api/client/subjects/set-default/", "http_500");
  // The call stores the choice at once and returns the upload as a separate function. The setting
  // is checked before upload() runs, which shows that it does not wait for the service.
  auto upload = service_->choose_default_subject("subj-demo-2");
  EXPECT_EQ(store_->get_setting("default_subject_id"), "subj-demo-2");
  upload();  // swallows the failure
  EXPECT_EQ(store_->get_setting("default_subject_id"), "subj-demo-2");
  // No fault is left, so this upload goes through. With the refused one before it the route has
  // been called twice, and the wait covers that second call.
  service_->choose_default_subject("subj-demo-2")();
  ASSERT_FALSE(sandbox_.wait_for_call("/api/client/subjects/set-default/", std::chrono::seconds(5), 2).is_null());
}

TEST_F(SettingsServiceTest, PngDownloadReplacesTheFileOrLeavesItAlone) {
  // The old content is the witness: a download that opened the target before the service had
  // answered would already have emptied it.
  const auto target = path("码.png");
  { std::ofstream(target) << "old"; }
  sandbox_.add_fault("/api/client/qrcodes/qr-demo-1/download/", "http_500");
  EXPECT_THROW(service_->download_qrcode_png("qr-demo-1", target.string()), MerchantClientApiError);
  EXPECT_EQ(read_file(target), "old");

  service_->download_qrcode_png("qr-demo-1", target.string());
  // The first eight bytes are the PNG signature. The length is passed explicitly so that the
  // comparison covers exactly those bytes.
  EXPECT_EQ(read_file(target).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  // Here the service answers and the write fails, so the error type differs from the refused
  // download above. Callers can tell the two causes apart.
  EXPECT_THROW(service_->download_qrcode_png("qr-demo-1", path("missing-dir/码.png").string()), FileWriteError);
}

TEST_F(SettingsServiceTest, EmailImportKeepsLocalCodesAndChangesNothingWithoutConfigs) {
  store_->save_email_config({.provider = "163", .email = "local@163.com", .password = "local-code"});
  EXPECT_FALSE(service_->import_email_configs());
  EXPECT_EQ(store_->load_email_config().email_address, "local@163.com");

  // A second client puts a config on the service directly, bypassing the service under test. It
  // carries no code, so the one found after the import can just be the local one for the same
  // provider.
  MerchantClientApi(sandbox_.base_url(), device_.device_id, device_.device_token)
      .save_email_config(Json{{"provider", "163"},
                              {"email_address", "cloud@163.com"},
                              {"smtp_server", "smtp.163.com"},
                              {"smtp_port", "465"},
                              {"use_ssl", true}});
  EXPECT_TRUE(service_->import_email_configs());
  const EmailConfigRecord imported = store_->load_email_config();
  EXPECT_EQ(imported.email_provider, "163");
  EXPECT_EQ(imported.email_address, "cloud@163.com");
  EXPECT_EQ(imported.email_password, "local-code");
}

TEST_F(SettingsServiceTest, QuotaCheckStoresTheFiguresItShows) {
  // The control route sets the figure at the sandbox. It must show up both in the text and in the
  // stored setting, where it is kept as the string "7".
  sandbox_.control("POST", "/sandbox/accounts/settings", Json{{"username", "demo"}, {"official_remaining_count", 7}});
  EXPECT_EQ(service_->official_quota_text(), "官方邮件代发可用，剩余 7 封。");
  EXPECT_EQ(store_->get_setting(OFFICIAL_REMAINING_COUNT_KEY), "7");
}

TEST_F(SettingsServiceTest, ProfileSaveKeepsTheShownNameWhenTheAnswerHasNone) {
  EXPECT_EQ(service_->fetch_profile().username, "demo");
  // Reading and saving share this route, so the fault names POST. Its answer holds a phone but no
  // username, which forces the fallback to the name passed as second argument.
  sandbox_.add_fault("/api/client/account/profile/", "json", 1,
                     Json{{"method", "POST"}, {"status", 200}, {"body", {{"ok", true}, {"profile", {{"phone", ""}}}}}});
  const AccountProfile saved = service_->save_profile(Json{{"phone", ""}, {"email", "a@b.cn"}}, "shown");
  EXPECT_EQ(saved.username, "shown");
}

}  // namespace
}  // namespace kavori::settings
