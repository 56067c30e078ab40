#pragma once
// The frame of the small form dialogs (records of the settings, invoice line
// editors): modal, styled, deleted when closed, 16 px margins.
#include <QString>

class QDialog;
class QGridLayout;
class QLabel;
class QWidget;

namespace kavori::ui {

// Sets the dialog up with a vertical root layout and answers a grid for its
// fields, not yet added to the root (the caller adds it after its fields).
QGridLayout* begin_form_dialog(QDialog* dialog, const char* object_name, const QString& title, int column_spacing,
                               int row_spacing);
// The label of a field in a form grid, left-aligned and centred vertically.
QLabel* form_field_label(const QString& text, QWidget* parent);

}  // namespace kavori::ui
