#pragma once
// The frame of the small form dialogs (records of the settings, invoice line
// editors): modal, styled, deleted when closed, 16 px margins.
#include <QString>

class QDialog;
class QGridLayout;

namespace kavori::ui {

// Sets the dialog up with a vertical root layout and answers a grid for its
// fields, not yet added to the root (the caller adds it after its fields).
QGridLayout* begin_form_dialog(QDialog* dialog, const char* object_name, const QString& title, int column_spacing,
                               int row_spacing);

}  // namespace kavori::ui
