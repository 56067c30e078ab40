/*
 * Provides the tables, entries, button rows and dialog ends that the settings pages are put
 * together from. Table rows carry their record id in hidden item data, written by add_table_row
 * and read back by focused_row_id. A record dialog is closed off by end_record_dialog, whose
 * button runs the dialog's own save, which in turn can pass its checked form to save_record.
 */
#include "ui/settings_widgets.hpp"

#include "ui/palette.hpp"
#include "ui/prompter.hpp"
#include "ui/style.hpp"

#include <QDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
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

// Fixes the height to header, rows, horizontal scrollbar and frame. With a header of 30, 16 rows
// of 32, a scrollbar of 14 and a frame of 1, that is 30 + 512 + 14 + 2 = 558 px. An empty table
// has no row to measure, so call this again after filling it if the real row height matters.
void set_table_rows(QTreeWidget* table, int rows) {
  // The style's padding makes rows taller than the font; measure a real row when there is one.
  const int measured = table->topLevelItemCount() > 0 ? table->sizeHintForRow(0) : 0;
  const int row_height = std::max({QFontMetrics(table->font()).height() + 14, measured, 32});
  const int scrollbar = table->horizontalScrollBar()->sizeHint().height();
  table->setFixedHeight(table->header()->sizeHint().height() + rows * row_height + scrollbar + 2 * table->frameWidth());
}

// Creating the item with the table as parent appends it. Texts go into columns from the left, and
// columns beyond the list stay blank.
void add_table_row(QTreeWidget* table, const std::string& id, const std::vector<std::string>& texts) {
  auto* item = new QTreeWidgetItem(table);
  item->setData(0, Qt::UserRole, qs(id));
  for (int c = 0; c < static_cast<int>(texts.size()); ++c) {
    item->setText(c, qs(texts[c]));
    item->setTextAlignment(c, Qt::AlignCenter);
  }
}

// Follows the current item, which is not the same as the selection. A row added with an empty id
// also gives "".
std::string focused_row_id(const QTreeWidget* table) {
  const QTreeWidgetItem* item = table->currentItem();
  return item ? item->data(0, Qt::UserRole).toString().toStdString() : std::string();
}

QLineEdit* make_entry(QWidget* parent, int chars, const char* object_name, bool masked) {
  auto* entry = new QLineEdit(parent);
  entry->setObjectName(QString::fromUtf8(object_name));
  if (masked) entry->setEchoMode(QLineEdit::Password);
  // For 40 characters averaging 7 px the width is 40 * 7 + 16 = 296 px.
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

// The buttons belong to `parent`, but the returned layout has no owner until the caller adds it to
// another layout.
QHBoxLayout* make_button_row(QWidget* parent, std::initializer_list<RowButton> buttons) {
  auto* row = new QHBoxLayout();
  row->setSpacing(8);
  for (const RowButton& b : buttons) {
    auto* button = new QPushButton(QString::fromUtf8(b.text), parent);
    QObject::connect(button, &QPushButton::clicked, parent, b.on_click);
    row->addWidget(button);
  }
  row->addStretch(1);
  return row;
}

QTreeWidget* make_catalog_table(QWidget* page, std::span<const TableColumn> columns, ClientStore& store,
                                const std::string& key, const char* object_name, std::function<void()> on_open) {
  QTreeWidget* table = make_settings_table(page, columns, store, key, SETTINGS_CATALOG_TABLE_ROWS, object_name);
  // make_settings_table fixed the height, which sets both minimum and maximum. Lifting both lets
  // the layout stretch the table; a later set_table_rows would pin it again.
  table->setMinimumHeight(0);
  table->setMaximumHeight(QWIDGETSIZE_MAX);
  // The signal's item and column are dropped, so on_open has to find the row itself, for example
  // with focused_row_id.
  QObject::connect(table, &QTreeWidget::itemDoubleClicked, page, std::move(on_open));
  return table;
}

void end_record_dialog(QDialog* dialog, QGridLayout* grid, std::function<void()> save) {
  // The cast is unchecked: the dialog must already have a QVBoxLayout as its layout, so
  // begin_form_dialog comes first.
  auto* root = static_cast<QVBoxLayout*>(dialog->layout());
  // Column 2 takes the spare width, keeping labels and fields together on the left.
  grid->setColumnStretch(2, 1);
  root->addLayout(grid);
  root->addStretch(1);
  auto* save_button = new QPushButton(QStringLiteral("保存"), dialog);
  apply_style(save_button, QStringLiteral("Primary.TButton"));
  QObject::connect(save_button, &QPushButton::clicked, dialog, std::move(save));
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  buttons->addWidget(save_button);
  root->addLayout(buttons);
}

void save_record(QDialog* dialog, const settings::FormCheck& check, const std::function<bool(const Json&)>& save,
                 const std::function<void()>& on_saved) {
  if (!check.ok()) {
    prompter().warning(dialog, QStringLiteral("必填项"), qs(check.warning));
    return;
  }
  bool saved = false;
  try {
    saved = save(check.payload);
  } catch (const std::exception& e) {
    // The dialog stays open after a failure, so what the user typed is kept for another try.
    prompter().error(dialog, QStringLiteral("保存失败"), qs(e.what()));
    return;
  }
  // A save that returns false skips on_saved but still closes the dialog. on_saved runs outside
  // the try, so its exceptions are not reported as a failed save.
  if (saved && on_saved) on_saved();
  dialog->close();
}

}  // namespace kavori::ui
