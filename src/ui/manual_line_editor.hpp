#pragma once
// The manual-entry section's line editor "修改商品明细": one product line with
// live arithmetic.
#include "manual/entry_model.hpp"
#include "store/client_store.hpp"

#include <QDialog>

#include <functional>
#include <map>
#include <string>

class QComboBox;
class QLineEdit;
class QPushButton;

namespace kavori::ui {

inline constexpr const char* MANUAL_ENTRY_EDITOR_KEY = "manual_entry.item_editor";

// Saving hands the new line to on_saved and closes.
class ManualLineEditorDialog : public QDialog {
 public:
  ManualLineEditorDialog(QWidget* parent, ClientStore& store, const manual::ManualEntryModel& model,
                         const InvoiceLine& line, std::function<void(InvoiceLine)> on_saved);
  QComboBox* product_combo() const { return product_; }
  QLineEdit* field(const std::string& key) const;
  QPushButton* save_button() const { return save_; }
  QPushButton* cancel_button() const { return cancel_; }
  void save();

 private:
  void on_product_chosen(const QString& label);
  void on_numbers_edited();
  std::string value(const char* key) const;

  manual::ManualEntryModel model_;  // a copy: the dialog may outlive the section
  std::function<void(InvoiceLine)> on_saved_;
  QComboBox* product_ = nullptr;
  std::map<std::string, QLineEdit*> fields_;
  QPushButton* save_ = nullptr;
  QPushButton* cancel_ = nullptr;
  bool filling_ = false;
};

}  // namespace kavori::ui
