/*
 * Builds the subject form from a table of rows and turns its contents back into a payload on save.
 * The constructor fills the widgets from the record, or leaves them blank for a new subject, and
 * keeps the plain text fields in entries_ by key. Changing the province looks up its tax address
 * again through show_tax_url(). save() reads the widgets, has build_subject_payload check them and
 * hands the result to save_record, which talks to the user and closes the dialog.
 */
#include "ui/settings_subject_dialog.hpp"

#include "settings/settings_rules.hpp"
#include "ui/form_dialog.hpp"
#include "ui/settings_widgets.hpp"
#include "ui/window_geometry.hpp"

#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

namespace kavori::ui {

namespace {

// `required` only draws the red asterisk; whether a save is accepted depends on the FormCheck that
// build_subject_payload returns.
struct Row {
  const char* key;  // "" for the tax-site address, which is never sent
  const char* label;
  bool required;
};
// Array order is the order on screen. A new text row also needs its key in the constructor's
// `values`, where at() throws on an unknown key, and in save(), or its text is never sent.
constexpr Row SUBJECT_ROWS[] = {
    {"name", "主体名称", true},        {"province", "省份", true},         {"", "税务局地址", false},
    {"bank_name", "开户银行", true},   {"bank_account", "银行账号", true}, {"tax_id", "税号", false},
    {"contact_name", "联系人", false}, {"contact_phone", "电话", false},
};

// The format is forced to rich text so that the asterisk's span is rendered; the row's label is
// therefore read as markup too.
QLabel* row_label(QWidget* parent, const Row& row) {
  QString text = QString::fromUtf8(row.label);
  if (row.required) text += QStringLiteral(" <span style=\"color:#DC2626\">*</span>");
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::RichText);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  return label;
}

}  // namespace

SubjectDialog::SubjectDialog(QWidget* parent, settings::SettingsService& service, std::optional<SubjectRecord> record,
                             std::function<void()> on_saved)
    : QDialog(parent), service_(service), record_(std::move(record)), on_saved_(std::move(on_saved)) {
  QGridLayout* grid = begin_form_dialog(
      this, "subject_dialog", record_ ? QStringLiteral("编辑开票主体") : QStringLiteral("新增开票主体"), 8, 6);

  // Without a record every field starts from a default SubjectFields. The province is left out of
  // `values` because it goes into the combo box instead of an entry.
  const settings::SubjectFields start = record_ ? settings::subject_fields_of(*record_) : settings::SubjectFields{};
  const std::map<std::string, std::string> values = {
      {"name", start.name},     {"bank_name", start.bank_name},       {"bank_account", start.bank_account},
      {"tax_id", start.tax_id}, {"contact_name", start.contact_name}, {"contact_phone", start.contact_phone}};

  province_ = new QComboBox(this);
  province_->setObjectName(QStringLiteral("subject_province"));
  province_->setEditable(false);
  // With an average character 7 px wide this gives 7 * 38 + 40 = 306 px; the extra 40 goes beyond
  // the text width.
  province_->setFixedWidth(QFontMetrics(province_->font()).averageCharWidth() * 38 + 40);
  for (const auto& [province, url] : service_.regions()) province_->addItem(qs(province));
  // An edited subject keeps its stored province even before any region fetch.
  if (!start.province.empty() && province_->findText(qs(start.province)) < 0) province_->addItem(qs(start.province));
  // Adding the first item to an empty combo box selects it, so a new subject needs the explicit
  // -1; otherwise it would start with a province nobody chose.
  province_->setCurrentIndex(start.province.empty() ? -1 : province_->findText(qs(start.province)));
  tax_url_ = make_entry(this, 40, "subject_tax_url");
  tax_url_->setReadOnly(true);

  int r = 0;
  for (const Row& row : SUBJECT_ROWS) {
    grid->addWidget(row_label(this, row), r, 0);
    const std::string key = row.key;
    if (key == "province") {
      grid->addWidget(province_, r, 1, Qt::AlignLeft);
    } else if (key.empty()) {
      grid->addWidget(tax_url_, r, 1, Qt::AlignLeft);
    } else {
      QLineEdit* e = make_entry(this, 40, ("subject_" + key).c_str());
      e->setText(qs(values.at(key)));
      entries_[key] = e;
      grid->addWidget(e, r, 1, Qt::AlignLeft);
    }
    ++r;
  }
  end_record_dialog(this, grid, [this] { save(); });

  // Connected only after the box is filled, so filling it triggers no lookups; the direct call
  // below then sets the address for the starting province.
  connect(province_, &QComboBox::currentTextChanged, this, [this] { show_tax_url(); });
  show_tax_url();
  bind_window_geometry_persistence(this, service_.store(), "dialog.subject", QStringLiteral("560x420"), 520, 360);
}

// Gives nullptr for "province" and for the tax address too, as those widgets are not kept in
// entries_.
QLineEdit* SubjectDialog::entry(const std::string& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

// A province without a region entry, such as a stored one shown before any fetch, or no selection
// at all, clears the address.
void SubjectDialog::show_tax_url() {
  const auto& regions = service_.regions();
  auto it = regions.find(province_->currentText().toStdString());
  tax_url_->setText(it == regions.end() ? QString() : qs(it->second));
}

void SubjectDialog::save() {
  // at() throws for a key without an entry, and that happens before save_record's try block, so
  // these keys must match SUBJECT_ROWS.
  auto text = [this](const char* key) { return entries_.at(key)->text().toStdString(); };
  const settings::FormCheck check = settings::build_subject_payload({.name = text("name"),
                                                                     .province = province_->currentText().toStdString(),
                                                                     .bank_name = text("bank_name"),
                                                                     .bank_account = text("bank_account"),
                                                                     .tax_id = text("tax_id"),
                                                                     .contact_name = text("contact_name"),
                                                                     .contact_phone = text("contact_phone")},
                                                                    record_ ? record_->id : std::string());
  // An empty id goes into the payload builder for a new subject, the record's own id for an edited
  // one.
  save_record(
      this, check, [this](const Json& payload) { return service_.save_subject(payload); }, on_saved_);
}

}  // namespace kavori::ui
