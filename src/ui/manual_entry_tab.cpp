/*
 * Builds the form for adding an invoice task by hand and carries data between its widgets, the
 * model in model_ and background requests. Choices of subject and product and changes to lines go
 * to the model first, and the lists, table and total are then drawn from it. Buyer, tax id, email
 * and note stay in their widgets until save() reads them. Cached reference lists are shown first
 * and replaced when the bootstrap answer arrives. The flags showing_ and saving_ keep refills from
 * counting as choices and one save from overlapping another.
 */
#include "ui/manual_entry_tab.hpp"

#include "core/qt_text.hpp"
#include "manual/ai_recognition.hpp"
#include "manual/entry_service.hpp"
#include "ui/form_dialog.hpp"
#include "ui/palette.hpp"
#include "ui/prompter.hpp"
#include "ui/style.hpp"

#include <QAbstractItemView>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextOption>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <optional>

namespace kavori::ui {
namespace {

// What a subject filter offers of a list of cached subjects: their ids and names, in order.
std::vector<std::string> subject_choices(const Json& subjects) {
  // The result is flat: two subjects give id, name, id, name. Comparing two such lists therefore
  // notices an added, removed, renamed or reordered subject, which is how start_bootstrap() uses
  // it.
  std::vector<std::string> out;
  for (const Json& s : subjects) {
    out.push_back(json_text(s, "id"));
    out.push_back(json_text(s, "name"));
  }
  return out;
}

// The three overloads let each kind of input be read the same way. The text comes back as UTF-8
// and untrimmed.
std::string text_of(const QLineEdit* e) { return e->text().toStdString(); }
std::string text_of(const QComboBox* c) { return c->currentText().toStdString(); }
std::string text_of(const QPlainTextEdit* e) { return e->toPlainText().toStdString(); }

// Puts the items into a combo box without touching the typed text of an
// editable one and without reporting a change.
void set_combo_items(QComboBox* combo, const QStringList& items, const QString& current) {
  // Clearing and filling would otherwise emit change signals for each step. The block ends when
  // the function returns.
  const QSignalBlocker block(combo);
  // Has to be read before clear(), which also wipes the edit text.
  const QString typed = combo->isEditable() ? combo->currentText() : QString();
  combo->clear();
  combo->addItems(items);
  // An editable box gets its typed text back and ignores `current`, so callers pass an empty one.
  // For a fixed list, a name that is not among the items gives index -1, which leaves nothing
  // selected.
  if (combo->isEditable())
    combo->setEditText(typed);
  else
    combo->setCurrentIndex(items.indexOf(current));
}

// A box as wide as `chars` average characters of its font.
void set_field_chars(QWidget* w, int chars) {
  // Sets a minimum only, so the layout may still widen the box. With an average of 7 pixels, 30
  // characters give 210 + 24 = 234.
  const QFontMetrics fm(w->font());
  w->setMinimumWidth(fm.averageCharWidth() * chars + 24);
}

// Makes a wrapping text box whose height is fixed to show the given number of lines; longer text
// scrolls.
QPlainTextEdit* text_box(int lines, QWidget* parent) {
  auto* box = new QPlainTextEdit(parent);
  box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  box->setWordWrapMode(QTextOption::WordWrap);
  // Applies the style now, so that the font measured on the next line is the one the box will
  // really use.
  box->ensurePolished();
  const QFontMetrics fm(box->font());
  // Text lines, document margin and frame at top and bottom, and 4 spare pixels. With a line
  // spacing of 16, a margin of 4 and a frame of 1, three lines give 48 + 8 + 2 + 4 = 62.
  box->setFixedHeight(fm.lineSpacing() * lines + static_cast<int>(2 * box->document()->documentMargin()) +
                      2 * box->frameWidth() + 4);
  return box;
}

// A table that asks for a number of rows and settles for fewer in a small window.
class RowsTree final : public QTreeWidget {
 public:
  RowsTree(int rows, QWidget* parent) : QTreeWidget(parent), rows_(rows) {}
  // Counts 32 pixels for each row. With a header of 30 and a frame of 1, ten rows ask for 30 + 320
  // + 2 = 352. The smaller minimum set in build_items_panel() is what allows fewer rows.
  QSize sizeHint() const override {
    return {QTreeWidget::sizeHint().width(), header()->sizeHint().height() + rows_ * 32 + 2 * frameWidth()};
  }

 private:
  int rows_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Section

ManualEntryTab::ManualEntryTab(QWidget* parent, std::shared_ptr<ClientStore> store, ApiFactory api_factory,
                               std::function<void()> on_task_created)
    : ClientSection(parent),
      store_(std::move(store)),
      api_factory_(std::move(api_factory)),
      on_task_created_(std::move(on_task_created)) {
  // The order matters: build() creates the widgets that the next two calls write to, and the
  // cached lists set offered_subjects_, against which the bootstrap answer is compared.
  setObjectName(QStringLiteral("ManualEntryTab"));
  build();
  refresh_local_reference_data();
  start_bootstrap();
}

// The form and the AI panel share the width 3 to 2. Only the items panel has a vertical stretch,
// so it takes the extra height of a tall window.
void ManualEntryTab::build() {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(16, 16, 16, 16);
  root->setSpacing(10);

  auto* head = new QHBoxLayout();
  auto* title = new QLabel(QStringLiteral("手动新增"), this);
  title->setObjectName(QStringLiteral("manual_title"));
  apply_style(title, QStringLiteral("Title.TLabel"));
  auto* hint = new QLabel(QStringLiteral("保存后直接进入待开票任务，邮箱可留空。"), this);
  hint->setObjectName(QStringLiteral("manual_hint"));
  apply_style(hint, QStringLiteral("Muted.TLabel"));
  head->addWidget(title);
  head->addSpacing(12);
  head->addWidget(hint, 0, Qt::AlignBottom);
  head->addStretch(1);
  root->addLayout(head);

  auto* panels = new QHBoxLayout();
  panels->setSpacing(12);
  panels->addWidget(build_form_panel(), 3);
  panels->addWidget(build_ai_panel(), 2);
  root->addLayout(panels);
  root->addWidget(build_items_panel(), 1);
}

QWidget* ManualEntryTab::build_form_panel() {
  auto* box = new QGroupBox(QStringLiteral("开票信息"), this);
  box->setObjectName(QStringLiteral("manual_form_box"));
  auto* grid = new QGridLayout(box);
  grid->setContentsMargins(12, 16, 12, 10);
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(6);
  grid->setColumnStretch(1, 1);

  subject_ = new QComboBox(box);
  subject_->setObjectName(QStringLiteral("subject"));
  product_ = new QComboBox(box);
  product_->setObjectName(QStringLiteral("default_product"));
  buyer_ = new QComboBox(box);
  buyer_->setObjectName(QStringLiteral("buyer_name"));
  buyer_->setEditable(true);
  // Keeps Enter from adding the typed name to the list, which is meant to hold only the
  // suggestions of the last search.
  buyer_->setInsertPolicy(QComboBox::NoInsert);
  tax_id_ = new QLineEdit(box);
  tax_id_->setObjectName(QStringLiteral("buyer_tax_id"));
  email_ = new QComboBox(box);
  email_->setObjectName(QStringLiteral("buyer_email"));
  email_->setEditable(true);
  email_->setInsertPolicy(QComboBox::NoInsert);
  note_ = text_box(3, box);
  note_->setObjectName(QStringLiteral("note"));

  // The order here is the order on screen, and each pair becomes one grid row.
  const std::pair<const char*, QWidget*> rows[] = {{"开票主体 *", subject_}, {"默认商品 *", product_},
                                                   {"购方名称 *", buyer_},   {"纳税人识别号 *", tax_id_},
                                                   {"邮箱", email_},         {"备注", note_}};
  int row = 0;
  for (const auto& [label, widget] : rows) {
    grid->addWidget(form_field_label(QString::fromUtf8(label), box), row, 0, Qt::AlignLeft | Qt::AlignTop);
    // The note box has already been sized by text_box(), so it is left out.
    if (widget != note_) set_field_chars(widget, MANUAL_ENTRY_FIELD_CHARS);
    grid->addWidget(widget, row++, 1);
  }

  // A new subject can change which products are on offer, so both lists are shown again from the
  // model before the lines are redrawn.
  connect(subject_, &QComboBox::currentTextChanged, this, [this](const QString& name) {
    if (showing_) return;
    model_.choose_subject(name.toStdString());
    show_lists();
    redraw_lines();
  });
  connect(product_, &QComboBox::currentTextChanged, this, [this](const QString& label) {
    if (showing_) return;
    model_.choose_default_product(label.toStdString());
    redraw_lines();
  });
  // Both the edit field and the drop-down list are watched, because the list receives the keys
  // while it is open. The edit field exists only after setEditable(true).
  buyer_->lineEdit()->installEventFilter(this);
  buyer_->view()->installEventFilter(this);
  // textActivated is emitted only when the user picks an entry. Refilling the list or setting the
  // text from code does not run on_buyer_chosen().
  connect(buyer_, &QComboBox::textActivated, this, [this](const QString& name) { on_buyer_chosen(name); });
  return box;
}

QWidget* ManualEntryTab::build_ai_panel() {
  auto* box = new QGroupBox(QStringLiteral("AI识别添加"), this);
  box->setObjectName(QStringLiteral("manual_ai_box"));
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(12, 16, 12, 12);
  layout->setSpacing(8);
  // Holds a placeholder text until show_ai_quota() gets a policy, from the bootstrap answer or
  // from a recognition job.
  ai_quota_ = new QLabel(QString::fromUtf8(manual::AI_QUOTA_UNKNOWN_TEXT), box);
  ai_quota_->setObjectName(QStringLiteral("ai_quota"));
  ai_quota_->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(UI_PRIMARY)));
  ai_text_ = text_box(7, box);
  ai_text_->setObjectName(QStringLiteral("ai_text"));
  ai_button_ = new QPushButton(QStringLiteral("AI识别添加"), box);
  ai_button_->setObjectName(QStringLiteral("ai_button"));
  apply_style(ai_button_, QStringLiteral("Secondary.TButton"));
  ai_status_ = new QLabel(box);
  ai_status_->setObjectName(QStringLiteral("ai_status"));
  apply_style(ai_status_, QStringLiteral("Muted.TLabel"));
  ai_status_->setWordWrap(true);
  // Together with the word wrap, this makes a long error message grow downwards instead of
  // widening the panel.
  ai_status_->setMaximumWidth(360);
  layout->addWidget(ai_quota_);
  layout->addWidget(ai_text_);
  layout->addWidget(ai_button_);
  layout->addWidget(ai_status_);
  layout->addStretch(1);
  connect(ai_button_, &QPushButton::clicked, this, [this] { start_ai_recognition(); });
  return box;
}

QWidget* ManualEntryTab::build_items_panel() {
  auto* box = new QGroupBox(QStringLiteral("商品明细"), this);
  box->setObjectName(QStringLiteral("manual_items_box"));
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(12, 16, 12, 12);
  layout->setSpacing(8);

  table_ = new RowsTree(MANUAL_ENTRY_TABLE_ROWS, box);
  table_->setObjectName(QStringLiteral("manual_items"));
  set_up_column_table(table_, MANUAL_ENTRY_ITEM_COLUMNS, *store_, MANUAL_ENTRY_TABLE_KEY);
  QHeaderView* header = table_->header();
  header->setSectionResizeMode(0, QHeaderView::Stretch);
  // The table may shrink to its header and two rows: with a header of 30 and a frame of 1 that is
  // 30 + 64 + 2 = 96.
  table_->setMinimumHeight(header->sizeHint().height() + 2 * 32 + 2 * table_->frameWidth());
  connect(table_, &QTreeWidget::itemDoubleClicked, this, [this] { edit_selected_line(); });
  layout->addWidget(table_, 1);

  auto* row = new QHBoxLayout();
  row->setSpacing(8);
  // edit_selected_line() returns the dialog, so it does not fit this pointer type. The null entry
  // stands for it and is connected separately in the loop.
  const std::pair<const char*, void (ManualEntryTab::*)()> line_buttons[] = {
      {"添加商品行", &ManualEntryTab::add_line},
      {"修改选中行", nullptr},
      {"删除选中行", &ManualEntryTab::delete_selected_line},
  };
  for (const auto& [text, action] : line_buttons) {
    auto* b = new QPushButton(QString::fromUtf8(text), box);
    apply_style(b, QStringLiteral("Secondary.TButton"));
    if (action)
      connect(b, &QPushButton::clicked, this, [this, action = action] { (this->*action)(); });
    else
      connect(b, &QPushButton::clicked, this, [this] { edit_selected_line(); });
    row->addWidget(b);
  }
  row->addStretch(1);
  row->addWidget(new QLabel(QStringLiteral("合计金额："), box));
  total_ = new QLabel(QString::fromUtf8(manual::EMPTY_TOTAL), box);
  total_->setObjectName(QStringLiteral("manual_total"));
  total_->setFont(ui_font(11, true));
  total_->setStyleSheet(
      QStringLiteral("color: %1; font-weight: bold; font-size: 11pt;").arg(QLatin1String(UI_PRIMARY)));
  row->addWidget(total_);
  row->addSpacing(12);
  auto* clear_button = new QPushButton(QStringLiteral("清空"), box);
  apply_style(clear_button, QStringLiteral("Secondary.TButton"));
  connect(clear_button, &QPushButton::clicked, this, [this] { clear_form(); });
  row->addWidget(clear_button);
  save_button_ = new QPushButton(QStringLiteral("保存并审核"), box);
  save_button_->setObjectName(QStringLiteral("manual_save"));
  apply_style(save_button_, QStringLiteral("Primary.TButton"));
  connect(save_button_, &QPushButton::clicked, this, [this] { save(); });
  row->addWidget(save_button_);
  layout->addLayout(row);
  return box;
}

// Finds a button by its visible text anywhere below this section and returns the first match, or
// null. Changing a caption therefore breaks callers that look it up.
QPushButton* ManualEntryTab::button(const QString& text) const {
  for (QPushButton* b : findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// -- reference lists ---------------------------------------------------------------

void ManualEntryTab::refresh_local_reference_data() {
  // Reads only the local cache and remembers which subjects were on offer at that moment.
  const manual::ReferenceLists lists = manual::cached_reference_lists(*store_);
  offered_subjects_ = subject_choices(lists.subjects);
  show_reference_lists(lists);
}

// The first function does the fetching and holds its own copies of the store pointer and the
// factory, so it needs nothing from the section. The second one applies the answer to the widgets.
void ManualEntryTab::start_bootstrap() {
  struct Fetched {
    manual::BootstrapOutcome outcome;
    std::vector<std::string> subjects;  // as cached afterwards
  };
  run_then_callback(
      this,
      [store = store_, api_factory = api_factory_] {
        Fetched fetched{manual::load_manual_bootstrap(*store, api_factory()), {}};
        // After an error the list stays empty, which does no harm because the callback returns
        // before comparing it.
        if (fetched.outcome.error.empty())
          fetched.subjects = subject_choices(manual::cached_reference_lists(*store).subjects);
        return fetched;
      },
      [this](const Fetched& fetched) {
        const manual::BootstrapOutcome& outcome = fetched.outcome;
        // A failed fetch only changes the status text; the lists shown from the cache stay usable.
        if (!outcome.error.empty()) {
          ai_status_->setText(qs("基础资料同步失败：" + outcome.error));
          return;
        }
        show_reference_lists(outcome.lists);
        show_ai_quota(outcome.ai_policy);
        // Subject filters built before the answer (a first login) would not offer the new subjects.
        if (fetched.subjects != offered_subjects_ && on_subjects_fetched_) on_subjects_fetched_();
      });
}

// The model takes the lists first, since the two calls after it draw from the model and not from
// the arguments.
void ManualEntryTab::show_reference_lists(const manual::ReferenceLists& lists) {
  model_.apply_lists(lists.subjects, lists.products, lists.qrcodes);
  show_lists();
  redraw_lines();
}

// While showing_ is true the handlers of both boxes return at once. A refill is thus not taken for
// a choice, which would write to the model and lead back here.
void ManualEntryTab::show_lists() {
  showing_ = true;
  set_combo_items(subject_, qs_list(model_.subject_names()), qs(model_.subject_name()));
  set_combo_items(product_, qs_list(model_.product_labels()), qs(model_.default_product_label()));
  showing_ = false;
}

// clear() deletes the row items, so the selection is remembered as a row number, with -1 for none.
void ManualEntryTab::redraw_lines() {
  const int selected = table_->currentItem() ? table_->indexOfTopLevelItem(table_->currentItem()) : -1;
  table_->clear();
  const auto& lines = model_.lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    auto* item = new QTreeWidgetItem(table_);
    item->setData(0, Qt::UserRole, static_cast<int>(i));
    const InvoiceLine& l = lines[i];
    // The values have to follow the order of MANUAL_ENTRY_ITEM_COLUMNS, and that list must not be
    // longer than these six, because its size drives the loop.
    const std::string values[] = {l.product_name, l.spec, l.unit, l.quantity, l.unit_price, l.amount};
    for (int c = 0; c < static_cast<int>(MANUAL_ENTRY_ITEM_COLUMNS.size()); ++c) {
      item->setText(c, qs(values[c]));
      item->setTextAlignment(c, Qt::AlignCenter);
    }
  }
  // The old number may no longer exist: if row 2 was selected and only rows 0 and 1 remain,
  // nothing is selected.
  if (selected >= 0 && selected < table_->topLevelItemCount()) table_->setCurrentItem(table_->topLevelItem(selected));
  total_->setText(qs(model_.total_text()));
}

// -- line buttons ------------------------------------------------------------------

void ManualEntryTab::add_line() {
  if (!model_.add_line()) {
    prompter().warning(this, QStringLiteral("缺少商品"), QStringLiteral("请先选择默认商品。"));
    return;
  }
  redraw_lines();
}

// Opens the editor for the selected line and returns it, or null when no line is selected. The
// dialog hands the changed line to the callback, which stores it in the model and redraws.
ManualLineEditorDialog* ManualEntryTab::edit_selected_line() {
  QTreeWidgetItem* item = table_->currentItem();
  if (!item) {
    prompter().info(this, QStringLiteral("请选择商品行"), QStringLiteral("请先选择要修改的商品明细。"));
    return nullptr;
  }
  // The row number serves as the index into the model's lines, because redraw_lines() adds exactly
  // one top-level row for each line, in order.
  const auto index = static_cast<size_t>(table_->indexOfTopLevelItem(item));
  if (index >= model_.lines().size()) return nullptr;
  auto* editor =
      new ManualLineEditorDialog(window(), *store_, model_, model_.lines()[index], [this, index](InvoiceLine line) {
        model_.replace_line(index, std::move(line));
        redraw_lines();
      });
  editor->show();
  return editor;
}

void ManualEntryTab::delete_selected_line() {
  QTreeWidgetItem* item = table_->currentItem();
  if (!item) {
    prompter().info(this, QStringLiteral("请选择商品行"), QStringLiteral("请先选择要删除的商品明细。"));
    return;
  }
  model_.remove_line(static_cast<size_t>(table_->indexOfTopLevelItem(item)));
  // Otherwise redraw_lines() would select the same row number again. After deleting row 1 of
  // three, the line that moved up would be selected, and another click would delete it too.
  table_->setCurrentItem(nullptr);
  redraw_lines();
}

// -- buyer look-up ------------------------------------------------------------------

bool ManualEntryTab::eventFilter(QObject* watched, QEvent* event) {
  // Waits for the release because by then the edit field already contains the typed character. The
  // event is not consumed here.
  if (watched == buyer_->lineEdit() && event->type() == QEvent::KeyRelease) on_buyer_typed();
  // The open suggestion list would take the merchant's typing for a search
  // in the list: editing keys go on to the name instead.
  if (watched == buyer_->view() && (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Printable text, Backspace, Delete, Left and Right count as editing. Up, Down, Enter and
    // Escape do not, so they still move through, accept or close the list.
    const bool editing = (!key->text().isEmpty() && key->text().at(0).isPrint()) || key->key() == Qt::Key_Backspace ||
                         key->key() == Qt::Key_Delete || key->key() == Qt::Key_Left || key->key() == Qt::Key_Right;
    if (editing) {
      // The copy can live on the stack because sendEvent() returns only after it has been handled.
      // A forwarded release passes through this filter again as an event of the edit field and so
      // starts the buyer search.
      QKeyEvent copy(key->type(), key->key(), key->modifiers(), key->text(), key->isAutoRepeat(), key->count());
      QCoreApplication::sendEvent(buyer_->lineEdit(), &copy);
      // Stops the list from handling the key as well.
      return true;
    }
  }
  return ClientSection::eventFilter(watched, event);
}

// The model decides whether the current text calls for a search; no value means that no request is
// made.
void ManualEntryTab::on_buyer_typed() {
  const std::optional<std::string> query = model_.begin_buyer_search(text_of(buyer_));
  if (!query) return;
  // The query travels with the request, so that the answer can later be compared with what the box
  // contains by then.
  run_then_callback(
      this, [api_factory = api_factory_, q = *query] { return manual::search_manual_entry_buyers(api_factory(), q); },
      [this, q = *query](const Json& buyers) { on_buyer_answer(q, buyers); });
}

// Counts each answer, including those that are then ignored. A null answer is dropped, and the
// model gets both the query and the present text to decide whether the answer still applies.
void ManualEntryTab::on_buyer_answer(const std::string& query, const Json& buyers) {
  ++buyer_answers_;
  if (buyers.is_null() || !model_.accept_buyer_answer(query, text_of(buyer_), buyers)) return;
  // Setting the edit text moves the cursor to the end. Saving and restoring its position lets the
  // merchant keep typing in the middle of a name.
  const QString typed = buyer_->currentText();
  const int cursor = buyer_->lineEdit()->cursorPosition();
  set_combo_items(buyer_, qs_list(model_.suggestion_names()), {});
  buyer_->setEditText(typed);
  buyer_->lineEdit()->setCursorPosition(cursor);
  if (buyer_->count() > 0) post_combobox_dropdown(buyer_);
}

// Fills in the tax id and email of a picked suggestion. If the model knows no suggestion of that
// name, both fields stay as they are.
void ManualEntryTab::on_buyer_chosen(const QString& name) {
  const Json buyer = model_.suggestion_for(name.toStdString());
  if (buyer.is_null()) return;
  tax_id_->setText(qs(json_text(buyer, "tax_id")));
  const auto emails = manual::ManualEntryModel::suggestion_emails(buyer);
  // The refill keeps the old email text, so it is overwritten afterwards: with the first known
  // address, or with nothing if the buyer has none.
  set_combo_items(email_, qs_list(emails), {});
  email_->setEditText(emails.empty() ? QString() : qs(emails.front()));
}

// -- saving ---------------------------------------------------------------------------

void ManualEntryTab::save() {
  // Covers calls that do not come through the button, which is disabled during a save.
  if (saving_) return;
  Json payload;
  // The payload is built before saving_ is set, so incomplete input only shows a warning and the
  // merchant can correct it and save again.
  try {
    payload = model_.payload(text_of(buyer_), text_of(tax_id_), text_of(email_), text_of(note_));
  } catch (const manual::ManualEntryValidationError& e) {
    prompter().warning(this, QStringLiteral("资料不完整"), QString::fromUtf8(e.what()));
    return;
  }
  // One save at a time: a second click must not create the task twice.
  saving_ = true;
  save_button_->setEnabled(false);
  run_then_callback(
      this,
      [store = store_, api_factory = api_factory_, payload] {
        return manual::create_manual_entry_task(*store, api_factory(), payload);
      },
      [this](const std::string& error) {
        // Both are reset before the outcome is looked at, so saving is possible again after a
        // failure too. An empty error string means success. After a failure the form keeps its
        // contents for another try.
        saving_ = false;
        save_button_->setEnabled(true);
        if (!error.empty()) {
          prompter().error(this, QStringLiteral("保存失败"), qs(error));
          return;
        }
        prompter().info(this, QStringLiteral("已添加开票任务"), QStringLiteral("任务已成功添加并进入待开票队列。"));
        clear_form();
        if (on_task_created_) on_task_created_();
      });
}

// Empties the buyer fields, the note, the AI text and status, and the model's lines. The subject
// and product boxes and the quota text are not touched here.
void ManualEntryTab::clear_form() {
  buyer_->clear();
  buyer_->setEditText({});
  tax_id_->clear();
  email_->clear();
  email_->setEditText({});
  note_->clear();
  ai_text_->clear();
  ai_status_->clear();
  model_.clear();
  table_->setCurrentItem(nullptr);
  // Comes after model_.clear(), so that the table and total show the emptied model.
  redraw_lines();
}

// -- the window ---------------------------------------------------------------------------

void install_manual_section(AppHooks& hooks) {
  // The two callbacks given to the section hold the application by reference, so it has to outlive
  // the section.
  hooks.manual = [](MerchantClientApp& app, QWidget* parent) -> ClientSection* {
    auto* tab =
        new ManualEntryTab(parent, app.store_ptr(), app.api_factory(), [&app] { app._on_manual_entry_task_created(); });
    tab->set_on_subjects_fetched([&app] { app.refresh_subject_filter_controls(); });
    return tab;
  };
}

// Gives null when there is no "manual" section and also when that section is of another type, so
// callers have to check the result.
ManualEntryTab* manual_entry_tab_of(const MerchantClientApp& app) {
  return dynamic_cast<ManualEntryTab*>(app.section("manual"));
}

}  // namespace kavori::ui
