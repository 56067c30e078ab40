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

#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace kavori::ui {
namespace {

constexpr int ROW_HEIGHT = 32;
constexpr int VISIBLE_ROWS = 18;
constexpr int ID_ROLE = Qt::UserRole + 1;

// The list asks for room for 18 rows; the layout may give it less.
class ReviewTree : public QTreeWidget {
 public:
  using QTreeWidget::QTreeWidget;
  QSize sizeHint() const override {
    QSize hint = QTreeWidget::sizeHint();
    const int header = header_height();
    hint.setHeight(header + VISIBLE_ROWS * ROW_HEIGHT + 2 * frameWidth());
    return hint;
  }

 private:
  int header_height() const {
    const QHeaderView* h = header();
    return h && !h->isHidden() ? h->sizeHint().height() : 0;
  }
};

struct ColumnSpec {
  const char* name;
  const char* heading;
  int width;
};
const ColumnSpec REVIEW_COLUMN_SPECS[] = {
    {"selected", "☐", 54},        {"buyer_name", "公司名称", 210}, {"product_names", "商品名称", 210},
    {"quantities", "数量", 90},   {"unit_prices", "单价", 110},    {"total_amount", "开票金额", 110},
    {"buyer_email", "邮箱", 210},
};

}  // namespace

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
  tree_->setColumnCount(static_cast<int>(std::size(REVIEW_COLUMN_SPECS)));
  QStringList headings;
  for (const auto& c : REVIEW_COLUMN_SPECS) headings << QString::fromUtf8(c.heading);
  tree_->setHeaderLabels(headings);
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
  QHeaderView* header = tree_->header();
  header->setStretchLastSection(false);
  header->setSectionsMovable(false);
  header->setSectionsClickable(true);
  header->setHighlightSections(false);
  header->setDefaultAlignment(Qt::AlignCenter);
  header->setSectionResizeMode(QHeaderView::Interactive);
  for (int i = 0; i < tree_->columnCount(); ++i) {
    header->resizeSection(i, REVIEW_COLUMN_SPECS[i].width);
    tree_->headerItem()->setTextAlignment(i, Qt::AlignCenter);
  }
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
  reload_request_list();
  start_immediate_sync();
}

// -- list ---------------------------------------------------------------------

void ReviewTab::reload_request_list() {
  std::vector<Json> requests;
  try {
    requests = store_->list_requests(review_subject_filter_id());
  } catch (const std::exception& e) {
    // A busy or unreadable store keeps what is shown.
    set_status_text(QStringLiteral("读取本地申请失败: ") + qs(e.what()));
    return;
  }
  load_requests_to_listbox(requests);
}

bool ReviewTab::rows_show(const std::vector<Json>& requests) const {
  std::size_t row = 0;
  std::set<std::string> seen;
  for (const Json& request : requests) {
    const std::string id = review::review_request_id(request);
    if (id.empty() || !seen.insert(id).second) continue;
    if (row >= shown_ids_.size() || shown_ids_[row] != id) return false;
    auto it = request_by_id_.find(id);
    if (it == request_by_id_.end() || it->second != request) return false;
    ++row;
  }
  return row == shown_ids_.size();
}

void ReviewTab::load_requests_to_listbox(const std::vector<Json>& requests) {
  // A refresh that brought nothing new keeps the rows, ticks and focus as they are.
  if (!shown_ids_.empty() && rows_show(requests)) {
    set_status_text(review_count_status(static_cast<int>(requests.size())));
    refresh_review_selection_state();
    if (!tree_->currentItem() && tree_->topLevelItemCount() > 0) focus_row(tree_->topLevelItem(0));
    return;
  }
  const std::set<std::string> ticked_before = selected_request_ids_;
  const std::string focused_before = focused_request_id();

  tree_->clear();
  request_by_id_.clear();
  selected_request_ids_.clear();
  shown_ids_.clear();

  for (const Json& request : requests) {
    const review::ReviewRowValues v = review::review_table_values(request);
    // Rows are keyed by id: one without id cannot be one, a repeated id
    // would make two rows of one request.
    if (v.id.empty() || request_by_id_.count(v.id)) continue;
    request_by_id_[v.id] = request;
    shown_ids_.push_back(v.id);
    const bool ticked = ticked_before.count(v.id) > 0;
    if (ticked) selected_request_ids_.insert(v.id);
    auto* item =
        new QTreeWidgetItem(QStringList{ticked ? TICK_ON : TICK_OFF, qs(v.buyer_name), qs(v.product_names),
                                        qs(v.quantities), qs(v.unit_prices), qs(v.total_amount), qs(v.buyer_email)});
    item->setData(0, ID_ROLE, qs(v.id));
    for (int c = 0; c < tree_->columnCount(); ++c) item->setTextAlignment(c, Qt::AlignCenter);
    tree_->addTopLevelItem(item);
    paint_row(item, ticked);
  }

  set_status_text(review_count_status(static_cast<int>(requests.size())));
  refresh_review_selection_state();

  QTreeWidgetItem* focus = item_for(focused_before);
  if (!focus && tree_->topLevelItemCount() > 0) focus = tree_->topLevelItem(0);
  if (focus) focus_row(focus);
}

std::vector<std::string> ReviewTab::row_ids() const {
  std::vector<std::string> ids;
  for (int i = 0; i < tree_->topLevelItemCount(); ++i)
    ids.push_back(tree_->topLevelItem(i)->data(0, ID_ROLE).toString().toStdString());
  return ids;
}

std::string ReviewTab::focused_request_id() const {
  QTreeWidgetItem* item = tree_ ? tree_->currentItem() : nullptr;
  return item ? item->data(0, ID_ROLE).toString().toStdString() : std::string();
}

QTreeWidgetItem* ReviewTab::item_for(const std::string& request_id) const {
  if (request_id.empty()) return nullptr;
  const QString id = qs(request_id);
  for (int i = 0; i < tree_->topLevelItemCount(); ++i)
    if (tree_->topLevelItem(i)->data(0, ID_ROLE).toString() == id) return tree_->topLevelItem(i);
  return nullptr;
}

QString ReviewTab::tick_heading() const { return tree_->headerItem()->text(0); }

void ReviewTab::focus_row(QTreeWidgetItem* item) {
  if (!item) return;
  tree_->setCurrentItem(item, 0, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  tree_->scrollToItem(item);
}

void ReviewTab::paint_row(QTreeWidgetItem* item, bool ticked) {
  for (int c = 0; c < tree_->columnCount(); ++c) {
    if (ticked) {
      item->setBackground(c, QColor(UI_SELECTED));
      item->setForeground(c, QColor(UI_TEXT));
    } else {
      item->setData(c, Qt::BackgroundRole, QVariant());
      item->setData(c, Qt::ForegroundRole, QVariant());
    }
  }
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
  int rows = 0, ticked_rows = 0;
  for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = tree_->topLevelItem(i);
    const bool ticked = selected_request_ids_.count(item->data(0, ID_ROLE).toString().toStdString()) > 0;
    ++rows;
    if (ticked) ++ticked_rows;
    item->setText(0, ticked ? TICK_ON : TICK_OFF);
    paint_row(item, ticked);
  }
  const int n = static_cast<int>(selected_request_ids_.size());
  counter_label_->setText(review_selected_count_text(n));
  approve_button_->setEnabled(n > 0);
  const QString heading = rows > 0 && ticked_rows == rows ? TICK_ON : ticked_rows > 0 ? TICK_SOME : TICK_OFF;
  tree_->headerItem()->setText(0, heading);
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
        auto it = request_by_id_.find(id);
        if (it == request_by_id_.end()) continue;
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
    auto it = request_by_id_.find(request_id);
    if (it == request_by_id_.end()) return nullptr;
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
    reload_request_list();
    set_status_text(REVIEW_STATUS_SYNCED);
  } else if (kind == ui_events::REQUEST_SAVED) {
    reload_request_list();
    set_status_text(REVIEW_STATUS_REQUEST_SAVED);
  } else if (kind == ui_events::ERROR_MESSAGE) {
    set_status_text(qs(json_value_text(payload)));
  }
}

void ReviewTab::set_status_text(const QString& text) {
  if (status_line_) status_line_->show_routine(text);
}

void ReviewTab::show_action_status(const QString& text) {
  if (status_line_) status_line_->show_action(text);
}

QString ReviewTab::status_text() const { return status_line_ ? status_line_->text() : QString(); }

QWidget* ReviewTab::dialog_parent() { return window(); }

// -- input ----------------------------------------------------------------------------

bool ReviewTab::on_review_tree_click(const QPoint& viewport_pos) {
  QTreeWidgetItem* item = tree_->itemAt(viewport_pos);
  if (!item) return false;
  tree_->setFocus(Qt::MouseFocusReason);
  focus_row(item);
  if (tree_->columnAt(viewport_pos.x()) == 0) toggle_request_selection(item->data(0, ID_ROLE).toString().toStdString());
  return true;
}

bool ReviewTab::on_review_heading_click() {
  toggle_all_review_selection();
  tree_->setFocus(Qt::MouseFocusReason);
  return true;
}

bool ReviewTab::on_review_tree_space() {
  const std::string id = focused_request_id();
  if (!id.empty()) toggle_request_selection(id);
  return true;
}

bool ReviewTab::on_review_tree_arrow(int direction) {
  const int count = tree_->topLevelItemCount();
  if (count == 0) return true;
  QTreeWidgetItem* current = tree_->currentItem();
  int index = 0;
  if (current) index = std::clamp(tree_->indexOfTopLevelItem(current) + direction, 0, count - 1);
  focus_row(tree_->topLevelItem(index));
  return true;
}

bool ReviewTab::on_review_tree_enter() {
  const std::string id = focused_request_id();
  if (!id.empty()) open_request_editor(id);
  return true;
}

bool ReviewTab::on_review_tree_double_click(const QPoint& viewport_pos) {
  QTreeWidgetItem* item = tree_->itemAt(viewport_pos);
  const std::string id = item ? item->data(0, ID_ROLE).toString().toStdString() : focused_request_id();
  if (!id.empty()) open_request_editor(id);
  return true;
}

bool ReviewTab::eventFilter(QObject* watched, QEvent* event) {
  if (tree_ && watched == tree_->viewport()) {
    if (event->type() == QEvent::MouseButtonPress) {
      auto* me = static_cast<QMouseEvent*>(event);
      if (me->button() == Qt::LeftButton) return on_review_tree_click(me->position().toPoint());
    } else if (event->type() == QEvent::MouseButtonDblClick) {
      auto* me = static_cast<QMouseEvent*>(event);
      if (me->button() == Qt::LeftButton) return on_review_tree_double_click(me->position().toPoint());
    }
  } else if (watched == tree_ && event->type() == QEvent::KeyPress) {
    auto* ke = static_cast<QKeyEvent*>(event);
    if (ke->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
      return ClientSection::eventFilter(watched, event);
    switch (ke->key()) {
      case Qt::Key_Space:
        return on_review_tree_space();
      case Qt::Key_Up:
        return on_review_tree_arrow(-1);
      case Qt::Key_Down:
        return on_review_tree_arrow(+1);
      case Qt::Key_Return:
      case Qt::Key_Enter:
        return on_review_tree_enter();
      default:
        break;
    }
  }
  return ClientSection::eventFilter(watched, event);
}

// -- wiring ---------------------------------------------------------------------------

ReviewTab* review_tab(MerchantClientApp& app) { return dynamic_cast<ReviewTab*>(app.section("review")); }

void install_review_section(AppHooks& hooks, std::function<void(MerchantClientApp&)> sync_and_refresh_async) {
  hooks.review = [sync = std::move(sync_and_refresh_async)](MerchantClientApp& app, QWidget* parent) -> ClientSection* {
    // The section lives inside the window, so holding the window is safe.
    MerchantClientApp* window = &app;
    std::function<void()> sync_now;
    if (sync) sync_now = [window, sync] { sync(*window); };
    return new ReviewTab(app.store_ptr(), app.api_factory(), app.ui_queue(), std::move(sync_now), parent);
  };
}

void register_review_reactions(MerchantClientApp& app,
                               std::function<void(MerchantClientApp&, const Json& request)> show_toast) {
  app.register_ui_reaction(ui_events::REFRESHED_FULL, [](MerchantClientApp& a, const Json& payload) {
    if (ReviewTab* tab = review_tab(a)) tab->handle_ui_event(ui_events::REFRESHED_FULL, payload);
    a._mark_sync_activity();
  });
  app.register_ui_reaction(ui_events::REFRESHED, [show_toast](MerchantClientApp& a, const Json& payload) {
    ReviewTab* tab = review_tab(a);
    if (!tab) return;
    tab->handle_ui_event(ui_events::REFRESHED, payload);
    if (show_toast && payload.is_array() && !payload.empty()) show_toast(a, payload.front());
  });
  for (const char* kind : {ui_events::SYNCED, ui_events::REQUEST_SAVED, ui_events::ERROR_MESSAGE}) {
    const std::string k = kind;
    app.register_ui_reaction(k, [k](MerchantClientApp& a, const Json& payload) {
      if (ReviewTab* tab = review_tab(a)) tab->handle_ui_event(k, payload);
    });
  }
}

}  // namespace kavori::ui
