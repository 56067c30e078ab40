// Secrets never reach the database file in the clear.
#include "store/client_store.hpp"
#include "store_fixture.hpp"

#include <gtest/gtest.h>

using namespace kavori;
using kavori::test::StoreFixture;

namespace {

// Every file of the database (main file and any journal left beside it).
std::string all_database_bytes(const std::filesystem::path& dir) {
  std::string bytes;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    auto name = entry.path().filename().string();
    // Matching the prefix at position 0 takes in client.db and names built on it, such as
    // client.db-wal, while .secret_key in the same directory stays out of the search.
    if (name.rfind("client.db", 0) == 0) bytes += test::read_file_bytes(entry.path());
  }
  return bytes;
}

}  // namespace

TEST_F(StoreFixture, SecretsAreNeverStoredInTheClear) {
  // Each value is distinctive and appears in no other field saved here, so a hit in the file bytes
  // can only come from the secret itself.
  const std::string password = "LoginPassword-7f3a9c1e";
  const std::string device_token = "DeviceToken-b81d44e0aa";
  const std::string code_126 = "SmtpAuthCode126-5c2e";
  const std::string code_custom = "授权码-自定义-91ab";

  store().save_session({.base_url = "https://api.example.cn",
                        .username = "merchant",
                        .password = password,
                        .device_id = "dev",
                        .device_token = device_token,
                        .account_name = "店",
                        .remember_password = true});
  store().save_email_config({.provider = "126",
                             .email = "a@126.com",
                             .password = code_126,
                             .smtp_server = "smtp.126.com",
                             .smtp_port = "465"});
  store().save_email_config({.provider = "自定义",
                             .email = "b@corp.example",
                             .password = code_custom,
                             .smtp_server = "mx",
                             .smtp_port = "25"});
  // Moves between providers and imports rewrite the codes; still never clear.
  store().save_email_config({.provider = "official"});
  // Neither cloud entry carries a password, so the codes saved above have to survive the import.
  // The entry marked is_active is the custom one, which is why load_email_config() is expected to
  // return code_custom below.
  store().import_email_configs_from_cloud(
      Json::array({{{"provider", "126"}, {"email_address", "c@126.com"}, {"smtp_server", "smtp.126.com"}},
                   {{"provider", "自定义"}, {"email_address", "d@corp.example"}, {"is_active", true}}}));
  store().save_session(
      {.username = "merchant", .password = password, .device_token = device_token, .remember_password = true});

  // Still readable through the store, after a restart too.
  reopen();
  EXPECT_EQ(store().load_session().password, password);
  EXPECT_EQ(store().load_session().device_token, device_token);
  EXPECT_EQ(store().load_email_profile("126").email_password, code_126);
  EXPECT_EQ(store().load_email_config().email_password, code_custom);
  // The store is destroyed before the scan, so the bytes read are those left on disk once it is
  // gone.
  store_.reset();

  std::string bytes = all_database_bytes(data_dir_);
  // Guards against an empty scan: with no bytes read, each search for a secret below would find
  // nothing and pass.
  ASSERT_GT(bytes.size(), 4096u);
  EXPECT_NE(bytes.find("merchant"), std::string::npos);  // the search itself works
  // The search compares bytes, so the Chinese code is looked for in its UTF-8 form just like the
  // ASCII ones.
  for (const auto& secret : {password, device_token, code_126, code_custom})
    EXPECT_EQ(bytes.find(secret), std::string::npos) << "found in the clear: " << secret;
}
