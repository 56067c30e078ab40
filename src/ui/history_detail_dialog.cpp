/*
 * Shows one task record as read-only fields and a table of product lines, with buttons for sending
 * its invoice again. Two free functions first turn the record into display texts, and the
 * constructor pours these into widgets. The dialog works on its own copy of the task and leaves
 * the sending to the callbacks in Actions, which get the dialog itself and read the task from it.
 * After an address change show_buyer_email updates copy and field together.
 */
#include "ui/history_detail_dialog.hpp"

#include "core/qt_text.hpp"

#include "core/formatting.hpp"
#include "ui/form_dialog.hpp"
#include "ui/style.hpp"
#include "ui/tasks_tab.hpp"
#include "ui/window_geometry.hpp"

#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace kavori::ui {
namespace {}  // namespace

// The keys must cover the member names in HISTORY_DETAIL_FIELDS, because the constructor looks
// them up with at(), which throws on a missing one.
std::map<std::string, std::string> history_detail_values(const TaskRecord& task) {
  return {
      {"buyer_name", task.buyer_name},
      {"buyer_tax_id", task.buyer_tax_id},
      {"buyer_email", task.buyer_email},
      {"invoice_subject_name", task.invoice_subject_name},
      {"total_amount", format_decimal_display(task.total_amount)},
      {"invoice_number", task.invoice_number},
      {"status", task_status_label(task.status)},
      {"local_pdf_path", task.local_pdf_path},
      {"failure_reason", task.failure_reason},
      {"created_at", format_client_datetime(task.created_at, true)},
      {"updated_at", format_client_datetime(task.updated_at, true)},
  };
}

std::vector<std::array<std::string, 4>> history_detail_item_rows(const TaskRecord& task) {
  std::vector<std::array<std::string, 4>> rows;
  // Items that are not a JSON array give an empty table rather than an error.
  if (!task.items.is_array()) return rows;
  for (const Json& line : task.items) {
    // Entries that are not objects are skipped, so the table can have fewer rows than the array
    // has entries.
    if (!line.is_object()) continue;
    rows.push_back({json_text(line, "product_name"), format_quantity_display(json_text(line, "quantity")),
                    format_decimal_display(json_text(line, "unit_price")),
                    format_decimal_display(json_text(line, "amount"))});
  }
  return rows;
}

HistoryDetailDialog::HistoryDetailDialog(QWidget* parent, ClientStore& store, TaskRecord task, Actions actions)
    : QDialog(parent), task_(std::move(task)), actions_(std::move(actions)) {
  auto* root = begin_dialog(this, "history_detail", QStringLiteral("历史订单详情"), 12);

  auto* grid = new QGridLayout();
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(8);
  const auto values = history_detail_values(task_);
  int row = 0;
  // The order of HISTORY_DETAIL_FIELDS sets the order of the rows; the map from
  // history_detail_values is sorted by key and only serves the lookup.
  for (const auto& [label, member] : HISTORY_DETAIL_FIELDS) {
    grid->addWidget(new QLabel(QString::fromUtf8(label), this), row, 0);
    auto* entry = new QLineEdit(qs(values.at(member)), this);
    entry->setObjectName(QString::fromUtf8(member));
    entry->setReadOnly(true);
    entry->setCursorPosition(0);
    const QFontMetrics fm(entry->font());
    // 78 characters where the dialog is that wide; a narrower one shrinks it.
    entry->setMinimumWidth(fm.averageCharWidth() * 40);
    // With an average character of 7 px the entry may be 280 to 562 px wide (7 * 40, and 7 * 78 +
    // 16).
    entry->setMaximumWidth(fm.averageCharWidth() * HISTORY_DETAIL_ENTRY_CHARS + 16);
    entry->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    grid->addWidget(entry, row, 1);
    // Kept by member name for field() and show_buyer_email.
    fields_[member] = entry;
    ++row;
  }
  // The entries take the width first; what they leave stays right of them.
  grid->setColumnStretch(1, 10);
  // Column 2 holds no widget; it exists to take up spare width. At 10 to 1 the entries grow until
  // they reach their maximum.
  grid->setColumnStretch(2, 1);
  root->addLayout(grid);

  auto* box = new QGroupBox(QStringLiteral("商品明细"), this);
  auto* box_layout = new QVBoxLayout(box);
  box_layout->setContentsMargins(8, 8, 8, 8);
  items_table_ = new QTreeWidget(box);
  items_table_->setObjectName(QStringLiteral("history_detail_items"));
  set_up_column_table(items_table_, HISTORY_DETAIL_ITEM_COLUMNS, store, HISTORY_DETAIL_ITEMS_KEY,
                      Qt::AlignLeft | Qt::AlignVCenter);
  // Both scrollbars only when the lines need them.
  items_table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Room for the header, five rows counted at 32 px (160 px) and the frame at top and bottom.
  items_table_->setMinimumHeight(items_table_->header()->sizeHint().height() + HISTORY_DETAIL_ITEM_ROWS * 32 +
                                 2 * items_table_->frameWidth());
  for (const auto& cells : history_detail_item_rows(task_)) {
    // Passing the table as parent appends the item to it, so no separate add call is needed.
    auto* item = new QTreeWidgetItem(items_table_);
    for (int c = 0; c < static_cast<int>(cells.size()); ++c) item->setText(c, qs(cells[c]));
  }
  box_layout->addWidget(items_table_);
  root->addWidget(box, 1);

  auto* buttons = new QHBoxLayout();
  auto* change = new QPushButton(QStringLiteral("更改邮箱发送发票"), this);
  change->setObjectName(QStringLiteral("history_change_address"));
  connect(change, &QPushButton::clicked, this, [this] {
    if (actions_.change_address) actions_.change_address(*this);
  });
  // A missing callback greys the button out; the check inside the handler guards the call itself.
  change->setEnabled(static_cast<bool>(actions_.change_address));
  buttons->addWidget(change);
  buttons->addStretch(1);
  auto* resend = new QPushButton(QStringLiteral("再次邮箱发送发票"), this);
  resend->setObjectName(QStringLiteral("history_resend"));
  apply_style(resend, QStringLiteral("Primary.TButton"));
  connect(resend, &QPushButton::clicked, this, [this] {
    if (actions_.resend) actions_.resend(*this);
  });
  resend->setEnabled(static_cast<bool>(actions_.resend));
  buttons->addWidget(resend);
  buttons->addSpacing(8);
  auto* close_button = new QPushButton(QStringLiteral("关闭"), this);
  close_button->setObjectName(QStringLiteral("history_detail_close"));
  connect(close_button, &QPushButton::clicked, this, [this] { close(); });
  buttons->addWidget(close_button);
  root->addLayout(buttons);

  bind_window_geometry_persistence(this, store, "dialog.history_detail", QStringLiteral("900x720"), 760, 620);
}

void HistoryDetailDialog::show_buyer_email(const std::string& email) {
  // The copy must change along with the field: the resend callback reads task(), and would
  // otherwise still see the old address.
  task_.buyer_email = email;
  // at() relies on "buyer_email" being one of HISTORY_DETAIL_FIELDS.
  fields_.at("buyer_email")->setText(qs(email));
}

// Answers null for an unknown member instead of throwing.
QLineEdit* HistoryDetailDialog::field(const std::string& member) const {
  auto it = fields_.find(member);
  return it == fields_.end() ? nullptr : it->second;
}

// Searches child widgets at any depth by their exact visible text, so changing a caption changes
// what callers find.
QPushButton* HistoryDetailDialog::button(const QString& text) const {
  for (QPushButton* b : findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

}  // namespace kavori::ui
