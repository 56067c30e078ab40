#include "ui/settings_widgets.hpp"

#include "ui/palette.hpp"

#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace kavori::ui {

QTreeWidget* make_settings_table(QWidget* parent, std::span<const TableColumn> columns, ClientStore& store,
                                 const std::string& key, int rows, const char* object_name) {
  auto* table = new QTreeWidget(parent);
  table->setObjectName(QString::fromUtf8(object_name));
  set_up_column_table(table, columns, store, key);
  set_table_rows(table, rows);
  return table;
}

void set_table_rows(QTreeWidget* table, int rows) {
  // The style's padding makes rows taller than the font; measure a real row when there is one.
  const int measured = table->topLevelItemCount() > 0 ? table->sizeHintForRow(0) : 0;
  const int row_height = std::max({QFontMetrics(table->font()).height() + 14, measured, 32});
  const int scrollbar = table->horizontalScrollBar()->sizeHint().height();
  table->setFixedHeight(table->header()->sizeHint().height() + rows * row_height + scrollbar + 2 * table->frameWidth());
}

void add_table_row(QTreeWidget* table, const std::string& id, const std::vector<std::string>& texts) {
  auto* item = new QTreeWidgetItem(table);
  item->setData(0, Qt::UserRole, qs(id));
  for (int c = 0; c < static_cast<int>(texts.size()); ++c) {
    item->setText(c, qs(texts[c]));
    item->setTextAlignment(c, Qt::AlignCenter);
  }
}

std::string focused_row_id(const QTreeWidget* table) {
  const QTreeWidgetItem* item = table->currentItem();
  return item ? item->data(0, Qt::UserRole).toString().toStdString() : std::string();
}

QLineEdit* make_entry(QWidget* parent, int chars, const char* object_name, bool masked) {
  auto* entry = new QLineEdit(parent);
  entry->setObjectName(QString::fromUtf8(object_name));
  if (masked) entry->setEchoMode(QLineEdit::Password);
  entry->setFixedWidth(QFontMetrics(entry->font()).averageCharWidth() * chars + 16);
  return entry;
}

QGroupBox* make_group(QWidget* parent, const QString& title, const char* object_name) {
  auto* group = new QGroupBox(title, parent);
  group->setObjectName(QString::fromUtf8(object_name));
  return group;
}

QLabel* make_page_title(QWidget* parent, const QString& text) {
  auto* title = new QLabel(text, parent);
  title->setFont(ui_font(14, true));
  return title;
}

}  // namespace kavori::ui
