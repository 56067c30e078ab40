/*
 * Pairs a page that lists QrcodeRecord rows with a dialog that takes one record, or none, plus the
 * subjects and products to choose from. Both hold SettingsService by reference, so it has to be
 * alive whenever either of them calls it. The dialog receives its lists by value: later changes to
 * the caller's lists do not reach a dialog already open.
 */
#pragma once
// The settings page "二维码设置": the QR code table, the QR code dialog
// binding a subject and a default product, the PNG download and deletion.
#include "settings/settings_service.hpp"
#include "ui/table_widgets.hpp"

#include <QDialog>
#include <QWidget>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QTreeWidget;

namespace kavori::ui {

// add_table_row fills cells by position, so texts passed to it for this table must follow this
// order. The starting widths add up to 180 + 220 + 220 + 110 + 520 = 1250. Adding a column also
// means raising the array size of 5.
inline constexpr std::array<TableColumn, 5> QRCODE_TABLE_COLUMNS = {{
    {"name", "二维码名称", 180},
    {"invoice_subject_name", "绑定开票主体", 220},
    {"default_product_name", "默认商品", 220},
    {"allow_buyer_email_blank", "邮箱留空", 110},
    {"scan_url", "扫码链接", 520},
}};

class QrcodeDialog : public QDialog {
 public:
  QrcodeDialog(QWidget* parent, settings::SettingsService& service, std::optional<QrcodeRecord> record,
               std::vector<SubjectRecord> subjects, std::vector<ProductRecord> products,
               std::function<void()> on_saved);
  QLineEdit* name_entry() const { return name_; }
  QComboBox* subject_box() const { return subject_; }
  QComboBox* product_box() const { return product_; }
  QCheckBox* allow_blank_check() const { return allow_blank_; }
  void save();

 private:
  settings::SettingsService& service_;
  std::optional<QrcodeRecord> record_;
  std::vector<SubjectRecord> subjects_;
  std::vector<ProductRecord> products_;
  std::function<void()> on_saved_;
  QLineEdit* name_;
  QComboBox *subject_, *product_;
  QCheckBox* allow_blank_;
};

class QrcodesPage : public QWidget {
 public:
  QrcodesPage(QWidget* parent, settings::SettingsService& service);

  void refresh_qrcodes_from_local();
  void fetch_qrcodes(bool silent);
  // nullptr when a precondition refused it.
  QrcodeDialog* open_qrcode_dialog(std::optional<QrcodeRecord> record = std::nullopt);
  QrcodeDialog* edit_selected_qrcode();
  void download_selected_qrcode();
  void delete_selected_qrcode();
  QTreeWidget* table() const { return table_; }

 private:
  settings::SettingsService& service_;
  QTreeWidget* table_;
  std::map<std::string, QrcodeRecord> rows_;
};

}  // namespace kavori::ui
