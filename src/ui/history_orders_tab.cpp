/*
 * Runs the history section: a searchable, paged table of tasks with buttons for pulling,
 * exporting, statistics and file retention. The filter, the search fields and the page number form
 * a query; refresh reads that page from the store into visible_tasks_, indexes it by task id and
 * fills the table. Clicks carry a task id back through that index to send an invoice again or open
 * the details. Longer jobs get copies of what they need and touch the widgets in their result
 * callback. The functions at the end connect the section to the application's hooks and events.
 */
#include "ui/history_orders_tab.hpp"

#include "core/qt_text.hpp"

#include "api/merchant_client_api.hpp"
#include "core/background.hpp"
#include "core/platform.hpp"
#include "core/ui_events.hpp"
#include "history/pdf_retention.hpp"
#include "invoicing/failure_evidence.hpp"
#include "ui/history_detail_dialog.hpp"
#include "ui/history_statistics_dialog.hpp"
#include "ui/invoice_resend.hpp"
#include "ui/palette.hpp"
#include "ui/prompter.hpp"
#include "ui/style.hpp"
#include "ui/subject_filter.hpp"
#include "ui/table_widgets.hpp"

#include <QComboBox>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace kavori::ui {
namespace {

namespace fs = std::filesystem;

// A widget about `chars` average characters wide.
void set_width_chars(QWidget* w, int chars) {
  const QFontMetrics fm(w->font());
  // At an average of 7 px per character, 10 characters give 7 * 10 + 24 = 94 px.
  w->setFixedWidth(fm.averageCharWidth() * chars + 24);
}

// Takes the last entry of HISTORY_TABLE_COLUMNS for the operation column. A column added behind it
// would get the link colour and the click handling instead.
int operation_column() { return static_cast<int>(HISTORY_TABLE_COLUMNS.size()) - 1; }

}  // namespace

// fill_table looks up each column's key in this map with at(), so a new table column needs its
// value here or in task_table_values.
std::map<std::string, std::string> history_row_values(const TaskRecord& task) {
  auto values = task_table_values(task);
  // task_table_values gives the finish time (finished_at, else updated_at) as updated_at.
  values["finished_at"] = values["updated_at"];
  values["operation"] = HISTORY_OPERATION_TEXT;
  return values;
}

HistoryOrdersTab::HistoryOrdersTab(QWidget* parent, std::shared_ptr<ClientStore> store, ApiFactory api_factory,
                                   EmailConfigFn email_config, fs::path data_dir, HistoryLogFn log)
    : ClientSection(parent),
      store_(std::move(store)),
      api_factory_(std::move(api_factory)),
      email_config_(std::move(email_config)),
      data_dir_(std::move(data_dir)),
      log_(std::move(log)) {
  setObjectName(QStringLiteral("HistoryOrdersTab"));
  // Builds the widgets without loading a page; the table stays empty and the page label keeps its
  // initial text until the first refresh.
  build();
}

void HistoryOrdersTab::build() {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(16, 16, 16, 16);
  root->setSpacing(0);
  root->addWidget(build_title_bar());
  root->addSpacing(14);

  filter_row_ = new SubjectFilterRow(*store_, HISTORY_SUBJECT_FILTER_KEY, this);
  // Set after the row has been constructed, so nothing the row does while being built reaches
  // on_filter_changed.
  filter_row_->on_change = [this](const std::string& value) { on_filter_changed(value); };
  root->addWidget(filter_row_);
  root->addSpacing(10);

  root->addWidget(build_search_row());
  root->addSpacing(10);

  // Creates table_, so it must run before the table is added to the layout.
  build_table();
  root->addWidget(table_, 1);
}

QWidget* HistoryOrdersTab::build_title_bar() {
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("history_title_bar"));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto* title = new QLabel(QStringLiteral("历史订单"), bar);
  title->setObjectName(QStringLiteral("history_title"));
  apply_style(title, QStringLiteral("Title.TLabel"));
  row->addWidget(title);
  row->addStretch(1);
  auto* pull = new QPushButton(QStringLiteral("从服务器同步最近30天历史任务"), bar);
  pull->setObjectName(QStringLiteral("history_pull"));
  apply_style(pull, QStringLiteral("Secondary.TButton"));
  connect(pull, &QPushButton::clicked, this, [this] { pull_recent_tasks(); });
  row->addWidget(pull);
  row->addSpacing(8);
  auto* export_button = new QPushButton(QStringLiteral("导出Excel"), bar);
  export_button->setObjectName(QStringLiteral("history_export"));
  apply_style(export_button, QStringLiteral("Secondary.TButton"));
  connect(export_button, &QPushButton::clicked, this, [this] { export_excel(); });
  row->addWidget(export_button);
  row->addSpacing(8);
  auto* statistics = new QPushButton(QStringLiteral("统计"), bar);
  statistics->setObjectName(QStringLiteral("history_statistics"));
  apply_style(statistics, QStringLiteral("Secondary.TButton"));
  connect(statistics, &QPushButton::clicked, this, [this] { open_statistics(); });
  row->addWidget(statistics);
  row->addSpacing(8);
  auto* settings = new QPushButton(QStringLiteral("设置"), bar);
  settings->setObjectName(QStringLiteral("history_settings"));
  apply_style(settings, QStringLiteral("Secondary.TButton"));
  connect(settings, &QPushButton::clicked, this, [this] { open_retention_dialog(); });
  row->addWidget(settings);
  return bar;
}

QWidget* HistoryOrdersTab::build_search_row() {
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("history_search_row"));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addWidget(new QLabel(QStringLiteral("搜索"), bar));
  row->addSpacing(6);
  search_combo_ = new QComboBox(bar);
  search_combo_->setObjectName(QStringLiteral("history_search_field"));
  search_combo_->setEditable(false);
  // The items carry just their label; current_query turns the chosen label back into a search
  // field.
  for (const history::SearchOption& o : history::HISTORY_SEARCH_OPTIONS)
    search_combo_->addItem(QString::fromUtf8(o.label));
  set_width_chars(search_combo_, 10);
  row->addWidget(search_combo_);
  row->addSpacing(6);
  keyword_entry_ = new QLineEdit(bar);
  keyword_entry_->setObjectName(QStringLiteral("history_keyword"));
  // Thirty characters wide where the row has the room; narrower before the
  // page text would be cut.
  const QFontMetrics entry_metrics(keyword_entry_->font());
  // At 7 px per character the entry ranges from 108 px (12 * 7 + 24) to 234 px (30 * 7 + 24).
  keyword_entry_->setMinimumWidth(entry_metrics.averageCharWidth() * 12 + 24);
  keyword_entry_->setMaximumWidth(entry_metrics.averageCharWidth() * 30 + 24);
  keyword_entry_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(keyword_entry_, &QLineEdit::returnPressed, this, [this] { search(); });
  // Takes spare width at 3 to 1 against the stretch before the page label, until the maximum is
  // reached.
  row->addWidget(keyword_entry_, 3);
  row->addSpacing(6);
  auto* search_button = new QPushButton(QStringLiteral("搜索"), bar);
  apply_style(search_button, QStringLiteral("Primary.TButton"));
  connect(search_button, &QPushButton::clicked, this, [this] { search(); });
  row->addWidget(search_button);
  row->addSpacing(6);
  auto* clear_button = new QPushButton(QStringLiteral("清空"), bar);
  connect(clear_button, &QPushButton::clicked, this, [this] { clear_search(); });
  row->addWidget(clear_button);
  row->addStretch(1);

  page_label_ = new QLabel(QString::fromUtf8(history::HISTORY_INITIAL_PAGE_TEXT), bar);
  page_label_->setObjectName(QStringLiteral("history_page_text"));
  apply_style(page_label_, QStringLiteral("Muted.TLabel"));
  row->addWidget(page_label_);
  row->addSpacing(10);
  auto* next = new QPushButton(QStringLiteral("下一页"), bar);
  connect(next, &QPushButton::clicked, this, [this] { next_page(); });
  row->addWidget(next);
  row->addSpacing(6);
  auto* previous = new QPushButton(QStringLiteral("上一页"), bar);
  connect(previous, &QPushButton::clicked, this, [this] { previous_page(); });
  row->addWidget(previous);
  return bar;
}

void HistoryOrdersTab::build_table() {
  table_ = new QTreeWidget(this);
  table_->setObjectName(QStringLiteral("history_table"));
  set_up_column_table(table_, HISTORY_TABLE_COLUMNS, *store_, HISTORY_TABLE_KEY);
  // Eighteen rows where the window has the room (rows a little lower than
  // elsewhere, so that they fit at the default size); a smaller window shrinks
  // the table rather than cutting off the rows above it.
  set_tree_row_height(table_, HISTORY_TABLE_ROW_HEIGHT);
  // The smallest table still shows the header and four rows.
  table_->setMinimumHeight(table_->header()->sizeHint().height() + 4 * HISTORY_TABLE_ROW_HEIGHT +
                           2 * table_->frameWidth());
  // Clicks in the operation column act on press and never select the row.
  table_->viewport()->installEventFilter(this);
}

// -- refreshing ------------------------------------------------------------------

history::HistoryQuery HistoryOrdersTab::current_query() const {
  // The subject comes from the stored filter choice, not from the radio buttons, so a new choice
  // must be stored before this is called.
  return {subject_filter_query_id(*store_, HISTORY_SUBJECT_FILTER_KEY),
          history::history_search_field(search_combo_->currentText().toStdString()),
          keyword_entry_->text().toStdString()};
}

// Collects everything the shown page depends on. Two equal results mean that reading the page
// again would show the same tasks.
HistoryOrdersTab::PageInputs HistoryOrdersTab::page_inputs() const {
  // The count first: a write that ends after it is seen by the next look.
  const std::uint64_t changes = store_->task_change_count();
  history::HistoryQuery query = current_query();
  return {changes, std::move(query.subject_id), std::move(query.search_field), std::move(query.keyword), current_page_};
}

// Cheap answer to sync events: the store is read again only if tasks, filter, search or page
// differ from what is shown. Without a valid record of the shown page it refreshes.
void HistoryOrdersTab::refresh_after_sync() {
  if (shown_inputs_ && *shown_inputs_ == page_inputs()) return;
  refresh();
}

// Every change of filter, search or page ends here. reset_page is for a changed query, where the
// old page number has lost its meaning.
void HistoryOrdersTab::refresh(bool reset_page) {
  if (reset_page) current_page_ = 1;
  // Taken before the read. Were the change count read afterwards, a write in between would count
  // as shown although the table lacks it.
  PageInputs inputs = page_inputs();
  // If the load throws, no record is left that claims the table is current, and the next
  // refresh_after_sync tries again.
  shown_inputs_.reset();
  // Counts real reads; a call skipped by refresh_after_sync leaves it alone.
  ++page_reads_;
  history::HistoryPage page =
      history::load_history_page(*store_, {inputs.subject_id, inputs.search_field, inputs.keyword}, current_page_);
  current_page_ = page.page;
  // The page asked for may lie past the last one: the shown one is the page read.
  inputs.page = current_page_;
  shown_inputs_ = std::move(inputs);
  page_label_->setText(qs(history::history_page_text(page)));
  // Replaces the records, so pointers handed out earlier by visible_task are invalid from here on.
  visible_tasks_ = std::move(page.tasks);
  visible_index_.clear();
  // Maps each task id to its position in visible_tasks_, so the index must be rebuilt whenever
  // that vector changes.
  for (size_t i = 0; i < visible_tasks_.size(); ++i) visible_index_[visible_tasks_[i].task_id] = i;
  fill_table();
}

void HistoryOrdersTab::fill_table() {
  // Painting stays off while the rows are replaced, so the user does not see an empty table in
  // between.
  table_->setUpdatesEnabled(false);
  table_->clear();
  QList<QTreeWidgetItem*> items;
  items.reserve(static_cast<int>(visible_tasks_.size()));
  const QColor link(QString::fromLatin1(UI_PRIMARY));
  for (const TaskRecord& task : visible_tasks_) {
    const auto values = history_row_values(task);
    auto* item = new QTreeWidgetItem();
    // The hidden task id is what links a row to its record; eventFilter and table_rows read it
    // back from column 0.
    item->setData(0, Qt::UserRole, qs(task.task_id));
    for (int c = 0; c < static_cast<int>(HISTORY_TABLE_COLUMNS.size()); ++c) {
      item->setText(c, qs(values.at(HISTORY_TABLE_COLUMNS[c].key)));
      item->setTextAlignment(c, Qt::AlignCenter);
    }
    item->setForeground(operation_column(), link);
    items.push_back(item);
  }
  // Adding the rows in one call spares the view an update per row. The table owns the items from
  // here on.
  table_->addTopLevelItems(items);
  table_->setUpdatesEnabled(true);
}

void HistoryOrdersTab::clear_search() {
  // Empties the keyword but keeps the chosen search field and the subject filter.
  keyword_entry_->clear();
  refresh(true);
}

void HistoryOrdersTab::previous_page() {
  // There is no bounds check here or in next_page: refresh takes over the page number that the
  // load reports back.
  --current_page_;
  refresh();
}

void HistoryOrdersTab::next_page() {
  ++current_page_;
  refresh();
}

void HistoryOrdersTab::on_subjects_changed() {
  // The list of subjects has changed, so the choices are rebuilt before the first page is read.
  rebuild_subject_filter_radios(filter_row_);
  refresh(true);
}

void HistoryOrdersTab::on_filter_changed(const std::string& value) {
  // Must come before the refresh, which reads the choice back from the store.
  store_subject_filter_choice(*store_, HISTORY_SUBJECT_FILTER_KEY, value);
  refresh(true);
}

// Answers null for a task that is not on the shown page. The pointer is good until the next
// refresh.
const TaskRecord* HistoryOrdersTab::visible_task(const std::string& task_id) const {
  auto it = visible_index_.find(task_id);
  return it == visible_index_.end() ? nullptr : &visible_tasks_[it->second];
}

// -- clicks ------------------------------------------------------------------------

bool HistoryOrdersTab::eventFilter(QObject* watched, QEvent* event) {
  // Events of other watched objects go to the base class; below this line the object is the
  // table's viewport.
  if (watched != table_->viewport()) return ClientSection::eventFilter(watched, event);
  const QEvent::Type type = event->type();
  // Returning false hands the event to the table, so moving, scrolling and releasing work as
  // usual.
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick) return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  if (mouse->button() != Qt::LeftButton) return false;
  const QPoint at = mouse->position().toPoint();
  QTreeWidgetItem* item = table_->itemAt(at);
  if (!item) return false;
  const std::string task_id = item->data(0, Qt::UserRole).toString().toStdString();
  // Compares the column under the mouse, since itemAt gives the row's item whichever column was
  // hit.
  const bool in_operation = table_->columnAt(at.x()) == operation_column();
  if (in_operation) {
    // The second press of a double click sends nothing more.
    if (type == QEvent::MouseButtonPress) resend_from_row(task_id);
    // Swallows both kinds of press here, so a double click in this column does not open the
    // details either.
    return true;
  }
  if (type == QEvent::MouseButtonDblClick) {
    // The first press of the double click went through to the table, so the row is already
    // selected when the details open.
    open_detail_dialog(task_id);
    return true;
  }
  return false;
}

void HistoryOrdersTab::resend_from_row(const std::string& task_id) {
  // If the row's task is no longer on the shown page, the click does nothing.
  if (const TaskRecord* task = visible_task(task_id)) send_invoice(this, *task, std::nullopt, RESEND_ORIGINAL);
}

HistoryDetailDialog* HistoryOrdersTab::open_detail_dialog(const std::string& task_id) {
  const TaskRecord* task = visible_task(task_id);
  if (!task) return nullptr;
  // The dialog gets its own copy of the record, so a refresh behind it does no harm. Its callbacks
  // read d.task() at the time of the click, which includes an address changed in the meantime.
  auto* dialog = new HistoryDetailDialog(
      this, *store_, *task,
      {.resend = [this](HistoryDetailDialog& d) { send_invoice(&d, d.task(), std::nullopt, RESEND_ORIGINAL); },
       .change_address = [this](HistoryDetailDialog& d) { change_address_and_send(d); }});
  dialog->show();
  return dialog;
}

// -- sending again -----------------------------------------------------------------

bool HistoryOrdersTab::send_invoice(QWidget* parent, const TaskRecord& task, std::optional<std::string> recipient,
                                    const std::string& delivery_type, SentFn sent) {
  // Read once per send: the same settings go to the mail job and to the sent callback, even if the
  // user edits them while the mail is under way.
  const EmailConfigRecord config = email_config_ ? email_config_() : store_->load_email_config();
  // Lines come from the send's thread too; the log belongs to the GUI thread.
  ResendLogCallback log = [gui = GuiHandle(this), log = log_](const std::string& line) {
    // Captures a copy of the log function and hands each line over through the GuiHandle, so the
    // sending thread does not call the log directly.
    if (log) gui([log, line] { log(line); });
  };
  // The report arrives only while parent exists (the dialog or this section).
  auto done = [parent, sent = std::move(sent), config](bool ok, const std::string& message, const std::string& target) {
    // Runs before the message box and on failure too, so a changed address is stored and shown by
    // the time the user reads the report.
    if (sent) sent(ok, target, config);
    if (ok)
      prompter().info(parent, QStringLiteral("发送完成"), QStringLiteral("发票已发送到：") + qs(target));
    else
      prompter().error(parent, QStringLiteral("发送失败"), QStringLiteral("发票发送失败：") + qs(message));
  };
  return send_history_invoice_email({.parent = parent,
                                     .store = store_,
                                     .task = task,
                                     .email_config = config,
                                     .data_dir = data_dir_,
                                     .log_callback = std::move(log),
                                     .completion_callback = std::move(done),
                                     .api_factory = api_factory_,
                                     .recipient = std::move(recipient),
                                     .delivery_type = delivery_type,
                                     .smtp_options = smtp_options_});
}

void HistoryOrdersTab::change_address_and_send(HistoryDetailDialog& dialog) {
  // A copy, so the prompt and the send work on one unchanging record.
  const TaskRecord task = dialog.task();
  const std::optional<QString> typed = prompter().text(
      &dialog, QStringLiteral("更改邮箱发送发票"), QStringLiteral("请输入新的消费者邮箱地址："), qs(task.buyer_email));
  // No value means there is nothing to send; an entry that normalizes to nothing gets the warning
  // below instead.
  if (!typed) return;
  const std::string email = normalize_resend_email(std::string_view(typed->toStdString()));
  if (email.empty()) {
    prompter().warning(&dialog, QStringLiteral("邮箱格式错误"), QStringLiteral("请输入正确的邮箱地址。"));
    return;
  }
  // The dialog is the report's parent: while this runs, it still exists.
  HistoryDetailDialog* shown = &dialog;
  // Passes the new address as recipient and leaves the record's own address as it is; whether to
  // keep the new one is decided after the send.
  send_invoice(
      shown, task, email, RESEND_CHANGED,
      [this, shown, task_id = task.task_id](bool sent, const std::string& target, const EmailConfigRecord& config) {
        // Settings and outcome decide together. On a no, the store, the table and the dialog keep
        // the old address.
        if (!history::keep_changed_buyer_email(config, sent)) return;
        // Stored first, because refresh reads the record from the store again; the dialog holds a
        // copy and has to be told separately.
        history::store_changed_buyer_email(*store_, task_id, target);
        // Stays on the current page, since the query has not changed.
        refresh();
        shown->show_buyer_email(target);
      });
}

// -- the 30-day pull ---------------------------------------------------------------

void HistoryOrdersTab::pull_recent_tasks() {
  // A second click while a pull is running is ignored.
  if (pull_running_) return;
  pull_running_ = true;
  struct Outcome {
    bool ok = true;
    history::HistoryPullResult pulled;
    std::string error;
  };
  // The worker captures the store, the factory and the subject id, not the section. The subject is
  // the one chosen now, even if the filter changes during the pull.
  run_then_callback(
      this,
      [store = store_, api_factory = api_factory_,
       subject_id = subject_filter_query_id(*store_, HISTORY_SUBJECT_FILTER_KEY)] {
        Outcome out;
        // Turns an exception into an Outcome, so that the callback still runs and can clear
        // pull_running_.
        try {
          out.pulled = history::pull_recent_history_tasks(api_factory(), *store, subject_id);
        } catch (const std::exception& e) {
          out.ok = false;
          out.error = e.what();
        }
        return out;
      },
      [this](Outcome out) {
        // Cleared ahead of the message boxes, on success and failure alike, so the button works
        // again.
        pull_running_ = false;
        if (!out.ok) {
          prompter().error(this, QStringLiteral("同步失败"), qs(history::history_pull_failed_text(out.error)));
          return;
        }
        // Done before the report opens, so the table behind it already shows the new state from
        // page one.
        refresh(true);
        const std::string text = history::history_pull_done_text(out.pulled);
        if (log_) log_(text);
        prompter().info(this, QStringLiteral("同步完成"), qs(text));
      });
}

// -- statistics ------------------------------------------------------------------

HistoryStatisticsDialog* HistoryOrdersTab::open_statistics() {
  // Each call makes a new dialog, given the subject selected at this moment.
  auto* dialog =
      new HistoryStatisticsDialog(this, store_, subject_filter_query_id(*store_, HISTORY_SUBJECT_FILTER_KEY));
  dialog->show();
  return dialog;
}

// -- retention ---------------------------------------------------------------------

void HistoryOrdersTab::open_retention_dialog() {
  const std::optional<int> days =
      prompter().integer(this, QStringLiteral("历史发票文件保留设置"),
                         QStringLiteral("自动删除多少天前的历史发票文件？"), history::read_retention_days(*store_), 1);
  // Leaving the prompt without a value keeps the stored setting.
  if (!days) return;
  history::save_retention_days(*store_, *days);
  // The message names at least one day: for an entry of 0 it says 1.
  prompter().info(this, QStringLiteral("已保存"), qs(history::retention_saved_text(std::max(*days, 1))));
}

// -- widgets -----------------------------------------------------------------------

QPushButton* HistoryOrdersTab::button(const QString& text) const {
  // The first button with exactly this caption wins. The caption "搜索" also appears on a label,
  // which this search by type passes over.
  for (QPushButton* b : findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// Reads the texts back from the widget rather than from visible_tasks_, so it reports what the
// user sees, in the shown order, plus the hidden task id.
std::vector<std::map<std::string, QString>> HistoryOrdersTab::table_rows() const {
  std::vector<std::map<std::string, QString>> rows;
  for (int r = 0; r < table_->topLevelItemCount(); ++r) {
    QTreeWidgetItem* item = table_->topLevelItem(r);
    std::map<std::string, QString> row;
    row["task_id"] = item->data(0, Qt::UserRole).toString();
    for (int c = 0; c < static_cast<int>(HISTORY_TABLE_COLUMNS.size()); ++c)
      row[HISTORY_TABLE_COLUMNS[c].key] = item->text(c);
    rows.push_back(std::move(row));
  }
  return rows;
}

// -- the window --------------------------------------------------------------------

void install_history_section(AppHooks& hooks) {
  // The section shares ownership of the store but holds the application by reference through its
  // log function, so the application must outlive it.
  hooks.history = [](MerchantClientApp& app, QWidget* parent) -> ClientSection* {
    auto store = app.store_ptr();
    return new HistoryOrdersTab(
        parent, store, app.api_factory(), [store] { return store->load_email_config(); }, app.data_dir(),
        [&app](const std::string& line) {
          // Looks the tasks section up for each line instead of keeping a pointer; while there is
          // none, the line is dropped.
          if (ClientSection* tasks = app.section("tasks")) tasks->log(qs(line));
        });
  };
  hooks.start_pdf_cleanup = [](MerchantClientApp& app) { cleanup_history_pdfs_on_startup(app); };
}

// Null when the application has no history section or it is of another type; callers must check.
HistoryOrdersTab* history_tab_of(const MerchantClientApp& app) {
  return dynamic_cast<HistoryOrdersTab*>(app.section("history"));
}

void cleanup_history_pdfs_on_startup(MerchantClientApp& app) {
  // The setting and both folders are read here, before the work starts, so the worker has no need
  // of the application object.
  const int days = history::read_retention_days(app.store());
  using Results = std::pair<history::PdfCleanupResult, history::PdfCleanupResult>;
  run_then_callback(
      &app,
      [days, root = invoice_pdf_root(app.data_dir()), evidence = failure_evidence_root(app.data_dir())] {
        // The braces fix the order: invoice files first, then failure evidence, both with the same
        // number of days.
        return Results{history::cleanup_old_invoice_pdfs(root, days),
                       history::cleanup_old_failure_evidence(evidence, days, default_clock().wall_now())};
      },
      [&app, days](const Results& results) {
        // Looked up after the cleanup has ended; without a tasks section the results go
        // unreported.
        ClientSection* tasks = app.section("tasks");
        if (!tasks) return;
        tasks->log(qs(history::cleanup_log_line(days, results.first)));
        // The invoice line is logged even when nothing was deleted, the evidence line only when
        // something was.
        if (results.second.deleted_files > 0 || results.second.deleted_dirs > 0)
          tasks->log(qs(history::evidence_cleanup_log_line(days, results.second)));
      });
}

void register_history_reactions(MerchantClientApp& app) {
  // These events can follow each other closely. refresh_after_sync compares the inputs first, so
  // one that changed nothing costs no page read.
  for (const char* kind :
       {ui_events::TASK_NEW, ui_events::TASK_SYNCED, ui_events::WAITING_TASKS_PULLED, ui_events::TASK_EVENTS_SYNCED}) {
    app.register_ui_reaction(
        kind,
        [](MerchantClientApp& a, const Json&) {
          // The event's data is ignored; the change count in the store tells whether the page is
          // out of date.
          if (HistoryOrdersTab* tab = history_tab_of(a)) tab->refresh_after_sync();
        },
        true);
  }
}

}  // namespace kavori::ui
