/*
 * Sets up the list tables and remembers their column widths. Widths travel as a JSON object from
 * column name to pixels, stored under a key made for each table. A ColumnWidthPersistence lives as
 * a child of its view: it applies the stored widths when made, notes each resize, and writes when
 * the left button is let go and when it is destroyed. The other helpers deal with scrollbars, row
 * heights and opening a combo box from code.
 */
#include "ui/table_widgets.hpp"

#include "core/json.hpp"
#include "store/client_store.hpp"
#include "ui/style.hpp"

#include <QAbstractItemView>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTableView>
#include <QTreeView>
#include <QTreeWidget>

#include <algorithm>
#include <cmath>

namespace kavori::ui {
namespace {

constexpr int MIN_COLUMN_WIDTH = 20;
constexpr const char* COLUMN_NAMES_PROPERTY = "kvColumns";

// Reads a stored value leniently: true counts as 1, 120.9 is cut to 120, and the text " 120 "
// gives 120. Text such as "12.5", null, lists and objects give nothing.
std::optional<long long> whole_number(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) {
    QString t = QString::fromStdString(v.get<std::string>()).trimmed();
    bool ok = false;
    long long n = t.toLongLong(&ok, 10);
    if (ok) return n;
  }
  return std::nullopt;
}

QHeaderView* header_of(QAbstractItemView* view) {
  if (auto* tree = qobject_cast<QTreeView*>(view)) return tree->header();
  if (auto* table = qobject_cast<QTableView*>(view)) return table->horizontalHeader();
  return nullptr;
}

}  // namespace

std::string encode_column_widths(const ColumnWidths& widths) {
  Json out = Json::object();
  // Raised to the least width here, because decode_column_widths drops anything smaller and the
  // column would lose its entry.
  for (const auto& [name, width] : widths) out[name] = std::max(MIN_COLUMN_WIDTH, width);
  return dump_json(out);
}

ColumnWidths decode_column_widths(const std::optional<std::string>& text, const std::vector<std::string>& columns) {
  ColumnWidths out;
  // A missing text counts as an empty object. Broken JSON ends in an empty map, and the table then
  // keeps the widths it has.
  Json parsed = parse_json_or_discarded(text.value_or("{}"));
  if (parsed.is_discarded() || !parsed.is_object()) return out;
  for (const auto& [name, value] : parsed.items()) {
    if (std::find(columns.begin(), columns.end(), name) == columns.end()) continue;
    auto n = whole_number(value);
    // Entries are judged one by one: a width of 19 or 100001 is dropped, not corrected, and its
    // neighbours still count. The upper bound also makes the cast to int exact.
    if (!n || *n < MIN_COLUMN_WIDTH || *n > 100000) continue;
    out[name] = static_cast<int>(*n);
  }
  return out;
}

std::string table_columns_setting_key(const std::string& key) { return "ui.table." + key + ".columns"; }

void set_table_column_names(QAbstractItemView* view, const QStringList& names) {
  if (view) view->setProperty(COLUMN_NAMES_PROPERTY, names);
}

QStringList table_column_names(const QAbstractItemView* view) {
  return view ? view->property(COLUMN_NAMES_PROPERTY).toStringList() : QStringList();
}

ColumnWidthPersistence::ColumnWidthPersistence(QAbstractItemView* view, QHeaderView* header, ClientStore& store,
                                               std::string key, QStringList names)
    : QObject(view), view_(view), header_(header), store_(store), key_(std::move(key)), names_(std::move(names)) {
  std::vector<std::string> columns;
  for (const QString& n : names_) columns.push_back(n.toStdString());
  const std::string saved = store_.get_setting(table_columns_setting_key(key_), "{}");
  const ColumnWidths widths = decode_column_widths(saved, columns);
  // Goes by position, so names must be in the order of the header's sections, and the sections
  // must exist by now. Surplus names are passed over.
  for (int i = 0; i < names_.size() && i < header_->count(); ++i) {
    auto it = widths.find(columns[i]);
    if (it != widths.end()) header_->resizeSection(i, it->second);
  }
  remember_widths();
  // Connected after the stored widths are applied, so restoring them does not run it for each
  // column; the call above notes them once.
  QObject::connect(header_, &QHeaderView::sectionResized, this, [this] { remember_widths(); });
  // Mouse events of a scrolling widget arrive at its viewport, so the filter sits there as well as
  // on the header itself.
  header_->viewport()->installEventFilter(this);
  header_->installEventFilter(this);
  view_->viewport()->installEventFilter(this);
}

// As a child of the view, this object may outlive the header, so the noted widths are written and
// the header is not asked. The store is held by reference and must outlive the table.
ColumnWidthPersistence::~ColumnWidthPersistence() {
  // The table is going away: keep what it last showed.
  if (!last_widths_.empty()) write(last_widths_);
}

void ColumnWidthPersistence::remember_widths() {
  if (!header_) return;
  ColumnWidths widths;
  for (int i = 0; i < names_.size() && i < header_->count(); ++i)
    widths[names_[i].toStdString()] = header_->sectionSize(i);
  last_widths_ = std::move(widths);
}

void ColumnWidthPersistence::save_now() {
  remember_widths();
  if (!last_widths_.empty()) write(last_widths_);
}

bool ColumnWidthPersistence::eventFilter(QObject* watched, QEvent* event) {
  // Dragging a border resizes many times but ends in one release, so the store is written once.
  // Any left click released in the watched parts saves too. The event is passed on, never
  // swallowed.
  if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    save_now();
  }
  return QObject::eventFilter(watched, event);
}

void ColumnWidthPersistence::write(const ColumnWidths& widths) {
  try {
    store_.set_setting(table_columns_setting_key(key_), encode_column_widths(widths));
  } catch (const std::exception&) {
    // Layout memory is a convenience; a busy store must not break the table.
  }
}

// Gives null when the view has no header known here or no names are to be had, either passed in or
// set on the view before. The view owns the result, so the caller must not delete it.
ColumnWidthPersistence* bind_tree_column_width_persistence(ClientStore& store, QAbstractItemView* view,
                                                           const std::string& key, QStringList names) {
  QHeaderView* header = header_of(view);
  if (!header) return nullptr;
  if (names.isEmpty()) names = table_column_names(view);
  if (names.isEmpty()) return nullptr;
  set_table_column_names(view, names);
  return new ColumnWidthPersistence(view, header, store, key, std::move(names));
}

// The texts are the two ends of the visible part as fractions: "0.0" and "1.0" mean that all is in
// view and no bar is needed, while "0.0" and "0.4" need one. Text that is not a number shows the
// bar.
bool should_show_scrollbar(const QString& first, const QString& last) {
  bool ok_first = false, ok_last = false;
  const double f = first.trimmed().toDouble(&ok_first);
  const double l = last.trimmed().toDouble(&ok_last);
  if (!ok_first || !ok_last) return true;
  return f > 0.0 || l < 1.0;
}

void attach_tree_scrollbars(QAbstractScrollArea* table) {
  if (!table) return;
  table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

void set_up_column_table(QTreeView* table, std::span<const TableColumn> columns, ClientStore& store,
                         const std::string& key, Qt::Alignment heading_alignment) {
  table->setRootIsDecorated(false);
  table->setUniformRowHeights(true);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  QStringList headings, names;
  for (const TableColumn& c : columns) {
    headings << QString::fromUtf8(c.heading);
    names << QString::fromUtf8(c.key);
  }
  // Only a QTreeWidget gets its headings here. Another tree view needs its model set before this
  // call, since widths reach only sections that exist.
  if (auto* items = qobject_cast<QTreeWidget*>(table)) items->setHeaderLabels(headings);
  QHeaderView* header = table->header();
  // A stretched last column would follow the window's width, and that width would be stored as if
  // it had been chosen.
  header->setStretchLastSection(false);
  header->setDefaultAlignment(heading_alignment);
  header->setSectionResizeMode(QHeaderView::Interactive);
  // The default widths go first; the binding at the end lays the stored ones over them.
  for (int c = 0; c < static_cast<int>(columns.size()); ++c) table->setColumnWidth(c, columns[c].width);
  set_table_column_names(table, names);
  attach_tree_scrollbars(table);
  bind_tree_column_width_persistence(store, table, key, names);
}

bool post_combobox_dropdown(QComboBox* combo) {
  if (!combo) return false;
  combo->showPopup();
  if (combo->view() && combo->view()->isVisible()) return true;
  // Some platforms refuse to open the list from code; the keyboard way may work.
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Down, Qt::AltModifier);
  // sendEvent delivers before it returns, so an event on the stack will do and the list can be
  // checked right after.
  QCoreApplication::sendEvent(combo, &press);
  return combo->view() && combo->view()->isVisible();
}

// Between 2 and 6 rows: no subject or one gives 2, four give 4, nine give 6.
int subject_table_visible_rows(int subject_count) { return std::clamp(std::max(0, subject_count), 2, 6); }

void set_tree_row_height(QTreeView* view, int height) {
  // A height the client's style sheet knows is a property its rule matches:
  // a sheet of the view's own would give the view and its children a style
  // of their own, polished again (milliseconds for each table).
  if (std::find(std::begin(STYLED_TREE_ROW_HEIGHTS), std::end(STYLED_TREE_ROW_HEIGHTS), height) ==
      std::end(STYLED_TREE_ROW_HEIGHTS)) {
    // The view's own sheet takes only on a view polished before it.
    view->ensurePolished();
    view->setStyleSheet(QStringLiteral("QTreeView::item { height: %1px; }").arg(height));
    return;
  }
  // Set before the polish below. A view not polished yet needs no more, as its first polish will
  // find the property.
  view->setProperty(ROW_HEIGHT_PROPERTY, height);
  // Property selectors are only evaluated on a polish.
  if (view->testAttribute(Qt::WA_WState_Polished)) {
    view->style()->unpolish(view);
    view->style()->polish(view);
    view->update();
  }
}

}  // namespace kavori::ui
