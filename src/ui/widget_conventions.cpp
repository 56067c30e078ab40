/*
 * Gives widgets shared keyboard, text field and tooltip behaviour through one event filter on the
 * application, which sees events before the widgets do. Key presses and tooltip requests are
 * handled as they come, while text fields are set up when their Polish event arrives, so a field
 * polished before the filter was installed stays as it is until polished again. Returning true
 * from the filter ends the event; false passes it on.
 */
#include "ui/widget_conventions.hpp"

#include <QAbstractButton>
#include <QAbstractItemDelegate>
#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyleOptionViewItem>
#include <QTextEdit>
#include <QToolButton>
#include <QToolTip>

namespace kavori::ui {
namespace {

constexpr const char* FILTER_NAME = "kavori_widget_conventions";
constexpr const char* START_SHOWN = "kvShowsFromStart";

bool is_enter(const QKeyEvent* key) {
  // The keypad's Enter carries KeypadModifier, which is masked out; with Shift, Ctrl or Alt held
  // the key is left alone.
  const auto mods = key->modifiers() & ~Qt::KeypadModifier;
  return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && mods == Qt::NoModifier;
}

// Push and tool buttons; a check or radio button keeps Enter for its dialog.
bool clicks_on_enter(QObject* watched) {
  auto* button = qobject_cast<QAbstractButton*>(watched);
  return button && (qobject_cast<QPushButton*>(button) || qobject_cast<QToolButton*>(button)) && button->isEnabled() &&
         button->hasFocus();
}

// Only text set by code: typing marks the edit modified (setText clears the
// mark), and keys reach an edit without focus while its combo box's list is open.
void show_from_start(QLineEdit* edit) {
  if (!edit->hasFocus() && !edit->isModified() && !QApplication::activePopupWidget()) edit->setCursorPosition(0);
}

void on_polish(QObject* watched) {
  if (auto* plain = qobject_cast<QPlainTextEdit*>(watched)) {
    plain->setTabChangesFocus(true);
  } else if (auto* rich = qobject_cast<QTextEdit*>(watched)) {
    rich->setTabChangesFocus(true);
  } else if (auto* edit = qobject_cast<QLineEdit*>(watched)) {
    show_from_start(edit);
    // Polish can come more than once, for instance after a style change; the property keeps the
    // signal from being connected twice.
    if (!edit->property(START_SHOWN).toBool()) {
      edit->setProperty(START_SHOWN, true);
      QObject::connect(edit, &QLineEdit::textChanged, edit, [edit] { show_from_start(edit); });
    }
  }
}

// The view whose viewport this is, or none.
QAbstractItemView* view_of_viewport(QObject* watched) {
  auto* viewport = qobject_cast<QWidget*>(watched);
  auto* view = viewport ? qobject_cast<QAbstractItemView*>(viewport->parentWidget()) : nullptr;
  // Tooltip events arrive at the viewport, not the view; the comparison leaves out other direct
  // children of the view.
  return view && view->viewport() == viewport ? view : nullptr;
}

bool on_tooltip(QAbstractItemView* view, QHelpEvent* help) {
  const QModelIndex index = view->indexAt(help->pos());
  if (!index.isValid() || index.data(Qt::ToolTipRole).isValid()) return false;  // the view's own tooltip
  if (cell_text_cut(view, index)) {
    QToolTip::showText(help->globalPos(), index.data(Qt::DisplayRole).toString(), view->viewport(),
                       view->visualRect(index));
  } else {
    // Takes away the text of a neighbouring cell that may still be showing.
    QToolTip::hideText();
  }
  return true;
}

class WidgetConventions : public QObject {
 public:
  explicit WidgetConventions(QObject* parent) : QObject(parent) { setObjectName(QString::fromLatin1(FILTER_NAME)); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::KeyPress:
        if (is_enter(static_cast<QKeyEvent*>(event)) && clicks_on_enter(watched)) {
          static_cast<QAbstractButton*>(watched)->click();
          // The press ends here, so the button or its dialog does not act on it a second time.
          return true;
        }
        return false;
      case QEvent::Polish:
        on_polish(watched);
        return false;
      case QEvent::ToolTip:
        if (QAbstractItemView* view = view_of_viewport(watched))
          return on_tooltip(view, static_cast<QHelpEvent*>(event));
        return false;
      default:
        return false;
    }
  }
};

}  // namespace

bool cell_text_cut(const QAbstractItemView* view, const QModelIndex& index) {
  if (!view || !index.isValid()) return false;
  const QString text = index.data(Qt::DisplayRole).toString();
  if (text.isEmpty()) return false;
  const QRect cell = view->visualRect(index);
  QAbstractItemDelegate* delegate = view->itemDelegateForIndex(index);
  // A cell without width, as in a hidden column, does not count as cut.
  if (!delegate || cell.width() <= 0) return false;
  // Filled by hand because the delegate is asked outside painting. With a size hint of 96 pixels,
  // a cell 80 wide is cut and one exactly 96 wide is not.
  QStyleOptionViewItem option;
  option.initFrom(view->viewport());
  option.font = view->font();
  option.fontMetrics = QFontMetrics(view->font());
  option.rect = cell;
  option.decorationSize = view->iconSize().isValid() ? view->iconSize() : QSize(16, 16);
  option.textElideMode = view->textElideMode();
  // What the delegate needs for the whole text (margins and icon included).
  return delegate->sizeHint(option, index).width() > cell.width();
}

void install_widget_conventions() {
  // The object name is what finds a filter installed earlier; a second one would handle each event
  // twice.
  if (!qApp || qApp->findChild<WidgetConventions*>(QString::fromLatin1(FILTER_NAME), Qt::FindDirectChildrenOnly))
    return;
  qApp->installEventFilter(new WidgetConventions(qApp));
}

}  // namespace kavori::ui
