/*
 * Builds the account page with two groups, one for contact data and one for the password, and
 * connects their buttons to the service. Contact data flows from the service into the entries
 * through show_profile, both after a fetch and after a save. Both forms are first turned into a
 * payload by a checking function, so bad input ends in a warning before the service is called. A
 * password change finishes by handing the new password to a callback.
 */
#include "ui/settings_profile_page.hpp"

#include "account/account_forms.hpp"
#include "ui/prompter.hpp"
#include "ui/settings_widgets.hpp"
#include "ui/style.hpp"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace kavori::ui {

namespace {

// The label gets the same parent as the entry, so both sit inside the same group box.
void add_row(QGridLayout* grid, int row, const char* label, QLineEdit* entry) {
  auto* l = new QLabel(QString::fromUtf8(label), entry->parentWidget());
  l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  grid->addWidget(l, row, 0);
  grid->addWidget(entry, row, 1, Qt::AlignLeft);
}

}  // namespace

// Leaves the profile entries without account data; they are filled when fetch_account_profile or
// save_account_profile succeeds.
ProfilePage::ProfilePage(QWidget* parent, settings::SettingsService& service,
                         std::function<void(const std::string&)> on_password_changed)
    : QWidget(parent), service_(service), on_password_changed_(std::move(on_password_changed)) {
  setObjectName(QStringLiteral("settings_page_profile"));
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  root->addWidget(make_page_title(this, QStringLiteral("资料/密码")));
  root->addSpacing(10);

  auto* profile_box = make_group(this, QStringLiteral("账号资料"), "profile_group");
  auto* profile_layout = new QVBoxLayout(profile_box);
  profile_layout->setContentsMargins(8, 8, 8, 8);
  auto* grid = new QGridLayout();
  username_ = make_entry(profile_box, 36, "profile_username");
  // The login name can be seen and copied but not edited; saving passes it along separately from
  // the payload.
  username_->setReadOnly(true);
  phone_ = make_entry(profile_box, 36, "profile_phone");
  email_ = make_entry(profile_box, 36, "profile_email");
  add_row(grid, 0, "登录账号", username_);
  add_row(grid, 1, "手机号", phone_);
  add_row(grid, 2, "邮箱", email_);
  // The empty third column takes the spare width, so the fields stay on the left.
  grid->setColumnStretch(2, 1);
  profile_layout->addLayout(grid);
  auto* hint = new QLabel(QStringLiteral("手机号和邮箱至少保留一个，用于账号通知和密码找回。"), profile_box);
  apply_style(hint, QStringLiteral("Muted.TLabel"));
  profile_layout->addWidget(hint);
  auto* profile_buttons = new QHBoxLayout();
  profile_buttons->setSpacing(8);
  auto* refresh = new QPushButton(QStringLiteral("刷新资料"), profile_box);
  auto* save = new QPushButton(QStringLiteral("保存资料"), profile_box);
  apply_style(save, QStringLiteral("Primary.TButton"));
  connect(refresh, &QPushButton::clicked, this, [this] { fetch_account_profile(false); });
  connect(save, &QPushButton::clicked, this, [this] { save_account_profile(); });
  profile_buttons->addWidget(refresh);
  profile_buttons->addWidget(save);
  profile_buttons->addStretch(1);
  profile_layout->addLayout(profile_buttons);
  root->addWidget(profile_box);
  root->addSpacing(10);

  auto* password_box = make_group(this, QStringLiteral("修改密码"), "password_group");
  auto* password_layout = new QVBoxLayout(password_box);
  password_layout->setContentsMargins(8, 8, 8, 8);
  auto* pgrid = new QGridLayout();
  // The last argument is true for the three password entries; the profile entries above leave it
  // out.
  old_password_ = make_entry(password_box, 36, "old_password", true);
  new_password_ = make_entry(password_box, 36, "new_password", true);
  confirm_password_ = make_entry(password_box, 36, "new_password_confirm", true);
  add_row(pgrid, 0, "当前密码", old_password_);
  add_row(pgrid, 1, "新密码", new_password_);
  add_row(pgrid, 2, "确认新密码", confirm_password_);
  pgrid->setColumnStretch(2, 1);
  password_layout->addLayout(pgrid);
  auto* change = new QPushButton(QStringLiteral("修改密码"), password_box);
  apply_style(change, QStringLiteral("Primary.TButton"));
  connect(change, &QPushButton::clicked, this, [this] { change_account_password(); });
  auto* change_row = new QHBoxLayout();
  change_row->addWidget(change);
  change_row->addStretch(1);
  password_layout->addLayout(change_row);
  root->addWidget(password_box);
  root->addStretch(1);
}

void ProfilePage::show_profile(const settings::AccountProfile& profile) {
  username_->setText(qs(profile.username));
  phone_->setText(qs(profile.phone));
  email_->setText(qs(profile.email));
}

// The fetch fills a local profile first, so an exception leaves the entries as they were. The
// silent flag hides both messages but still updates the page.
void ProfilePage::fetch_account_profile(bool silent) {
  settings::AccountProfile profile;
  try {
    profile = service_.fetch_profile();
  } catch (const std::exception& e) {
    if (!silent) prompter().error(this, QStringLiteral("同步失败"), qs(e.what()));
    return;
  }
  show_profile(profile);
  if (!silent) prompter().info(this, QStringLiteral("已刷新"), QStringLiteral("账号资料已刷新。"));
}

void ProfilePage::save_account_profile() {
  // Declared outside the try block because the service call further down needs it.
  Json payload;
  try {
    payload = account::build_account_profile_payload(
        Json{{"phone", phone_->text().toStdString()}, {"email", email_->text().toStdString()}});
  } catch (const account::ValidationError& e) {
    // Input that fails the check gives a warning and never reaches the service; what was typed
    // stays for correction.
    prompter().warning(this, QStringLiteral("资料不完整"), qs(e.what()));
    return;
  }
  try {
    // The entries are refilled from the profile that save_profile returns, so the page shows that
    // result and not simply the typed text.
    show_profile(service_.save_profile(payload, username_->text().toStdString()));
  } catch (const std::exception& e) {
    prompter().error(this, QStringLiteral("保存失败"), qs(e.what()));
    return;
  }
  prompter().info(this, QStringLiteral("已保存"), QStringLiteral("账号资料已更新。"));
}

// Checks the three entries, changes the password on the service, then clears the entries and tells
// the owner. The order of the last steps matters, because the page may not survive the callback.
void ProfilePage::change_account_password() {
  Json payload;
  try {
    payload =
        account::build_password_change_payload(Json{{"old_password", old_password_->text().toStdString()},
                                                    {"new_password", new_password_->text().toStdString()},
                                                    {"new_password_confirm", confirm_password_->text().toStdString()}});
  } catch (const account::ValidationError& e) {
    prompter().warning(this, QStringLiteral("密码不完整"), qs(e.what()));
    return;
  }
  try {
    service_.change_password(payload);
  } catch (const std::exception& e) {
    // The entries are cleared only after success, so a refused change leaves the input in place.
    prompter().error(this, QStringLiteral("修改失败"), qs(e.what()));
    return;
  }
  // The callback swaps the shell for the login view; the window stays.
  QPointer<QWidget> window = this->window();
  // A local copy keeps the password valid after the entries are cleared and while the callback
  // replaces the page.
  const std::string new_password = payload["new_password"].get<std::string>();
  old_password_->clear();
  new_password_->clear();
  confirm_password_->clear();
  // An empty callback is allowed and skipped. Nothing after this call may touch a member, since
  // the page may be gone by then.
  if (on_password_changed_) on_password_changed_(new_password);
  // The message is parented to the window and not to this page for the same reason.
  prompter().info(window, QStringLiteral("已修改"), QStringLiteral("密码已修改，请使用新密码重新登录。"));
}

}  // namespace kavori::ui
