#pragma once
// ManualEntryTab: the section where the merchant creates an invoice task
// directly: subject, default product, buyer (looked up as it is typed), the
// product lines and a note, or all of it recognised from pasted text. The
// rules live in manual/; this is layout and wiring. Network calls run in the
// background and come back through the section's GuiHandle.
#include "core/background.hpp"
#include "core/json.hpp"
#include "manual/entry_model.hpp"
#include "manual/entry_service.hpp"
#include "store/client_store.hpp"
#include "ui/main_window.hpp"
#include "ui/manual_line_editor.hpp"
#include "ui/section.hpp"
#include "ui/table_widgets.hpp"

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;

namespace kavori::ui {

inline constexpr std::array<TableColumn, 6> MANUAL_ENTRY_ITEM_COLUMNS = {{
    {"product_name", "商品", 260},
    {"spec", "规格型号", 150},
    {"unit", "单位", 90},
    {"quantity", "数量", 90},
    {"unit_price", "单价", 120},
    {"amount", "金额", 130},
}};
inline constexpr const char* MANUAL_ENTRY_TABLE_KEY = "manual_entry.items";
inline constexpr int MANUAL_ENTRY_TABLE_ROWS = 10;
inline constexpr int MANUAL_ENTRY_FIELD_CHARS = 42;

class ManualEntryTab : public ClientSection {
 public:
  ManualEntryTab(QWidget* parent, std::shared_ptr<ClientStore> store, ApiFactory api_factory,
                 std::function<void()> on_task_created);

  void on_subjects_changed() override { refresh_local_reference_data(); }
  // Reloads the reference lists from the caches.
  void refresh_local_reference_data();
  // Called when the bootstrap brought other subjects than the caches held:
  // the window passes the change on to every section's subject filter.
  void set_on_subjects_fetched(std::function<void()> fn) { on_subjects_fetched_ = std::move(fn); }

  // -- actions ----------------------------------------------------------------
  void add_line();
  ManualLineEditorDialog* edit_selected_line();
  void delete_selected_line();
  void save();
  void clear_form();
  void start_ai_recognition();

  // -- state and widgets (tests, screenshots) ---------------------------------
  const manual::ManualEntryModel& model() const { return model_; }
  QComboBox* subject_combo() const { return subject_; }
  QComboBox* product_combo() const { return product_; }
  QComboBox* buyer_combo() const { return buyer_; }
  QLineEdit* tax_id_entry() const { return tax_id_; }
  QComboBox* email_combo() const { return email_; }
  QPlainTextEdit* note_box() const { return note_; }
  QTreeWidget* items_table() const { return table_; }
  QLabel* total_label() const { return total_; }
  QPlainTextEdit* ai_text_box() const { return ai_text_; }
  QPushButton* ai_button() const { return ai_button_; }
  QLabel* ai_quota_label() const { return ai_quota_; }
  QLabel* ai_status_label() const { return ai_status_; }
  QPushButton* button(const QString& text) const;
  // Buyer look-up answers that came back, kept or dropped.
  int buyer_answers_received() const { return buyer_answers_; }
  bool saving() const { return saving_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build();
  QWidget* build_form_panel();
  QWidget* build_ai_panel();
  QWidget* build_items_panel();
  void show_reference_lists(const manual::ReferenceLists& lists);
  void show_lists();
  void redraw_lines();
  void start_bootstrap();
  void on_buyer_typed();
  void on_buyer_answer(const std::string& query, const Json& buyers);
  void on_buyer_chosen(const QString& name);
  void show_ai_quota(const Json& policy);
  void show_ai_failure(const std::string& message);
  void apply_ai_result(const std::string& job_id, const Json& result);

  std::shared_ptr<ClientStore> store_;
  ApiFactory api_factory_;
  std::function<void()> on_task_created_;
  std::function<void()> on_subjects_fetched_;
  std::vector<std::string> offered_subjects_;  // ids and names of the cached subjects when last read
  manual::ManualEntryModel model_;
  GuiHandle gui_{this};
  bool showing_ = false;  // lists being put into the combo boxes
  bool saving_ = false;
  int buyer_answers_ = 0;

  QComboBox* subject_ = nullptr;
  QComboBox* product_ = nullptr;
  QComboBox* buyer_ = nullptr;
  QLineEdit* tax_id_ = nullptr;
  QComboBox* email_ = nullptr;
  QPlainTextEdit* note_ = nullptr;
  QTreeWidget* table_ = nullptr;
  QLabel* total_ = nullptr;
  QPushButton* save_button_ = nullptr;
  QPlainTextEdit* ai_text_ = nullptr;
  QPushButton* ai_button_ = nullptr;
  QLabel* ai_quota_ = nullptr;
  QLabel* ai_status_ = nullptr;
};

// Installs the section into the window's hooks (before the window is built).
void install_manual_section(AppHooks& hooks);
ManualEntryTab* manual_entry_tab_of(const MerchantClientApp& app);

}  // namespace kavori::ui
