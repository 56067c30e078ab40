#pragma once
// The dialog "新增开票主体" / "编辑开票主体": the subject's fields, the province
// from this run's tax regions and the tax-site address shown beside it.
#include "settings/settings_service.hpp"
#include "store/client_store.hpp"

#include <QDialog>

#include <functional>
#include <map>
#include <optional>
#include <string>

class QComboBox;
class QLineEdit;

namespace kavori::ui {

class SubjectDialog : public QDialog {
 public:
  SubjectDialog(QWidget* parent, settings::SettingsService& service, std::optional<SubjectRecord> record,
                std::function<void()> on_saved);

  QLineEdit* entry(const std::string& key) const;
  QComboBox* province_box() const { return province_; }
  QLineEdit* tax_url_entry() const { return tax_url_; }
  void save();

 private:
  void show_tax_url();

  settings::SettingsService& service_;
  std::optional<SubjectRecord> record_;
  std::function<void()> on_saved_;
  std::map<std::string, QLineEdit*> entries_;
  QComboBox* province_;
  QLineEdit* tax_url_;
};

}  // namespace kavori::ui
