#include "ui/review_tab.hpp"

#include "core/background.hpp"
#include "core/qt_text.hpp"
#include "review/review_payload.hpp"
#include "ui/palette.hpp"
#include "ui/prompter.hpp"
#include "ui/request_editor.hpp"
#include "ui/status_line.hpp"
#include "ui/style.hpp"
#include "ui/subject_filter.hpp"
#include "ui/table_widgets.hpp"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

#include <array>
#include <optional>
#include <string_view>

namespace kavori::ui {
namespace {

// Rows a little lower than elsewhere, so that eighteen fit at the default size.
constexpr int ROW_HEIGHT = 26;

// The list asks for room for 18 rows; the layout may give it less.
class ReviewTree : public QTreeView {
 public:
  using QTreeView::QTreeView;
  QSize sizeHint() const override {
    QSize hint = QTreeView::sizeHint();
    const int header = header_height();
    hint.setHeight(header + REVIEW_TABLE_VISIBLE_ROWS * ROW_HEIGHT + 2 * frameWidth());
    return hint;
  }

 private:
  int header_height() const {
    const QHeaderView* h = header();
    return h && !h->isHidden() ? h->sizeHint().height() : 0;
  }
};

constexpr std::array<TableColumn, 7> REVIEW_COLUMN_SPECS = {{
    {"selected", "☐", 54},
    {"buyer_name", "公司名称", 210},
    {"product_names", "商品名称", 210},
    {"quantities", "数量", 90},
    {"unit_prices", "单价", 110},
    {"total_amount", "开票金额", 110},
    {"buyer_email", "邮箱", 210},
}};

}  // namespace

// A list as it is shown: the rows' texts and the requests by id.
struct ReviewTab::Listed {
  std::shared_ptr<const TextTableRows> rows;
  std::shared_ptr<const std::map<std::string, Json>> by_id;
  int count = 0;  // requests given, rows or not
};

// Off the GUI thread for a reload: the row texts of the requests, in order.
// Rows are keyed by id: one without id cannot be one, a repeated id would
// make two rows of one request.
ReviewTab::Listed ReviewTab::list_of(std::vector<Json> requests) {
  auto rows = std::make_shared<TextTableRows>();
  auto by_id = std::make_shared<std::map<std::string, Json>>();
  rows->reserve(requests.size());
  for (Json& request : requests) {
    review::ReviewRowValues v = review::review_table_values(request);
    if (v.id.empty() || by_id->count(v.id)) continue;
    rows->push_back({v.id,
                     {"", std::move(v.buyer_name), std::move(v.product_names), std::move(v.quantities),
                      std::move(v.unit_prices), std::move(v.total_amount), std::move(v.buyer_email)}});
    by_id->emplace(std::move(v.id), std::move(request));
  }
  return {std::move(rows), std::move(by_id), static_cast<int>(requests.size())};
}

const QStringList ReviewTab::COLUMNS = {"selected",    "buyer_name",   "product_names", "quantities",
                                        "unit_prices", "total_amount", "buyer_email"};

QString review_count_status(int count) { return QStringLiteral("待审核: %1 条   |   网络空闲时等待中...").arg(count); }
QString review_selected_count_text(int count) { return QStringLiteral("已选择 %1 个订单").arg(count); }
QString review_queued_status(int count) {
  return QStringLiteral("已将 %1 个订单加入审核队列，正在同步服务器。").arg(count);
}

ReviewTab::ReviewTab(std::shared_ptr<ClientStore> store, ApiFactory api_factory, std::shared_ptr<UiEventQueue> ui_queue,
                     std::function<void()> sync_now, QWidget* parent)
    : ClientSection(parent),
      store_(std::move(store)),
      api_factory_(std::move(api_factory)),
      ui_queue_(std::move(ui_queue)),
      sync_now_(std::move(sync_now)) {
  setObjectName(QStringLiteral("review_frame"));
  apply_style(this, QStringLiteral("Root.TFrame"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(0);

  // Top bar: counter at the left, "立即同步" and "审核通过" at the right.
  auto* top = new QHBoxLayout();
  top->setContentsMargins(0, 0, 0, 0);
  top->setSpacing(0);
  counter_label_ = new QLabel(review_selected_count_text(0), this);
  counter_label_->setObjectName(QStringLiteral("review_selected_count"));
  apply_style(counter_label_, QStringLiteral("TLabel"));
  top->addWidget(counter_label_);
  top->addStretch(1);
  sync_button_ = new QPushButton(QStringLiteral("立即同步"), this);
  sync_button_->setObjectName(QStringLiteral("review_sync_button"));
  apply_style(sync_button_, QStringLiteral("Secondary.TButton"));
  connect(sync_button_, &QPushButton::clicked, this, [this] { start_immediate_sync(); });
  top->addWidget(sync_button_);
  top->addSpacing(4);
  approve_button_ = new QPushButton(QStringLiteral("审核通过"), this);
  approve_button_->setObjectName(QStringLiteral("review_approve_button"));
  apply_style(approve_button_, QStringLiteral("Primary.TButton"));
  approve_button_->setEnabled(false);
  connect(approve_button_, &QPushButton::clicked, this, [this] { queue_selected_approval(); });
  top->addWidget(approve_button_);
  layout->addLayout(top);
  layout->addSpacing(10);

  // Subject filter row with the stored review filter.
  filter_row_ = new SubjectFilterRow(*store_, REVIEW_SUBJECT_FILTER_KEY, this);
  filter_row_->on_change = [this](const std::string& value) { on_review_subject_filter_changed(value); };
  layout->addWidget(filter_row_);
  layout->addSpacing(10);

  // The list.
  tree_ = new ReviewTree(this);
  tree_->setObjectName(QStringLiteral("review_tree"));
  model_ = new TextTableModel(REVIEW_COLUMN_SPECS, this);
  model_->set_mark_style({.foreground = QColor(UI_TEXT),
                          .background = QColor(UI_SELECTED),
                          .mark_column = 0,
                          .marked_text = TICK_ON,
                          .unmarked_text = TICK_OFF});
  tree_->setModel(model_);
  tree_->setRootIsDecorated(false);
  tree_->setItemsExpandable(false);
  tree_->setIndentation(0);
  tree_->setUniformRowHeights(true);
  tree_->setAllColumnsShowFocus(true);
  tree_->setSelectionMode(QAbstractItemView::SingleSelection);
  tree_->setSelectionBehavior(QAbstractItemView::SelectRows);
  tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tree_->setSortingEnabled(false);
  tree_->setFocusPolicy(Qt::StrongFocus);
  set_tree_row_height(tree_, ROW_HEIGHT);
  QHeaderView* header = tree_->header();
  header->setStretchLastSection(false);
  header->setSectionsMovable(false);
  header->setSectionsClickable(true);
  header->setHighlightSections(false);
  header->setDefaultAlignment(Qt::AlignCenter);
  header->setSectionResizeMode(QHeaderView::Interactive);
  for (int i = 0; i < static_cast<int>(REVIEW_COLUMN_SPECS.size()); ++i)
    header->resizeSection(i, REVIEW_COLUMN_SPECS[static_cast<std::size_t>(i)].width);
  // A click on any heading ticks or unticks all rows; sectionClicked is not
  // emitted for the end of a column drag, so resizing keeps working.
  connect(header, &QHeaderView::sectionClicked, this, [this](int) { on_review_heading_click(); });
  tree_->viewport()->installEventFilter(this);
  tree_->installEventFilter(this);
  set_table_column_names(tree_, COLUMNS);
  attach_tree_scrollbars(tree_);
  bind_tree_column_width_persistence(*store_, tree_, REVIEW_TABLE_KEY, COLUMNS);
  layout->addWidget(tree_, 1);
  layout->addSpacing(8);

  status_label_ = new QLabel(REVIEW_STATUS_WAITING, this);
  status_label_->setObjectName(QStringLiteral("review_status"));
  status_label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  apply_style(status_label_, QStringLiteral("TLabel"));
  status_line_ = new StatusLine(status_label_);
  layout->addWidget(status_label_);
}

ReviewTab::~ReviewTab() = default;

// -- filter -------------------------------------------------------------------

void ReviewTab::on_subjects_changed() {
  refresh_review_subject_filter_controls();
  reload_request_list();
}

void ReviewTab::refresh_review_subject_filter_controls() {
  try {
    rebuild_subject_filter_radios(filter_row_);
  } catch (const std::exception& e) {
    set_status_text(QStringLiteral("读取开票主体失败: ") + qs(e.what()));
  }
}

std::string ReviewTab::review_subject_filter_id() const {
  return subject_filter_query_id(*store_, REVIEW_SUBJECT_FILTER_KEY);
}

void ReviewTab::on_review_subject_filter_changed(const std::string& value) {
  try {
    store_subject_filter_choice(*store_, REVIEW_SUBJECT_FILTER_KEY, value);
  } catch (const std::exception& e) {
    show_action_status(QStringLiteral("保存筛选失败: ") + qs(e.what()));
    return;
  }
  selected_request_ids_.clear();
  refresh_review_selection_state();
  reload_request_list();
  start_immediate_sync();
}

// -- list ---------------------------------------------------------------------

namespace {

// Of the stored rows as read (ids, statuses, payload texts, in order): equal
// digests mean the list shows the same requests.
std::uint64_t digest_of(const std::vector<ClientStore::StoredRequest>& rows) {
  std::uint64_t h = 1469598103934665603ull;
  auto add = [&h](std::string_view text) {
    for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    h = (h ^ 0xFFu) * 1099511628211ull;  // no two rows run together
  };
  for (const auto& row : rows) {
    add(row.id);
    add(row.status);
    add(row.payload_json);
  }
  return h == 0 ? 1 : h;
}

}  // namespace

void ReviewTab::reload_request_list(const QString& status_after) {
  if (!status_after.isEmpty()) set_status_text(status_after);
  const unsigned long long ticket = ++reload_ticket_;
  const unsigned long long writes_at_start = status_writes_;
  ++reloads_in_flight_;
  struct Loaded {
    std::optional<Listed> changed;  // none: the rows shown are the stored ones
    std::uint64_t digest = 0;
    int count = 0;
    QString failure;
  };
  auto job = [store = store_, subject = review_subject_filter_id(), shown = shown_digest_] {
    Loaded loaded;
    try {
      std::vector<ClientStore::StoredRequest> rows = store->list_request_rows(subject);
      loaded.count = static_cast<int>(rows.size());
      loaded.digest = digest_of(rows);
      // Nothing new: no request is parsed again.
      if (loaded.digest == shown) return loaded;
      std::vector<Json> requests;
      requests.reserve(rows.size());
      for (const auto& row : rows) requests.push_back(ClientStore::request_object(row));
      loaded.changed = list_of(std::move(requests));
    } catch (const std::exception& e) {
      loaded.failure = qs(e.what());
    }
    return loaded;
  };
  run_then_callback(this, std::move(job), [this, ticket, writes_at_start, status_after](Loaded loaded) {
    --reloads_in_flight_;
    // A later reload or a given list has the newer rows.
    if (ticket != reload_ticket_) return;
    if (!loaded.failure.isEmpty()) {
      // A busy or unreadable store keeps what is shown.
      set_status_text(QStringLiteral("读取本地申请失败: ") + loaded.failure);
      return;
    }
    if (loaded.changed) {
      show_list(std::move(*loaded.changed));
    } else {
      refresh_review_selection_state();
      if (!tree_->currentIndex().isValid()) focus_row(0);
    }
    shown_digest_ = loaded.digest;
    // A text set while the list was read (an error, the editor) stays.
    if (status_writes_ == writes_at_start)
      set_status_text(status_after.isEmpty() ? review_count_status(loaded.count) : status_after);
  });
}

void ReviewTab::load_requests_to_listbox(const std::vector<Json>& requests) {
  ++reload_ticket_;  // what a reload in flight brings is older
  shown_digest_ = 0;
  Listed listed = list_of(requests);
  const int count = listed.count;
  show_list(std::move(listed));
  set_status_text(review_count_status(count));
}

void ReviewTab::show_list(Listed listed) {
  auto before = std::move(request_by_id_);
  request_by_id_ = std::move(listed.by_id);
  // The old requests go away on a worker: thousands of them take a while.
  if (before) run_in_background([before = std::move(before)]() mutable { before.reset(); });

  // A refresh that brought nothing new keeps the rows, ticks and focus as they are.
  if (model_->rowCount() > 0 && model_->rows() == *listed.rows) {
    refresh_review_selection_state();
    if (!tree_->currentIndex().isValid()) focus_row(0);
    return;
  }
  const std::set<std::string> ticked_before = std::move(selected_request_ids_);
  const std::string focused_before = focused_request_id();
  selected_request_ids_.clear();
  model_->set_rows(std::move(listed.rows));
  for (const TextTableRow& row : model_->rows())
    if (ticked_before.count(row.id)) selected_request_ids_.insert(row.id);
  refresh_review_selection_state();
  const int focus = model_->row_of(focused_before);
  focus_row(focus >= 0 ? focus : 0);
}

std::vector<std::string> ReviewTab::row_ids() const {
  std::vector<std::string> ids;
  ids.reserve(model_->rows().size());
  for (const TextTableRow& row : model_->rows()) ids.push_back(row.id);
  return ids;
}

std::string ReviewTab::focused_request_id() const {
  return tree_ ? model_->row_id(tree_->currentIndex().row()) : std::string();
}

QModelIndex ReviewTab::index_for(const std::string& request_id) const {
  const int row = model_->row_of(request_id);
  return row >= 0 ? model_->index(row, 0) : QModelIndex();
}

QString ReviewTab::tick_heading() const { return model_->heading(0); }

void ReviewTab::focus_row(int row) {
  if (row < 0 || row >= model_->rowCount()) return;
  const QModelIndex index = model_->index(row, 0);
  tree_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  tree_->scrollTo(index);
}

// -- ticks --------------------------------------------------------------------

void ReviewTab::toggle_request_selection(const std::string& request_id) {
  if (request_id.empty()) return;
  if (!selected_request_ids_.erase(request_id)) selected_request_ids_.insert(request_id);
  refresh_review_selection_state();
}

void ReviewTab::toggle_all_review_selection() {
  const std::vector<std::string> ids = row_ids();
  bool all = !ids.empty();
  for (const auto& id : ids)
    if (!selected_request_ids_.count(id)) all = false;
  if (all) {
    selected_request_ids_.clear();
  } else {
    for (const auto& id : ids) selected_request_ids_.insert(id);
  }
  refresh_review_selection_state();
}

void ReviewTab::refresh_review_selection_state() {
  const TextTableRows& rows = model_->rows();
  std::vector<bool> marks(rows.size(), false);
  std::size_t ticked_rows = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    marks[i] = selected_request_ids_.count(rows[i].id) > 0;
    if (marks[i]) ++ticked_rows;
  }
  model_->set_marks(std::move(marks));
  const int n = static_cast<int>(selected_request_ids_.size());
  counter_label_->setText(review_selected_count_text(n));
  approve_button_->setEnabled(n > 0);
  const QString heading = !rows.empty() && ticked_rows == rows.size() ? TICK_ON
                          : ticked_rows > 0                           ? TICK_SOME
                                                                      : TICK_OFF;
  model_->set_heading(0, heading);
}

// -- approval -----------------------------------------------------------------

void ReviewTab::queue_selected_approval() {
  if (selected_request_ids_.empty()) {
    prompter().warning(dialog_parent(), QStringLiteral("请选择申请"), QStringLiteral("请先选择一条或多条待审核订单。"));
    return;
  }
  const std::set<std::string> ids = selected_request_ids_;
  std::set<std::string> not_queued;
  QString failure;
  for (const std::string& id : ids) {
    try {
      std::optional<Json> request = store_->get_request(id);
      if (!request) {
        auto it = request_by_id().find(id);
        if (it == request_by_id().end()) continue;
        request = it->second;
      }
      store_->queue_approval(id, review::build_review_payload(*request));
    } catch (const std::exception& e) {
      // Keep the tick of what could not be queued, so nothing is lost.
      not_queued.insert(id);
      failure = qs(e.what());
    }
  }
  selected_request_ids_ = not_queued;
  refresh_review_selection_state();
  reload_request_list();
  show_action_status(review_queued_status(static_cast<int>(ids.size() - not_queued.size())));
  if (!not_queued.empty())
    prompter().error(dialog_parent(), QStringLiteral("审核失败"),
                     QStringLiteral("部分订单未能加入审核队列: ") + failure);
  start_immediate_sync();
}

void ReviewTab::start_immediate_sync() {
  if (sync_now_) sync_now_();
}

// -- editor and background save ----------------------------------------------------

RequestEditor* ReviewTab::open_request_editor(const std::string& request_id) {
  if (request_id.empty()) return nullptr;
  std::optional<Json> request;
  try {
    request = store_->get_request(request_id);
  } catch (const std::exception&) {
    // Fall back to the listed object below.
  }
  if (!request) {
    auto it = request_by_id().find(request_id);
    if (it == request_by_id().end()) return nullptr;
    request = it->second;
  }
  auto* editor = new RequestEditor(*this, std::move(*request), dialog_parent());
  editor_ = editor;
  editor->show();
  editor->raise();
  editor->activateWindow();
  return editor;
}

void ReviewTab::save_request_async(const std::string& request_id, const Json& payload) {
  Json body = review::request_save_payload(payload, request_id);
  auto store = store_;
  auto queue = ui_queue_;
  auto factory = api_factory_;
  run_in_background([store, queue, factory, request_id, body = std::move(body)] {
    try {
      if (!factory) throw MerchantClientApiError("未登录");
      std::optional<Json> reply = factory().save_request(body);
      // The service's version replaces the local one (the store ignores it
      // once the request was approved here in the meantime).
      if (reply && reply->is_object()) store->update_request_payload(request_id, *reply);
      if (queue) queue->post(ui_events::REQUEST_SAVED, request_id);
    } catch (const std::exception& e) {
      if (queue) queue->post(ui_events::ERROR_MESSAGE, std::string("保存同步失败: ") + e.what());
    }
  });
}

// -- UI events and status line -----------------------------------------------------

void ReviewTab::handle_ui_event(const std::string& kind, const Json& payload) {
  if (kind == ui_events::REFRESHED_FULL || kind == ui_events::REFRESHED) {
    reload_request_list();
  } else if (kind == ui_events::SYNCED) {
    reload_request_list(REVIEW_STATUS_SYNCED);
  } else if (kind == ui_events::REQUEST_SAVED) {
    reload_request_list(REVIEW_STATUS_REQUEST_SAVED);
  } else if (kind == ui_events::ERROR_MESSAGE) {
    set_status_text(qs(json_value_text(payload)));
  }
}

void ReviewTab::set_status_text(const QString& text) {
  ++status_writes_;
  if (status_line_) status_line_->show_routine(text);
}

void ReviewTab::show_action_status(const QString& text) {
  ++status_writes_;
  if (status_line_) status_line_->show_action(text);
}

QString ReviewTab::status_text() const { return status_line_ ? status_line_->text() : QString(); }

QWidget* ReviewTab::dialog_parent() { return window(); }

}  // namespace kavori::ui
