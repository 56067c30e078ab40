#pragma once
// Building blocks shared by the settings pages: the fixed-width reference
// tables with remembered column widths, entries sized in characters, labelled
// groups and page titles.
#include "core/qt_text.hpp"
#include "ui/table_widgets.hpp"

#include <QString>

#include <span>
#include <string>
#include <vector>

class QGroupBox;
class QLabel;
class QLineEdit;
class QTreeWidget;
class QWidget;

namespace kavori {
class ClientStore;
}

namespace kavori::ui {

// Headings only, centred fixed-width columns that never stretch, vertical
// scrollbar on overflow, widths remembered under `key`, `rows` rows high.
QTreeWidget* make_settings_table(QWidget* parent, std::span<const TableColumn> columns, ClientStore& store,
                                 const std::string& key, int rows, const char* object_name);
void set_table_rows(QTreeWidget* table, int rows);
// Appends one row; the record's id is kept on the row.
void add_table_row(QTreeWidget* table, const std::string& id, const std::vector<std::string>& texts);
// The id of the focused row, "" without one.
std::string focused_row_id(const QTreeWidget* table);

// An entry about `chars` average characters wide.
QLineEdit* make_entry(QWidget* parent, int chars, const char* object_name, bool masked = false);
QGroupBox* make_group(QWidget* parent, const QString& title, const char* object_name);
// "Microsoft YaHei UI" 14 bold.
QLabel* make_page_title(QWidget* parent, const QString& text);

}  // namespace kavori::ui
