// The settings rules: navigation order, required fields and payloads of the
// three dialogs, dialog starting values and table texts, and the e-mail
// provider rules on a real store file.
#include "settings/settings_rules.hpp"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace kavori::settings {
namespace {

// One pass over settings_nav_items fills both vectors, so equal positions belong to one item. The
// keys are compared as a whole list, so an added or moved page fails here; of the labels just the
// last is checked.
TEST(SettingsRules, NavigationEndsWithTheProfilePage) {
  std::vector<std::string> keys, labels;
  for (const PageItem& item : settings_nav_items) {
    keys.push_back(item.key);
    labels.push_back(item.label);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"basic", "products", "qrcodes", "sync", "profile"}));
  EXPECT_EQ(labels.back(), "资料/密码");
}

TEST(SettingsRules, SubjectPayloadNamesTheFirstMissingRequiredField) {
  // The valid starting point of the cases: four filled fields, a name padded with spaces, and
  // three empty ones. Each case blanks a fresh copy, so no case sees the changes of another.
  const SubjectFields full{" 甲公司 ", "上海", "工商银行", "6222", "", "", ""};
  struct Case {
    std::function<void(SubjectFields&)> blank;
    std::string warning;
  };
  // A field holding just spaces counts as missing, as the name and bank account cases show. An
  // empty warning means the payload was accepted.
  const Case cases[] = {
      {[](SubjectFields&) {}, ""},
      {[](SubjectFields& f) { f.name = "  "; }, "主体名称不能为空"},
      {[](SubjectFields& f) {
         // With both fields blank the province is the one reported, so the order of the checks is
         // part of what is tested, not just their presence.
         f.province = "";
         f.bank_name = "";
       },
       "省份不能为空"},
      {[](SubjectFields& f) { f.bank_name = ""; }, "开户银行不能为空"},
      {[](SubjectFields& f) { f.bank_account = " "; }, "银行账号不能为空"},
      {[](SubjectFields& f) {
         f.tax_id = "";
         f.contact_phone = "";
       },
       ""},
  };
  for (const Case& c : cases) {
    SubjectFields f = full;
    c.blank(f);
    EXPECT_EQ(build_subject_payload(f, "").warning, c.warning);
  }
  // The second argument decides between editing and creating: "subj-9" is sent as public_id, while
  // an empty id leaves the key out entirely instead of sending an empty string.
  const FormCheck edited = build_subject_payload(full, "subj-9");
  EXPECT_EQ(edited.payload["name"], "甲公司");
  EXPECT_EQ(edited.payload["public_id"], "subj-9");
  EXPECT_FALSE(build_subject_payload(full, "").payload.contains("public_id"));
}

TEST(SettingsRules, DefaultSubjectByFlagOrSetting) {
  // The id in the setting or the record's own flag is enough. With the flag unset "b" does not
  // match "a" but "a" does; with the flag at 1 even an empty setting gives true.
  SubjectRecord s{.id = "a", .name = "甲", .province = "上海"};
  EXPECT_FALSE(is_default_subject(s, "b"));
  EXPECT_TRUE(is_default_subject(s, "a"));
  s.is_default = 1;
  EXPECT_TRUE(is_default_subject(s, ""));
  EXPECT_EQ(subject_radio_label(s), "甲（上海）");
  EXPECT_EQ(subject_row(s, true)[0], "是");
}

TEST(SettingsRules, ProductDialogStartsAndTableShowsDisplayForms) {
  // A null record stands for a new product, so these values are what the dialog offers before
  // anything is typed.
  const ProductFields fresh = product_fields_of(nullptr);
  EXPECT_EQ(fresh.unit, "项");
  EXPECT_EQ(fresh.default_quantity, "1");
  EXPECT_EQ(fresh.default_unit_price, "0");
  EXPECT_TRUE(fresh.allow_quantity_edit && fresh.allow_price_edit && fresh.allow_amount_edit);

  // The empty unit and the trailing zeros are deliberate: the edit form falls back to "项" for the
  // unit and shows "2.000" as "2" and "20.00" as "20".
  const ProductRecord p{.id = "p1",
                        .name = "服务费",
                        .search_keyword = "服务",
                        .unit = "",
                        .default_quantity = "2.000",
                        .default_unit_price = "20.00",
                        .allow_quantity_edit = 0};
  const ProductFields edited = product_fields_of(&p);
  EXPECT_EQ(edited.unit, "项");
  EXPECT_EQ(edited.default_quantity, "2");
  EXPECT_EQ(edited.default_unit_price, "20");
  EXPECT_FALSE(edited.allow_quantity_edit);
  const auto row = product_row(p);
  // The row uses the same shortened price as the form. Just the quantity flag is set to 0 in the
  // record, which gives one "否" next to a "是".
  EXPECT_EQ(row[5], "20");
  EXPECT_EQ(row[6], "否");
  EXPECT_EQ(row[7], "是");
}

TEST(SettingsRules, ProductPayloadNeedsNameAndKeyword) {
  // The form is repaired one field at a time. While name and keyword are both blank the name is
  // reported first; filling it brings up the keyword warning.
  ProductFields f = product_fields_of(nullptr);
  EXPECT_EQ(build_product_payload(f, "").warning, "商品名称不能为空");
  f.name = "服务费";
  EXPECT_EQ(build_product_payload(f, "").warning, "税局搜索关键词不能为空");
  f.search_keyword = " 服务 ";
  f.allow_price_edit = false;
  const FormCheck ok = build_product_payload(f, "p1");
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.payload["search_keyword"], "服务");
  EXPECT_EQ(ok.payload["allow_price_edit"], false);
  EXPECT_EQ(ok.payload["public_id"], "p1");
}

TEST(SettingsRules, QrcodeNamesMapToIdsTheLaterOneWinning) {
  // Two subjects share the name "甲". The dialog hands over names, so the lookup goes through the
  // list in order and the later entry replaces the earlier: "甲" gives s3, not s1.
  const std::vector<SubjectRecord> subjects = {
      {.id = "s1", .name = "甲"}, {.id = "s2", .name = "乙"}, {.id = "s3", .name = "甲"}};
  const std::vector<ProductRecord> products = {{.id = "p1", .name = "服务费"}};
  const FormCheck check = build_qrcode_payload({"  门店码 ", "甲", "服务费", true}, "", subjects, products);
  EXPECT_TRUE(check.ok());
  EXPECT_EQ(check.payload["name"], "门店码");
  EXPECT_EQ(check.payload["invoice_subject_id"], "s3");
  EXPECT_EQ(check.payload["default_product_id"], "p1");
  EXPECT_EQ(check.payload["allow_buyer_email_blank"], true);
  EXPECT_EQ(build_qrcode_payload({" ", "甲", "服务费", false}, "", subjects, products).warning, "二维码名称不能为空");
  // The result is an index into the choices. A name that is no longer among them gives 0, so the
  // dialog opens on the first entry instead of on none.
  EXPECT_EQ(initial_choice({"甲", "乙"}, "乙"), 1);
  EXPECT_EQ(initial_choice({"甲", "乙"}, "已删除的主体"), 0);
  EXPECT_EQ(qrcode_row({.name = "码", .allow_buyer_email_blank = 0})[3], "必须填写");
  // The extension is appended when it is absent and not doubled when it is already there.
  EXPECT_EQ(with_png_extension("/tmp/码"), "/tmp/码.png");
  EXPECT_EQ(with_png_extension("/tmp/码.png"), "/tmp/码.png");
}

TEST(SettingsRules, OfficialQuotaText) {
  // The count may arrive as a number or as text, and a missing count reads as 0, so none of the
  // three answers makes the text fail.
  EXPECT_EQ(official_quota_text(Json{{"remaining_count", 7}}), "官方邮件代发可用，剩余 7 封。");
  EXPECT_EQ(official_quota_text(Json{{"remaining_count", "12"}}), "官方邮件代发可用，剩余 12 封。");
  EXPECT_EQ(official_quota_text(Json::object()), "官方邮件代发可用，剩余 0 封。");
}

class EmailRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    store_ = std::make_unique<ClientStore>(std::filesystem::path(dir_.path().toStdString()) / "client.db");
  }
  // Declared before the store, so it is destroyed after it: the store goes away before the
  // directory holding client.db is removed. A new directory per test also keeps saved profiles
  // from leaking between tests.
  QTemporaryDir dir_;
  std::unique_ptr<ClientStore> store_;
};

TEST_F(EmailRulesTest, ProviderChoiceRestoresEachProvidersProfile) {
  // Three profiles are saved one after another. The later saves must not push out the earlier
  // ones, since the cases below read back all three.
  store_->save_email_config({.provider = "126",
                             .email = "a@126.com",
                             .password = "code-126",
                             .smtp_server = "elsewhere.example",
                             .smtp_port = "25"});
  store_->save_email_config({.provider = "qq", .email = "b@qq.com", .password = "code-qq"});
  store_->save_email_config({.provider = "corp-mail",
                             .email = "c@corp.cn",
                             .password = "code-corp",
                             .smtp_server = "mail.corp.cn",
                             .smtp_port = "587"});
  struct Case {
    const char* choice;
    bool enabled;
    const char *server, *port, *address, *password;
  };
  // The official channel matches by label or by stored name and disables the fields. "163" has a
  // preset but no saved profile, so its address and code stay empty. "corp-mail" has no preset and
  // takes server and port from its profile.
  const Case cases[] = {
      {"官方邮件代发", false, "", "", "", ""},
      {"official", false, "", "", "", ""},
      // The preset's server and port win over what the profile stored.
      {"126", true, "smtp.126.com", "465", "a@126.com", "code-126"},
      {"qq", true, "smtp.qq.com", "465", "b@qq.com", "code-qq"},
      {"163", true, "smtp.163.com", "465", "", ""},
      {"自定义", true, "", "", "", ""},
      {"corp-mail", true, "mail.corp.cn", "587", "c@corp.cn", "code-corp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice);
    const EmailFormState s = email_form_for_choice(*store_, c.choice);
    EXPECT_TRUE(s.change);
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(s.server, c.server);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.address, c.address);
    EXPECT_EQ(s.password, c.password);
  }
  EXPECT_FALSE(email_form_for_choice(*store_, "").change);
}

TEST_F(EmailRulesTest, SavingTheOfficialChannelClearsTheSmtpFields) {
  // The form still carries leftover SMTP values on purpose, as after a switch from another
  // provider. Saving must drop them because the official channel is chosen.
  const EmailForm official{"官方邮件代发", "x@126.com", "code", "smtp.126.com", "465"};
  store_->save_email_config(email_save_from_form(official));
  const EmailConfigRecord saved = store_->load_email_config();
  EXPECT_EQ(saved.email_provider, "official");
  EXPECT_EQ(saved.email_address, "");
  EXPECT_EQ(saved.email_smtp_server, "");
  // The store keeps "official" while the box shows the Chinese label. An empty stored provider
  // maps to the same label.
  EXPECT_EQ(choice_of_provider(saved.email_provider), "官方邮件代发");
  EXPECT_EQ(choice_of_provider(""), "官方邮件代发");
}

TEST_F(EmailRulesTest, AnEmptyCodeKeepsTheStoredOne) {
  // The second save leaves the code empty, which means unchanged and not erased, so "secret"
  // survives. The first save also shows that spaces around the address are trimmed.
  store_->save_email_config(email_save_from_form({"163", " m@163.com ", "secret", "smtp.163.com", "465"}));
  store_->save_email_config(email_save_from_form({"163", "m@163.com", "", "smtp.163.com", "465"}));
  const EmailConfigRecord saved = store_->load_email_config();
  EXPECT_EQ(saved.email_address, "m@163.com");
  EXPECT_EQ(saved.email_password, "secret");
}

TEST(SettingsRules, TestMailWithABadPortFailsBeforeAnyConnection) {
  // "46x" begins with digits but is not a number, so it must be refused as a whole and not read as
  // 46. The message has to start with the fixed prefix and quote the bad value.
  const EmailConfigRecord form = email_config_from_form({"自定义", "a@b.cn", "code", "127.0.0.1", "46x"});
  const SendResult r = send_form_test_email(form, "to@b.cn");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message.rfind("检测异常: ", 0), 0u) << r.message;
  EXPECT_NE(r.message.find("46x"), std::string::npos) << r.message;
}

}  // namespace
}  // namespace kavori::settings
