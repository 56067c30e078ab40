/*
 * Builds the common frame of dialogs in layers: begin_form_dialog calls begin_dialog, which calls
 * set_up_dialog.
 */
#include "ui/form_dialog.hpp"

#include "ui/style.hpp"

#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace kavori::ui {

void set_up_dialog(QDialog* dialog, const char* object_name, const QString& title) {
  dialog->setObjectName(QString::fromUtf8(object_name));
  dialog->setWindowTitle(title);
  dialog->setModal(true);
  // Dialogs set up here must be created with new, since closing deletes them.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  apply_style(dialog, QStringLiteral("Root.TFrame"));
}

QVBoxLayout* begin_dialog(QDialog* dialog, const char* object_name, const QString& title, int spacing) {
  set_up_dialog(dialog, object_name, title);
  auto* root = new QVBoxLayout(dialog);
  root->setContentsMargins(16, 16, 16, 16);
  root->setSpacing(spacing);
  return root;
}

QGridLayout* begin_form_dialog(QDialog* dialog, const char* object_name, const QString& title, int column_spacing,
                               int row_spacing) {
  // The root layout is not returned; the caller reaches it through dialog->layout().
  begin_dialog(dialog, object_name, title);
  // The grid has no parent until the caller adds it to the root, and its fields are not laid out
  // before that.
  auto* grid = new QGridLayout();
  grid->setHorizontalSpacing(column_spacing);
  grid->setVerticalSpacing(row_spacing);
  return grid;
}

QLabel* form_field_label(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return label;
}

}  // namespace kavori::ui
