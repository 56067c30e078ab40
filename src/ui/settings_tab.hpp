#pragma once
// SettingsTab: the settings section, a navigation column of five pages beside
// the page shown (basic: subjects and e-mail; products; QR codes; sync with
// the one-click import; profile and password). Building it calls no service.
#include "settings/settings_service.hpp"
#include "ui/main_window.hpp"
#include "ui/section.hpp"

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <string>

class QPushButton;
class QStackedLayout;

namespace kavori::ui {

class BasicPage;
class EmailSettingsGroup;
class ProductsPage;
class ProfilePage;
class QrcodesPage;

class SettingsTab : public ClientSection {
 public:
  // on_subjects_changed: after subjects were fetched, saved or deleted;
  // on_password_changed: with the new password, after the service took it.
  SettingsTab(QWidget* parent, std::shared_ptr<ClientStore> store, ApiFactory api_factory,
              std::function<void()> on_subjects_changed = {},
              std::function<void(const std::string&)> on_password_changed = {});
  ~SettingsTab() override;

  void show_page(const std::string& key, bool load_remote = true);
  std::string current_page() const { return current_page_; }
  void refresh_all_from_local();
  void sync_all_from_server();
  void on_shown() override;

  QPushButton* nav_button(const std::string& key) const;
  QWidget* page(const std::string& key) const;
  BasicPage* basic_page() const { return basic_; }
  EmailSettingsGroup* email_group() const;
  ProductsPage* products_page() const { return products_; }
  QrcodesPage* qrcodes_page() const { return qrcodes_; }
  ProfilePage* profile_page() const { return profile_; }
  settings::SettingsService& service() { return *service_; }

 private:
  QWidget* build_sync_page(QWidget* parent);

  std::unique_ptr<settings::SettingsService> service_;
  std::function<void()> on_subjects_changed_;
  QStackedLayout* pages_layout_ = nullptr;
  std::map<std::string, QWidget*> pages_;
  std::map<std::string, QPushButton*> nav_buttons_;
  std::string current_page_;
  ProfilePage* profile_ = nullptr;
  BasicPage* basic_ = nullptr;
  ProductsPage* products_ = nullptr;
  QrcodesPage* qrcodes_ = nullptr;
};

// Plugs the section into the main window, wired to its subject filters and
// its password-changed handler.
void install_settings_section(AppHooks& hooks);

}  // namespace kavori::ui
