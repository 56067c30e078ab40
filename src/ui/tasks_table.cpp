// The tasks section's table: rows made off the GUI thread, served by a model.
#include "core/qt_text.hpp"
#include "invoicing/task_rows.hpp"
#include "ui/palette.hpp"
#include "ui/table_widgets.hpp"
#include "ui/tasks_tab.hpp"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLayout>
#include <QStyle>
#include <QTreeView>
#include <QVBoxLayout>

#include <cstdio>

namespace kavori::ui {
namespace {

// The rows of the section's table, in listing order.
std::shared_ptr<const TextTableRows> load_task_table_rows(const ClientStore& store, const std::string& subject_id) {
  auto rows = std::make_shared<TextTableRows>();
  const std::vector<WaitingTaskRow> tasks = store.list_waiting_tasks(subject_id);
  rows->reserve(tasks.size());
  std::vector<std::string> texts(TASK_TABLE_COLUMNS.size());
  for (const WaitingTaskRow& task : tasks) {
    const TaskLineTexts lines = task_line_texts(task.lines);
    for (std::size_t c = 0; c < TASK_TABLE_COLUMNS.size(); ++c)
      texts[c] = waiting_task_text(task, lines, TASK_TABLE_COLUMNS[c].key);
    rows->append(task.task_id, texts, task.failure_reason, awaits_issue_confirmation(task));
  }
  rows->shrink_to_fit();
  return rows;
}

}  // namespace

void TasksTab::build_table(QLayout* layout) {
  auto* table_frame = new QWidget(layout->parentWidget());
  model_ = new TextTableModel(TASK_TABLE_COLUMNS, this);
  // The reason column is narrow; the whole text is one hover away.
  model_->set_tooltip_column(static_cast<int>(TASK_TABLE_COLUMNS.size()) - 1);
  model_->set_mark_style({.foreground = QColor(QLatin1String(UI_WARNING))});
  table_ = new QTreeView(table_frame);
  table_->setObjectName(QStringLiteral("tasks_table"));
  table_->setModel(model_);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  set_up_column_table(table_, TASK_TABLE_COLUMNS, *store_, TASKS_TABLE_KEY);
  // The table fills what the log leaves and gives up rows first when the
  // window is small: at least one row and its horizontal scrollbar.
  // Rows a little lower than elsewhere, so that six fit at the default size.
  set_tree_row_height(table_, TASKS_TABLE_ROW_HEIGHT);
  table_->setMinimumHeight(table_->header()->sizeHint().height() + TASKS_TABLE_ROW_HEIGHT +
                           table_->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 2 * table_->frameWidth());
  auto* frame_layout = new QVBoxLayout(table_frame);
  frame_layout->setContentsMargins(0, 0, 0, 0);
  frame_layout->addWidget(table_);
  layout->addWidget(table_frame);
  connect(table_, &QTreeView::doubleClicked, this, [this](const QModelIndex& index) { on_row_double_clicked(index); });
}

TasksTab::ListInputs TasksTab::list_inputs() const {
  // The count first: a write that ends after it is seen by the next look.
  const std::uint64_t changes = store_->task_change_count();
  return {changes, _subject_filter_id()};
}

void TasksTab::_refresh_task_list() {
  if (!table_) return;
  ++reload_ticket_;
  ListInputs inputs = list_inputs();
  ++list_reads_;
  auto fresh = load_task_table_rows(*store_, inputs.subject_id);
  shown_inputs_ = std::move(inputs);
  show_rows(std::move(fresh));
}

void TasksTab::reload_in_background(std::function<void(bool any_waiting)> then) {
  if (!table_) return;
  ListInputs inputs = list_inputs();
  // Nothing written to the tasks since the shown rows were read, same filter:
  // they are what a read would give.
  if (reloads_in_flight_ == 0 && shown_inputs_ == inputs) {
    refresh_official_email_status();
    if (then) then(model_->rowCount() > 0);
    return;
  }
  const unsigned long long ticket = ++reload_ticket_;
  ++reloads_in_flight_;
  ++list_reads_;
  struct Loaded {
    std::shared_ptr<const TextTableRows> changed;  // null: as shown, or the read failed
    bool any_waiting = false;
    bool read = false;
  };
  auto job = [store = store_, subject = inputs.subject_id, shown = model_->shared_rows()]() {
    Loaded loaded;
    try {
      auto fresh = load_task_table_rows(*store, subject);
      loaded.read = true;
      loaded.any_waiting = !fresh->empty();
      // Nothing changed: the GUI thread has nothing to do.
      if (*shown != *fresh) loaded.changed = std::move(fresh);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kavori: tasks reload failed: %s\n", e.what());
    }
    return loaded;
  };
  run_then_callback(this, std::move(job),
                    [this, ticket, inputs = std::move(inputs), then = std::move(then)](Loaded loaded) mutable {
                      --reloads_in_flight_;
                      // A later reload has started; its answer is the one to show.
                      if (ticket != reload_ticket_) return;
                      if (loaded.read)
                        shown_inputs_ = std::move(inputs);
                      else
                        shown_inputs_.reset();
                      if (loaded.changed)
                        show_rows(std::move(loaded.changed));
                      else
                        refresh_official_email_status();
                      if (then) then(loaded.any_waiting);
                    });
}

void TasksTab::show_rows(std::shared_ptr<const TextTableRows> fresh) {
  int unconfirmed = 0;
  for (std::size_t i = 0; i < fresh->size(); ++i) unconfirmed += fresh->marked(i) ? 1 : 0;
  if (model_->rows() != *fresh) {
    // The focused task keeps its focus when it is still listed.
    const std::string focused = model_->row_id(table_->currentIndex().row());
    model_->set_rows(std::move(fresh));
    if (const int row = model_->row_of(focused); row >= 0)
      table_->selectionModel()->setCurrentIndex(model_->index(row, 0),
                                                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
  unconfirmed_count_->setText(qs("待确认开具 " + std::to_string(unconfirmed) + " 个"));
  unconfirmed_count_->setVisible(unconfirmed > 0);
  refresh_official_email_status();
}

std::vector<std::map<std::string, QString>> TasksTab::table_rows() const {
  std::vector<std::map<std::string, QString>> rows;
  for (int r = 0; r < model_->rowCount(); ++r) {
    std::map<std::string, QString> row;
    row["task_id"] = model_->index(r, 0).data(Qt::UserRole).toString();
    for (int c = 0; c < static_cast<int>(TASK_TABLE_COLUMNS.size()); ++c)
      row[TASK_TABLE_COLUMNS[c].key] = model_->index(r, c).data().toString();
    rows.push_back(std::move(row));
  }
  return rows;
}

void TasksTab::on_row_double_clicked(const QModelIndex& index) {
  const QModelIndex focused = table_->currentIndex().isValid() ? table_->currentIndex() : index;
  if (!focused.isValid()) return;
  open_task_editor(model_->row_id(focused.row()));
}

}  // namespace kavori::ui
