#pragma once
// Shared table and combo-box behaviour: remembered column widths, the
// vertical scrollbar that only shows on overflow, opening a combo box's list
// from code, and the row count of the settings subject table.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

class QAbstractItemView;
class QAbstractScrollArea;
class QComboBox;
class QHeaderView;
class QTreeView;

namespace kavori {
class ClientStore;
}

namespace kavori::ui {

// One column of a table or a row of labelled fields: key, heading, width in px.
struct TableColumn {
  const char* key;
  const char* heading;
  int width;
};

using ColumnWidths = std::map<std::string, int>;

// JSON object, keys sorted, every width at least 20.
std::string encode_column_widths(const ColumnWidths& widths);
// Members kept only for known columns whose value is a whole number >= 20
// (a number or its decimal text); anything malformed gives an empty map.
ColumnWidths decode_column_widths(const std::optional<std::string>& text, const std::vector<std::string>& columns);
std::string table_columns_setting_key(const std::string& key);  // "ui.table.{key}.columns"

// Column names of a table, in section order, kept on the view.
void set_table_column_names(QAbstractItemView* view, const QStringList& names);
QStringList table_column_names(const QAbstractItemView* view);

// Applies the saved widths of `key` to the view's columns, then writes the
// widths after every left-button release in the table or its header (the end
// of a column drag) and once more when the table is destroyed.
class ColumnWidthPersistence : public QObject {
 public:
  ColumnWidthPersistence(QAbstractItemView* view, QHeaderView* header, ClientStore& store, std::string key,
                         QStringList names);
  ~ColumnWidthPersistence() override;
  void save_now();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void remember_widths();
  void write(const ColumnWidths& widths);

  QPointer<QAbstractItemView> view_;
  QPointer<QHeaderView> header_;
  ClientStore& store_;
  std::string key_;
  QStringList names_;
  ColumnWidths last_widths_;
};

// Works for QTreeView (horizontal header) and QTableView. Column names default
// to those set with set_table_column_names.
ColumnWidthPersistence* bind_tree_column_width_persistence(ClientStore& store, QAbstractItemView* view,
                                                           const std::string& key, QStringList names = {});

// A scrollbar is needed when the visible part does not cover everything, or
// when a fraction is no number.
bool should_show_scrollbar(const QString& first, const QString& last);
// Vertical scrollbar only on overflow, horizontal always shown.
void attach_tree_scrollbars(QAbstractScrollArea* table);

// Rows of the tree view `height` px high instead of the style's 32: the lists
// that must show their row count in the default window (1180x760).
void set_tree_row_height(QTreeView* view, int height);

// A list table of these columns: headings aligned as given, one selectable
// row, the given widths (interactive), the vertical scrollbar on overflow and
// the widths kept under key. An item table gets the headings here; a view
// gets them from its model, which must be set first.
void set_up_column_table(QTreeView* table, std::span<const TableColumn> columns, ClientStore& store,
                         const std::string& key, Qt::Alignment heading_alignment = Qt::AlignCenter);

// Opens the combo box's list; true when it is open.
bool post_combobox_dropdown(QComboBox* combo);

// Rows shown by the settings subject table: the count limited to 2..6.
int subject_table_visible_rows(int subject_count);

}  // namespace kavori::ui
