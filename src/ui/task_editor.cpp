/*
 * Builds two dialogs: one edits a task's fields and lists its product lines in a table, the other
 * edits a single line. Both hold the same InvoiceLine objects through shared_ptr, so text typed in
 * the line editor changes the task editor's line at once, while the table row and the total follow
 * only when the line editor's save callback runs. Edits to fields and lines reach the store
 * through TaskEditorDialog::save, which normalises copies of the lines first. Row n of the table
 * stands for lines_[n] throughout, and the column keys tie entries, table cells and line members
 * together.
 */
#include "ui/task_editor.hpp"

#include "core/decimal.hpp"
#include "core/qt_text.hpp"
#include "core/text.hpp"
#include "invoicing/failure_evidence.hpp"
#include "ui/failure_evidence_dialog.hpp"
#include "ui/form_dialog.hpp"
#include "ui/issue_confirmation.hpp"
#include "ui/prompter.hpp"
#include "ui/style.hpp"
#include "ui/table_widgets.hpp"
#include "ui/window_geometry.hpp"

#include <QButtonGroup>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace kavori::ui {
namespace {

// An entry `chars` average characters wide.
void set_entry_chars(QLineEdit* entry, int chars) {
  // With an average character width of 7 px, 34 characters give 7 * 34 + 16 = 254 px. This is only
  // a minimum, so the layout may still stretch the entry.
  const QFontMetrics fm(entry->font());
  entry->setMinimumWidth(fm.averageCharWidth() * chars + 16);
}

}  // namespace

// The reference points into the given line, so assigning to it edits the line and it must not
// outlive it. A key without a branch throws, so a new entry in TASK_EDITOR_ITEM_COLUMNS needs one
// here too: show_line and redraw_row look up each column this way.
std::string& line_member(InvoiceLine& line, const std::string& key) {
  if (key == "product_name") return line.product_name;
  if (key == "spec") return line.spec;
  if (key == "unit") return line.unit;
  if (key == "quantity") return line.quantity;
  if (key == "unit_price") return line.unit_price;
  if (key == "amount") return line.amount;
  if (key == "product_id") return line.product_id;
  if (key == "search_keyword") return line.search_keyword;
  throw std::invalid_argument("unknown line member: " + key);
}

// Blank or unreadable text parses to nothing and counts as false, as do zero and negative numbers.
// The editors use this to decide whether a price is usable.
bool is_positive_number(const std::string& text) {
  const auto d = Decimal::parse(trim(text));
  return d && d->is_positive();
}

// Works on its own copy, so the caller's line changes only if the result is assigned back. A unit
// of spaces counts as empty, and the three amounts are replaced together from one calculation so
// that they agree with each other.
InvoiceLine editor_line(InvoiceLine line) {
  if (trim(line.unit).empty()) line.unit = "项";
  const LineAmounts a = recalculate_invoice_line(line.quantity, line.unit_price, line.amount);
  line.quantity = a.quantity;
  line.unit_price = a.unit_price;
  line.amount = a.amount;
  return line;
}

// ---------------------------------------------------------------------------
// Line editor

TaskLineEditorDialog::TaskLineEditorDialog(QWidget* parent, ClientStore& store, std::shared_ptr<InvoiceLine> line,
                                           std::function<void()> on_saved)
    : QDialog(parent), line_(std::move(line)), on_saved_(std::move(on_saved)) {
  QGridLayout* grid = begin_form_dialog(this, "task_item_editor", QStringLiteral("修改商品明细"), 10, 8);
  // The cast is unchecked: it relies on begin_form_dialog having installed a QVBoxLayout on this
  // dialog.
  auto* root = static_cast<QVBoxLayout*>(layout());
  int row = 0;
  for (const TableColumn& c : TASK_EDITOR_ITEM_COLUMNS) {
    const std::string key = c.key;
    grid->addWidget(new QLabel(QString::fromUtf8(c.heading), this), row, 0);
    auto* entry = new QLineEdit(this);
    entry->setObjectName(QString::fromUtf8(c.key));
    set_entry_chars(entry, 34);
    grid->addWidget(entry, row, 1);
    entries_[key] = entry;
    // The key is captured by value because the handler runs long after the loop variable is gone.
    connect(entry, &QLineEdit::textChanged, this, [this, key](const QString& text) { on_edited(key, text); });
    ++row;
  }
  root->addLayout(grid);
  root->addStretch(1);

  auto* buttons = new QHBoxLayout();
  auto* by_price = new QPushButton(QStringLiteral("按数量和单价计算金额"), this);
  auto* by_amount = new QPushButton(QStringLiteral("按金额反推单价"), this);
  auto* save_button = new QPushButton(QStringLiteral("保存"), this);
  apply_style(save_button, QStringLiteral("Primary.TButton"));
  connect(by_price, &QPushButton::clicked, this, [this] { compute_from_price(); });
  connect(by_amount, &QPushButton::clicked, this, [this] { compute_from_amount(); });
  connect(save_button, &QPushButton::clicked, this, [this] { save(); });
  buttons->addWidget(by_price);
  buttons->addWidget(by_amount);
  buttons->addStretch(1);
  buttons->addWidget(save_button);
  root->addLayout(buttons);

  // Filling the entries comes after the handlers are connected; show_line raises updating_, so
  // this first fill does not count as typing.
  show_line();
  bind_window_geometry_persistence(this, store, "dialog.task_item_editor", QStringLiteral("420x340"), 380, 300);
}

// Uses find rather than operator[], so asking for an unknown key gives nullptr and adds no empty
// entry to the map.
QLineEdit* TaskLineEditorDialog::entry(const std::string& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

// The match is on the exact visible label, so changing a button's text also changes what callers
// must ask for.
QPushButton* TaskLineEditorDialog::button(const QString& text) const {
  for (QPushButton* b : findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// setText emits textChanged, which would lead straight back into on_edited; updating_ stops that.
// Entries that already show the right text are skipped because setText moves the cursor to the
// end, which would disturb the entry being typed in.
void TaskLineEditorDialog::show_line() {
  updating_ = true;
  for (auto& [key, entry] : entries_) {
    const QString text = qs(line_member(*line_, key));
    if (entry->text() != text) entry->setText(text);
  }
  updating_ = false;
}

void TaskLineEditorDialog::on_edited(const std::string& key, const QString& text) {
  if (updating_) return;
  // The entries are bound to the line: typed text stays in it even when the
  // dialog is closed without saving.
  line_member(*line_, key) = text.toStdString();
  InvoiceLine& l = *line_;
  // Quantity 3 and unit price 20 give an amount of 60. Only the amount is taken from the result:
  // writing back the normalised quantity or price would reformat the text under the user's cursor.
  if ((key == "quantity" || key == "unit_price") && is_positive_number(l.quantity) &&
      is_positive_number(l.unit_price)) {
    l.amount = recalculate_invoice_line(l.quantity, l.unit_price, l.amount).amount;
    show_line();
  } else if (key == "amount" && is_positive_number(l.amount) && !is_positive_number(l.unit_price)) {
    const LineAmounts a = recalculate_invoice_line(l.quantity, l.unit_price, l.amount);
    l.unit_price = a.unit_price;
    show_line();
  }
}

// Unlike the live arithmetic in on_edited, this also replaces the quantity and unit price with
// their normalised forms, then shows all three.
void TaskLineEditorDialog::compute_from_price() {
  InvoiceLine& l = *line_;
  const LineAmounts a = recalculate_invoice_line(l.quantity, l.unit_price, l.amount);
  l.quantity = a.quantity;
  l.unit_price = a.unit_price;
  l.amount = a.amount;
  show_line();
}

void TaskLineEditorDialog::compute_from_amount() {
  if (is_positive_number(line_->unit_price)) return;
  compute_from_price();  // without a usable price the amount decides
}

// The recalculation must come before on_saved_, because that callback reads the shared line to
// redraw the table row and the total.
void TaskLineEditorDialog::save() {
  compute_from_price();  // from the price when positive, else from the amount
  if (on_saved_) on_saved_();
  close();
}

// ---------------------------------------------------------------------------
// Task editor

TaskEditorDialog::TaskEditorDialog(QWidget* parent, std::shared_ptr<ClientStore> store, TaskRecord task,
                                   std::function<void()> sync_results, std::function<void()> reload,
                                   std::filesystem::path data_dir)
    : QDialog(parent),
      store_(std::move(store)),
      task_(std::move(task)),
      sync_results_(std::move(sync_results)),
      reload_(std::move(reload)) {
  auto* root = begin_dialog(this, "task_editor", QStringLiteral("编辑任务"), 10);

  // Each line gets its own shared object, so that an open line editor and the table work on the
  // same data.
  for (const InvoiceLine& line : invoice_lines_from_json(task_.items))
    lines_.push_back(std::make_shared<InvoiceLine>(editor_line(line)));
  // A task without lines starts with one blank line, so the table has a row to edit. The list
  // keeps its size from here on, which is why an index captured by a line editor's callback stays
  // valid.
  if (lines_.empty()) lines_.push_back(std::make_shared<InvoiceLine>(editor_line(InvoiceLine{})));
  // This lookup must stay ahead of the IssueConfirmBox below, which takes data_dir by move. An
  // empty data_dir means no lookup and no evidence button.
  const auto evidence = data_dir.empty() ? std::nullopt : find_failure_evidence(data_dir, task_.task_id);

  auto* grid = new QGridLayout();
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(10);
  // The keys must cover TASK_EDITOR_FIELDS, since values.at throws for a key that is absent here.
  const std::map<std::string, std::string> values = {
      {"buyer_name", task_.buyer_name},
      {"buyer_tax_id", task_.buyer_tax_id},
      {"buyer_email", task_.buyer_email},
      {"total_amount", task_.total_amount},
      {"note", task_.note},
      {"invoice_subject_name", task_.invoice_subject_name},
  };
  int i = 0;
  for (const TableColumn& f : TASK_EDITOR_FIELDS) {
    // Two fields share a row, each taking a label column and an entry column: index 3 lands in row
    // 1, label in column 2 and entry in column 3. Six fields fill rows 0 to 2, and the status line
    // below is fixed at row 3, so more fields would need it moved.
    const int row = i / 2, col = (i % 2) * 2;
    grid->addWidget(new QLabel(QString::fromUtf8(f.heading), this), row, col);
    auto* entry = new QLineEdit(qs(values.at(f.key)), this);
    entry->setObjectName(QString::fromUtf8(f.key));
    set_entry_chars(entry, f.width);
    grid->addWidget(entry, row, col + 1);
    fields_[f.key] = entry;
    ++i;
  }
  auto* status_label = new QLabel(QStringLiteral("任务状态"), this);
  grid->addWidget(status_label, 3, 0);
  auto* status_row = new QHBoxLayout();
  pending_radio_ = new QRadioButton(QStringLiteral("等待开票"), this);
  success_radio_ = new QRadioButton(QStringLiteral("开票成功"), this);
  auto* group = new QButtonGroup(this);
  group->addButton(pending_radio_);
  group->addButton(success_radio_);
  (task_.status == "success" ? success_radio_ : pending_radio_)->setChecked(true);
  status_row->addWidget(pending_radio_);
  status_row->addSpacing(12);
  status_row->addWidget(success_radio_);
  status_row->addStretch(1);
  grid->addLayout(status_row, 3, 1, 1, 3);
  root->addLayout(grid);
  // The radio buttons are hidden rather than left out because save() still reads success_radio_;
  // it then skips the status write for such a task.
  if (task_.issue_unconfirmed) {
    // The status of such a task is settled by the two answers only.
    for (QWidget* w : {static_cast<QWidget*>(status_label), static_cast<QWidget*>(pending_radio_),
                       static_cast<QWidget*>(success_radio_)})
      w->hide();
    // The callback ends like a successful save(), with sync, reload and accept, but it does not
    // write the edited fields.
    issue_confirm_ = new IssueConfirmBox(this, store_, task_, std::move(data_dir), [this] {
      if (sync_results_) sync_results_();
      if (reload_) reload_();
      accept();
    });
    root->addWidget(issue_confirm_);
  }

  auto* box = new QGroupBox(QStringLiteral("商品明细"), this);
  auto* box_layout = new QVBoxLayout(box);
  box_layout->setContentsMargins(8, 8, 8, 8);
  auto* table_frame = new QWidget(box);
  items_table_ = new QTreeWidget(table_frame);
  items_table_->setObjectName(QStringLiteral("task_editor_items"));
  set_up_column_table(items_table_, TASK_EDITOR_ITEM_COLUMNS, *store_, "tasks.editor_items",
                      Qt::AlignLeft | Qt::AlignVCenter);
  // Eight rows of 32 px below the headings.
  items_table_->setMinimumHeight(items_table_->header()->sizeHint().height() + TASK_EDITOR_VISIBLE_ITEM_ROWS * 32 +
                                 2 * items_table_->frameWidth());
  auto* frame_layout = new QVBoxLayout(table_frame);
  frame_layout->setContentsMargins(0, 0, 0, 0);
  frame_layout->addWidget(items_table_);
  box_layout->addWidget(table_frame, 1);
  // The item must be in the tree before redraw_row runs, as that finds it again by its position.
  for (size_t n = 0; n < lines_.size(); ++n) {
    auto* item = new QTreeWidgetItem(items_table_);
    item->setData(0, Qt::UserRole, static_cast<int>(n));
    redraw_row(static_cast<int>(n));
  }
  // A double click in any column opens the line. The row's position is used as the index into
  // lines_, so the rows must stay in that order; sorting the table would open the wrong line.
  connect(items_table_, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem* item, int) { open_line_editor(items_table_->indexOfTopLevelItem(item)); });
  auto* edit_button = new QPushButton(QStringLiteral("修改选中商品"), box);
  connect(edit_button, &QPushButton::clicked, this, [this] { edit_selected_line(); });
  auto* edit_row = new QHBoxLayout();
  edit_row->addWidget(edit_button);
  edit_row->addStretch(1);
  box_layout->addLayout(edit_row);
  root->addWidget(box, 1);

  auto* bottom = new QHBoxLayout();
  if (evidence) {
    // What the tax site showed at the task's last failure.
    evidence_button_ = new QPushButton(QString::fromUtf8(EVIDENCE_LINK_TEXT), this);
    evidence_button_->setObjectName(QStringLiteral("evidence_button"));
    // The folder is copied into the handler because evidence is local to this constructor.
    connect(evidence_button_, &QPushButton::clicked, this,
            [this, dir = *evidence] { open_failure_evidence(this, *store_, dir); });
    bottom->addWidget(evidence_button_);
  }
  bottom->addStretch(1);
  auto* save_button = new QPushButton(QStringLiteral("保存"), this);
  save_button->setObjectName(QStringLiteral("save_button"));
  apply_style(save_button, QStringLiteral("Primary.TButton"));
  connect(save_button, &QPushButton::clicked, this, [this] { save(); });
  bottom->addWidget(save_button);
  root->addLayout(bottom);

  // Connected only after the field has its initial text and the rows exist, so opening a task does
  // not itself push the total into a line.
  connect(fields_.at("total_amount"), &QLineEdit::textChanged, this,
          [this](const QString& text) { on_total_changed(text); });

  bind_window_geometry_persistence(this, *store_, "dialog.task_edit", QStringLiteral("880x680"), 760, 600);
}

QLineEdit* TaskEditorDialog::field(const std::string& key) const {
  auto it = fields_.find(key);
  return it == fields_.end() ? nullptr : it->second;
}

// An index out of range or a row that does not exist is ignored.
void TaskEditorDialog::redraw_row(int index) {
  if (index < 0 || index >= static_cast<int>(lines_.size())) return;
  QTreeWidgetItem* item = items_table_->topLevelItem(index);
  if (!item) return;
  for (int c = 0; c < static_cast<int>(TASK_EDITOR_ITEM_COLUMNS.size()); ++c)
    item->setText(c, qs(line_member(*lines_[index], TASK_EDITOR_ITEM_COLUMNS[c].key)));
}

void TaskEditorDialog::on_total_changed(const QString& text) {
  // A single line without a usable price follows the total, so that its
  // price is derived from it; once it has a price the total leaves it alone.
  if (following_total_ || lines_.size() != 1) return;
  InvoiceLine& line = *lines_.front();
  const std::string total = trim(text.toStdString());
  if (total.empty() || is_positive_number(line.unit_price)) return;
  following_total_ = true;
  // The total becomes the line's amount and editor_line derives the price from it: quantity 2
  // without a price and a total of 100 gives a price of 50.
  line.amount = total;
  line = editor_line(line);
  redraw_row(0);
  following_total_ = false;
}

TaskLineEditorDialog* TaskEditorDialog::open_line_editor(int index) {
  if (index < 0 || index >= static_cast<int>(lines_.size())) return nullptr;
  // show() returns at once, so the result arrives through the callback, which carries the index to
  // say which row to redraw. The task editor is the parent and owns the new dialog.
  auto* editor = new TaskLineEditorDialog(this, *store_, lines_[index], [this, index] { after_line_saved(index); });
  editor->show();
  return editor;
}

TaskLineEditorDialog* TaskEditorDialog::edit_selected_line() {
  QTreeWidgetItem* item = items_table_->currentItem();
  if (!item) return nullptr;
  return open_line_editor(items_table_->indexOfTopLevelItem(item));
}

// Saving a line replaces the total field, even one typed by hand, unless normalising leaves no
// line. The setText call triggers on_total_changed, which does nothing when there are several
// lines or the single one has a positive price.
void TaskEditorDialog::after_line_saved(int index) {
  redraw_row(index);
  std::vector<InvoiceLine> current;
  for (const auto& l : lines_) current.push_back(*l);
  const NormalizedLines normalized = normalize_task_edit_items(current);
  if (!normalized.items.empty()) fields_.at("total_amount")->setText(qs(normalized.total));
}

bool TaskEditorDialog::save() {
  // Normalising works on copies, so a save that is refused or fails leaves the lines in the editor
  // as they were.
  std::vector<InvoiceLine> current;
  for (const auto& l : lines_) current.push_back(*l);
  const NormalizedLines normalized = normalize_task_edit_items(current);
  if (normalized.items.empty()) {
    prompter().warning(this, QStringLiteral("商品明细为空"), QStringLiteral("请至少保留一条商品明细。"));
    return false;
  }
  auto text_of = [this](const char* key) { return trim(fields_.at(key)->text().toStdString()); };
  std::string total = text_of("total_amount");
  // A typed total wins over the lines: with lines adding up to 60 and 55 in the field, 55 is
  // stored. Only a blank field falls back to the lines' total.
  if (total.empty()) total = normalized.total;
  Json fields = Json::object();
  fields["buyer_name"] = text_of("buyer_name");
  fields["buyer_tax_id"] = text_of("buyer_tax_id");
  fields["buyer_email"] = text_of("buyer_email");
  fields["total_amount"] = total;
  fields["note"] = text_of("note");
  fields["invoice_subject_name"] = text_of("invoice_subject_name");
  fields["items_json"] = normalized.items_json();
  try {
    store_->update_task_fields(task_.task_id, fields, true);
    // Any status other than "success" opened with the pending button checked, so saving such a
    // task sets it to "pending" unless the user picks success. An unchanged status is not written
    // again.
    const std::string status = success_radio_->isChecked() ? "success" : "pending";
    if (!task_.issue_unconfirmed && status != task_.status) store_->update_task_status(task_.task_id, status);
  } catch (const std::exception& e) {
    prompter().error(this, QStringLiteral("保存失败"), QString::fromUtf8(e.what()));
    return false;
  }
  // Reached only when the store calls did not throw, so sync and reload work from the saved task.
  // Either callback may be empty.
  if (sync_results_) sync_results_();
  if (reload_) reload_();
  accept();
  return true;
}

}  // namespace kavori::ui
