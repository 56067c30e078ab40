// The window's login, registration, password reset and logout.
#include "core/platform.hpp"
#include "core/qt_text.hpp"
#include "ui/login_view.hpp"
#include "ui/main_window.hpp"
#include "ui/palette.hpp"
#include "ui/prompter.hpp"

#include <QCheckBox>
#include <QLineEdit>

namespace kavori::ui {

// The name is trimmed first, so "  PC-7 " gives "PC-7 客户端", and a name of spaces only counts as
// empty and gives "Windows 客户端".
std::string login_device_name(const std::string& computer_name) {
  const std::string name = QString::fromStdString(computer_name).trimmed().toStdString();
  return (name.empty() ? std::string("Windows") : name) + " 客户端";
}

// The login view's address wins while that view exists; otherwise the session's is used. The
// default steps in only when normalising leaves nothing.
std::string MerchantClientApp::login_base_url() const {
  std::string base = login_view_ ? login_view_->base_url() : session().base_url;
  base = normalize_client_base_url(base);
  return base.empty() ? default_base_url() : base;
}

void MerchantClientApp::login() {
  LoginView* view = login_view_;
  if (!view) return;
  const std::string base_url = login_base_url();
  // Only the username is trimmed; spaces in a password are part of it and are sent as typed.
  const std::string username = view->username_entry()->text().trimmed().toStdString();
  const std::string password = view->password_entry()->text().toStdString();
  if (username.empty() || password.empty()) {
    prompter().warning(this, QStringLiteral("缺少信息"), QStringLiteral("请输入账号和密码。"));
    return;
  }
  const bool remember = view->remember_check()->isChecked();
  LoginResult result;
  try {
    // This temporary client carries empty device credentials, since the server issues them in its
    // answer. If the call throws, the stored session and the window's current client stay as they
    // were.
    result = MerchantClientApi(base_url, "", "", VERSION)
                 .login(username, password, login_device_name(machine_name()), VERSION);
  } catch (const std::exception& e) {
    prompter().error(this, QStringLiteral("登录失败"), qs(e.what()));
    return;
  }
  if (result.device_id.empty() || result.device_token.empty()) {
    // Without both credentials the device could sign no later call.
    prompter().error(this, QStringLiteral("登录失败"), QStringLiteral("服务器未返回设备凭据，请稍后重试。"));
    return;
  }
  // Saving comes before the reload, so that the session and client the main shell starts with
  // already hold the new device credentials.
  store_->save_session({.base_url = base_url,
                        .username = username,
                        .password = password,
                        .device_id = result.device_id,
                        .device_token = result.device_token,
                        .account_name = result.account_username,
                        .remember_password = remember});
  reload_session_and_api();
  show_main();
  start_workers_after_update_check();
}

QWidget* MerchantClientApp::open_register_dialog() {
  auto* dialog = new RegisterDialog(*this, login_base_url());
  dialog->show();
  dialog->raise();
  return dialog;
}

QWidget* MerchantClientApp::open_password_reset_page() {
  const QString user = login_view_ ? login_view_->username_entry()->text() : QString();
  auto* dialog = new PasswordResetDialog(*this, login_base_url(), user);
  dialog->show();
  dialog->raise();
  return dialog;
}

// The stop signal is set first, so workers are told to stop before their session is cleared.
// Setting it does not wait for them, and it stays set: the next workers need a fresh signal from
// renew_stop_event().
void MerchantClientApp::forget_device(bool clear_saved_password) {
  stop_event()->set();
  store_->clear_session(clear_saved_password);
  reload_session_and_api();
}

// The new password is not used: the merchant has to log in again with it.
void MerchantClientApp::handle_password_changed(const std::string&) { logout_after_password_change(); }

void MerchantClientApp::logout_after_password_change() {
  forget_device(true);
  show_login();
}

// The device is forgotten before the warning appears, so the old session is already gone while the
// message is up.
void MerchantClientApp::handle_remote_password_changed(const std::string& message) {
  forget_device(true);
  prompter().warning(this, QStringLiteral("需要重新登录"),
                     message.empty() ? QStringLiteral("账号密码已修改，请重新登录。") : qs(message));
  show_login();
}

// Unlike after a password change, the saved password is not asked to be cleared, as it is still
// valid.
void MerchantClientApp::logout() {
  forget_device(false);
  show_login();
}

}  // namespace kavori::ui
