/*
 * Assembles the settings section: one SettingsService, owned here and lent by reference to four
 * page widgets, plus a sync page built in place. Navigation buttons and pages share string keys,
 * and show_page() uses a key to switch the stack, restyle the buttons and, for the profile, fetch
 * the account. Pages read local data through refresh_all_from_local(), while
 * sync_all_from_server() runs their fetches in turn. Changes on the basic page travel back through
 * callbacks, to the QR code page and to the owner of the tab.
 */
#include "ui/settings_tab.hpp"

#include "settings/settings_rules.hpp"
#include "ui/prompter.hpp"
#include "ui/settings_basic_page.hpp"
#include "ui/settings_email_group.hpp"
#include "ui/settings_products_page.hpp"
#include "ui/settings_profile_page.hpp"
#include "ui/settings_qrcodes_page.hpp"
#include "ui/settings_widgets.hpp"
#include "ui/style.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace kavori::ui {

// The store and the API factory move into the service, and on_password_changed moves on to the
// profile page; only on_subjects_changed is kept as a member.
SettingsTab::SettingsTab(QWidget* parent, std::shared_ptr<ClientStore> store, ApiFactory api_factory,
                         std::function<void()> on_subjects_changed,
                         std::function<void(const std::string&)> on_password_changed)
    : ClientSection(parent),
      service_(std::make_unique<settings::SettingsService>(std::move(store), std::move(api_factory))),
      on_subjects_changed_(std::move(on_subjects_changed)) {
  setObjectName(QStringLiteral("SettingsTab"));
  auto* root = new QHBoxLayout(this);
  root->setContentsMargins(12, 12, 12, 12);
  root->setSpacing(12);

  auto* nav = new QWidget(this);
  nav->setObjectName(QStringLiteral("settings_nav"));
  apply_style(nav, QStringLiteral("SettingsNav.TFrame"));
  auto* nav_layout = new QVBoxLayout(nav);
  nav_layout->setContentsMargins(0, 0, 0, 0);
  nav_layout->setSpacing(8);
  for (const settings::PageItem& item : settings::settings_nav_items) {
    auto* b = new QPushButton(QString::fromUtf8(item.label), nav);
    b->setObjectName(QStringLiteral("settings_nav_") + QString::fromUtf8(item.key));
    apply_style(b, QStringLiteral("SettingsNav.TButton"));
    // Copied into a string that the click handler captures by value, since the handler runs long
    // after this loop has ended. A key missing from pages_ would give a button that does nothing.
    const std::string key = item.key;
    connect(b, &QPushButton::clicked, this, [this, key] { show_page(key); });
    nav_layout->addWidget(b);
    nav_buttons_[key] = b;
  }
  nav_layout->addStretch(1);
  root->addWidget(nav);

  auto* content = new QWidget(this);
  pages_layout_ = new QStackedLayout(content);
  root->addWidget(content, 1);

  // qrcodes_ is still null here. Capturing `this` makes the handler read the member when it runs,
  // so it must not be called before the QR code page is created below.
  auto subject_deleted = [this] { qrcodes_->refresh_qrcodes_from_local(); };
  // The callback is empty by default, and calling an empty std::function throws, hence the test.
  auto subjects_changed = [this] {
    if (on_subjects_changed_) on_subjects_changed_();
  };
  profile_ = new ProfilePage(content, *service_, std::move(on_password_changed));
  basic_ = new BasicPage(content, *service_, subjects_changed, subject_deleted);
  products_ = new ProductsPage(content, *service_);
  qrcodes_ = new QrcodesPage(content, *service_);
  pages_ = {{"profile", profile_},
            {"basic", basic_},
            {"products", products_},
            {"qrcodes", qrcodes_},
            {"sync", build_sync_page(content)}};
  // operator[] would insert a null page for a key absent from pages_, so this list has to match
  // the map above.
  for (const char* key : {"profile", "basic", "products", "qrcodes", "sync"}) pages_layout_->addWidget(pages_[key]);

  // Passing false keeps construction from fetching the account; on_shown() does that once the
  // section is shown.
  show_page("profile", false);
  refresh_all_from_local();
}

// Members go before the QWidget base deletes its children, so service_ is already gone when the
// pages are destroyed: a page's destructor must not call it.
SettingsTab::~SettingsTab() = default;

// The stretches after the button and below the text keep both at their natural size in the top
// left corner.
QWidget* SettingsTab::build_sync_page(QWidget* parent) {
  auto* page = new QWidget(parent);
  page->setObjectName(QStringLiteral("settings_page_sync"));
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(make_page_title(page, QStringLiteral("同步与设备")));
  layout->addSpacing(10);
  auto* import_button = new QPushButton(QStringLiteral("一键从服务器导入配置"), page);
  import_button->setObjectName(QStringLiteral("sync_all_button"));
  apply_style(import_button, QStringLiteral("Primary.TButton"));
  connect(import_button, &QPushButton::clicked, this, [this] { sync_all_from_server(); });
  auto* row = new QHBoxLayout();
  row->addWidget(import_button);
  row->addStretch(1);
  layout->addLayout(row);
  layout->addSpacing(10);
  auto* text = new QLabel(QStringLiteral("会导入开票主体、默认主体、商品、二维码、省份/税局配置和邮箱服务商参数。"
                                         "邮箱授权码需要在新设备重新输入。"),
                          page);
  text->setWordWrap(true);
  apply_style(text, QStringLiteral("Muted.TLabel"));
  layout->addWidget(text);
  layout->addStretch(1);
  return page;
}

QPushButton* SettingsTab::nav_button(const std::string& key) const {
  auto it = nav_buttons_.find(key);
  return it == nav_buttons_.end() ? nullptr : it->second;
}

QWidget* SettingsTab::page(const std::string& key) const {
  auto it = pages_.find(key);
  return it == pages_.end() ? nullptr : it->second;
}

EmailSettingsGroup* SettingsTab::email_group() const { return basic_->email_group(); }

// An unknown key returns before anything changes, so the visible page, current_page_ and the
// button styles stay in step.
void SettingsTab::show_page(const std::string& key, bool load_remote) {
  QWidget* target = page(key);
  if (!target) return;
  pages_layout_->setCurrentWidget(target);
  current_page_ = key;
  // Every button is restyled, which also clears the old highlight: going from "profile" to "basic"
  // resets the first and marks the second.
  for (auto& [k, b] : nav_buttons_)
    apply_style(b, k == key ? QStringLiteral("SettingsNavSelected.TButton") : QStringLiteral("SettingsNav.TButton"));
  // A click uses the default load_remote = true, so each click on the profile button fetches
  // again, even when that page is already showing.
  if (key == "profile" && load_remote) profile_->fetch_account_profile(true);
}

// Needs all pages in place, because email_group() goes through basic_; the constructor therefore
// calls it last.
void SettingsTab::refresh_all_from_local() {
  email_group()->_load_saved_email();
  basic_->refresh_subjects_from_local();
  products_->refresh_products_from_local();
  qrcodes_->refresh_qrcodes_from_local();
}

void SettingsTab::sync_all_from_server() {
  // Each step reports nothing and the next one runs whatever happened before.
  basic_->fetch_regions(true);
  basic_->fetch_subjects(true);
  products_->fetch_products(true);
  qrcodes_->fetch_qrcodes(true);
  email_group()->fetch_email_config(true);
  prompter().info(this, QStringLiteral("已导入"),
                  QStringLiteral("服务器配置已导入本地。邮箱授权码请在基础设置中重新输入。"));
}

// Runs whichever page is current, so the account is up to date before the user turns to the
// profile page.
void SettingsTab::on_shown() { profile_->fetch_account_profile(true); }

// Only stores a factory; the tab is created when the hook is called. It shares the store with the
// app through store_ptr(), and its Qt parent owns it.
void install_settings_section(AppHooks& hooks) {
  hooks.settings = [](MerchantClientApp& app, QWidget* parent) -> ClientSection* {
    // The section lives inside the window, so holding the window is safe.
    MerchantClientApp* window = &app;
    return new SettingsTab(
        parent, app.store_ptr(), app.api_factory(), [window] { window->refresh_subject_filter_controls(); },
        [window](const std::string& password) { window->handle_password_changed(password); });
  };
}

}  // namespace kavori::ui
