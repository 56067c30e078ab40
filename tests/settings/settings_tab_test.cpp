// SettingsTab offscreen against the real sandbox: construction without
// service calls, the navigation, profile and password checks, the password
// change that ends in the login view, subjects with regions and deletion,
// the product and QR code dialogs, the PNG download decoded with zbarimg, the
// test e-mail received by aiosmtpd, the one-click import with the service
// down, and screenshots of every page and dialog.
#include "gui/gui_test_support.hpp"
#include "support/sandbox_process.hpp"
#include "support/smtp_server.hpp"

#include "settings/settings_service.hpp"
#include "ui/login_view.hpp"
#include "ui/main_window.hpp"
#include "ui/settings_basic_page.hpp"
#include "ui/settings_email_group.hpp"
#include "ui/settings_products_page.hpp"
#include "ui/settings_profile_page.hpp"
#include "ui/settings_qrcodes_page.hpp"
#include "ui/settings_subject_dialog.hpp"
#include "ui/settings_tab.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace kavori::test {
namespace {

using ui::SettingsTab;

// The base fixture supplies store_, temp_ and prompter_. The prompter records each message box and
// question and replies from queued answers, so a test can click through dialogs without blocking
// and then inspect what was shown.
class SettingsTabTest : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    device_ = sandbox_.login();
  }

  // Builds a new client on each call and reads device_ at that moment. The lambda captures this,
  // so the tab must not use it after the fixture is gone.
  ui::ApiFactory api() {
    return [this] { return MerchantClientApi(sandbox_.base_url(), device_.device_id, device_.device_token, "0.2.46"); };
  }

  // Opens the tab without the main window. The last argument is the handler for subject changes,
  // replaced here by a counter. Events are pumped before returning, so the tests start from a tab
  // that is already laid out and visible.
  SettingsTab* open_tab() {
    auto* tab = new SettingsTab(nullptr, store_, api(), [this] { ++subject_changes_; });
    tab->resize(960, 700);
    tab->show();
    pump_events();
    return tab;
  }

  // Service calls recorded by the sandbox (control routes left out).
  std::vector<std::string> service_calls() {
    std::vector<std::string> out;
    for (const Json& c : sandbox_.calls()) {
      const std::string path = json_text(c, "path");
      if (path.rfind("/api/", 0) == 0) out.push_back(json_text(c, "method") + " " + path);
    }
    return out;
  }

  // Gives the first button with exactly this text, or null. Most callers use the result directly,
  // so a changed label crashes the test instead of failing a check.
  static QPushButton* button(QWidget* root, const QString& text) {
    for (QPushButton* b : root->findChildren<QPushButton*>())
      if (b->text() == text) return b;
    return nullptr;
  }

  // Rows carry their record id as user data in column 0. An unknown id leaves the current row as
  // it was, so a test with a wrong id would act on the earlier selection.
  static void focus_row(QTreeWidget* table, const std::string& id) {
    for (int i = 0; i < table->topLevelItemCount(); ++i)
      if (table->topLevelItem(i)->data(0, Qt::UserRole).toString().toStdString() == id)
        table->setCurrentItem(table->topLevelItem(i));
  }

  // Collects the texts as displayed, so the values compared are the formatted ones, such as "20"
  // for a price entered as "20.00".
  static std::vector<std::string> column(QTreeWidget* table, int c) {
    std::vector<std::string> out;
    for (int i = 0; i < table->topLevelItemCount(); ++i) out.push_back(table->topLevelItem(i)->text(c).toStdString());
    return out;
  }

  SandboxProcess sandbox_;
  SandboxProcess::Login device_;
  int subject_changes_ = 0;
};

TEST_F(SettingsTabTest, BuildsWithoutServiceCallsAndNavigates) {
  // The login in SetUp has already called the service; without clearing, it would be counted
  // against the tab.
  sandbox_.clear_calls();
  SettingsTab* tab = open_tab();
  EXPECT_TRUE(service_calls().empty());
  EXPECT_EQ(tab->current_page(), "profile");
  QStringList order;
  // The buttons are found as children of the navigation widget in the order they were created,
  // which is why the comparison also covers their sequence.
  for (QPushButton* b : tab->findChild<QWidget*>("settings_nav")->findChildren<QPushButton*>()) order << b->text();
  EXPECT_EQ(order, (QStringList{"基础设置", "商品设置", "二维码设置", "同步与设备", "资料/密码"}));
  EXPECT_EQ(ui::style_name_of(tab->nav_button("profile")), "SettingsNavSelected.TButton");

  // Selecting a page has three visible effects that must move together: the page shown, the page
  // hidden, and the styles of both buttons.
  tab->nav_button("products")->click();
  EXPECT_EQ(tab->current_page(), "products");
  EXPECT_TRUE(tab->page("products")->isVisible());
  EXPECT_FALSE(tab->page("profile")->isVisible());
  EXPECT_EQ(ui::style_name_of(tab->nav_button("products")), "SettingsNavSelected.TButton");
  EXPECT_EQ(ui::style_name_of(tab->nav_button("profile")), "SettingsNav.TButton");

  // The navigation fetches the profile silently.
  tab->nav_button("profile")->click();
  EXPECT_EQ(tab->profile_page()->username_entry()->text(), "demo");
  EXPECT_TRUE(prompter_->shown.empty());
}

TEST_F(SettingsTabTest, ServiceDownOnOpeningShowsNothingAndKeepsTheFields) {
  SettingsTab* tab = open_tab();
  tab->profile_page()->phone_entry()->setText("13800000000");
  // The number is typed before the service stops. on_shown() is then called directly, and the
  // failed fetch must neither open a box nor overwrite the unsaved input.
  sandbox_.stop();
  tab->on_shown();
  EXPECT_TRUE(prompter_->shown.empty());
  EXPECT_EQ(tab->profile_page()->phone_entry()->text(), "13800000000");
}

TEST_F(SettingsTabTest, ProfileAndPasswordChecksCallNoService) {
  SettingsTab* tab = open_tab();
  ui::ProfilePage* p = tab->profile_page();
  sandbox_.clear_calls();
  struct Case {
    const char *phone, *email, *old_pw, *new_pw, *confirm;
    bool profile;
    const char* title;
  };
  // The first case leaves phone and email both empty. The others have a new password of seven
  // characters where eight pass, a confirmation that differs in its last digit, and a missing old
  // password.
  const Case cases[] = {
      {"", "", "", "", "", true, "资料不完整"},
      {"", "", "old-pass", "1234567", "1234567", false, "密码不完整"},
      {"", "", "old-pass", "12345678", "12345679", false, "密码不完整"},
      {"", "", "", "12345678", "12345678", false, "密码不完整"},
  };
  for (const Case& c : cases) {
    prompter_->clear();
    p->phone_entry()->setText(c.phone);
    p->email_entry()->setText(c.email);
    p->old_password_entry()->setText(c.old_pw);
    p->new_password_entry()->setText(c.new_pw);
    p->confirm_password_entry()->setText(c.confirm);
    button(p, c.profile ? "保存资料" : "修改密码")->click();
    // An assertion and not an expectation, because the next lines dereference last(), which must
    // exist. The count also shows that one mistake gives one box.
    ASSERT_EQ(prompter_->shown.size(), 1u);
    EXPECT_EQ(prompter_->last()->kind, "warning");
    EXPECT_EQ(prompter_->last()->title, c.title);
    EXPECT_FALSE(prompter_->last()->text.isEmpty());
  }
  // Checked once after the loop: the calls were cleared before it, so a request from any of the
  // four cases would still be listed here.
  EXPECT_TRUE(service_calls().empty());
}

TEST_F(SettingsTabTest, PasswordChangeEndsInTheLoginViewWithoutASavedPassword) {
  // The saved session lets the window open straight into the main shell. Password and
  // remember_password are set so that there is something to lose when the password changes.
  store_->save_session({.base_url = sandbox_.base_url(),
                        .username = "demo",
                        .password = "kavori-demo",
                        .device_id = device_.device_id,
                        .device_token = device_.device_token,
                        .account_name = "demo",
                        .remember_password = true});
  ui::AppHooks hooks;
  ui::install_settings_section(hooks);
  // An empty hook keeps the background workers from starting, so they cannot call the service or
  // open boxes during the test.
  hooks.start_workers_after_update_check = [](ui::MerchantClientApp&) {};
  auto* app = new ui::MerchantClientApp(store_, hooks);
  app->show();
  pump_events();
  ASSERT_TRUE(app->main_shell_shown());
  app->_show_section("settings");
  auto* tab = dynamic_cast<SettingsTab*>(app->section("settings"));
  ASSERT_NE(tab, nullptr);
  ui::ProfilePage* p = tab->profile_page();
  p->old_password_entry()->setText("kavori-demo");
  p->new_password_entry()->setText("new-pass-2026");
  p->confirm_password_entry()->setText("new-pass-2026");
  prompter_->clear();
  button(p, "修改密码")->click();
  pump_events();
  EXPECT_FALSE(app->main_shell_shown());
  EXPECT_NE(app->login_view(), nullptr);
  // The token has to go along with the password: if it stayed, the next start could use the old
  // session instead of asking for the new password.
  const SessionRecord s = store_->load_session();
  EXPECT_EQ(s.password, "");
  EXPECT_EQ(s.device_token, "");
  ASSERT_NE(prompter_->last(), nullptr);
  EXPECT_EQ(prompter_->last()->kind, "info");
  EXPECT_EQ(prompter_->last()->title, "已修改");
  EXPECT_EQ(prompter_->last()->text, "密码已修改，请使用新密码重新登录。");
  // The service took the new password.
  EXPECT_NO_THROW(sandbox_.login("demo", "new-pass-2026"));
}

TEST_F(SettingsTabTest, SubjectsWithRegionsDialogAndDeletion) {
  SettingsTab* tab = open_tab();
  ui::BasicPage* basic = tab->basic_page();

  // Before any region fetch the province list is empty: a new subject cannot be saved.
  ui::SubjectDialog* d = basic->open_subject_dialog();
  EXPECT_EQ(d->windowTitle(), "新增开票主体");
  EXPECT_EQ(d->province_box()->count(), 0);
  // The other required fields are filled, so the province is the first one missing and the warning
  // can be tied to the empty list.
  d->entry("name")->setText("新主体");
  d->entry("bank_name")->setText("工商银行");
  d->entry("bank_account")->setText("6222");
  d->save();
  EXPECT_EQ(prompter_->last()->title, "必填项");
  EXPECT_EQ(prompter_->last()->text, "省份不能为空");
  EXPECT_TRUE(d->isVisible());
  d->close();
  pump_events();

  // Subjects and regions are fetched in one step that ends with a single message. The handler runs
  // once for it, so the counter stands at 1.
  basic->fetch_subjects_and_regions();
  EXPECT_EQ(prompter_->last()->text, "已从服务器同步开票主体和省份/税局配置");
  EXPECT_EQ(subject_changes_, 1);
  EXPECT_EQ(column(basic->subject_table(), 1).size(), 2u);
  EXPECT_EQ(basic->chosen_default_subject(), "subj-demo-1");
  QStringList radios;
  // The property tells the subject buttons from other radio buttons in the box; the ones without
  // it are skipped.
  for (QRadioButton* r : basic->radio_box()->findChildren<QRadioButton*>())
    if (!r->property("subjectId").isNull() && r->parent()) radios << r->text();
  EXPECT_TRUE(radios.contains(QString::fromStdString(store_->list_cached_subjects()[0].name + "（安徽）")));

  d = basic->open_subject_dialog();
  QStringList provinces;
  for (int i = 0; i < d->province_box()->count(); ++i) provinces << d->province_box()->itemText(i);
  QStringList sorted = provinces;
  sorted.sort();
  EXPECT_EQ(provinces.size(), 3);
  // Choosing a province fills the tax address from the fetched regions, so the dialog needs the
  // fetch above before it can offer either.
  d->province_box()->setCurrentText("上海");
  EXPECT_TRUE(d->tax_url_entry()->text().startsWith("http://localhost:"));
  // The spaces are there to be trimmed: the table must show "新主体" without them after the save.
  d->entry("name")->setText(" 新主体 ");
  d->entry("bank_name")->setText("工商银行");
  d->entry("bank_account")->setText("6222");
  d->save();
  pump_events();
  EXPECT_EQ(subject_changes_, 2);
  const auto names = column(basic->subject_table(), 1);
  EXPECT_NE(std::find(names.begin(), names.end(), "新主体"), names.end());

  // Only exactly "确认" deletes; the default subject takes its QR codes along.
  tab->qrcodes_page()->fetch_qrcodes(true);
  const int codes_before = tab->qrcodes_page()->table()->topLevelItemCount();
  ASSERT_GT(codes_before, 0);
  focus_row(basic->subject_table(), "subj-demo-1");
  // Each deletion takes one queued answer. "确认 " fails because of its trailing space, so the
  // answer is compared without trimming.
  for (const char* answer : {"确认 ", "删除"}) {
    prompter_->text_answers.push_back(QString::fromUtf8(answer));
    basic->delete_selected_subject();
  }
  // An empty optional stands for a cancelled question. After three refused attempts the table
  // still has its three rows: two fetched and one added.
  prompter_->text_answers.push_back(std::nullopt);
  basic->delete_selected_subject();
  EXPECT_EQ(column(basic->subject_table(), 1).size(), 3u);
  prompter_->text_answers.push_back(QStringLiteral("确认"));
  basic->delete_selected_subject();
  EXPECT_EQ(prompter_->last()->title, "已删除");
  EXPECT_EQ(column(basic->subject_table(), 1).size(), 2u);
  EXPECT_EQ(store_->get_setting("default_subject_id"), "");
  // The QR code page is refreshed by the deletion itself; no fetch runs in between. The loop below
  // checks the cache as well, so table and store agree.
  EXPECT_LT(tab->qrcodes_page()->table()->topLevelItemCount(), codes_before);
  for (const QrcodeRecord& q : store_->list_cached_qrcodes()) EXPECT_NE(q.invoice_subject_id, "subj-demo-1");
  // One change each for the fetch, the save and the accepted deletion. The refused deletions and
  // the failed first save do not count.
  EXPECT_EQ(subject_changes_, 3);
}

TEST_F(SettingsTabTest, ProductAndQrcodeDialogs) {
  SettingsTab* tab = open_tab();
  ui::QrcodesPage* qr = tab->qrcodes_page();
  // The dialog does not open until there is something to choose from. The subject is checked
  // first, so its warning comes while products are missing too; once subjects are cached the
  // product warning follows.
  EXPECT_EQ(qr->open_qrcode_dialog(), nullptr);
  EXPECT_EQ(prompter_->last()->title, "缺少主体");
  tab->basic_page()->fetch_subjects(true);
  EXPECT_EQ(qr->open_qrcode_dialog(), nullptr);
  EXPECT_EQ(prompter_->last()->title, "缺少商品");

  ui::ProductsPage* products = tab->products_page();
  ui::ProductDialog* pd = products->open_product_dialog();
  EXPECT_EQ(pd->entry("unit")->text(), "项");
  EXPECT_EQ(pd->entry("default_quantity")->text(), "1");
  EXPECT_EQ(pd->entry("default_unit_price")->text(), "0");
  for (const char* key : {"allow_quantity_edit", "allow_price_edit", "allow_amount_edit"})
    EXPECT_TRUE(pd->check(key)->isChecked()) << key;
  // The name alone is not enough: the first save stops at the keyword, and the same open dialog is
  // then completed and saved again.
  pd->entry("name")->setText("咨询服务");
  pd->save();
  EXPECT_EQ(prompter_->last()->text, "税局搜索关键词不能为空");
  pd->entry("search_keyword")->setText("咨询");
  pd->entry("default_unit_price")->setText("20.00");
  pd->save();
  pump_events();
  const auto rows = store_->list_cached_products();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(column(products->table(), 0), std::vector<std::string>{"咨询服务"});
  EXPECT_EQ(column(products->table(), 5), std::vector<std::string>{"20"});
  // The new product's id is read from the cache, since the test does not choose it and needs it to
  // find the row.
  focus_row(products->table(), rows[0].id);
  pd = products->edit_selected_product();
  ASSERT_NE(pd, nullptr);
  EXPECT_EQ(pd->windowTitle(), "编辑商品");
  EXPECT_EQ(pd->entry("default_unit_price")->text(), "20");
  pd->close();

  // A code whose subject is gone from the cache opens on the first subject.
  store_->sync_qrcode_cache(Json::array({Json{{"public_id", "qr-x"},
                                              {"name", "旧码"},
                                              {"invoice_subject_id", "gone"},
                                              {"invoice_subject_name", "已不存在的主体"},
                                              {"default_product_id", rows[0].id},
                                              {"default_product_name", "咨询服务"}}}));
  // The table does not follow the direct write above, so it is reloaded from the store before the
  // row can be focused.
  qr->refresh_qrcodes_from_local();
  focus_row(qr->table(), "qr-x");
  ui::QrcodeDialog* qd = qr->edit_selected_qrcode();
  ASSERT_NE(qd, nullptr);
  EXPECT_EQ(qd->subject_box()->currentIndex(), 0);
  EXPECT_EQ(qd->product_box()->currentText(), "咨询服务");
  qd->close();

  qd = qr->open_qrcode_dialog();
  ASSERT_NE(qd, nullptr);
  EXPECT_FALSE(qd->allow_blank_check()->isChecked());
  qd->name_entry()->setText("前台码");
  // The second entry is chosen so that a fallback to index 0 could not pass. The loop below
  // compares it with the second cached subject, which ties the order of the box to the order of
  // the cache.
  qd->subject_box()->setCurrentIndex(1);
  qd->save();
  pump_events();
  const auto names = column(qr->table(), 0);
  EXPECT_NE(std::find(names.begin(), names.end(), "前台码"), names.end());
  for (const QrcodeRecord& q : store_->list_cached_qrcodes()) {
    if (q.name == "前台码") {
      EXPECT_EQ(q.invoice_subject_id, store_->list_cached_subjects()[1].id);
    }
  }
}

TEST_F(SettingsTabTest, DownloadedPngDecodesToTheScanAddress) {
  SettingsTab* tab = open_tab();
  ui::QrcodesPage* qr = tab->qrcodes_page();
  qr->fetch_qrcodes(false);
  EXPECT_EQ(prompter_->last()->title, "已同步");
  focus_row(qr->table(), "qr-demo-1");
  // The expected address comes from the cached record, not from the picture, so the decoded text
  // has an independent value to match. An empty one would make the comparison meaningless.
  std::string scan_url;
  for (const QrcodeRecord& q : store_->list_cached_qrcodes())
    if (q.id == "qr-demo-1") scan_url = q.scan_url;
  ASSERT_FALSE(scan_url.empty());

  sandbox_.clear_calls();
  // No answer is queued, so the file question is cancelled. That no call was recorded shows that
  // the target is asked for before anything is downloaded.
  qr->download_selected_qrcode();  // cancelled
  EXPECT_EQ(prompter_->last()->kind, "save_file");
  EXPECT_TRUE(service_calls().empty());

  // The chosen name has no extension. The page adds ".png", and the message must name the
  // completed path, which is also the file decoded below.
  const QString target = temp_.path() + "/门店码";
  prompter_->save_answers.push_back(target);
  qr->download_selected_qrcode();
  EXPECT_EQ(prompter_->last()->title, "已保存");
  EXPECT_EQ(prompter_->last()->text, "二维码已保存到：" + target + ".png");
  QProcess zbar;
  // Uses the external zbarimg program: --raw prints the decoded text without the code type in
  // front. If the program cannot be started, the assertion below fails.
  zbar.start("zbarimg", {"--raw", "-q", target + ".png"});
  ASSERT_TRUE(zbar.waitForFinished(30000));
  EXPECT_EQ(zbar.exitCode(), 0) << zbar.readAllStandardError().toStdString();
  // The tool ends its output with a line break, which is trimmed before the comparison.
  EXPECT_EQ(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed().toStdString(), scan_url);

  // The directory does not exist, so the failure comes from writing the file and must end in an
  // error box.
  prompter_->save_answers.push_back(temp_.path() + "/no-such-dir/码.png");
  qr->download_selected_qrcode();
  EXPECT_EQ(prompter_->last()->kind, "error");
  EXPECT_EQ(prompter_->last()->title, "保存失败");
}

TEST_F(SettingsTabTest, TestMailUsesTheValuesOnScreenAndReachesTheServer) {
  smtp_test::SmtpTestServer server({.mode = smtp_test::SmtpMode::smtps});
  // Makes the test server's certificate authority known to the mail code through the environment.
  // The object stays in scope to the end of the test, so it covers both sends.
  smtp_test::ScopedEnv ca(MAIL_EXTRA_CA_BUNDLE_ENV, server.certificates().ca_cert);
  // The stored values point to a host that cannot be reached. If the test mail used them instead
  // of the fields on screen, it could not succeed.
  store_->save_email_config({.provider = "自定义",
                             .email = "old@example.com",
                             .password = "wrong",
                             .smtp_server = "mail.invalid",
                             .smtp_port = "25"});
  SettingsTab* tab = open_tab();
  ui::EmailSettingsGroup* email = tab->email_group();
  EXPECT_EQ(email->provider_box()->currentText(), "自定义");
  EXPECT_EQ(email->field("email_smtp_server")->text(), "mail.invalid");
  email->field("email_smtp_server")->setText("127.0.0.1");
  email->field("email_smtp_port")->setText(QString::number(server.port()));
  email->field("email_address")->setText("merchant@example.com");
  email->field("email_password")->setText("auth-code-123");
  // The recipient is padded with spaces, and the server must see it without them.
  prompter_->text_answers.push_back(QStringLiteral(" buyer@example.cn "));
  button(email, "检测邮箱设置")->click();
  // The question for the recipient is itself recorded with kind "text". The result arrives later,
  // so the wait runs until the last entry is something else.
  ASSERT_TRUE(wait_until([&] { return prompter_->last() && prompter_->last()->kind != "text"; }, 60000));
  EXPECT_EQ(prompter_->last()->title, "检测成功") << prompter_->last()->text.toStdString();
  const auto mails = server.received();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].summary["rcpt_tos"], Json::array({"buyer@example.cn"}));
  // Nothing was saved by the test.
  EXPECT_EQ(store_->load_email_config().email_smtp_server, "mail.invalid");

  // Wrong code on screen: the sender's failure is shown.
  email->field("email_password")->setText("bad-code");
  prompter_->text_answers.push_back(QStringLiteral("buyer@example.cn"));
  button(email, "检测邮箱设置")->click();
  // The new question has replaced the earlier success box as the last entry, so this wait cannot
  // end on the old result.
  ASSERT_TRUE(wait_until([&] { return prompter_->last() && prompter_->last()->kind != "text"; }, 60000));
  EXPECT_EQ(prompter_->last()->title, "检测失败");
}

TEST_F(SettingsTabTest, ProviderSwitchingOfficialQuotaAndSaving) {
  store_->save_email_config({.provider = "126", .email = "a@126.com", .password = "code-a"});
  store_->save_email_config({.provider = "qq", .email = "b@qq.com", .password = "code-b"});
  SettingsTab* tab = open_tab();
  ui::EmailSettingsGroup* email = tab->email_group();
  // Sets the box and then calls the handler directly, so the effect of a choice is tested whether
  // or not a change made by code triggers it.
  auto choose = [&](const QString& choice) {
    email->provider_box()->setCurrentText(choice);
    email->_on_provider_selected();
  };
  // The profile saved last is the current one, so the group opens on "qq" and not on "126".
  EXPECT_EQ(email->provider_box()->currentText(), "qq");
  choose("126");
  EXPECT_EQ(email->field("email_address")->text(), "a@126.com");
  EXPECT_EQ(email->field("email_smtp_server")->text(), "smtp.126.com");
  choose("qq");
  EXPECT_EQ(email->field("email_password")->text(), "code-b");
  // The official channel needs no SMTP account: the four fields are emptied as well as disabled,
  // so values of the provider chosen before do not stay visible.
  choose("官方邮件代发");
  for (const char* key : {"email_smtp_server", "email_smtp_port", "email_address", "email_password"}) {
    EXPECT_FALSE(email->field(key)->isEnabled()) << key;
    EXPECT_TRUE(email->field(key)->text().isEmpty()) << key;
  }
  // With the official channel the same button asks for the remaining quota instead of sending a
  // mail, so no recipient has to be queued.
  button(email, "检测邮箱设置")->click();
  EXPECT_EQ(prompter_->last()->title, "官方邮件代发");
  EXPECT_EQ(prompter_->last()->text, "官方邮件代发可用，剩余 50 封。");
  button(email, "保存邮箱设置")->click();
  EXPECT_EQ(prompter_->last()->text, "邮箱设置已保存到本地");
  EXPECT_EQ(store_->load_email_config().email_provider, "official");
  // Queued after the successful check, so it hits the next quota request, which must end in a
  // failure box.
  sandbox_.add_fault("/api/client/official-email/", "http_500");
  button(email, "检测邮箱设置")->click();
  EXPECT_EQ(prompter_->last()->title, "检测失败");
}

TEST_F(SettingsTabTest, OneClickImportEndsWithTheBoxEvenWithTheServiceDown) {
  SettingsTab* tab = open_tab();
  tab->sync_all_from_server();
  // The import runs through several fetches but shows one box at the end, so the single steps have
  // to stay silent.
  EXPECT_EQ(prompter_->shown.size(), 1u);
  EXPECT_FALSE(store_->list_cached_products().empty());
  EXPECT_FALSE(store_->list_cached_qrcodes().empty());
  EXPECT_EQ(tab->products_page()->table()->topLevelItemCount(),
            static_cast<int>(store_->list_cached_products().size()));

  // The same import with each request failing: still exactly one box, none for the single steps.
  sandbox_.stop();
  prompter_->clear();
  tab->sync_all_from_server();
  ASSERT_EQ(prompter_->shown.size(), 1u);
  EXPECT_EQ(prompter_->last()->title, "已导入");
  EXPECT_EQ(prompter_->last()->text, "服务器配置已导入本地。邮箱授权码请在基础设置中重新输入。");
}

TEST_F(SettingsTabTest, SavesChangeTheServiceFirstAndDeletionsNeedConsent) {
  SettingsTab* tab = open_tab();
  ui::ProfilePage* p = tab->profile_page();
  // The argument is the silent switch: with false the fetch reports its result in a box, with
  // true, as further down, it shows none.
  p->fetch_account_profile(false);
  EXPECT_EQ(prompter_->last()->title, "已刷新");
  // The spaces inside the number are removed on saving, and the field then shows the cleaned form.
  p->phone_entry()->setText("139 0000 0000");
  button(p, "保存资料")->click();
  EXPECT_EQ(prompter_->last()->title, "已保存");
  EXPECT_EQ(p->phone_entry()->text(), "13900000000");
  // A separate service object fetches the profile again, so the value is confirmed at the service
  // and not just in the field.
  EXPECT_EQ(settings::SettingsService(store_, api()).fetch_profile().phone, "13900000000");

  // A refused subject save keeps the dialog open with its input.
  tab->basic_page()->fetch_subjects_and_regions();
  focus_row(tab->basic_page()->subject_table(), "subj-demo-2");
  ui::SubjectDialog* d = tab->basic_page()->edit_selected_subject();
  ASSERT_NE(d, nullptr);
  d->entry("bank_name")->setText("招商银行");
  d->entry("bank_account")->setText("6225");
  sandbox_.add_fault("/api/client/subjects/save/", "http_500", 1, Json{{"message", "服务暂不可用"}});
  d->save();
  EXPECT_EQ(prompter_->last()->title, "保存失败");
  EXPECT_TRUE(d->isVisible());
  EXPECT_EQ(d->entry("bank_name")->text(), "招商银行");
  // The cache must not run ahead of the service: after the refused save no stored subject has the
  // new bank.
  for (const SubjectRecord& s : store_->list_cached_subjects()) EXPECT_NE(s.bank_name, "招商银行");
  // The fault is used up, so the same dialog saves without anything being typed again. This is why
  // it has to keep its input after a failure.
  d->save();
  pump_events();
  const auto banks = column(tab->basic_page()->subject_table(), 4);
  EXPECT_NE(std::find(banks.begin(), banks.end(), "招商银行"), banks.end());

  ui::ProductsPage* products = tab->products_page();
  products->fetch_products(true);
  const int product_count = products->table()->topLevelItemCount();
  ASSERT_GT(product_count, 0);
  const std::string product_id = store_->list_cached_products()[0].id;
  focus_row(products->table(), product_id);
  // Products are deleted after a yes or no question, unlike subjects and QR codes, which ask for a
  // typed word. After a refusal the question is still the last entry, and the row count is
  // unchanged.
  prompter_->ask_answers = {false};
  products->delete_selected_product();
  EXPECT_EQ(prompter_->last()->title, "确认删除");
  EXPECT_EQ(products->table()->topLevelItemCount(), product_count);
  prompter_->ask_answers = {true};
  products->delete_selected_product();
  EXPECT_EQ(products->table()->topLevelItemCount(), product_count - 1);

  ui::QrcodesPage* qr = tab->qrcodes_page();
  qr->fetch_qrcodes(true);
  const int code_count = qr->table()->topLevelItemCount();
  focus_row(qr->table(), "qr-demo-2");
  // The space inside the word makes it a different answer, so nothing is deleted and the question
  // remains the last entry.
  prompter_->text_answers = {QStringLiteral("确 认")};
  qr->delete_selected_qrcode();
  EXPECT_EQ(prompter_->last()->title, "删除二维码");
  EXPECT_EQ(qr->table()->topLevelItemCount(), code_count);
  prompter_->text_answers = {QStringLiteral("确认")};
  qr->delete_selected_qrcode();
  EXPECT_EQ(qr->table()->topLevelItemCount(), code_count - 1);
  sandbox_.clear_calls();
  qr->fetch_qrcodes(true);
  EXPECT_EQ(qr->table()->topLevelItemCount(), code_count - 1);  // gone at the service too
}

// The window hands the section its handler: a subject fetch reaches the other sections.
TEST_F(SettingsTabTest, SubjectChangesReachTheOtherSections) {
  struct CountingSection : ui::ClientSection {
    using ui::ClientSection::ClientSection;
    void on_subjects_changed() override { ++changes; }
    int changes = 0;
  };
  store_->save_session({.base_url = sandbox_.base_url(),
                        .username = "demo",
                        .device_id = device_.device_id,
                        .device_token = device_.device_token});
  ui::AppHooks hooks;
  ui::install_settings_section(hooks);
  CountingSection* review = nullptr;
  // The window calls this to create the section under the given parent. The assignment keeps a
  // pointer for the test, which stays null if the section is never built.
  hooks.review = [&review](ui::MerchantClientApp&, QWidget* parent) { return review = new CountingSection(parent); };
  hooks.start_workers_after_update_check = [](ui::MerchantClientApp&) {};
  auto* app = new ui::MerchantClientApp(store_, hooks);
  app->show();
  pump_events();
  auto* tab = dynamic_cast<SettingsTab*>(app->section("settings"));
  // Both pointers are checked before use: the cast gives null for another type, and review is set
  // by the hook above.
  ASSERT_TRUE(tab && review);
  tab->basic_page()->fetch_subjects(true);
  EXPECT_EQ(review->changes, 1);
}

// Every page and dialog in the window at its default and minimum size; no
// button of the page shown reaches past the window's right edge.
TEST_F(SettingsTabTest, PagesAndDialogsFitTheWindow) {
  store_->save_session({.base_url = sandbox_.base_url(),
                        .username = "demo",
                        .device_id = device_.device_id,
                        .device_token = device_.device_token,
                        .account_name = "demo"});
  store_->save_email_config({.provider = "163", .email = "shop@163.com", .password = "code"});
  ui::AppHooks hooks;
  ui::install_settings_section(hooks);
  hooks.start_workers_after_update_check = [](ui::MerchantClientApp&) {};
  auto* app = new ui::MerchantClientApp(store_, hooks);
  app->show();
  pump_events();
  app->_show_section("settings");
  auto* tab = dynamic_cast<SettingsTab*>(app->section("settings"));
  ASSERT_NE(tab, nullptr);
  // Fills the pages with records first, so the layout is checked with rows in the tables and not
  // on empty pages.
  tab->sync_all_from_server();
  for (const QSize size : {QSize(1180, 760), QSize(1000, 680)}) {
    app->resize(size);
    pump_events();
    // Keeps the screenshots of the two sizes apart: the smaller window writes "settings-basic-min"
    // next to "settings-basic".
    const std::string suffix = size.width() == 1180 ? "" : "-min";
    for (const char* key : {"basic", "products", "qrcodes", "sync", "profile"}) {
      SCOPED_TRACE(std::string(key) + suffix);
      tab->show_page(key, false);
      pump_events();
      save_screenshot(app, std::string("settings-") + key + suffix);
      for (QPushButton* b : tab->page(key)->findChildren<QPushButton*>()) {
        // Hidden buttons are left out, because their position need not match the current layout.
        if (!b->isVisible()) continue;
        // Converts the position to window coordinates. A button at x 900 with a width of 100 has
        // its right edge at 999, which fits a window 1000 wide.
        const QRect r(b->mapTo(app, QPoint(0, 0)), b->size());
        EXPECT_LE(r.right(), app->width()) << b->text().toStdString();
      }
    }
  }
  app->resize(1180, 760);
  // Editing works on the focused row, so without this the first dialog below could come back null.
  focus_row(tab->basic_page()->subject_table(), "subj-demo-1");
  QWidget* dialogs[] = {tab->basic_page()->edit_selected_subject(), tab->products_page()->open_product_dialog(),
                        tab->qrcodes_page()->open_qrcode_dialog()};
  const char* names[] = {"settings-subject-dialog", "settings-product-dialog", "settings-qrcode-dialog"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(dialogs[i], nullptr);
    pump_events();
    save_screenshot(dialogs[i], names[i]);
    // The same check within each dialog: the point just past the button's right side is mapped to
    // the dialog and may not exceed its width.
    for (QPushButton* b : dialogs[i]->findChildren<QPushButton*>())
      EXPECT_LE(b->mapTo(dialogs[i], QPoint(b->width(), 0)).x(), dialogs[i]->width());
    dialogs[i]->close();
  }
}

}  // namespace
}  // namespace kavori::test
