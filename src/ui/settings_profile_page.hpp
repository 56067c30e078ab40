/*
 * Declares a page that edits contact data and changes the password through a service it refers to
 * but does not own. The service must outlive the page.
 */
#pragma once
// The settings page "资料/密码": the account's login name, phone and e-mail,
// and the password change that ends the session.
#include "settings/settings_service.hpp"

#include <QWidget>

#include <functional>
#include <string>

class QLineEdit;

namespace kavori::ui {

class ProfilePage : public QWidget {
 public:
  ProfilePage(QWidget* parent, settings::SettingsService& service,
              std::function<void(const std::string&)> on_password_changed);

  // With silent set, neither success nor failure is reported; the entries still change on success.
  void fetch_account_profile(bool silent);
  void save_account_profile();
  void change_account_password();

  QLineEdit* username_entry() const { return username_; }
  QLineEdit* phone_entry() const { return phone_; }
  QLineEdit* email_entry() const { return email_; }
  QLineEdit* old_password_entry() const { return old_password_; }
  QLineEdit* new_password_entry() const { return new_password_; }
  QLineEdit* confirm_password_entry() const { return confirm_password_; }

 private:
  // The single place that writes a profile into the entries.
  void show_profile(const settings::AccountProfile& profile);

  settings::SettingsService& service_;
  // Receives the new password after a successful change; may be empty.
  std::function<void(const std::string&)> on_password_changed_;
  // Set in the constructor body and owned by the group boxes they are created in.
  QLineEdit *username_, *phone_, *email_;
  QLineEdit *old_password_, *new_password_, *confirm_password_;
};

}  // namespace kavori::ui
