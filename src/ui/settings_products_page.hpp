/*
 * Declares a table page and the dialog it opens for one product, linked by a callback that the
 * dialog gets for a finished save. Both hold references to a service that must outlive them.
 */
#pragma once
// The settings page "商品设置": the product table from the local cache and the
// product dialog; every change goes to the service first.
#include "settings/settings_service.hpp"
#include "ui/table_widgets.hpp"

#include <QDialog>
#include <QWidget>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>

// Pointers to these classes are all the header needs; the source file includes the full types.
class QCheckBox;
class QLineEdit;
class QTreeWidget;

namespace kavori::ui {

// The size is part of the type: a tenth entry needs a 10 here or the code does not compile. The
// keys follow the order of the dialog's fields.
inline constexpr std::array<TableColumn, 9> PRODUCT_TABLE_COLUMNS = {{
    {"name", "商品名称", 190},
    {"search_keyword", "税局搜索关键词", 190},
    {"spec", "规格型号", 150},
    {"unit", "单位", 110},
    {"default_quantity", "默认数量", 110},
    {"default_unit_price", "默认单价", 110},
    {"allow_quantity_edit", "允许改数量", 110},
    {"allow_price_edit", "允许改单价", 110},
    {"allow_amount_edit", "允许改金额", 110},
}};

class ProductDialog : public QDialog {
 public:
  ProductDialog(QWidget* parent, settings::SettingsService& service, std::optional<ProductRecord> record,
                std::function<void()> on_saved);
  QLineEdit* entry(const std::string& key) const;
  QCheckBox* check(const std::string& key) const;
  void save();

 private:
  settings::SettingsService& service_;
  // Empty for a new product; otherwise the dialog's own copy, whose id goes into the payload.
  std::optional<ProductRecord> record_;
  std::function<void()> on_saved_;
  // Lookup only; the widgets belong to their Qt parent.
  std::map<std::string, QLineEdit*> entries_;
  std::map<std::string, QCheckBox*> checks_;
};

class ProductsPage : public QWidget {
 public:
  ProductsPage(QWidget* parent, settings::SettingsService& service);

  void refresh_products_from_local();
  void fetch_products(bool silent);
  ProductDialog* open_product_dialog(std::optional<ProductRecord> record = std::nullopt);
  ProductDialog* edit_selected_product();
  void delete_selected_product();
  QTreeWidget* table() const { return table_; }

 private:
  settings::SettingsService& service_;
  QTreeWidget* table_;
  // Records by product id, rebuilt together with the table.
  std::map<std::string, ProductRecord> rows_;
};

}  // namespace kavori::ui
