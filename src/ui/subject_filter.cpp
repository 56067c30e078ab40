/*
 * Keeps the choice of one invoice subject, or of all, in a setting and shows it as radio buttons.
 * The free functions read, check and write the setting, and the row takes its starting value
 * through the same check. A click changes only the row's own value and runs on_change, so storing
 * the choice is left to that callback. Each button carries its subject id in a property, by which
 * code finds it.
 */
#include "ui/subject_filter.hpp"

#include "store/client_store.hpp"
#include "ui/style.hpp"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>

namespace kavori::ui {

std::string normalized_subject_filter(const ClientStore& store, const std::string& settings_key) {
  std::string value = store.get_setting(settings_key, SUBJECT_FILTER_ALL);
  if (value.empty() || value == SUBJECT_FILTER_ALL) return SUBJECT_FILTER_ALL;
  for (const auto& subject : store.list_cached_subjects())
    if (subject.id == value) return value;
  // Reading can write: an id that left the cache is replaced in the store too, so it does not come
  // back into force if the subject is cached again later.
  store.set_setting(settings_key, SUBJECT_FILTER_ALL);
  return SUBJECT_FILTER_ALL;
}

std::string subject_filter_query_id(const ClientStore& store, const std::string& settings_key) {
  std::string value = normalized_subject_filter(store, settings_key);
  return value == SUBJECT_FILTER_ALL ? std::string() : value;
}

void store_subject_filter_choice(const ClientStore& store, const std::string& settings_key, const std::string& value) {
  store.set_setting(settings_key, value.empty() ? std::string(SUBJECT_FILTER_ALL) : value);
}

SubjectFilterRow::SubjectFilterRow(const ClientStore& store, std::string settings_key, QWidget* parent)
    : QWidget(parent), store_(store), key_(std::move(settings_key)) {
  setObjectName(QStringLiteral("subject_filter_row"));
  layout_ = new QHBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  rebuild();
}

void SubjectFilterRow::rebuild() {
  while (QLayoutItem* item = layout_->takeAt(0)) {
    // takeAt only hands the item over, so widget and item are both deleted here; spacings have no
    // widget. The buttons die at once, so on_change must not call rebuild(): it runs inside a
    // signal of one of them.
    if (QWidget* w = item->widget()) delete w;
    delete item;
  }
  delete group_;
  group_ = new QButtonGroup(this);
  group_->setExclusive(true);
  value_ = normalized_subject_filter(store_, key_);

  auto* label = new QLabel(QStringLiteral("开票主体："), this);
  layout_->addWidget(label);
  layout_->addSpacing(6);

  auto add_radio = [this](const QString& text, const std::string& value, bool last_spacing) {
    auto* radio = new QRadioButton(text, this);
    radio->setProperty("kvValue", QString::fromStdString(value));
    // Checked before the signal is connected, so building the row does not run on_change.
    radio->setChecked(value == value_);
    group_->addButton(radio);
    layout_->addWidget(radio);
    if (last_spacing) layout_->addSpacing(8);
    connect(radio, &QRadioButton::toggled, this, [this, radio, value](bool on) {
      // One pick toggles two buttons, the old one off and the new one on; only the second counts.
      if (!on || value == value_) return;
      value_ = value;
      if (on_change) on_change(value_);
    });
  };
  add_radio(QStringLiteral("全部"), SUBJECT_FILTER_ALL, true);
  for (const auto& subject : store_.list_cached_subjects()) {
    if (subject.id.empty()) continue;
    add_radio(QString::fromStdString(subject.name), subject.id, true);
  }
  layout_->addStretch(1);
}

// False means that no button has this value and nothing changed. Choosing the current value gives
// true without running on_change.
bool SubjectFilterRow::choose(const std::string& value) {
  QRadioButton* radio = button_for(value);
  if (!radio) return false;
  radio->setChecked(true);
  return true;
}

QStringList SubjectFilterRow::texts() const {
  QStringList out;
  for (int i = 0; i < layout_->count(); ++i) {
    QWidget* w = layout_->itemAt(i)->widget();
    if (auto* l = qobject_cast<QLabel*>(w)) out << l->text();
    if (auto* r = qobject_cast<QRadioButton*>(w)) out << r->text();
  }
  return out;
}

QRadioButton* SubjectFilterRow::button_for(const std::string& value) const {
  for (QAbstractButton* b : group_->buttons())
    if (b->property("kvValue").toString().toStdString() == value) return qobject_cast<QRadioButton*>(b);
  return nullptr;
}

void rebuild_subject_filter_radios(SubjectFilterRow* row) {
  if (row) row->rebuild();
}

}  // namespace kavori::ui
