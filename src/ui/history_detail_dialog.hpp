#pragma once
// The details of one finished invoice task ("历史订单详情"): read-only fields,
// the product lines, and the buttons that send the invoice again to the
// buyer's address or to a new one.
#include "store/client_store.hpp"
#include "ui/table_widgets.hpp"

#include <QDialog>

#include <array>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace kavori::ui {

// Label and task member of each read-only field, top to bottom.
inline constexpr std::array<std::pair<const char*, const char*>, 11> HISTORY_DETAIL_FIELDS = {{
    {"公司名称", "buyer_name"},
    {"税号", "buyer_tax_id"},
    {"邮箱", "buyer_email"},
    {"开票主体", "invoice_subject_name"},
    {"总金额", "total_amount"},
    {"发票号码", "invoice_number"},
    {"状态", "status"},
    {"发票文件路径", "local_pdf_path"},
    {"失败原因", "failure_reason"},
    {"创建时间", "created_at"},
    {"更新时间", "updated_at"},
}};
inline constexpr int HISTORY_DETAIL_ENTRY_CHARS = 78;
inline constexpr std::array<TableColumn, 4> HISTORY_DETAIL_ITEM_COLUMNS = {{
    {"product_name", "商品名称", 160},
    {"quantity", "数量", 100},
    {"unit_price", "单价", 100},
    {"amount", "金额", 100},
}};
inline constexpr int HISTORY_DETAIL_ITEM_ROWS = 5;
inline constexpr const char* HISTORY_DETAIL_ITEMS_KEY = "history.detail_items";

// The field texts by task member: total without trailing zeros, the status
// label, both times to the second in China time.
std::map<std::string, std::string> history_detail_values(const TaskRecord& task);
// One row per line: name, and the three numbers without trailing zeros.
std::vector<std::array<std::string, 4>> history_detail_item_rows(const TaskRecord& task);

class HistoryDetailDialog : public QDialog {
 public:
  // What the two send buttons do, given by the section.
  struct Actions {
    std::function<void(HistoryDetailDialog&)> resend;
    std::function<void(HistoryDetailDialog&)> change_address;
  };
  HistoryDetailDialog(QWidget* parent, ClientStore& store, TaskRecord task, Actions actions);

  const TaskRecord& task() const { return task_; }
  // Shows a new address in the "邮箱" field (after a changed address was kept).
  void show_buyer_email(const std::string& email);

  QLineEdit* field(const std::string& member) const;
  QTreeWidget* items_table() const { return items_table_; }
  QPushButton* button(const QString& text) const;

 private:
  TaskRecord task_;
  Actions actions_;
  std::map<std::string, QLineEdit*> fields_;
  QTreeWidget* items_table_ = nullptr;
};

}  // namespace kavori::ui
