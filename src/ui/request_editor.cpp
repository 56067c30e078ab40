/*
 * Lets the merchant correct a submitted request and then save it or save and approve it. The
 * constructor copies the request's lines into rows_, and the table only displays them:
 * ReviewItemEditor writes each keystroke straight into rows_, and refresh_row_display brings the
 * table up to date afterwards. Both save paths build one payload from the entries and rows_, write
 * it to the local store first, and only then involve the tab in sending it. If the local write
 * throws, the dialog stays open. A row number means the same line in rows_, in the table and in
 * the line editor, so the order must not change while the dialog is open.
 */
#include "ui/request_editor.hpp"

#include "core/formatting.hpp"
#include "core/qt_text.hpp"
#include "review/review_payload.hpp"
#include "ui/form_dialog.hpp"
#include "ui/prompter.hpp"
#include "ui/review_tab.hpp"
#include "ui/style.hpp"
#include "ui/table_widgets.hpp"
#include "ui/window_geometry.hpp"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace kavori::ui {
namespace {

// product_id and search_keyword have no column in the table, but they are kept in each row so that
// an edited line still carries them into the payload.
const char* const LINE_MEMBERS[] = {"product_id", "product_name", "search_keyword", "spec",
                                    "unit",       "quantity",     "unit_price",     "amount"};

constexpr int ITEM_ROW_HEIGHT = 32;
constexpr int ITEM_VISIBLE_ROWS = 8;

// The lines table asks for room for 8 rows.
class ItemsTree : public QTreeWidget {
 public:
  using QTreeWidget::QTreeWidget;
  QSize sizeHint() const override {
    QSize hint = QTreeWidget::sizeHint();
    // A hidden header takes no room. With a heading 24 pixels high and a frame of 1, the height is
    // 24 + 8 * 32 + 2 = 282.
    const int heading = header()->isHidden() ? 0 : header()->sizeHint().height();
    hint.setHeight(heading + ITEM_VISIBLE_ROWS * ITEM_ROW_HEIGHT + 2 * frameWidth());
    return hint;
  }
};

// Width of n average characters, as entries are sized by characters.
int chars_width(const QWidget* w, int n) {
  // Measured with the digit 0 in the widget's own font, plus 14 pixels: at 7 pixels a digit, 30
  // characters give 224.
  return QFontMetrics(w->font()).horizontalAdvance(QString(n, QLatin1Char('0'))) + 14;
}

QLabel* form_label(const QString& text, QWidget* parent, Qt::Alignment align) {
  auto* label = new QLabel(text, parent);
  label->setAlignment(align);
  return label;
}

// A row of the lines table as its eight text members; an empty unit is "项".
Json row_from_line(const Json& line) {
  Json row = Json::object();
  // A line that is not an object yields eight empty texts, so later code finds each member present
  // and a string.
  for (const char* key : LINE_MEMBERS) row[key] = line.is_object() ? json_text(line, key) : std::string();
  // get_ref throws unless the value is a string, which the loop above has ensured.
  if (row["unit"].get_ref<const std::string&>().empty()) row["unit"] = "项";
  return row;
}

}  // namespace

// These are both the JSON members of a row and the table's column names. HEADINGS is matched to
// them by position, here and in ReviewItemEditor, so the two lists must change together.
const QStringList RequestEditor::COLUMNS = {"product_name", "spec", "unit", "quantity", "unit_price", "amount"};
const QStringList RequestEditor::HEADINGS = {"商品名称", "规格", "单位", "数量", "单价", "金额"};

RequestEditor::RequestEditor(ReviewTab& tab, Json request, QWidget* parent)
    : QDialog(parent), tab_(tab), request_(std::move(request)) {
  set_up_dialog(this, "request_editor", QStringLiteral("订单信息"));
  // Read from request_, because the request parameter has already been moved from.
  request_id_ = json_text(request_, "id");
  const Json buyer = review::request_buyer(request_);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 12);
  root->setSpacing(0);

  // Header: account, invoice subject, submission time.
  auto* header = new QHBoxLayout();
  header->setContentsMargins(12, 12, 12, 12);
  header->setSpacing(6);
  const Json account = json_object_member(request_, "account");
  const Json subject = json_object_member(request_, "invoice_subject");
  account_label_ = new QLabel(QStringLiteral("账号：") + qs(json_text(account, "username")), this);
  account_label_->setObjectName(QStringLiteral("editor_account"));
  subject_label_ = new QLabel(QStringLiteral("开票主体：") + qs(json_text(subject, "name")), this);
  subject_label_->setObjectName(QStringLiteral("editor_subject"));
  // contains() is asked first so that operator[] is not applied to a missing member; the formatter
  // then gets a null value.
  time_label_ = new QLabel(
      QStringLiteral("提交时间：") +
          qs(format_client_datetime(request_.contains("created_at") ? request_["created_at"] : Json(), true)),
      this);
  time_label_->setObjectName(QStringLiteral("editor_created_at"));
  for (QLabel* l : {account_label_, subject_label_, time_label_}) {
    apply_style(l, QStringLiteral("TLabel"));
    header->addWidget(l);
  }
  header->addStretch(1);
  root->addLayout(header);

  // Form: two entries per row, then the note across the remaining columns.
  auto* form = new QGridLayout();
  form->setContentsMargins(12, 0, 12, 0);
  form->setHorizontalSpacing(8);
  form->setVerticalSpacing(8);
  auto make_entry = [this](const std::string& value, const char* name) {
    auto* e = new QLineEdit(qs(value), this);
    e->setObjectName(QLatin1String(name));
    e->setMinimumWidth(chars_width(e, 30));
    return e;
  };
  buyer_name_ = make_entry(json_text(buyer, "name"), "buyer_name");
  buyer_tax_id_ = make_entry(json_text(buyer, "tax_id"), "buyer_tax_id");
  buyer_email_ = make_entry(json_text(buyer, "email"), "buyer_email");
  buyer_phone_ = make_entry(json_text(buyer, "phone"), "buyer_phone");
  total_amount_ = make_entry(json_text(request_, "total_amount"), "total_amount");
  const Qt::Alignment right = Qt::AlignRight | Qt::AlignVCenter;
  const std::pair<QString, QLineEdit*> fields[] = {{QStringLiteral("公司名称"), buyer_name_},
                                                   {QStringLiteral("税号"), buyer_tax_id_},
                                                   {QStringLiteral("邮箱"), buyer_email_},
                                                   {QStringLiteral("电话"), buyer_phone_},
                                                   {QStringLiteral("开票金额"), total_amount_}};
  for (int i = 0; i < 5; ++i) {
    // Each pair takes two grid columns, label and entry. Index 3, the phone, gives row 1 and
    // column 2, with its entry in column 3; index 4, the amount, starts row 2, which leaves row 3
    // for the note.
    const int row = i / 2, col = (i % 2) * 2;
    form->addWidget(form_label(fields[i].first, this, right), row, col);
    form->addWidget(fields[i].second, row, col + 1);
  }
  form->addWidget(form_label(QStringLiteral("备注"), this, Qt::AlignRight | Qt::AlignTop), 3, 0);
  note_ = new QPlainTextEdit(this);
  note_->setObjectName(QStringLiteral("note"));
  note_->setPlainText(qs(json_text(request_, "note")));
  note_->setMinimumWidth(chars_width(note_, 72));
  // Room for three lines of text plus 18 pixels: 66 when a line takes 16.
  note_->setFixedHeight(QFontMetrics(note_->font()).lineSpacing() * 3 + 18);
  form->addWidget(note_, 3, 1, 1, 3);
  form->setColumnStretch(1, 1);
  form->setColumnStretch(3, 1);
  root->addLayout(form);
  root->addSpacing(8);

  // Lines table.
  items_ = new ItemsTree(this);
  items_->setObjectName(QStringLiteral("editor_items"));
  items_->setColumnCount(COLUMNS.size());
  items_->setHeaderLabels(HEADINGS);
  items_->setRootIsDecorated(false);
  items_->setItemsExpandable(false);
  items_->setIndentation(0);
  items_->setUniformRowHeights(true);
  items_->setAllColumnsShowFocus(true);
  items_->setSelectionMode(QAbstractItemView::SingleSelection);
  items_->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Cells are not edited in place; a double click opens the line editor instead, which writes to
  // rows_.
  items_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  QHeaderView* h = items_->header();
  h->setStretchLastSection(false);
  h->setSectionsMovable(false);
  h->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  h->setSectionResizeMode(QHeaderView::Interactive);
  // Starting widths of 130 for the name and 90 for each of the other five, 580 in all, set before
  // the width persistence is bound.
  for (int i = 0; i < COLUMNS.size(); ++i) h->resizeSection(i, i == 0 ? 130 : 90);
  set_table_column_names(items_, COLUMNS);
  attach_tree_scrollbars(items_);
  bind_tree_column_width_persistence(tab_.store(), items_, REQUEST_EDITOR_ITEMS_TABLE_KEY, COLUMNS);

  for (const Json& line : review::request_items(request_)) rows_.push_back(row_from_line(line));
  // A request without lines still gets one blank row, so there is something to select and fill in.
  // It is a real entry in rows_ and goes into the payload like the others.
  if (rows_.empty()) rows_.push_back(row_from_line(Json::object()));
  for (size_t r = 0; r < rows_.size(); ++r) {
    auto* item = new QTreeWidgetItem();
    item->setData(0, Qt::UserRole, static_cast<int>(r));
    // The item has to be in the table before refresh_row_display runs, since that method finds it
    // by its row number.
    items_->addTopLevelItem(item);
    refresh_row_display(static_cast<int>(r));
  }
  connect(items_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem*, int) { open_item_editor(); });
  auto* table_row = new QVBoxLayout();
  table_row->setContentsMargins(12, 0, 12, 0);
  table_row->addWidget(items_);
  root->addLayout(table_row, 1);
  root->addSpacing(8);

  auto* under = new QHBoxLayout();
  under->setContentsMargins(12, 0, 12, 0);
  edit_item_button_ = new QPushButton(QStringLiteral("修改选中商品"), this);
  edit_item_button_->setObjectName(QStringLiteral("edit_item_button"));
  apply_style(edit_item_button_, QStringLiteral("Secondary.TButton"));
  connect(edit_item_button_, &QPushButton::clicked, this, [this] { open_item_editor(); });
  under->addWidget(edit_item_button_);
  under->addStretch(1);
  root->addLayout(under);
  root->addSpacing(12);

  // Bottom: 取消, 保存并审核, 保存, right-aligned.
  auto* buttons = new QHBoxLayout();
  buttons->setContentsMargins(12, 0, 12, 0);
  buttons->setSpacing(4);
  buttons->addStretch(1);
  cancel_button_ = new QPushButton(QStringLiteral("取消"), this);
  cancel_button_->setObjectName(QStringLiteral("cancel_button"));
  apply_style(cancel_button_, QStringLiteral("Secondary.TButton"));
  save_approve_button_ = new QPushButton(QStringLiteral("保存并审核"), this);
  save_approve_button_->setObjectName(QStringLiteral("save_and_approve_button"));
  apply_style(save_approve_button_, QStringLiteral("Secondary.TButton"));
  save_button_ = new QPushButton(QStringLiteral("保存"), this);
  save_button_->setObjectName(QStringLiteral("save_button"));
  apply_style(save_button_, QStringLiteral("Primary.TButton"));
  for (QPushButton* b : {cancel_button_, save_approve_button_, save_button_}) {
    // Keeps these three from becoming the dialog's default button, so Enter in an entry does not
    // close, save or approve by accident.
    b->setAutoDefault(false);
    buttons->addWidget(b);
  }
  connect(cancel_button_, &QPushButton::clicked, this, [this] { close(); });
  connect(save_approve_button_, &QPushButton::clicked, this, [this] { save_and_approve(); });
  connect(save_button_, &QPushButton::clicked, this, [this] { save(); });
  root->addLayout(buttons);

  bind_window_geometry_persistence(this, tab_.store(), REQUEST_EDITOR_GEOMETRY_KEY, QStringLiteral("920x700"), 860,
                                   620);
}

// Lets the line editor keep its window geometry in the same store without knowing the tab.
ClientStore& RequestEditor::tab_store() const { return tab_.store(); }

void RequestEditor::refresh_row_display(int row) {
  QTreeWidgetItem* item = items_->topLevelItem(row);
  // topLevelItem returns null for a row outside the table; the other tests guard the access to
  // rows_ below.
  if (!item || row < 0 || static_cast<size_t>(row) >= rows_.size()) return;
  const Json& values = rows_[static_cast<size_t>(row)];
  for (int c = 0; c < COLUMNS.size(); ++c) {
    QString text = qs(json_text(values, COLUMNS[c].toStdString()));
    // The substitute unit goes into the cell only. A unit cleared in the line editor stays empty
    // in rows_.
    if (COLUMNS[c] == QLatin1String("unit") && text.isEmpty()) text = QStringLiteral("项");
    item->setText(c, text);
  }
}

// Changes nothing in the dialog, so it can run again after a failed save. The buyer, amount and
// note are read from the widgets at this moment, while the lines come from rows_, which already
// holds whatever was typed in a line editor.
Json RequestEditor::collect_payload() const {
  review::ReviewEdits edits;
  edits.buyer_name = to_utf8(buyer_name_->text());
  edits.buyer_tax_id = to_utf8(buyer_tax_id_->text());
  edits.buyer_email = to_utf8(buyer_email_->text());
  edits.buyer_phone = to_utf8(buyer_phone_->text());
  edits.total_amount = to_utf8(total_amount_->text());
  // Newlines at the end are dropped, other trailing characters are not: a note of "abc" followed
  // by two line breaks is sent as "abc".
  QString note = note_->toPlainText();
  while (note.endsWith(QLatin1Char('\n'))) note.chop(1);
  edits.note = note.toStdString();
  edits.items = rows_;
  return review::build_review_payload(request_, edits);
}

void RequestEditor::store_locally(const Json& payload) {
  // The edits go into a copy and request_ keeps its original content, so a second attempt after an
  // error starts from the same base. Exceptions are left to the caller, which reports them.
  Json updated = review::apply_review_payload_to_request(request_, payload);
  // The store adds local_status when reading; it is no part of the request.
  updated.erase("local_status");
  tab_.store().update_request_payload(request_id_, updated);
}

void RequestEditor::save() {
  // Taken once, so that the local copy and the one sent to the service come from identical edits.
  const Json payload = collect_payload();
  try {
    store_locally(payload);
  } catch (const std::exception& e) {
    // Nothing was written: the dialog stays open with the merchant's edits.
    prompter().error(this, QStringLiteral("保存失败"), qs(e.what()));
    return;
  }
  // Reached only after the local write succeeded. The list is reloaded after that write too, so it
  // can pick up the new values, and the dialog closes last.
  tab_.save_request_async(request_id_, payload);
  tab_.reload_request_list();
  tab_.show_action_status(REQUEST_SAVED_LOCALLY_STATUS);
  close();
}

void RequestEditor::save_and_approve() {
  const Json payload = collect_payload();
  try {
    store_locally(payload);
    // Queued only once the edits are stored. If either call throws, the steps below are skipped:
    // the request stays in the tab's selection and no sync is started.
    tab_.store().queue_approval(request_id_, payload);
  } catch (const std::exception& e) {
    prompter().error(this, QStringLiteral("保存失败"), qs(e.what()));
    return;
  }
  // The request is now waiting for approval, so it leaves the selection before the list is
  // reloaded.
  tab_.remove_from_selection(request_id_);
  tab_.reload_request_list();
  tab_.show_action_status(REQUEST_SAVED_AND_QUEUED_STATUS);
  // Has to follow queue_approval, so that the sync can find the new entry. Unlike save(), this
  // path makes no save_request_async call; the queued approval carries the payload itself.
  tab_.start_immediate_sync();
  close();
}

ReviewItemEditor* RequestEditor::open_item_editor() {
  QTreeWidgetItem* item = items_->currentItem();
  // With no current line nothing opens, and callers get null.
  if (!item) return nullptr;
  const int row = items_->indexOfTopLevelItem(item);
  if (row < 0) return nullptr;
  // Each call builds a new editor. This dialog is its parent, so the RequestEditor it refers to
  // outlives it.
  auto* editor = new ReviewItemEditor(*this, row, this);
  item_editor_ = editor;
  // show() returns without waiting for the editor to close, which is why the results travel
  // through rows_ and not through a return value.
  editor->show();
  editor->raise();
  editor->activateWindow();
  return editor;
}

// -- line editor ---------------------------------------------------------------

ReviewItemEditor::ReviewItemEditor(RequestEditor& editor, int row, QWidget* parent)
    : QDialog(parent), editor_(editor), row_(row) {
  auto* root = begin_dialog(this, "review_item_editor", QStringLiteral("修改商品明细"), 10);
  auto* form = new QGridLayout();
  form->setHorizontalSpacing(8);
  form->setVerticalSpacing(8);
  // Used only to fill the entries; later writes fetch the row again by its number.
  const Json& values = editor_.row_values(row_);
  for (int i = 0; i < RequestEditor::COLUMNS.size(); ++i) {
    const QString column = RequestEditor::COLUMNS[i];
    form->addWidget(form_label(RequestEditor::HEADINGS[i], this, Qt::AlignRight | Qt::AlignVCenter), i, 0);
    // The text is set before textChanged is connected, so opening the editor writes nothing to the
    // row.
    auto* e = new QLineEdit(qs(json_text(values, column.toStdString())), this);
    e->setObjectName(column);
    e->setMinimumWidth(chars_width(e, 34));
    form->addWidget(e, i, 1);
    entries_.emplace_back(column, e);
    // Typing changes the row's values at once.
    connect(e, &QLineEdit::textChanged, this, [this, column](const QString& text) {
      // Only the column that was typed in changes. The amount is not recalculated here when the
      // quantity or unit price is edited, so each figure stays as entered.
      editor_.row_values(row_)[column.toStdString()] = text.toStdString();
    });
  }
  form->setColumnStretch(1, 1);
  root->addLayout(form);
  root->addStretch(1);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  save_button_ = new QPushButton(QStringLiteral("保存"), this);
  save_button_->setObjectName(QStringLiteral("item_save_button"));
  // Enter in an entry therefore does not press 保存 and close the editor.
  save_button_->setAutoDefault(false);
  apply_style(save_button_, QStringLiteral("Primary.TButton"));
  connect(save_button_, &QPushButton::clicked, this, [this] { save(); });
  buttons->addWidget(save_button_);
  root->addLayout(buttons);

  bind_window_geometry_persistence(this, editor_.tab_store(), REVIEW_ITEM_EDITOR_GEOMETRY_KEY,
                                   QStringLiteral("420x320"), 360, 260);
}

QLineEdit* ReviewItemEditor::entry(const QString& column) const {
  for (const auto& [name, e] : entries_)
    if (name == column) return e;
  // Null for a name that is not one of RequestEditor::COLUMNS.
  return nullptr;
}

void ReviewItemEditor::save() {
  // There is nothing to collect or check here, since rows_ has followed every keystroke; only the
  // table's texts need renewing.
  editor_.refresh_row_display(row_);
  close();
}

void ReviewItemEditor::closeEvent(QCloseEvent* event) {
  // What was typed stays in the row's values (and is sent), so the table
  // shows it too rather than keeping the old figures on screen.
  editor_.refresh_row_display(row_);
  QDialog::closeEvent(event);
}

}  // namespace kavori::ui
