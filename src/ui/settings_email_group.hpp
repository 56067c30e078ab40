#pragma once
// The group "邮箱设置": the provider, its SMTP fields restored per provider,
// saving, the test e-mail (off the GUI thread) or the official quota check,
// and the import of the provider settings kept on the service.
#include "mail/email_sender.hpp"
#include "settings/settings_rules.hpp"
#include "settings/settings_service.hpp"
#include "ui/table_widgets.hpp"

#include <array>

#include <QGroupBox>

#include <functional>
#include <map>
#include <string>

class QComboBox;
class QLineEdit;

namespace kavori::ui {

inline constexpr std::array<TableColumn, 4> EMAIL_FIELDS = {{
    {"email_smtp_server", "SMTP服务器", 46},
    {"email_smtp_port", "SMTP端口", 46},
    {"email_address", "邮箱地址", 46},
    {"email_password", "邮箱密码/授权码", 46},
}};

class EmailSettingsGroup : public QGroupBox {
 public:
  EmailSettingsGroup(QWidget* parent, settings::SettingsService& service);

  void _on_provider_selected();
  void _load_saved_email();
  void _save_email_settings();
  void _test_email_settings();
  void fetch_email_config(bool silent);
  settings::EmailForm form() const;

  QComboBox* provider_box() const { return provider_; }
  QLineEdit* field(const std::string& key) const;
  // Limits of the test message's SMTP exchange (tests shorten them).
  SmtpOptions& test_options() { return test_options_; }

 private:
  void _show_test_email_result(const SendResult& result);

  settings::SettingsService& service_;
  QComboBox* provider_;
  std::map<std::string, QLineEdit*> fields_;
  SmtpOptions test_options_;
};

}  // namespace kavori::ui
