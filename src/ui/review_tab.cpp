#include "ui/review_tab.hpp"

#include "core/background.hpp"
#include "core/qt_text.hpp"
#include "core/text.hpp"
#include "review/review_list_update.hpp"
#include "review/review_payload.hpp"
#include "review/review_row_text.hpp"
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

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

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

// The requests the rows show, row by row: what tells a later read whether a
// request is as it was, not its text (the rows hold what they show; ten
// thousand stored texts would take several times their memory).
struct ReviewTab::Shown {
  struct Request {
    TextDigest digest;  // of the stored id and text
    std::string status;
  };
  std::vector<Request> requests;
  // A key of each row's id, to find rows without walking their texts.
  std::vector<std::uint64_t> id_keys;
  // The texts of a given list, row by row (empty for a list read from the
  // store, which keeps every request it lists).
  std::vector<std::string> given;
};

// A list made ready off the GUI thread: its rows and requests.
struct ReviewTab::Listed {
  std::shared_ptr<TextTableRows> rows = std::make_shared<TextTableRows>();
  std::shared_ptr<Shown> shown = std::make_shared<Shown>();
  int count = 0;  // requests given, rows or not
  // Every request has its row, under its stored id.
  bool rows_are_ids = true;
};

// What a reload read: nothing changed, the rows written since (with the
// steps that put them in), or the whole list.
struct ReviewTab::Loaded {
  enum class Kind { unchanged, edits, whole };
  Kind kind = Kind::unchanged;
  std::vector<ClientStore::StoredRequest> written;
  std::vector<TextTableRow> written_rows;  // by position in written; listed ones only
  std::vector<review::ListEdit> edits;
  std::optional<Listed> listed;
  std::string latest_stamp;
  bool by_stamp = false;
  int count = 0;
  std::string subject;  // of the review filter, read with the list
  QString failure;
};

namespace {

std::uint64_t id_key(std::string_view id) { return text_digest(id).low; }

TextDigest stored_digest(std::uint64_t id_key, std::string_view payload_json) {
  return text_digest(payload_json, id_key);
}

struct DigestHash {
  std::size_t operator()(const TextDigest& d) const { return static_cast<std::size_t>(d.low); }
};

std::optional<TextTableRow> row_of_values(review::ReviewRowValues v) {
  if (v.id.empty()) return std::nullopt;
  return TextTableRow{std::move(v.id),
                      {"", std::move(v.buyer_name), std::move(v.product_names), std::move(v.quantities),
                       std::move(v.unit_prices), std::move(v.total_amount), std::move(v.buyer_email)}};
}

// The row of a request; none for one without id (it cannot be a row).
std::optional<TextTableRow> review_row(const Json& request) {
  return row_of_values(review::review_table_values(request));
}

// The same for a stored request, read from its text where that can tell.
std::optional<TextTableRow> review_row(const ClientStore::StoredRequest& stored) {
  std::optional<review::ReviewRowValues> v = review::review_table_values_of_text(stored.payload_json);
  return v ? row_of_values(std::move(*v)) : review_row(ClientStore::request_object(stored));
}

// At most this many written rows are put in one by one; more, and the whole
// list is read (it is cheaper then).
constexpr std::size_t MAX_WRITTEN_ROWS = 64;

}  // namespace

// A given list: rows keyed by id, so one without id cannot be one and a
// repeated id would make two rows of one request.
ReviewTab::Listed ReviewTab::list_of(std::vector<Json> requests) {
  Listed listed;
  listed.rows->reserve(requests.size());
  std::set<std::string> ids;
  for (Json& request : requests) {
    std::optional<TextTableRow> row = review_row(request);
    if (!row || !ids.insert(row->id).second) continue;
    std::string text = dump_json(request);
    const std::uint64_t key = id_key(row->id);
    listed.shown->requests.push_back({stored_digest(key, text), json_text(request, "local_status")});
    listed.shown->id_keys.push_back(key);
    listed.shown->given.push_back(std::move(text));
    listed.rows->push_back(*row);
  }
  listed.rows->shrink_to_fit();
  listed.count = static_cast<int>(requests.size());
  listed.rows_are_ids = false;  // not read from the store
  return listed;
}

// Rows written since the base's read, when it may go by the stamp and they
// are few: the edits that put them in; none when the whole list must be read.
std::optional<ReviewTab::Loaded> ReviewTab::load_written(const ClientStore& store, const std::string& subject,
                                                         const Base& base) {
  if (!base.by_stamp || base.subject != subject) return std::nullopt;
  const TextTableRows& rows_before = *base.rows;
  ClientStore::WrittenRequests written = store.request_rows_written_after(base.latest_stamp, subject, MAX_WRITTEN_ROWS);
  if (written.too_many) return std::nullopt;
  std::vector<review::WrittenRow> steps;
  std::vector<TextTableRow> rows(written.rows.size());
  bool rows_are_ids = true;
  for (std::size_t i = 0; i < written.rows.size(); ++i) {
    const ClientStore::StoredRequest& w = written.rows[i];
    steps.push_back({w.id, w.listed, w.next_unchanged_id});
    if (!w.listed) continue;
    std::optional<TextTableRow> row = review_row(w);
    if (!row || row->id != w.id) rows_are_ids = false;
    if (row) rows[i] = std::move(*row);
  }
  const auto locate = [&](std::span<const std::string_view> ids) {
    return review::locate_by_keys(base.shown->id_keys, ids, id_key, [&](std::size_t i) { return rows_before.id(i); });
  };
  const bool keyed = base.shown->id_keys.size() == rows_before.size();
  auto edits = rows_are_ids && keyed ? review::plan_list_edits(rows_before.size(), locate, steps) : std::nullopt;
  if (!edits) return std::nullopt;
  Loaded out;
  int count = static_cast<int>(rows_before.size());
  for (const review::ListEdit& e : *edits) count += e.insert ? 1 : -1;
  out.kind = Loaded::Kind::edits;
  out.edits = std::move(*edits);
  out.written = std::move(written.rows);
  out.written_rows = std::move(rows);
  out.latest_stamp = std::move(written.latest_stamp);
  out.by_stamp = written.clock_past_latest;
  out.count = count;
  return out;
}

// Off the GUI thread. The rows written since the base's read where that
// goes; else the whole list, whose unchanged requests keep the rows they had
// (only new or changed payloads are parsed).
ReviewTab::Loaded ReviewTab::load(const ClientStore& store, const std::string& subject, Base base, ReadScope scope) {
  if (scope == ReadScope::written_since)
    if (std::optional<Loaded> written = load_written(store, subject, base)) return std::move(*written);
  Loaded out;
  const std::vector<Shown::Request>& shown = base.shown->requests;
  const TextTableRows& rows_before = *base.rows;
  ClientStore::StoredRequests read = store.list_request_rows(subject);
  out.latest_stamp = std::move(read.latest_stamp);
  out.count = static_cast<int>(read.rows.size());
  std::vector<std::uint64_t> keys;
  std::vector<TextDigest> digests;
  keys.reserve(read.rows.size());
  digests.reserve(read.rows.size());
  for (const ClientStore::StoredRequest& row : read.rows) {
    keys.push_back(id_key(row.id));
    digests.push_back(stored_digest(keys.back(), row.payload_json));
  }
  const auto unchanged = [&] {
    if (shown.size() != read.rows.size()) return false;
    for (std::size_t i = 0; i < shown.size(); ++i)
      if (shown[i].digest != digests[i] || shown[i].status != read.rows[i].status) return false;
    return true;
  };
  if (base.subject == subject && unchanged()) {
    out.by_stamp = read.clock_past_latest;
    return out;  // unchanged
  }
  // A request whose stored id and text are as they were keeps its row.
  std::unordered_map<TextDigest, std::size_t, DigestHash> at;
  at.reserve(shown.size());
  for (std::size_t i = 0; i < shown.size() && i < rows_before.size(); ++i) at.emplace(shown[i].digest, i);
  Listed listed;
  listed.rows->reserve(read.rows.size());
  listed.shown->requests.reserve(read.rows.size());
  listed.shown->id_keys.reserve(read.rows.size());
  // Ids of the rows so far: views of the stored ids, or of own copies for
  // rows whose id is another.
  std::unordered_set<std::string_view> ids;
  std::deque<std::string> other_ids;
  for (std::size_t r = 0; r < read.rows.size(); ++r) {
    ClientStore::StoredRequest& row = read.rows[r];
    auto it = at.find(digests[r]);
    const bool kept = it != at.end();
    std::optional<TextTableRow> made = kept ? std::nullopt : review_row(row);
    if (!kept && !made) {
      listed.rows_are_ids = false;
      continue;
    }
    std::string_view id = kept ? rows_before.id(it->second) : std::string_view(made->id);
    if (id != row.id) listed.rows_are_ids = false;
    if (ids.count(id)) continue;
    id = id == row.id ? std::string_view(row.id) : std::string_view(other_ids.emplace_back(id));
    ids.insert(id);
    if (kept)
      listed.rows->append_row_of(rows_before, it->second);
    else
      listed.rows->push_back(*made);
    listed.shown->requests.push_back({digests[r], std::move(row.status)});
    listed.shown->id_keys.push_back(id == row.id ? keys[r] : id_key(id));
  }
  listed.rows->shrink_to_fit();
  listed.count = out.count;
  out.by_stamp = read.clock_past_latest && listed.rows_are_ids;
  out.kind = Loaded::Kind::whole;
  out.listed = std::move(listed);
  return out;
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
      sync_now_(std::move(sync_now)),
      shown_(std::make_shared<Shown>()) {
  setObjectName(QStringLiteral("review_frame"));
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

void ReviewTab::reload_request_list(const QString& status_after, ReadScope scope) {
  if (!status_after.isEmpty()) set_status_text(status_after);
  const unsigned long long ticket = ++reload_ticket_;
  const unsigned long long writes_at_start = status_writes_;
  ++reloads_in_flight_;
  Base base{shown_, model_->shared_rows(), shown_subject_, shown_stamp_, shown_by_stamp_};
  auto done = [this, ticket, writes_at_start, status_after](Loaded loaded) {
    --reloads_in_flight_;
    // A later reload or a given list has the newer rows.
    if (ticket != reload_ticket_) return;
    if (!loaded.failure.isEmpty()) {
      // A busy or unreadable store keeps what is shown.
      set_status_text(QStringLiteral("读取本地申请失败: ") + loaded.failure);
      return;
    }
    if (loaded.kind == Loaded::Kind::whole) {
      show_list(std::move(*loaded.listed));
    } else if (loaded.kind == Loaded::Kind::edits && !loaded.edits.empty()) {
      apply_edits(loaded);
    } else {
      refresh_review_selection_state();
      if (!tree_->currentIndex().isValid()) focus_row(0);
    }
    shown_subject_ = std::move(loaded.subject);
    shown_stamp_ = std::move(loaded.latest_stamp);
    shown_by_stamp_ = loaded.by_stamp;
    // A text set while the list was read (an error, the editor) stays.
    if (status_writes_ == writes_at_start)
      set_status_text(status_after.isEmpty() ? review_count_status(loaded.count) : status_after);
  };
  if (scope == ReadScope::written_since && base.by_stamp) {
    // A few rows written since the last read (a new request, an approval)
    // are read here: a trip to a worker and back would cost more than the
    // read, and the row would wait behind whatever the GUI thread does next.
    std::optional<Loaded> written;
    try {
      const std::string subject = subject_filter_query_id(*store_, REVIEW_SUBJECT_FILTER_KEY);
      written = load_written(*store_, subject, base);
      if (written) written->subject = subject;
    } catch (const std::exception&) {
      written.reset();  // the worker reads again and reports what fails
    }
    if (written) {
      base = {};  // nobody else holds the rows now: they change in place
      done(std::move(*written));
      return;
    }
    scope = ReadScope::whole;  // what the written rows could not do
  }
  auto job = [store = store_, base = std::move(base), scope]() mutable {
    Loaded loaded;
    try {
      const std::string subject = subject_filter_query_id(*store, REVIEW_SUBJECT_FILTER_KEY);
      // The base goes with the job, not with its answer: by the time the rows
      // change, nobody else holds them and they change in place.
      loaded = load(*store, subject, std::exchange(base, {}), scope);
      loaded.subject = subject;
    } catch (const std::exception& e) {
      loaded.failure = qs(e.what());
    }
    return loaded;
  };
  run_then_callback(this, std::move(job), std::move(done));
}

void ReviewTab::load_requests_to_listbox(const std::vector<Json>& requests) {
  ++reload_ticket_;  // what a reload in flight brings is older
  Listed listed = list_of(requests);
  const int count = listed.count;
  show_list(std::move(listed));
  shown_subject_.reset();
  shown_stamp_.clear();
  shown_by_stamp_ = false;
  set_status_text(review_count_status(count));
}

ReviewTab::Shown& ReviewTab::own_shown() {
  // A reload still reading the old requests keeps its own copy.
  if (shown_.use_count() > 1) shown_ = std::make_shared<Shown>(*shown_);
  return *shown_;
}

void ReviewTab::show_list(Listed listed) {
  auto before = std::exchange(shown_, std::move(listed.shown));
  // The old requests go away on a worker: thousands of them take a while.
  run_in_background([before = std::move(before)]() mutable { before.reset(); });

  // A refresh that brought nothing new keeps the rows, ticks and focus as they are.
  if (model_->rowCount() > 0 && model_->rows() == *listed.rows) {
    refresh_review_selection_state();
    if (!tree_->currentIndex().isValid()) focus_row(0);
    return;
  }
  const std::set<std::string> ticked_before = std::move(selected_request_ids_);
  const std::string focused_before = focused_request_id();
  selected_request_ids_.clear();
  model_->set_rows_to_edit(std::move(listed.rows));
  const TextTableRows& rows = model_->rows();
  std::string id;
  for (std::size_t i = 0; i < rows.size() && !ticked_before.empty(); ++i)
    if (ticked_before.count(id.assign(rows.id(i)))) selected_request_ids_.insert(id);
  refresh_review_selection_state();
  const int focus = model_->row_of(focused_before);
  focus_row(focus >= 0 ? focus : 0);
}

// The rows written since the last read go out of their places and the listed
// ones back in at theirs; ticks and focus stay with the requests still listed.
void ReviewTab::apply_edits(Loaded& loaded) {
  const std::string focused_before = focused_request_id();
  Shown& shown = own_shown();
  std::vector<Shown::Request>& requests = shown.requests;
  std::set<std::string> removed;
  for (const review::ListEdit& e : loaded.edits) {
    if (e.insert) {
      ClientStore::StoredRequest& w = loaded.written[e.written];
      removed.erase(w.id);
      model_->insert_row(static_cast<int>(e.at), loaded.written_rows[e.written]);
      const std::uint64_t key = id_key(w.id);
      requests.insert(requests.begin() + static_cast<std::ptrdiff_t>(e.at),
                      {stored_digest(key, w.payload_json), std::move(w.status)});
      shown.id_keys.insert(shown.id_keys.begin() + static_cast<std::ptrdiff_t>(e.at), key);
    } else {
      removed.insert(model_->row_id(static_cast<int>(e.at)));
      model_->remove_row(static_cast<int>(e.at));
      requests.erase(requests.begin() + static_cast<std::ptrdiff_t>(e.at));
      shown.id_keys.erase(shown.id_keys.begin() + static_cast<std::ptrdiff_t>(e.at));
    }
  }
  for (const std::string& id : removed) selected_request_ids_.erase(id);
  refresh_review_selection_state();
  const int focus = model_->row_of(focused_before);
  focus_row(focus >= 0 ? focus : 0);
}

std::size_t ReviewTab::listed_count() const { return shown_->requests.size(); }

std::optional<Json> ReviewTab::listed_request(const std::string& request_id) const {
  const int row = model_->row_of(request_id);
  if (row < 0 || static_cast<std::size_t>(row) >= shown_->requests.size()) return std::nullopt;
  const auto at = static_cast<std::size_t>(row);
  if (at < shown_->given.size()) {
    Json request = parse_json_or_discarded(shown_->given[at]);
    const std::string& status = shown_->requests[at].status;
    if (!status.empty()) request["local_status"] = status;  // a given list may have none
    return request;
  }
  // A read list: the store keeps every request it ever listed.
  try {
    return store_->get_request(request_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> ReviewTab::row_ids() const {
  const TextTableRows& rows = model_->rows();
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) ids.emplace_back(rows.id(i));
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
  std::string id;
  for (std::size_t i = 0; i < rows.size() && !selected_request_ids_.empty(); ++i) {
    marks[i] = selected_request_ids_.count(id.assign(rows.id(i))) > 0;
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
      if (!request) request = listed_request(id);
      if (!request) continue;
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
  if (!request) request = listed_request(request_id);
  if (!request) return nullptr;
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
  if (kind == ui_events::REFRESHED_FULL) {
    reload_request_list({}, ReadScope::whole);
  } else if (kind == ui_events::REFRESHED) {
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
