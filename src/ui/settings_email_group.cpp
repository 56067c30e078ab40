/*
 * Builds the e-mail settings form and moves its values between the widgets, the local store and
 * the service. Choosing a provider, by hand or while loading, goes through _on_provider_selected,
 * which fills and enables or disables the entries from one computed state. Saving and testing both
 * read the screen through form(), so a test uses what is typed, saved or not. An import writes no
 * widget itself: when it reports new data, the form is loaded again from the store.
 */
#include "ui/settings_email_group.hpp"

#include "core/background.hpp"
#include "ui/prompter.hpp"
#include "ui/settings_widgets.hpp"
#include "ui/style.hpp"

#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kavori::ui {

// Creates the widgets without reading the saved configuration; the entries get stored values once
// _load_saved_email runs.
EmailSettingsGroup::EmailSettingsGroup(QWidget* parent, settings::SettingsService& service)
    : QGroupBox(QStringLiteral("邮箱设置"), parent), service_(service) {
  setObjectName(QStringLiteral("email_group"));
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(8, 8, 8, 8);
  root->setSpacing(0);
  auto* hint = new QLabel(QStringLiteral("新设备需要重新输入邮箱授权码，授权码不会自动从服务器导入。"), this);
  apply_style(hint, QStringLiteral("Muted.TLabel"));
  root->addWidget(hint);
  root->addSpacing(8);

  auto* grid = new QGridLayout();
  grid->setHorizontalSpacing(6);
  grid->setVerticalSpacing(8);
  auto* provider_label = new QLabel(QStringLiteral("邮箱服务商"), this);
  provider_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  provider_ = new QComboBox(this);
  provider_->setObjectName(QStringLiteral("email_provider"));
  provider_->setEditable(false);
  // The width follows the font: with an average character of 7 pixels it is 7 * 24 + 40 = 208
  // pixels.
  provider_->setFixedWidth(QFontMetrics(provider_->font()).averageCharWidth() * 24 + 40);
  for (const char* choice : settings::email_provider_choices) provider_->addItem(QString::fromUtf8(choice));
  grid->addWidget(provider_label, 0, 0);
  grid->addWidget(provider_, 0, 1, Qt::AlignLeft);
  // Row 0 holds the provider, so the four entries of EMAIL_FIELDS take rows 1 to 4.
  int row = 1;
  for (const TableColumn& f : EMAIL_FIELDS) {
    auto* label = new QLabel(QString::fromUtf8(f.heading), this);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The key is a plain character pointer; wrapping it in a string_view compares the text, where
    // == on two pointers would compare addresses.
    QLineEdit* entry = make_entry(this, f.width, f.key, std::string_view(f.key) == "email_password");
    fields_[f.key] = entry;
    grid->addWidget(label, row, 0);
    grid->addWidget(entry, row, 1, Qt::AlignLeft);
    ++row;
  }
  // The empty column 2 takes the spare width, which keeps labels and entries together on the left.
  grid->setColumnStretch(2, 1);
  root->addLayout(grid);
  root->addSpacing(8);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  auto* save = new QPushButton(QStringLiteral("保存邮箱设置"), this);
  apply_style(save, QStringLiteral("Primary.TButton"));
  auto* test = new QPushButton(QStringLiteral("检测邮箱设置"), this);
  connect(save, &QPushButton::clicked, this, [this] { _save_email_settings(); });
  connect(test, &QPushButton::clicked, this, [this] { _test_email_settings(); });
  buttons->addWidget(save);
  buttons->addWidget(test);
  buttons->addStretch(1);
  root->addLayout(buttons);

  // The activated signal comes from a user's choice, not from setCurrentIndex or setCurrentText,
  // so code that changes the box must call _on_provider_selected itself.
  connect(provider_, &QComboBox::activated, this, [this] { _on_provider_selected(); });
}

// Returns null for a key that is not in EMAIL_FIELDS, unlike the at() lookups below, which throw.
QLineEdit* EmailSettingsGroup::field(const std::string& key) const {
  auto it = fields_.find(key);
  return it == fields_.end() ? nullptr : it->second;
}

// Reads the entries by literal key; a key renamed in EMAIL_FIELDS has to be renamed here too, or
// at() throws std::out_of_range.
settings::EmailForm EmailSettingsGroup::form() const {
  auto text = [this](const char* key) { return fields_.at(key)->text().toStdString(); };
  return {.choice = provider_->currentText().toStdString(),
          .address = text("email_address"),
          .password = text("email_password"),
          .server = text("email_smtp_server"),
          .port = text("email_smtp_port")};
}

void EmailSettingsGroup::_on_provider_selected() {
  const settings::EmailFormState state =
      settings::email_form_for_choice(service_.store(), provider_->currentText().toStdString());
  // Without a change the entries keep both their text and their enabled state.
  if (!state.change) return;
  // A disabled form belongs to the official provider, so the box is moved to that label. This does
  // not emit activated and so does not enter this method again.
  if (!state.enabled) provider_->setCurrentText(QString::fromUtf8(OFFICIAL_EMAIL_PROVIDER_LABEL));
  // The pointers refer into the local state, which outlives the loop, so no string is copied.
  const std::pair<const char*, const std::string*> values[] = {{"email_smtp_server", &state.server},
                                                               {"email_smtp_port", &state.port},
                                                               {"email_address", &state.address},
                                                               {"email_password", &state.password}};
  for (const auto& [key, value] : values) {
    fields_.at(key)->setText(qs(*value));
    fields_.at(key)->setEnabled(state.enabled);
  }
}

void EmailSettingsGroup::_load_saved_email() {
  const EmailConfigRecord config = service_.store().load_email_config();
  const QString choice = qs(settings::choice_of_provider(config.email_provider));
  // A provider outside the list (imported from the service) is shown as it is.
  if (provider_->findText(choice) < 0) provider_->addItem(choice);
  // The lookup finds an entry in either case, because a missing choice was added just before.
  provider_->setCurrentIndex(provider_->findText(choice));
  _on_provider_selected();
}

void EmailSettingsGroup::_save_email_settings() {
  service_.store().save_email_config(settings::email_save_from_form(form()));
  prompter().info(this, QStringLiteral("已保存"), QStringLiteral("邮箱设置已保存到本地"));
}

void EmailSettingsGroup::_test_email_settings() {
  // The official choice sends no test message; it shows the quota text and needs no recipient.
  if (settings::is_official_choice(provider_->currentText().toStdString())) {
    QString text;
    try {
      text = qs(service_.official_quota_text());
    } catch (const std::exception& e) {
      prompter().error(this, QStringLiteral("检测失败"), qs(e.what()));
      return;
    }
    prompter().info(this, QStringLiteral("官方邮件代发"), text);
    return;
  }
  const auto recipient = prompter().text(this, QStringLiteral("检测邮箱设置"), QStringLiteral("测试收件邮箱："));
  // A cancelled prompt and an answer of blanks both end the test quietly.
  if (!recipient || recipient->trimmed().isEmpty()) return;
  // The thread works on a copy of the values on screen.
  const EmailConfigRecord config = settings::email_config_from_form(form());
  const std::string to = recipient->trimmed().toStdString();
  // The work captures its values and not this, so it touches no widget and later edits in the form
  // do not alter the message being sent. The callback is the part that uses the group again.
  run_then_callback(
      this, [config, to, options = test_options_] { return settings::send_form_test_email(config, to, options); },
      [this](const SendResult& result) { _show_test_email_result(result); });
}

void EmailSettingsGroup::_show_test_email_result(const SendResult& result) {
  if (result.success)
    prompter().info(this, QStringLiteral("检测成功"), qs(result.message));
  else
    prompter().error(this, QStringLiteral("检测失败"), qs(result.message));
}

void EmailSettingsGroup::fetch_email_config(bool silent) {
  (void)silent;  // the import reports nothing either way
  bool imported = false;
  try {
    imported = service_.import_email_configs();
  } catch (const std::exception&) {
    // A failed import leaves the form as it is.
    return;
  }
  // Reloading replaces what is on screen, so it is done only after a real import; otherwise
  // unsaved input stays.
  if (imported) _load_saved_email();
}

}  // namespace kavori::ui
