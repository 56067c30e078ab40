#pragma once
// Building blocks shared by the settings pages: the fixed-width reference
// tables with remembered column widths, entries sized in characters, labelled
// groups and page titles, button rows, and the frame of the record dialogs.
#include "core/json.hpp"
#include "core/qt_text.hpp"
#include "settings/settings_rules.hpp"
#include "ui/table_widgets.hpp"

#include <QString>

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

class QDialog;
class QGridLayout;
class QGroupBox;
class QHBoxLayout;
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

// A catalog page's table is this many rows high when the page has the room.
inline constexpr int SETTINGS_CATALOG_TABLE_ROWS = 16;

struct RowButton {
  const char* text;
  std::function<void()> on_click;
};
// Buttons side by side from the left, 8 px apart.
QHBoxLayout* make_button_row(QWidget* parent, std::initializer_list<RowButton> buttons);
// A catalog page's table: fills the page (its row count is only the natural
// height); a double click calls `on_open`.
QTreeWidget* make_catalog_table(QWidget* page, std::span<const TableColumn> columns, ClientStore& store,
                                const std::string& key, const char* object_name, std::function<void()> on_open);

// A record dialog's foot (its frame is begin_form_dialog of ui/form_dialog.hpp):
// puts the grid in and the 保存 button at the foot, calling `save`.
void end_record_dialog(QDialog* dialog, QGridLayout* grid, std::function<void()> save);
// The end of a record dialog's save: a failed check's warning, the service
// call (its failure shown as "保存失败"), then on_saved when it saved, and close.
void save_record(QDialog* dialog, const settings::FormCheck& check, const std::function<bool(const Json&)>& save,
                 const std::function<void()>& on_saved);

}  // namespace kavori::ui
