/*
 * Builds the basic settings page: the default-subject radios, the subject table and the email
 * group. Radios and table are both rebuilt from the local store by refresh_subjects_from_local,
 * which also refills rows_, the id-to-record map that editing and deleting look up. Changes go
 * through the settings service first; after a fetch, save or delete the page refreshes itself and
 * then calls the owner's callbacks. The constructor leaves the lists empty, so a refresh has to
 * follow before subjects appear.
 */
#include "ui/settings_basic_page.hpp"

#include "core/background.hpp"
#include "settings/settings_rules.hpp"
#include "ui/prompter.hpp"
#include "ui/settings_email_group.hpp"
#include "ui/settings_subject_dialog.hpp"
#include "ui/settings_widgets.hpp"
#include "ui/style.hpp"

#include <QButtonGroup>
#include <QGroupBox>
#include <QRadioButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace kavori::ui {

BasicPage::BasicPage(QWidget* parent, settings::SettingsService& service, std::function<void()> subjects_changed,
                     std::function<void()> subject_deleted)
    : QScrollArea(parent),
      service_(service),
      subjects_changed_(std::move(subjects_changed)),
      subject_deleted_(std::move(subject_deleted)) {
  setObjectName(QStringLiteral("settings_page_basic"));
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(this);
  apply_style(body, QStringLiteral("Root.TFrame"));
  auto* root = new QVBoxLayout(body);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(10);

  auto* default_box = make_group(body, QStringLiteral("默认开票主体"), "default_subject_group");
  auto* default_layout = new QVBoxLayout(default_box);
  default_layout->setContentsMargins(8, 8, 8, 8);
  radio_box_ = new QWidget(default_box);
  radio_layout_ = new QVBoxLayout(radio_box_);
  radio_layout_->setContentsMargins(0, 0, 0, 0);
  radio_layout_->setSpacing(2);
  // Makes the radios exclusive and serves as the list of buttons to remove on the next refresh.
  radio_group_ = new QButtonGroup(this);
  default_layout->addWidget(radio_box_);
  root->addWidget(default_box);

  auto* subject_box = make_group(body, QStringLiteral("开票主体"), "subject_group");
  auto* subject_layout = new QVBoxLayout(subject_box);
  subject_layout->setContentsMargins(8, 8, 8, 8);
  subject_layout->setSpacing(6);
  subject_layout->addLayout(
      make_button_row(subject_box, {{"从服务器同步开票主体和省份", [this] { fetch_subjects_and_regions(); }},
                                    {"新增开票主体", [this] { open_subject_dialog(); }},
                                    {"编辑开票主体", [this] { edit_selected_subject(); }},
                                    {"删除开票主体", [this] { delete_selected_subject(); }}}));
  // Starts at the height for zero subjects; each refresh adjusts it to the real count.
  table_ = make_settings_table(subject_box, SUBJECT_TABLE_COLUMNS, service_.store(), "settings.subjects",
                               subject_table_visible_rows(0), "subject_table");
  connect(table_, &QTreeWidget::itemDoubleClicked, this, [this] { edit_selected_subject(); });
  subject_layout->addWidget(table_);
  root->addWidget(subject_box);

  email_ = new EmailSettingsGroup(body, service_);
  root->addWidget(email_);
  root->addStretch(1);
  setWidget(body);
}

// Rebuilds table, radios, rows_ and chosen_default_ together from one read of the store, so that
// they describe the same subjects.
void BasicPage::refresh_subjects_from_local() {
  table_->clear();
  rows_.clear();
  for (QAbstractButton* b : radio_group_->buttons()) {
    radio_group_->removeButton(b);
    // The button leaves the group at once but is destroyed only when control returns to the event
    // loop, so a refresh reached from a radio's own signal does not delete its sender.
    b->deleteLater();
  }
  const std::vector<SubjectRecord> subjects = service_.store().list_cached_subjects();
  const std::string default_id = service_.store().get_setting("default_subject_id");
  chosen_default_.clear();
  QRadioButton* chosen = nullptr;
  for (const SubjectRecord& s : subjects) {
    const bool is_default = settings::is_default_subject(s, default_id);
    add_table_row(table_, s.id, settings::subject_row(s, is_default));
    rows_[s.id] = s;
    auto* radio = new QRadioButton(qs(settings::subject_radio_label(s)), radio_box_);
    radio->setProperty("subjectId", qs(s.id));
    radio_group_->addButton(radio);
    radio_layout_->addWidget(radio);
    // The handler needs its own copy of the id, because s refers into a vector that ends with this
    // function.
    const std::string id = s.id;
    // clicked fires on user action but not on setChecked, so restoring the mark below does not
    // store the default again.
    connect(radio, &QRadioButton::clicked, this, [this, id] { set_default_subject(id); });
    if (is_default) {
      chosen = radio;
      chosen_default_ = s.id;
    }
  }
  // When no subject matches the default, no radio is checked and chosen_default_ stays empty.
  if (chosen) chosen->setChecked(true);
  set_table_rows(table_, subject_table_visible_rows(static_cast<int>(subjects.size())));
}

void BasicPage::fetch_subjects_and_regions() {
  fetch_regions(true);
  fetch_subjects(true);
  prompter().info(this, QStringLiteral("已同步"), QStringLiteral("已从服务器同步开票主体和省份/税局配置"));
}

// With silent set, neither the failure nor the count is shown; a failure just returns to the
// caller.
void BasicPage::fetch_regions(bool silent) {
  int count = 0;
  try {
    count = service_.fetch_regions();
  } catch (const std::exception& e) {
    if (!silent) prompter().error(this, QStringLiteral("同步失败"), qs(e.what()));
    return;
  }
  if (!silent) prompter().info(this, QStringLiteral("已同步"), QStringLiteral("已同步 %1 个省份配置").arg(count));
}

void BasicPage::fetch_subjects(bool silent) {
  int count = 0;
  try {
    count = service_.fetch_subjects();
  } catch (const std::exception& e) {
    if (!silent) prompter().error(this, QStringLiteral("同步失败"), qs(e.what()));
    return;
  }
  // The page reloads before the callback runs, so the owner finds it already up to date. A failed
  // fetch returns earlier and leaves the list as it was.
  refresh_subjects_from_local();
  if (subjects_changed_) subjects_changed_();
  if (!silent) prompter().info(this, QStringLiteral("已同步"), QStringLiteral("已同步 %1 个开票主体").arg(count));
}

void BasicPage::set_default_subject(const std::string& subject_id) {
  if (subject_id.empty()) return;
  chosen_default_ = subject_id;
  // choose_default_subject itself runs on the calling thread; what it returns is handed to the
  // background.
  run_in_background(service_.choose_default_subject(subject_id));
}

// Without a record the dialog opens for a new subject. It is shown without blocking, so the result
// arrives later through after_subject_saved.
SubjectDialog* BasicPage::open_subject_dialog(std::optional<SubjectRecord> record) {
  auto* dialog = new SubjectDialog(this, service_, std::move(record), [this] { after_subject_saved(); });
  dialog->show();
  dialog->raise();
  return dialog;
}

SubjectDialog* BasicPage::edit_selected_subject() {
  // Serves both the button and a double click; a focused id with no entry in rows_ opens nothing
  // and gives nullptr.
  auto it = rows_.find(focused_row_id(table_));
  if (it == rows_.end()) return nullptr;
  return open_subject_dialog(it->second);
}

void BasicPage::after_subject_saved() {
  refresh_subjects_from_local();
  if (subjects_changed_) subjects_changed_();
}

void BasicPage::delete_selected_subject() {
  auto it = rows_.find(focused_row_id(table_));
  if (it == rows_.end()) return;
  // A copy, because the refresh below clears rows_ while the name is still needed for the closing
  // message.
  const SubjectRecord subject = it->second;
  const auto answer = prompter().text(this, QStringLiteral("删除开票主体"),
                                      QStringLiteral("删除「%1」后，该主体对应的二维码也会同步删除。\n"
                                                     "请输入“确认”后继续：")
                                          .arg(qs(subject.name)));
  // A cancelled prompt or any text other than exactly “确认” leaves the subject in place.
  if (!answer || *answer != QStringLiteral("确认")) return;
  try {
    service_.delete_subject(subject.id);
  } catch (const std::exception& e) {
    prompter().error(this, QStringLiteral("删除失败"), qs(e.what()));
    return;
  }
  refresh_subjects_from_local();
  // The deletion callback comes before the general change callback, and both run only after the
  // service has deleted the subject without throwing.
  if (subject_deleted_) subject_deleted_();
  if (subjects_changed_) subjects_changed_();
  prompter().info(this, QStringLiteral("已删除"),
                  QStringLiteral("已删除开票主体「%1」及对应二维码").arg(qs(subject.name)));
}

}  // namespace kavori::ui
