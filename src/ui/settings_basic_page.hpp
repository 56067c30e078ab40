#pragma once
// The settings page "基础设置": the default subject, the subject table with
// its dialog, and the e-mail settings group.
#include "settings/settings_service.hpp"
#include "ui/table_widgets.hpp"

#include <array>

#include <QScrollArea>

#include <functional>
#include <map>
#include <optional>
#include <string>

class QButtonGroup;
class QTreeWidget;
class QVBoxLayout;

namespace kavori::ui {

class EmailSettingsGroup;
class SubjectDialog;

inline constexpr std::array<TableColumn, 8> SUBJECT_TABLE_COLUMNS = {{
    {"is_default", "默认", 70},
    {"name", "主体名称", 220},
    {"tax_id", "税号", 180},
    {"province", "省份", 100},
    {"bank_name", "开户银行", 200},
    {"bank_account", "银行账号", 190},
    {"contact_name", "联系人", 110},
    {"contact_phone", "电话", 130},
}};

class BasicPage : public QScrollArea {
 public:
  // subjects_changed: after subjects were fetched, saved or deleted;
  // subject_deleted: after a deletion (its QR codes are gone from the cache).
  BasicPage(QWidget* parent, settings::SettingsService& service, std::function<void()> subjects_changed,
            std::function<void()> subject_deleted);

  void refresh_subjects_from_local();
  void fetch_subjects_and_regions();
  void fetch_regions(bool silent);
  void fetch_subjects(bool silent);
  void set_default_subject(const std::string& subject_id);
  SubjectDialog* open_subject_dialog(std::optional<SubjectRecord> record = std::nullopt);
  SubjectDialog* edit_selected_subject();
  void delete_selected_subject();

  QTreeWidget* subject_table() const { return table_; }
  QWidget* radio_box() const { return radio_box_; }
  EmailSettingsGroup* email_group() const { return email_; }
  std::string chosen_default_subject() const { return chosen_default_; }

 private:
  void after_subject_saved();

  settings::SettingsService& service_;
  std::function<void()> subjects_changed_;
  std::function<void()> subject_deleted_;
  QWidget* radio_box_;
  QVBoxLayout* radio_layout_;
  QButtonGroup* radio_group_;
  QTreeWidget* table_;
  EmailSettingsGroup* email_;
  std::map<std::string, SubjectRecord> rows_;
  std::string chosen_default_;
};

}  // namespace kavori::ui
