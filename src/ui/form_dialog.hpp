#pragma once
// The frame of the client's dialogs: modal, styled, deleted when closed,
// 16 px margins; the small form dialogs (records of the settings, invoice
// line editors) also get their field grid.
#include <QString>

class QDialog;
class QGridLayout;
class QLabel;
class QVBoxLayout;
class QWidget;

namespace kavori::ui {

// Names, titles and styles a modal dialog that is deleted when closed.
void set_up_dialog(QDialog* dialog, const char* object_name, const QString& title);
// set_up_dialog plus the vertical root layout, 16 px margins and `spacing`
// between its items (-1: the style's).
QVBoxLayout* begin_dialog(QDialog* dialog, const char* object_name, const QString& title, int spacing = -1);

// Sets the dialog up with a vertical root layout and answers a grid for its
// fields, not yet added to the root (the caller adds it after its fields).
QGridLayout* begin_form_dialog(QDialog* dialog, const char* object_name, const QString& title, int column_spacing,
                               int row_spacing);
// The label of a field in a form grid, left-aligned and centred vertically.
QLabel* form_field_label(const QString& text, QWidget* parent);

}  // namespace kavori::ui
