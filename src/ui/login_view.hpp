#pragma once
// The login view shown in the main window's container, and the two dialogs
// reachable from it: applying for an account and recovering a password.
#include "ui/ui_timers.hpp"

#include <QDialog>
#include <QFrame>

#include <array>
#include <string>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace kavori::ui {

class MerchantClientApp;

struct LoginField {
  const char* key;
  const char* label;
};
// The visible fields of the login view, in order. There is no address field.
inline constexpr std::array<LoginField, 2> client_login_visible_fields = {{
    {"username", "账号"},
    {"password", "密码"},
}};

inline constexpr const char* REMEMBER_PASSWORD_TEXT = "记住账号和密码（固定开票电脑）";

class LoginView : public QFrame {
 public:
  LoginView(MerchantClientApp& app, QWidget* parent);
  // The hidden base address the view logs in with (as in the session).
  const std::string& base_url() const { return base_url_; }
  QLineEdit* username_entry() const { return username_; }
  QLineEdit* password_entry() const { return password_; }
  QCheckBox* remember_check() const { return remember_; }
  QPushButton* login_button() const { return login_button_; }
  QPushButton* register_button() const { return register_button_; }
  QPushButton* reset_button() const { return reset_button_; }

 protected:
  // The first time the view shows, the focus goes to 密码 when the account
  // is remembered, else to 账号.
  void showEvent(QShowEvent* event) override;

 private:
  std::string base_url_;
  bool focus_placed_ = false;
  QLineEdit* username_ = nullptr;
  QLineEdit* password_ = nullptr;
  QCheckBox* remember_ = nullptr;
  QPushButton* login_button_ = nullptr;
  QPushButton* register_button_ = nullptr;
  QPushButton* reset_button_ = nullptr;
};

class RegisterDialog : public QDialog {
 public:
  RegisterDialog(MerchantClientApp& app, std::string base_url);
  QLineEdit* entry(const std::string& key) const;
  QPushButton* submit_button() const { return submit_; }
  void submit();

 private:
  MerchantClientApp& app_;
  std::string base_url_;
  QLineEdit *username_, *password_, *password_confirm_, *phone_, *email_;
  QPushButton* submit_ = nullptr;
};

class PasswordResetDialog : public QDialog {
 public:
  PasswordResetDialog(MerchantClientApp& app, std::string base_url, const QString& login_username);
  ~PasswordResetDialog() override;
  QLineEdit* entry(const std::string& key) const;
  QPushButton* send_button() const { return send_; }
  QPushButton* confirm_button() const { return confirm_; }
  void send_code();
  void confirm();
  // The resend countdown: n <= 0 re-enables the button.
  void countdown(int seconds);

 private:
  MerchantClientApp& app_;
  std::string base_url_;
  QLineEdit *email_, *code_, *new_password_, *new_password_confirm_;
  QPushButton* send_ = nullptr;
  QPushButton* confirm_ = nullptr;
  UiTimers::Id countdown_timer_ = 0;
};

}  // namespace kavori::ui
