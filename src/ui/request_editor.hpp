#pragma once
// The request editor ("订单信息"): one invoice request with its buyer fields,
// note and lines, saved locally at once and to the service in the
// background, or saved and approved in one step. Works on its own copy of the
// request until one of the two buttons is pressed.
#include "core/json.hpp"

#include <QDialog>
#include <QPointer>

#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;

namespace kavori {
class ClientStore;
}

namespace kavori::ui {

class ReviewTab;

inline constexpr const char* REQUEST_EDITOR_GEOMETRY_KEY = "dialog.request_editor";
inline constexpr const char* REVIEW_ITEM_EDITOR_GEOMETRY_KEY = "dialog.review_item_editor";
inline constexpr const char* REQUEST_EDITOR_ITEMS_TABLE_KEY = "review.editor_items";

inline const QString REQUEST_SAVED_LOCALLY_STATUS = QStringLiteral("订单已保存到本地，正在异步同步 VPS。");
inline const QString REQUEST_SAVED_AND_QUEUED_STATUS = QStringLiteral("订单已保存并加入审核队列，正在同步服务器。");

class ReviewItemEditor;

class RequestEditor : public QDialog {
 public:
  // Visible columns of the lines table, left to right (headings in HEADINGS).
  static const QStringList COLUMNS;
  static const QStringList HEADINGS;

  RequestEditor(ReviewTab& tab, Json request, QWidget* parent);

  const std::string& request_id() const { return request_id_; }
  const Json& request() const { return request_; }
  ClientStore& tab_store() const;

  // The review payload of what the dialog holds now.
  Json collect_payload() const;
  void save();              // "保存"
  void save_and_approve();  // "保存并审核"
  // The line editor for the focused row; nullptr when no row is focused.
  ReviewItemEditor* open_item_editor();

  // The values of every row (eight members each), top to bottom.
  const std::vector<Json>& rows() const { return rows_; }
  Json& row_values(int row) { return rows_.at(static_cast<size_t>(row)); }
  // Shows a row's values in the table.
  void refresh_row_display(int row);

  QLabel* account_label() const { return account_label_; }
  QLabel* subject_label() const { return subject_label_; }
  QLabel* time_label() const { return time_label_; }
  QLineEdit* buyer_name_entry() const { return buyer_name_; }
  QLineEdit* buyer_tax_id_entry() const { return buyer_tax_id_; }
  QLineEdit* buyer_email_entry() const { return buyer_email_; }
  QLineEdit* buyer_phone_entry() const { return buyer_phone_; }
  QLineEdit* total_amount_entry() const { return total_amount_; }
  QPlainTextEdit* note_box() const { return note_; }
  QTreeWidget* items_tree() const { return items_; }
  QPushButton* edit_item_button() const { return edit_item_button_; }
  QPushButton* cancel_button() const { return cancel_button_; }
  QPushButton* save_and_approve_button() const { return save_approve_button_; }
  QPushButton* save_button() const { return save_button_; }
  ReviewItemEditor* current_item_editor() const { return item_editor_; }

 private:
  // Writes the payload into a copy of the request and stores it.
  void store_locally(const Json& payload);

  ReviewTab& tab_;
  Json request_;
  std::string request_id_;
  std::vector<Json> rows_;

  QLabel* account_label_ = nullptr;
  QLabel* subject_label_ = nullptr;
  QLabel* time_label_ = nullptr;
  QLineEdit* buyer_name_ = nullptr;
  QLineEdit* buyer_tax_id_ = nullptr;
  QLineEdit* buyer_email_ = nullptr;
  QLineEdit* buyer_phone_ = nullptr;
  QLineEdit* total_amount_ = nullptr;
  QPlainTextEdit* note_ = nullptr;
  QTreeWidget* items_ = nullptr;
  QPushButton* edit_item_button_ = nullptr;
  QPushButton* cancel_button_ = nullptr;
  QPushButton* save_approve_button_ = nullptr;
  QPushButton* save_button_ = nullptr;
  QPointer<ReviewItemEditor> item_editor_;
};

// "修改商品明细": one entry per visible column of the lines table; typing
// changes the row's values directly.
class ReviewItemEditor : public QDialog {
 public:
  ReviewItemEditor(RequestEditor& editor, int row, QWidget* parent);
  int row() const { return row_; }
  // Entry of a column name ("product_name", ...), nullptr for others.
  QLineEdit* entry(const QString& column) const;
  QPushButton* save_button() const { return save_button_; }
  void save();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  RequestEditor& editor_;
  int row_;
  std::vector<std::pair<QString, QLineEdit*>> entries_;
  QPushButton* save_button_ = nullptr;
};

}  // namespace kavori::ui
