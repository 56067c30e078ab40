/*
 * Shows the cached products in a table and lets the user sync, add, edit and delete them. The page
 * keeps the table and rows_ in step by rebuilding both from the local store, and finds the record
 * behind the focused row through its id. Adding and editing share one dialog, which differs by
 * whether it was given a record. Saving turns the widgets into a checked payload, sends it through
 * the service and reports back through a callback that refreshes the page. Deleting and syncing
 * also call the service first and rebuild the table after success.
 */
#include "ui/settings_products_page.hpp"

#include "settings/settings_rules.hpp"
#include "ui/form_dialog.hpp"
#include "ui/prompter.hpp"
#include "ui/settings_widgets.hpp"
#include "ui/window_geometry.hpp"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace kavori::ui {

namespace {
// Each key serves three lookups: the start values, the entries_ map and save(). A key added here
// without a matching start value makes values.at() throw while the dialog is being built.
constexpr std::pair<const char*, const char*> PRODUCT_ENTRIES[] = {
    {"name", "商品名称"}, {"search_keyword", "税局搜索关键词"}, {"spec", "规格型号"},
    {"unit", "单位"},     {"default_quantity", "默认数量"},     {"default_unit_price", "默认单价"},
};
// These keys are looked up in flags and checks_ in the same way, and also become the object names
// of the boxes.
constexpr std::pair<const char*, const char*> PRODUCT_CHECKS[] = {
    {"allow_quantity_edit", "允许改数量"},
    {"allow_price_edit", "允许改单价"},
    {"allow_amount_edit", "允许改金额"},
};
}  // namespace

// The record is moved into record_ before the body runs, so the body must read the member and not
// the emptied parameter.
ProductDialog::ProductDialog(QWidget* parent, settings::SettingsService& service, std::optional<ProductRecord> record,
                             std::function<void()> on_saved)
    : QDialog(parent), service_(service), record_(std::move(record)), on_saved_(std::move(on_saved)) {
  QGridLayout* grid = begin_form_dialog(this, "product_dialog",
                                        record_ ? QStringLiteral("编辑商品") : QStringLiteral("新增商品"), 8, 6);
  // A null pointer asks for the start values of a new product; otherwise the pointer refers to the
  // dialog's own copy.
  const settings::ProductFields start = settings::product_fields_of(record_ ? &*record_ : nullptr);
  const std::map<std::string, std::string> values = {{"name", start.name},
                                                     {"search_keyword", start.search_keyword},
                                                     {"spec", start.spec},
                                                     {"unit", start.unit},
                                                     {"default_quantity", start.default_quantity},
                                                     {"default_unit_price", start.default_unit_price}};
  const std::map<std::string, bool> flags = {{"allow_quantity_edit", start.allow_quantity_edit},
                                             {"allow_price_edit", start.allow_price_edit},
                                             {"allow_amount_edit", start.allow_amount_edit}};
  int row = 0;
  for (const auto& [key, label] : PRODUCT_ENTRIES) {
    auto* l = new QLabel(QString::fromUtf8(label), this);
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The object name gets a prefix, as in "product_name", while entries_ keeps the bare key
    // "name". The temporary string lives until this statement ends.
    QLineEdit* e = make_entry(this, 40, (std::string("product_") + key).c_str());
    e->setText(qs(values.at(key)));
    entries_[key] = e;
    grid->addWidget(l, row, 0);
    grid->addWidget(e, row, 1, Qt::AlignLeft);
    ++row;
  }
  for (const auto& [key, label] : PRODUCT_CHECKS) {
    auto* c = new QCheckBox(QString::fromUtf8(label), this);
    c->setObjectName(QString::fromUtf8(key));
    c->setChecked(flags.at(key));
    checks_[key] = c;
    // The row counter runs on from the entries: six entries fill rows 0 to 5, so the boxes take
    // rows 6 to 8 in column 1.
    grid->addWidget(c, row++, 1);
  }
  end_record_dialog(this, grid, [this] { save(); });
  bind_window_geometry_persistence(this, service_.store(), "dialog.product", QStringLiteral("560x460"), 520, 420);
}

// Takes the bare key without the "product_" prefix and returns null for an unknown one.
QLineEdit* ProductDialog::entry(const std::string& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

QCheckBox* ProductDialog::check(const std::string& key) const {
  auto it = checks_.find(key);
  return it == checks_.end() ? nullptr : it->second;
}

// Collects the raw text and flags, lets build_product_payload check them, and hands the result to
// save_record with the service call and the page's callback.
void ProductDialog::save() {
  auto text = [this](const char* key) { return entries_.at(key)->text().toStdString(); };
  const settings::FormCheck check =
      settings::build_product_payload({.name = text("name"),
                                       .search_keyword = text("search_keyword"),
                                       .spec = text("spec"),
                                       .unit = text("unit"),
                                       .default_quantity = text("default_quantity"),
                                       .default_unit_price = text("default_unit_price"),
                                       .allow_quantity_edit = checks_.at("allow_quantity_edit")->isChecked(),
                                       .allow_price_edit = checks_.at("allow_price_edit")->isChecked(),
                                       .allow_amount_edit = checks_.at("allow_amount_edit")->isChecked()},
                                      record_ ? record_->id : std::string());
  save_record(
      this, check, [this](const Json& payload) { return service_.save_product(payload); }, on_saved_);
}

ProductsPage::ProductsPage(QWidget* parent, settings::SettingsService& service) : QWidget(parent), service_(service) {
  setObjectName(QStringLiteral("settings_page_products"));
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(8);
  root->addLayout(make_button_row(this, {{"从服务器同步商品", [this] { fetch_products(false); }},
                                         {"新增商品", [this] { open_product_dialog(); }},
                                         {"编辑商品", [this] { edit_selected_product(); }},
                                         {"删除商品", [this] { delete_selected_product(); }}}));
  // The last argument gives the table the same edit action as the button.
  table_ = make_catalog_table(this, PRODUCT_TABLE_COLUMNS, service_.store(), "settings.products", "product_table",
                              [this] { edit_selected_product(); });
  root->addWidget(table_, 1);
}

// Clears the table and rows_ together and fills them in one loop, so that an id read from a row
// leads to the record shown there. Iterators into rows_ are invalid afterwards.
void ProductsPage::refresh_products_from_local() {
  table_->clear();
  rows_.clear();
  for (const ProductRecord& p : service_.store().list_cached_products()) {
    add_table_row(table_, p.id, settings::product_row(p));
    rows_[p.id] = p;
  }
}

// On failure the table keeps its present rows. The silent flag suppresses both the error and the
// success message, but not the refresh.
void ProductsPage::fetch_products(bool silent) {
  int count = 0;
  try {
    count = service_.fetch_products();
  } catch (const std::exception& e) {
    if (!silent) prompter().error(this, QStringLiteral("同步失败"), qs(e.what()));
    return;
  }
  refresh_products_from_local();
  if (!silent) prompter().info(this, QStringLiteral("已同步"), QStringLiteral("已同步 %1 个商品").arg(count));
}

// Without a record the dialog starts as a new product. show() returns at once, so the result of
// editing arrives through the callback and not through the returned pointer.
ProductDialog* ProductsPage::open_product_dialog(std::optional<ProductRecord> record) {
  auto* dialog = new ProductDialog(this, service_, std::move(record), [this] { refresh_products_from_local(); });
  dialog->show();
  dialog->raise();
  return dialog;
}

ProductDialog* ProductsPage::edit_selected_product() {
  auto it = rows_.find(focused_row_id(table_));
  // An id that leads to no record ends the call, and the caller gets null.
  if (it == rows_.end()) return nullptr;
  return open_product_dialog(it->second);
}

void ProductsPage::delete_selected_product() {
  auto it = rows_.find(focused_row_id(table_));
  if (it == rows_.end()) return;
  // The record is copied because a refresh while the question is open would clear rows_ and leave
  // the iterator dangling.
  const ProductRecord product = it->second;
  if (!prompter().ask(this, QStringLiteral("确认删除"), QStringLiteral("确认删除商品「%1」？").arg(qs(product.name))))
    return;
  try {
    service_.delete_product(product.id);
  } catch (const std::exception& e) {
    // The table is left unchanged when the service call throws, so the row stays available for
    // another try.
    prompter().error(this, QStringLiteral("删除失败"), qs(e.what()));
    return;
  }
  refresh_products_from_local();
}

}  // namespace kavori::ui
