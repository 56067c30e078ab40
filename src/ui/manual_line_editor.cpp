/*
 * Builds the dialog that edits one product line and passes the result to a callback. The
 * constructor fills the entries from the given line. Choosing a product then replaces all five
 * entries with that product's values, while typing a quantity or unit price recomputes only the
 * amount. The flag filling_ is shared by these paths and keeps the dialog's own writes from being
 * taken for typing. save() looks the product up again by the chosen label, builds a new line from
 * the entries, hands it over and closes.
 */
#include "ui/manual_line_editor.hpp"

#include "core/qt_text.hpp"
#include "core/text.hpp"
#include "ui/form_dialog.hpp"
#include "ui/prompter.hpp"
#include "ui/style.hpp"
#include "ui/window_geometry.hpp"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kavori::ui {

ManualLineEditorDialog::ManualLineEditorDialog(QWidget* parent, ClientStore& store,
                                               const manual::ManualEntryModel& model, const InvoiceLine& line,
                                               std::function<void(InvoiceLine)> on_saved)
    : QDialog(parent), model_(model), on_saved_(std::move(on_saved)) {
  QGridLayout* grid = begin_form_dialog(this, "manual_item_editor", QStringLiteral("修改商品明细"), 10, 10);
  // The cast is unchecked: it relies on begin_form_dialog having given this dialog a QVBoxLayout.
  auto* root = static_cast<QVBoxLayout*>(layout());
  grid->setColumnStretch(1, 1);
  grid->addWidget(form_field_label(QStringLiteral("商品 *"), this), 0, 0);
  product_ = new QComboBox(this);
  product_->setObjectName(QStringLiteral("product"));
  product_->addItems(qs_list(model_.product_labels()));
  // findText returns -1 when the line's product is not among the labels. The combo box then shows
  // no choice instead of the first product, which addItems would otherwise leave selected.
  product_->setCurrentIndex(product_->findText(qs(trim(line.product_name))));
  grid->addWidget(product_, 0, 1);
  const std::pair<const char*, const char*> rows[] = {
      {"spec", "规格型号"}, {"unit", "单位"}, {"quantity", "数量 *"}, {"unit_price", "单价 *"}, {"amount", "金额 *"}};
  int row = 1;
  for (const auto& [key, heading] : rows) {
    grid->addWidget(form_field_label(QString::fromUtf8(heading), this), row, 0);
    auto* entry = new QLineEdit(this);
    entry->setObjectName(QString::fromUtf8(key));
    grid->addWidget(entry, row++, 1);
    // The same key names the widget and finds it in fields_, so value() and field() depend on
    // these spellings.
    fields_[key] = entry;
  }
  root->addLayout(grid);
  root->addStretch(1);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  cancel_ = new QPushButton(QStringLiteral("取消"), this);
  save_ = new QPushButton(QStringLiteral("保存"), this);
  apply_style(save_, QStringLiteral("Primary.TButton"));
  buttons->addWidget(cancel_);
  buttons->addSpacing(8);
  buttons->addWidget(save_);
  root->addLayout(buttons);

  // No signal is connected yet, so the line's own amount is shown as it came, even if it differs
  // from quantity times price.
  filling_ = true;
  fields_["spec"]->setText(qs(line.spec));
  fields_["unit"]->setText(qs(trim(line.unit).empty() ? std::string("项") : line.unit));
  fields_["quantity"]->setText(qs(trim(line.quantity).empty() ? std::string("1") : line.quantity));
  fields_["unit_price"]->setText(qs(line.unit_price));
  fields_["amount"]->setText(qs(line.amount));
  filling_ = false;

  // textActivated reports only a choice made by the user, not a change from code. It also fires
  // when the same product is picked again, which resets the entries to that product's values.
  connect(product_, &QComboBox::textActivated, this, [this](const QString& label) { on_product_chosen(label); });
  // The amount entry is not connected: a typed amount stands until the quantity or unit price
  // changes next.
  for (const char* key : {"quantity", "unit_price"})
    connect(fields_[key], &QLineEdit::textChanged, this, [this] { on_numbers_edited(); });
  connect(save_, &QPushButton::clicked, this, [this] { save(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { close(); });
  bind_window_geometry_persistence(this, store, MANUAL_ENTRY_EDITOR_KEY, QStringLiteral("560x360"), 520, 340);
}

QLineEdit* ManualLineEditorDialog::field(const std::string& key) const {
  auto it = fields_.find(key);
  return it == fields_.end() ? nullptr : it->second;
}

void ManualLineEditorDialog::on_product_chosen(const QString& label) {
  const Json product = model_.product_by_label(label.toStdString());
  if (product.is_null()) return;
  const InvoiceLine line = manual::manual_entry_line_from_product(product);
  // Without the flag, setting the quantity would trigger a calculation with the new quantity and
  // the previous product's price.
  filling_ = true;
  fields_["spec"]->setText(qs(line.spec));
  fields_["unit"]->setText(qs(line.unit));
  fields_["quantity"]->setText(qs(line.quantity));
  fields_["unit_price"]->setText(qs(line.unit_price));
  fields_["amount"]->setText(qs(line.amount));
  filling_ = false;
}

void ManualLineEditorDialog::on_numbers_edited() {
  if (filling_) return;
  // The old amount is not passed on, so the result comes from the quantity and unit price alone.
  const LineAmounts a = recalculate_invoice_line(value("quantity"), value("unit_price"), "");
  filling_ = true;
  fields_["amount"]->setText(qs(a.amount));
  filling_ = false;
}

void ManualLineEditorDialog::save() {
  // Looked up from the text now in the combo box, so no separate record of the chosen product has
  // to be kept in step.
  const Json product = model_.product_by_label(to_utf8(product_->currentText()));
  if (product.is_null()) {
    prompter().warning(this, QStringLiteral("请选择商品"), QStringLiteral("请选择商品。"));
    return;
  }
  InvoiceLine line = manual::manual_entry_edited_line(product, value("spec"), value("unit"), value("quantity"),
                                                      value("unit_price"), value("amount"));
  if (on_saved_) on_saved_(std::move(line));
  close();
}

// at() throws for a key the constructor did not add, where field() returns null.
std::string ManualLineEditorDialog::value(const char* key) const { return to_utf8(fields_.at(key)->text()); }

}  // namespace kavori::ui
