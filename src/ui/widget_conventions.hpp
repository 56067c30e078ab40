#pragma once
// Behaviour every widget of the client shares, set once on the application
// so that each new window, dialog and table has it:
// - Enter or Return on a focused push or tool button clicks it;
// - Tab and Shift+Tab leave a multi-line text field instead of typing a tab;
// - a line edit whose text is set while it has no focus shows the text from
//   its start;
// - a cell of an item view whose text does not fit shows the whole text as
//   its tooltip (unless the cell has a tooltip of its own).
class QAbstractItemView;
class QModelIndex;

namespace kavori::ui {

// Installs the conventions on the running application; further calls do nothing.
void install_widget_conventions();

// True when the cell's text needs more room than the cell has in the view.
bool cell_text_cut(const QAbstractItemView* view, const QModelIndex& index);

}  // namespace kavori::ui
