#pragma once
// The task editor: corrects a waiting invoice task before it is issued, or
// settles it by hand (status "开票成功"). Saving writes the task marked for
// edit upload. Its line editor edits one product line with live arithmetic.
#include "core/formatting.hpp"
#include "store/client_store.hpp"
#include "ui/table_widgets.hpp"

#include <QDialog>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QLineEdit;
class QPushButton;
class QRadioButton;
class QTreeWidget;

namespace kavori::ui {

// The visible columns of a line, in order.
inline constexpr std::array<TableColumn, 6> TASK_EDITOR_ITEM_COLUMNS = {{
    {"product_name", "品名", 170},
    {"spec", "规格", 90},
    {"unit", "单位", 90},
    {"quantity", "数量", 90},
    {"unit_price", "单价", 90},
    {"amount", "总金额", 90},
}};
inline constexpr int TASK_EDITOR_VISIBLE_ITEM_ROWS = 8;

// The six edited fields, in their grid order.
inline constexpr std::array<TableColumn, 6> TASK_EDITOR_FIELDS = {{
    {"buyer_name", "购方名称", 32},
    {"buyer_tax_id", "购方税号", 32},
    {"buyer_email", "购方邮箱", 32},
    {"total_amount", "金额", 32},
    {"note", "备注", 32},
    {"invoice_subject_name", "开票主体", 32},
}};

// A line's member by column key (product_name, spec, unit, quantity,
// unit_price, amount).
std::string& line_member(InvoiceLine& line, const std::string& key);
// A line as the editor takes it in: unit "项" when empty, the three amounts
// normalised.
InvoiceLine editor_line(InvoiceLine line);
// True when the text reads as a number above zero.
bool is_positive_number(const std::string& text);

class TaskLineEditorDialog : public QDialog {
 public:
  // Edits `line` in place; on_saved runs after "保存" recomputed it.
  TaskLineEditorDialog(QWidget* parent, ClientStore& store, std::shared_ptr<InvoiceLine> line,
                       std::function<void()> on_saved);
  QLineEdit* entry(const std::string& key) const;
  QPushButton* button(const QString& text) const;
  void compute_from_price();
  void compute_from_amount();
  void save();

 private:
  void on_edited(const std::string& key, const QString& text);
  void show_line();

  std::shared_ptr<InvoiceLine> line_;
  std::function<void()> on_saved_;
  std::map<std::string, QLineEdit*> entries_;
  bool updating_ = false;
};

class IssueConfirmBox;

class TaskEditorDialog : public QDialog {
 public:
  // data_dir holds the PDF folders a hand-downloaded PDF is copied into.
  TaskEditorDialog(QWidget* parent, std::shared_ptr<ClientStore> store, TaskRecord task,
                   std::function<void()> sync_results = {}, std::function<void()> reload = {},
                   std::filesystem::path data_dir = {});

  // "保存": true when written (the dialog then closes).
  bool save();
  // Opens the line editor for a line (nullptr for a bad index).
  TaskLineEditorDialog* open_line_editor(int index);
  // "修改选中商品": the focused line, nothing without one.
  TaskLineEditorDialog* edit_selected_line();

  QLineEdit* field(const std::string& key) const;
  QRadioButton* pending_radio() const { return pending_radio_; }
  QRadioButton* success_radio() const { return success_radio_; }
  QTreeWidget* items_table() const { return items_table_; }
  // The two answers for a task whose invoice may exist; nullptr for others.
  IssueConfirmBox* issue_confirm_box() const { return issue_confirm_; }
  // "查看失败截图", present when the task left failure evidence.
  QPushButton* evidence_button() const { return evidence_button_; }
  const std::vector<std::shared_ptr<InvoiceLine>>& lines() const { return lines_; }
  const TaskRecord& task() const { return task_; }

 private:
  void redraw_row(int index);
  void on_total_changed(const QString& text);
  void after_line_saved(int index);

  std::shared_ptr<ClientStore> store_;
  TaskRecord task_;
  std::function<void()> sync_results_;
  std::function<void()> reload_;
  std::vector<std::shared_ptr<InvoiceLine>> lines_;
  std::map<std::string, QLineEdit*> fields_;
  QRadioButton* pending_radio_ = nullptr;
  QRadioButton* success_radio_ = nullptr;
  QTreeWidget* items_table_ = nullptr;
  IssueConfirmBox* issue_confirm_ = nullptr;
  QPushButton* evidence_button_ = nullptr;
  bool following_total_ = false;
};

}  // namespace kavori::ui
