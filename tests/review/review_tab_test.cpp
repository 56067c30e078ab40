// The review section inside the main window: rows keyed by request id, the
// display rules, every tick input, the heading mark and counter, ticks across
// reloads, local-first approval with its upload against the sandbox, failed
// uploads, the subject filter and the UI events of the list.
#include "review_fixture.hpp"

#include "core/qt_text.hpp"
#include "review/review_payload.hpp"
#include "ui/palette.hpp"
#include "ui/request_editor.hpp"
#include "ui/subject_filter.hpp"

#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using namespace kavori;
using namespace kavori::ui;
using kavori::test::pump_events;
using kavori::test::ReviewFixture;

namespace {

Json line(const std::string& name, const std::string& qty, const std::string& price, const std::string& amount) {
  return {{"product_id", ""}, {"product_name", name}, {"search_keyword", ""}, {"spec", ""},
          {"unit", "项"},     {"quantity", qty},      {"unit_price", price},  {"amount", amount}};
}

Json local_request(const std::string& id, const std::string& buyer, const std::string& created_at,
                   Json items = Json::array(), const std::string& total = "120.00") {
  return {{"id", id},
          {"buyer", {{"name", buyer}, {"tax_id", "91310000MA1K00000X"}, {"email", buyer + "@example.cn"}}},
          {"account", {{"username", "demo"}}},
          {"invoice_subject", {{"id", "subj-demo-1"}, {"name", "合肥星河信息科技有限公司"}}},
          {"total_amount", total},
          {"items", std::move(items)},
          {"created_at", created_at}};
}

class ReviewTabTest : public ReviewFixture {
 protected:
  // Three requests held by the store only: req-1 and req-2 of one buyer.
  void seed_local_three() {
    store_->upsert_pending_requests(Json::array(
        {local_request("req-1", "上海甲公司", "2026-07-28T11:00:00+00:00",
                       Json::array({line("服务A", "2", "50.00", "100.00"), line("服务B", "1", "20.00", "20.00")})),
         local_request("req-2", "上海甲公司", "2026-07-28T10:00:00+00:00",
                       Json::array({line("服务C", "1.0000", "88.00", "88.00")}), "88.00"),
         local_request("req-3", "北京乙公司", "2026-07-28T09:00:00+00:00")}));
  }
  QString cell(const std::string& id, int column) const {
    const QModelIndex index = row(id);
    return index.isValid() ? index.sibling(index.row(), column).data().toString() : QStringLiteral("<no row>");
  }
  bool painted_ticked(const std::string& id) const {
    const QModelIndex index = row(id);
    const QVariant bg = index.sibling(index.row(), 1).data(Qt::BackgroundRole);
    return bg.isValid() && bg.value<QBrush>().color() == QColor(UI_SELECTED);
  }
};

}  // namespace

TEST_F(ReviewTabTest, BuiltEmptyWithWaitingStatusAndTheSpecifiedColumns) {
  seed_local_three();
  open_app();
  // Nothing is loaded before the first refresh or reload.
  EXPECT_EQ(tab_->model()->rowCount(), 0);
  EXPECT_EQ(tab_->status_text(), QStringLiteral("正在等待新申请..."));
  EXPECT_EQ(tab_->counter_label()->text(), QStringLiteral("已选择 0 个订单"));
  EXPECT_FALSE(tab_->approve_button()->isEnabled());
  EXPECT_EQ(tab_->approve_button()->text(), QStringLiteral("审核通过"));
  EXPECT_EQ(tab_->sync_button()->text(), QStringLiteral("立即同步"));
  EXPECT_EQ(tab_->objectName(), QStringLiteral("review_frame"));

  const QStringList headings = {"☐", "公司名称", "商品名称", "数量", "单价", "开票金额", "邮箱"};
  const int widths[] = {54, 210, 210, 90, 110, 110, 210};
  ASSERT_EQ(tab_->model()->columnCount(), 7);
  for (int c = 0; c < 7; ++c) {
    EXPECT_EQ(tab_->model()->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString(), headings[c]);
    EXPECT_EQ(tree()->header()->sectionSize(c), widths[c]) << c;
  }
  EXPECT_FALSE(tree()->rootIsDecorated());
  EXPECT_EQ(tree()->selectionMode(), QAbstractItemView::SingleSelection);

  // The subject change of the window rebuilds the filter and reloads.
  app_->refresh_subject_filter_controls();
  settle();
  EXPECT_EQ(tab_->row_ids().size(), 3u);
}

TEST_F(ReviewTabTest, RowsAreKeyedByIdAndShowTheDisplayRules) {
  seed_local_three();
  open_app();
  reload();
  // Newest submission first; two requests of one buyer are two rows.
  EXPECT_EQ(tab_->row_ids(), (std::vector<std::string>{"req-1", "req-2", "req-3"}));
  EXPECT_EQ(cell("req-1", 1), cell("req-2", 1));
  EXPECT_EQ(cell("req-1", 0), QStringLiteral("☐"));
  EXPECT_EQ(cell("req-1", 2), QStringLiteral("服务A / 服务B"));
  EXPECT_EQ(cell("req-1", 3), QStringLiteral("2 / 1"));
  EXPECT_EQ(cell("req-1", 4), QStringLiteral("50 / 20"));
  EXPECT_EQ(cell("req-1", 5), QStringLiteral("120"));
  EXPECT_EQ(cell("req-1", 6), QStringLiteral("上海甲公司@example.cn"));
  EXPECT_EQ(cell("req-2", 3), QStringLiteral("1"));
  EXPECT_EQ(cell("req-2", 4), QStringLiteral("88"));
  EXPECT_EQ(cell("req-2", 5), QStringLiteral("88"));
  EXPECT_EQ(row("req-1").sibling(0, 4).data(Qt::TextAlignmentRole).toInt() & Qt::AlignHCenter, Qt::AlignHCenter);
  EXPECT_EQ(tab_->status_text(), QStringLiteral("待审核: 3 条   |   网络空闲时等待中..."));
  EXPECT_EQ(tab_->listed_count(), 3u);
  // The first row is focused and selected after the first load.
  EXPECT_EQ(tab_->focused_request_id(), "req-1");
  EXPECT_TRUE(row_selected("req-1"));

  // A given list: an entry without id is no row, a repeated id no second row;
  // the count is that of the list given.
  tab_->load_requests_to_listbox({local_request("", "无编号", "2026-07-28T08:00:00+00:00"),
                                  local_request("req-7", "丙公司", "2026-07-28T08:00:00+00:00"),
                                  local_request("req-7", "丙公司", "2026-07-28T08:00:00+00:00")});
  EXPECT_EQ(tab_->row_ids(), (std::vector<std::string>{"req-7"}));
  EXPECT_EQ(tab_->status_text(), QStringLiteral("待审核: 3 条   |   网络空闲时等待中..."));
}

TEST_F(ReviewTabTest, RefreshThatBringsNothingNewKeepsTheRowsAndTicks) {
  seed_local_three();
  open_app();
  reload();
  ASSERT_TRUE(row("req-1").isValid());
  QSignalSpy resets(tab_->model(), &QAbstractItemModel::modelReset);
  tab_->toggle_request_selection("req-2");
  reload();
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(tab_->selected_request_ids(), (std::set<std::string>{"req-2"}));
  EXPECT_EQ(tab_->status_text(), QStringLiteral("待审核: 3 条   |   网络空闲时等待中..."));

  // A changed request is shown changed; the tick stays.
  Json changed = *store_->get_request("req-1");
  changed.erase("local_status");
  changed["buyer"]["name"] = "改名公司";
  store_->upsert_pending_requests(Json::array({changed}));
  reload();
  EXPECT_EQ(cell("req-1", 1), QStringLiteral("改名公司"));
  EXPECT_EQ(tab_->selected_request_ids(), (std::set<std::string>{"req-2"}));
  EXPECT_EQ(tab_->row_ids().size(), 3u);

  // A change the rows do not show keeps them, but the request is the new one.
  const int resets_before = resets.count();
  changed["buyer"]["tax_id"] = "91310000MA1K99999Y";
  store_->upsert_pending_requests(Json::array({changed}));
  reload();
  EXPECT_EQ(resets.count(), resets_before);
  ASSERT_TRUE(tab_->listed_request("req-1"));
  EXPECT_EQ((*tab_->listed_request("req-1"))["buyer"]["tax_id"], "91310000MA1K99999Y");
  // Approved here: the same rows, the request's local status is the new one.
  store_->queue_approval("req-3", Json::object());
  reload();
  ASSERT_TRUE(tab_->listed_request("req-3"));
  EXPECT_EQ(json_text(*tab_->listed_request("req-3"), "local_status"), "approved_local");
}

TEST_F(ReviewTabTest, ClickOnCellFocusesWithoutTickAndTickColumnToggles) {
  seed_local_three();
  open_app();
  reload();
  QSignalSpy pressed(tree(), &QAbstractItemView::pressed);
  QSignalSpy clicked(tree(), &QAbstractItemView::clicked);

  click_cell("req-2", 2);
  EXPECT_EQ(tab_->focused_request_id(), "req-2");
  EXPECT_TRUE(row_selected("req-2"));
  EXPECT_FALSE(row_selected("req-1"));
  EXPECT_TRUE(tab_->selected_request_ids().empty());
  EXPECT_EQ(cell("req-2", 0), QStringLiteral("☐"));
  EXPECT_TRUE(tree()->hasFocus());
  // The toolkit's own handling of the press was stopped.
  EXPECT_EQ(pressed.count(), 0);
  EXPECT_EQ(clicked.count(), 0);

  click_cell("req-3", 0);
  EXPECT_EQ(tab_->focused_request_id(), "req-3");
  EXPECT_EQ(tab_->selected_request_ids(), (std::set<std::string>{"req-3"}));
  EXPECT_EQ(cell("req-3", 0), QStringLiteral("☑"));
  EXPECT_TRUE(painted_ticked("req-3"));
  EXPECT_FALSE(painted_ticked("req-2"));
  EXPECT_EQ(tab_->counter_label()->text(), QStringLiteral("已选择 1 个订单"));
  EXPECT_TRUE(tab_->approve_button()->isEnabled());

  click_cell("req-3", 0);
  EXPECT_TRUE(tab_->selected_request_ids().empty());
  EXPECT_EQ(cell("req-3", 0), QStringLiteral("☐"));
  EXPECT_FALSE(painted_ticked("req-3"));
  EXPECT_FALSE(tab_->approve_button()->isEnabled());
  EXPECT_EQ(pressed.count(), 0);

  // A click below the last row is the toolkit's; no tick changes.
  QTest::mouseClick(tree()->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(20, tree()->viewport()->height() - 3));
  pump_events();
  EXPECT_TRUE(tab_->selected_request_ids().empty());
}

TEST_F(ReviewTabTest, HeadingClickTogglesAllAndFocusesTheTable) {
  seed_local_three();
  open_app();
  reload();
  tab_->sync_button()->setFocus();
  click_heading(3);
  EXPECT_EQ(tab_->selected_request_ids().size(), 3u);
  EXPECT_EQ(tab_->tick_heading(), QStringLiteral("☑"));
  EXPECT_TRUE(tree()->hasFocus());
  for (const auto& id : tab_->row_ids()) EXPECT_EQ(cell(id, 0), QStringLiteral("☑"));
  click_heading(0);
  EXPECT_TRUE(tab_->selected_request_ids().empty());
  EXPECT_EQ(tab_->tick_heading(), QStringLiteral("☐"));
}

TEST_F(ReviewTabTest, HeadingMarkCounterAndApproveButtonFollowTheTicks) {
  seed_local_three();
  open_app();
  tab_->toggle_all_review_selection();  // empty table: nothing to tick
  EXPECT_EQ(tab_->tick_heading(), QStringLiteral("☐"));
  EXPECT_TRUE(tab_->selected_request_ids().empty());

  reload();
  tab_->toggle_request_selection("req-1");
  tab_->toggle_request_selection("req-3");
  EXPECT_EQ(tab_->tick_heading(), QStringLiteral("◩"));
  EXPECT_EQ(tab_->counter_label()->text(), QStringLiteral("已选择 2 个订单"));
  EXPECT_TRUE(tab_->approve_button()->isEnabled());

  tab_->toggle_all_review_selection();
  EXPECT_EQ(tab_->selected_request_ids().size(), 3u);
  EXPECT_EQ(tab_->tick_heading(), QStringLiteral("☑"));
  EXPECT_EQ(tab_->counter_label()->text(), QStringLiteral("已选择 3 个订单"));

  tab_->toggle_all_review_selection();
  EXPECT_TRUE(tab_->selected_request_ids().empty());
  EXPECT_EQ(tab_->tick_heading(), QStringLiteral("☐"));
  EXPECT_EQ(tab_->counter_label()->text(), QStringLiteral("已选择 0 个订单"));
  EXPECT_FALSE(tab_->approve_button()->isEnabled());
}

TEST_F(ReviewTabTest, KeysMoveTickAndOpen) {
  open_app();
  // Empty table: the keys do nothing and nothing breaks.
  tree()->setFocus();
  key(Qt::Key_Down);
  key(Qt::Key_Space);
  key(Qt::Key_Return);
  EXPECT_EQ(tab_->focused_request_id(), "");
  EXPECT_EQ(tab_->current_editor(), nullptr);

  seed_local_three();
  reload();
  tree()->setCurrentIndex(QModelIndex());
  ASSERT_EQ(tab_->focused_request_id(), "");
  key(Qt::Key_Down);  // from no focus: the first row
  EXPECT_EQ(tab_->focused_request_id(), "req-1");
  key(Qt::Key_Down);  // exactly one row further (the toolkit does not move it again)
  EXPECT_EQ(tab_->focused_request_id(), "req-2");
  EXPECT_TRUE(row_selected("req-2"));
  key(Qt::Key_Down);
  key(Qt::Key_Down);  // stays at the last row
  EXPECT_EQ(tab_->focused_request_id(), "req-3");
  key(Qt::Key_Up);
  EXPECT_EQ(tab_->focused_request_id(), "req-2");
  key(Qt::Key_Up);
  key(Qt::Key_Up);  // stays at the first row
  EXPECT_EQ(tab_->focused_request_id(), "req-1");
  tree()->setCurrentIndex(QModelIndex());
  key(Qt::Key_Up);
  EXPECT_EQ(tab_->focused_request_id(), "req-1");

  key(Qt::Key_Space);
  EXPECT_EQ(tab_->selected_request_ids(), (std::set<std::string>{"req-1"}));
  key(Qt::Key_Down);
  key(Qt::Key_Space);
  EXPECT_EQ(tab_->selected_request_ids(), (std::set<std::string>{"req-1", "req-2"}));
  key(Qt::Key_Space);
  EXPECT_EQ(tab_->selected_request_ids(), (std::set<std::string>{"req-1"}));

  key(Qt::Key_Return);
  ASSERT_NE(tab_->current_editor(), nullptr);
  EXPECT_EQ(tab_->current_editor()->request_id(), "req-2");
  tab_->current_editor()->close();
  pump_events();
}

TEST_F(ReviewTabTest, DoubleClickOpensTheRowUnderThePointer) {
  seed_local_three();
  open_app();
  reload();
  double_click_cell("req-3", 4);
  ASSERT_NE(tab_->current_editor(), nullptr);
  EXPECT_EQ(tab_->current_editor()->request_id(), "req-3");
  EXPECT_TRUE(tab_->current_editor()->isModal());
  tab_->current_editor()->close();
  pump_events();
  EXPECT_EQ(tab_->current_editor(), nullptr);

  // No row under the pointer: the focused row opens.
  click_cell("req-2", 1);
  tab_->on_review_tree_double_click(QPoint(10, tree()->viewport()->height() - 2));
  ASSERT_NE(tab_->current_editor(), nullptr);
  EXPECT_EQ(tab_->current_editor()->request_id(), "req-2");
  tab_->current_editor()->close();
  pump_events();

  EXPECT_EQ(tab_->open_request_editor("no-such-request"), nullptr);
}

TEST_F(ReviewTabTest, TicksAndFocusSurviveAReloadForRequestsStillListed) {
  seed_local_three();
  open_app();
  reload();
  tab_->toggle_request_selection("req-1");
  tab_->toggle_request_selection("req-2");
  click_cell("req-3", 1);
  // req-2 is no longer pending at the service.
  EXPECT_EQ(store_->mark_missing_pending_requests_synced({"req-1", "req-3"}), 1);
  reload();
  EXPECT_EQ(tab_->row_ids(), (std::vector<std::string>{"req-1", "req-3"}));
  EXPECT_EQ(tab_->selected_request_ids(), (std::set<std::string>{"req-1"}));
  EXPECT_EQ(cell("req-1", 0), QStringLiteral("☑"));
  EXPECT_TRUE(painted_ticked("req-1"));
  EXPECT_EQ(tab_->counter_label()->text(), QStringLiteral("已选择 1 个订单"));
  EXPECT_EQ(tab_->tick_heading(), QStringLiteral("◩"));
  EXPECT_EQ(tab_->focused_request_id(), "req-3");

  // The focused row left: the first row takes the focus.
  EXPECT_EQ(store_->mark_missing_pending_requests_synced({"req-1"}), 1);
  reload();
  EXPECT_EQ(tab_->focused_request_id(), "req-1");
  EXPECT_EQ(tab_->tick_heading(), QStringLiteral("☑"));
}

// A reload after a few writes puts in only the written requests, row by row,
// in the store's order: no reset of the table, ticks and focus stay with the
// requests still listed, and a whole read then finds the same rows.
TEST_F(ReviewTabTest, ReloadPutsInOnlyTheWrittenRequestsInTheStoreOrder) {
  seed_local_three();
  open_app();
  reload();
  tab_->toggle_request_selection("req-1");
  tab_->toggle_request_selection("req-3");
  click_cell("req-3", 2);
  QSignalSpy resets(tab_->model(), &QAbstractItemModel::modelReset);
  QSignalSpy inserted(tab_->model(), &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(tab_->model(), &QAbstractItemModel::rowsRemoved);
  auto stored_order = [this] {
    std::vector<std::string> ids;
    for (const auto& r : store_->list_request_rows().rows) ids.push_back(r.id);
    return ids;
  };

  // A new request between req-1 and req-2.
  store_->upsert_pending_requests(
      Json::array({local_request("req-4", "广州丁公司", "2026-07-28T10:30:00+00:00",
                                 Json::array({line("服务D", "3", "10.00", "30.00")}), "30.00")}));
  reload();
  EXPECT_EQ(tab_->row_ids(), (std::vector<std::string>{"req-1", "req-4", "req-2", "req-3"}));
  EXPECT_EQ(tab_->row_ids(), stored_order());
  EXPECT_EQ(inserted.count(), 1);
  EXPECT_EQ(removed.count(), 0);
  EXPECT_EQ(cell("req-4", 1), QStringLiteral("广州丁公司"));
  EXPECT_EQ(cell("req-4", 3), QStringLiteral("3"));
  EXPECT_EQ(cell("req-4", 5), QStringLiteral("30"));
  EXPECT_EQ(cell("req-4", 0), QStringLiteral("☐"));
  EXPECT_EQ(tab_->status_text(), QStringLiteral("待审核: 4 条   |   网络空闲时等待中..."));

  // A changed payload: a new buyer name and a later creation time move req-2 first.
  Json changed = *store_->get_request("req-2");
  changed.erase("local_status");
  changed["buyer"]["name"] = "改名公司";
  changed["created_at"] = "2026-07-28T12:00:00+00:00";
  store_->upsert_pending_requests(Json::array({changed}));
  reload();
  EXPECT_EQ(tab_->row_ids(), (std::vector<std::string>{"req-2", "req-1", "req-4", "req-3"}));
  EXPECT_EQ(tab_->row_ids(), stored_order());
  EXPECT_EQ(cell("req-2", 1), QStringLiteral("改名公司"));
  EXPECT_EQ(json_text((*tab_->listed_request("req-2"))["buyer"], "name"), "改名公司");
  EXPECT_EQ(tab_->selected_request_ids(), (std::set<std::string>{"req-1", "req-3"}));
  EXPECT_TRUE(painted_ticked("req-3"));
  EXPECT_FALSE(painted_ticked("req-2"));
  EXPECT_EQ(tab_->focused_request_id(), "req-3");
  EXPECT_TRUE(row_selected("req-3"));

  // An approval here changes the local status only.
  store_->queue_approval("req-4", Json::object());
  reload();
  EXPECT_EQ(tab_->row_ids(), stored_order());
  EXPECT_EQ(json_text(*tab_->listed_request("req-4"), "local_status"), "approved_local");

  // The ticked and focused req-3 leaves: its tick goes, the first row takes the focus.
  EXPECT_EQ(store_->mark_missing_pending_requests_synced({"req-1", "req-2"}), 1);
  reload();
  EXPECT_EQ(tab_->row_ids(), (std::vector<std::string>{"req-2", "req-1", "req-4"}));
  EXPECT_EQ(tab_->selected_request_ids(), (std::set<std::string>{"req-1"}));
  EXPECT_EQ(tab_->counter_label()->text(), QStringLiteral("已选择 1 个订单"));
  EXPECT_EQ(tab_->tick_heading(), QStringLiteral("◩"));
  EXPECT_EQ(tab_->focused_request_id(), "req-2");
  EXPECT_FALSE(tab_->listed_request("req-3"));
  EXPECT_EQ(tab_->status_text(), QStringLiteral("待审核: 3 条   |   网络空闲时等待中..."));
  EXPECT_EQ(resets.count(), 0);

  // A whole read (the periodic full refresh) finds the same rows.
  tab_->reload_request_list({}, ReviewTab::ReadScope::whole);
  settle();
  EXPECT_EQ(tab_->row_ids(), (std::vector<std::string>{"req-2", "req-1", "req-4"}));
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(tab_->selected_request_ids(), (std::set<std::string>{"req-1"}));
}

// In a list of a few hundred rows, the written ones are found wherever they
// stand and only they move: each step is rows put in and taken out, never a
// new table, and the rows are those and in the order a new read gives.
TEST_F(ReviewTabTest, WrittenRowsOfALongListAreFoundWhereverTheyStand) {
  const auto created = [](int minute) {
    char text[32];
    std::snprintf(text, sizeof text, "2026-07-28T%02d:%02d:00+00:00", 8 + minute / 60, minute % 60);
    return std::string(text);
  };
  Json many = Json::array();
  for (int n = 0; n < 300; ++n)
    many.push_back(local_request("req-" + std::to_string(n), "公司" + std::to_string(n), created(n)));
  store_->upsert_pending_requests(many);
  open_app();
  reload();
  ASSERT_EQ(tab_->row_ids().size(), 300u);
  QSignalSpy resets(tab_->model(), &QAbstractItemModel::modelReset);
  QSignalSpy inserted(tab_->model(), &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(tab_->model(), &QAbstractItemModel::rowsRemoved);
  const auto changed = [this](const std::string& id, const std::string& buyer, const std::string& at) {
    Json r = *store_->get_request(id);
    r.erase("local_status");
    r["buyer"]["name"] = buyer;
    if (!at.empty()) r["created_at"] = at;
    return r;
  };
  const auto merged = [this](Json list) { return [this, list] { store_->upsert_pending_requests(list); }; };
  struct Case {
    const char* name;
    std::function<void()> write;
    int rows_in, rows_out;
  };
  const std::vector<Case> cases = {
      {"a new request above all", merged(Json::array({local_request("new-1", "新甲", "2026-07-29T00:00:00+00:00")})), 1,
       0},
      {"a new request below all", merged(Json::array({local_request("new-2", "新乙", "2026-07-27T00:00:00+00:00")})), 1,
       0},
      {"a new request in the middle",
       merged(Json::array({local_request("new-3", "新丙", "2026-07-28T10:30:30+00:00")})), 1, 0},
      {"a row near the end changed to come first",
       [&] { store_->upsert_pending_requests(Json::array({changed("req-0", "改名甲", "2026-07-30T00:00:00+00:00")})); },
       1, 1},
      {"a row in the middle changed in its place",
       [&] { store_->upsert_pending_requests(Json::array({changed("req-150", "改名乙", "")})); }, 1, 1},
      {"one approved here", [this] { store_->queue_approval("req-200", Json::object()); }, 1, 1},
      {"one accepted, so gone", [this] { store_->mark_synced(store_->queue_approval("req-100", Json::object())); }, 0,
       1},
      {"three at once",
       [&] {
         store_->upsert_pending_requests(
             Json::array({local_request("new-4", "新丁", "2026-07-28T09:15:30+00:00"),
                          changed("req-299", "改名丙", "2026-07-27T12:00:00+00:00"), changed("req-7", "改名丁", "")}));
       },
       3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inserted.clear();
    removed.clear();
    c.write();
    reload();
    std::vector<std::string> stored;
    for (const auto& r : store_->list_request_rows().rows) stored.push_back(r.id);
    EXPECT_EQ(tab_->row_ids(), stored);
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(inserted.count(), c.rows_in);
    EXPECT_EQ(removed.count(), c.rows_out);
  }
  EXPECT_EQ(cell("req-0", 1), QStringLiteral("改名甲"));
  EXPECT_EQ(cell("req-150", 1), QStringLiteral("改名乙"));
  EXPECT_EQ(cell("new-4", 1), QStringLiteral("新丁"));
  EXPECT_EQ(tab_->row_ids().front(), "req-0");
  EXPECT_EQ(tab_->row_ids().back(), "new-2");
  EXPECT_EQ(tab_->status_text(), QStringLiteral("待审核: 303 条   |   网络空闲时等待中..."));
}

// Requests of every shape the service or an old client may have stored: the
// rows show exactly the row values of each stored request, in the store's
// order, after the first read, after rows written since, and after whole reads
// (rows kept from before and rows made anew side by side).
TEST_F(ReviewTabTest, EveryRowShowsTheValuesOfItsStoredRequest) {
  auto shaped = [](const std::string& id, int n) {
    Json r = local_request(id, "公司" + std::to_string(n), "2026-07-28T08:" + std::to_string(10 + n) + ":00+00:00",
                           Json::array({line("服务" + std::to_string(n), "2", "50.00", "100.00")}), "100.00");
    switch (n % 9) {
      case 0:
        r.erase("buyer");
        break;
      case 1:
        r["buyer"] = "不是对象";
        break;
      case 2:
        r["items"] = "不是列表";
        break;
      case 3:
        r["items"] = Json::array({1, line("服务X", "1.5000", "3.10", "4.65"), nullptr});
        break;
      case 4:
        r["items"] = Json::array({{{"product_name", "数字"}, {"quantity", 2}, {"unit_price", 12.5}}});
        break;
      case 5:
        r["buyer"]["name"] = std::string(60, 'x') + "很长的公司名称很长的公司名称很长的公司名称";
        break;
      case 6:
        r["total_amount"] = 88;
        break;
      case 7:
        r["buyer"]["email"] = "";
        r["buyer"]["name"] = "甲\"乙\\丙\n丁";
        break;
      default:
        break;
    }
    return r;
  };
  Json requests = Json::array();
  for (int n = 0; n < 18; ++n) requests.push_back(shaped("req-s" + std::to_string(n), n));
  store_->upsert_pending_requests(requests);
  open_app();
  auto expect_rows_as_stored = [this](const char* step) {
    SCOPED_TRACE(step);
    std::vector<std::string> ids;
    for (const auto& r : store_->list_request_rows().rows) ids.push_back(r.id);
    ASSERT_EQ(tab_->row_ids(), ids);
    for (const std::string& id : ids) {
      SCOPED_TRACE(id);
      const std::optional<Json> stored = store_->get_request(id);
      ASSERT_TRUE(stored);
      const review::ReviewRowValues v = review::review_table_values(*stored);
      EXPECT_EQ(cell(id, 0), tab_->selected_request_ids().count(id) ? QStringLiteral("☑") : QStringLiteral("☐"));
      EXPECT_EQ(cell(id, 1), qs(v.buyer_name));
      EXPECT_EQ(cell(id, 2), qs(v.product_names));
      EXPECT_EQ(cell(id, 3), qs(v.quantities));
      EXPECT_EQ(cell(id, 4), qs(v.unit_prices));
      EXPECT_EQ(cell(id, 5), qs(v.total_amount));
      EXPECT_EQ(cell(id, 6), qs(v.buyer_email));
      EXPECT_EQ(tab_->listed_request(id), stored);
    }
  };
  reload();
  expect_rows_as_stored("first read");
  tab_->toggle_request_selection("req-s4");
  QSignalSpy resets(tab_->model(), &QAbstractItemModel::modelReset);

  // Rows written since: three changed (one moves up), two new, one leaves.
  Json changed = Json::array({shaped("req-s3", 12), shaped("req-s5", 5), shaped("req-s17", 1), shaped("req-new-1", 3),
                              shaped("req-new-2", 7)});
  changed[0]["created_at"] = "2026-07-28T09:00:00+00:00";
  changed[1]["buyer"]["name"] = "改名公司";
  store_->upsert_pending_requests(changed);
  std::set<std::string> still_at_service = {"req-new-1", "req-new-2"};
  for (int n = 0; n < 18; ++n)
    if (n != 16) still_at_service.insert("req-s" + std::to_string(n));
  EXPECT_EQ(store_->mark_missing_pending_requests_synced(still_at_service), 1);
  reload();
  EXPECT_EQ(resets.count(), 0);  // put in row by row
  expect_rows_as_stored("rows written since");

  // Whole reads: nothing changed, then one request changed.
  tab_->reload_request_list({}, ReviewTab::ReadScope::whole);
  settle();
  EXPECT_EQ(resets.count(), 0);
  expect_rows_as_stored("whole read, unchanged");
  Json one = shaped("req-s8", 2);
  one["buyer"] = {{"name", "整读改名"}, {"email", "w@example.cn"}};
  store_->upsert_pending_requests(Json::array({one}));
  tab_->reload_request_list({}, ReviewTab::ReadScope::whole);
  settle();
  expect_rows_as_stored("whole read, one changed");
  EXPECT_EQ(tab_->selected_request_ids(), (std::set<std::string>{"req-s4"}));
}

TEST_F(ReviewTabTest, ApproveWithNothingTickedWarns) {
  seed_local_three();
  open_app();
  reload();
  tab_->approve_button()->setEnabled(true);  // the button is off; the rule holds anyway
  tab_->approve_button()->click();
  ASSERT_NE(prompter_->last(), nullptr);
  EXPECT_EQ(prompter_->last()->kind, QStringLiteral("warning"));
  EXPECT_EQ(prompter_->last()->title, QStringLiteral("请选择申请"));
  EXPECT_EQ(prompter_->last()->text, QStringLiteral("请先选择一条或多条待审核订单。"));
  EXPECT_TRUE(store_->queued_approvals().empty());
  EXPECT_EQ(sync_requests_, 0);
}

TEST_F(ReviewTabTest, ApprovingTwoQueuesTwoApprovalsAndTheUploadRemovesThem) {
  const Json a = submit_request("上海甲公司");
  const Json b = submit_request("上海甲公司", "88.00");
  const Json c = submit_request("北京乙公司", "66.00");
  open_app();
  full_refresh();  // refreshed_full reloads the list
  const std::string ida = a["id"], idb = b["id"], idc = c["id"];
  ASSERT_EQ(tab_->row_ids(), (std::vector<std::string>{idc, idb, ida}));
  EXPECT_NE(app_->last_sync_label()->text(), QStringLiteral("最后同步 --:--"));

  click_cell(ida, 0);
  click_cell(idb, 0);
  EXPECT_EQ(tab_->tick_heading(), QStringLiteral("◩"));
  test::save_screenshot(app_, "review_list_ticked");

  tab_->approve_button()->click();
  settle();
  const auto queued = store_->queued_approvals();
  ASSERT_EQ(queued.size(), 2u);
  std::set<std::string> queued_ids;
  for (const auto& q : queued) {
    queued_ids.insert(json_text(q, "request_id"));
    EXPECT_EQ(json_text(q, "local_operation_id").size(), 36u);
    EXPECT_EQ(q["buyer_name"], "上海甲公司");
    ASSERT_TRUE(q["items"].is_array());
    EXPECT_EQ(q["items"].size(), 1u);
  }
  EXPECT_EQ(queued_ids, (std::set<std::string>{ida, idb}));
  EXPECT_TRUE(tab_->selected_request_ids().empty());
  EXPECT_EQ(tab_->status_text(), QStringLiteral("已将 2 个订单加入审核队列，正在同步服务器。"));
  EXPECT_EQ(sync_requests_, 1);
  // Local-first: approved here, still listed until the upload succeeds.
  EXPECT_EQ(tab_->row_ids().size(), 3u);
  EXPECT_EQ(json_text(*store_->get_request(ida), "local_status"), "approved_local");

  sync::sync_queued_approvals(env_);
  drain();
  EXPECT_EQ(tab_->row_ids(), (std::vector<std::string>{idc}));
  // The merchant's own message stays readable for its time; the sync's follows.
  EXPECT_EQ(tab_->status_text(), QStringLiteral("已将 2 个订单加入审核队列，正在同步服务器。"));
  timers_->advance(ui::ACTION_STATUS_HOLD_MS - 1);
  EXPECT_EQ(tab_->status_text(), QStringLiteral("已将 2 个订单加入审核队列，正在同步服务器。"));
  timers_->advance(1);
  EXPECT_EQ(tab_->status_text(), QStringLiteral("本地审核已同步到服务器。"));
  std::set<std::string> task_requests;
  for (const auto& t : sandbox_.tasks()) task_requests.insert(json_text(t, "request_id"));
  EXPECT_EQ(task_requests, (std::set<std::string>{ida, idb}));
}

TEST_F(ReviewTabTest, FailedUploadShowsTheErrorAndTheRequestStaysListed) {
  const Json a = submit_request("上海甲公司");
  open_app();
  full_refresh();
  const std::string id = a["id"];
  click_cell(id, 0);
  tab_->queue_selected_approval();
  settle();

  sandbox_.add_fault("/api/client/requests/approve/", "http_500");
  sync::sync_queued_approvals(env_);
  drain();
  timers_->advance(ui::ACTION_STATUS_HOLD_MS);
  EXPECT_TRUE(tab_->status_text().startsWith(QStringLiteral("同步失败: "))) << tab_->status_text().toStdString();
  EXPECT_GT(tab_->status_text().size(), QStringLiteral("同步失败: ").size());
  EXPECT_EQ(tab_->row_ids(), (std::vector<std::string>{id}));
  EXPECT_EQ(json_text(*store_->get_request(id), "local_status"), "sync_failed");
  EXPECT_TRUE(sandbox_.tasks().empty());

  // The next pass uploads it again; then it leaves the list.
  sync::sync_queued_approvals(env_);
  drain();
  EXPECT_TRUE(tab_->row_ids().empty());
  EXPECT_EQ(tab_->status_text(), QStringLiteral("本地审核已同步到服务器。"));
  EXPECT_EQ(sandbox_.tasks().size(), 1u);
}

TEST_F(ReviewTabTest, FilterChangeStoresChoiceClearsTicksReloadsAndSyncs) {
  store_->sync_subject_cache(MerchantClientApi(sandbox_.base_url(), store_->load_session().device_id,
                                               store_->load_session().device_token, "0.2.46")
                                 .fetch_subjects());
  const Json a = submit_request("合肥甲公司", "10.00", nullptr, "qr-demo-1");
  const Json b = submit_request("南京乙公司", "20.00", nullptr, "qr-demo-2");
  open_app();
  full_refresh();
  ASSERT_EQ(tab_->row_ids().size(), 2u);
  EXPECT_EQ(tab_->filter_row()->texts(),
            (QStringList{"开票主体：", "全部", "合肥星河信息科技有限公司", "南京云帆商贸有限公司"}));
  tab_->toggle_all_review_selection();

  tab_->filter_row()->button_for("subj-demo-2")->click();
  settle();
  EXPECT_EQ(store_->get_setting(REVIEW_SUBJECT_FILTER_KEY), "subj-demo-2");
  EXPECT_EQ(tab_->review_subject_filter_id(), "subj-demo-2");
  EXPECT_TRUE(tab_->selected_request_ids().empty());
  EXPECT_EQ(tab_->row_ids(), (std::vector<std::string>{b["id"].get<std::string>()}));
  EXPECT_EQ(sync_requests_, 1);

  tab_->filter_row()->button_for(SUBJECT_FILTER_ALL)->click();
  settle();
  EXPECT_EQ(store_->get_setting(REVIEW_SUBJECT_FILTER_KEY), SUBJECT_FILTER_ALL);
  EXPECT_EQ(tab_->review_subject_filter_id(), "");
  EXPECT_EQ(tab_->row_ids().size(), 2u);
  EXPECT_EQ(sync_requests_, 2);
  (void)a;
}

TEST_F(ReviewTabTest, UiEventsReachTheListAndStatusLineOnlyWhileTheShellIsShown) {
  const Json a = submit_request("上海甲公司");
  open_app();
  tab_->sync_button()->click();
  EXPECT_EQ(sync_requests_, 1);

  // The long-poll step's event reloads and asks for the notification.
  ASSERT_TRUE(sync::refresh_pending(env_));
  drain();
  EXPECT_EQ(tab_->row_ids(), (std::vector<std::string>{a["id"].get<std::string>()}));
  ASSERT_EQ(toasts_.size(), 1u);
  EXPECT_EQ(toasts_[0]["id"], a["id"]);

  app_->ui_queue()->post("error", "刷新失败: 网络不可用");
  drain();
  EXPECT_EQ(tab_->status_text(), QStringLiteral("刷新失败: 网络不可用"));
  app_->ui_queue()->post("request_saved", a["id"]);
  drain();
  EXPECT_EQ(tab_->status_text(), QStringLiteral("订单修改已同步到 VPS。"));
  app_->ui_queue()->post("refreshed_full", Json::array());
  drain();
  EXPECT_EQ(tab_->status_text(), QStringLiteral("待审核: 1 条   |   网络空闲时等待中..."));

  // After logout the section is gone; events are taken out and do nothing.
  app_->logout();
  pump_events();
  EXPECT_EQ(review_tab(*app_), nullptr);
  for (const char* kind : {"refreshed_full", "refreshed", "synced", "request_saved", "error"})
    app_->ui_queue()->post(kind, Json::array({a}));
  EXPECT_EQ(drain(), 5);
  EXPECT_EQ(toasts_.size(), 1u);
}

TEST_F(ReviewTabTest, ReloadsArriveLaterWithoutUndoingWhatHappenedMeanwhile) {
  seed_local_three();
  open_app();
  // An error shown while the list is read stays; the rows still arrive.
  tab_->reload_request_list({}, ReviewTab::ReadScope::whole);
  tab_->set_status_text(QStringLiteral("同步失败: 网络不可用"));
  settle();
  EXPECT_EQ(tab_->row_ids().size(), 3u);
  EXPECT_EQ(tab_->status_text(), QStringLiteral("同步失败: 网络不可用"));

  // A status that follows the reload shows at once and stays.
  tab_->reload_request_list(REVIEW_STATUS_SYNCED);
  EXPECT_EQ(tab_->status_text(), REVIEW_STATUS_SYNCED);
  settle();
  EXPECT_EQ(tab_->status_text(), REVIEW_STATUS_SYNCED);
  reload();
  EXPECT_EQ(tab_->status_text(), QStringLiteral("待审核: 3 条   |   网络空闲时等待中..."));

  // A list given while a reload is in flight is not replaced by the older read.
  tab_->reload_request_list({}, ReviewTab::ReadScope::whole);
  ASSERT_TRUE(tab_->reload_running());
  tab_->load_requests_to_listbox({local_request("req-9", "丙公司", "2026-07-28T08:00:00+00:00")});
  settle();
  EXPECT_EQ(tab_->row_ids(), (std::vector<std::string>{"req-9"}));
  EXPECT_EQ(tab_->status_text(), QStringLiteral("待审核: 1 条   |   网络空闲时等待中..."));
}

// A few rows written since the list was read go in during the call, before
// anything else the GUI thread does (the notification of a new request comes
// after its row); what takes the whole list is read off the GUI thread and
// shown when it arrives.
TEST_F(ReviewTabTest, FewWrittenRowsGoInAtOnceAWholeReadArrivesLater) {
  store_->sync_subject_cache(MerchantClientApi(sandbox_.base_url(), store_->load_session().device_id,
                                               store_->load_session().device_token, "0.2.46")
                                 .fetch_subjects());
  seed_local_three();
  open_app();
  reload();
  ASSERT_EQ(tab_->row_ids().size(), 3u);
  auto stored_order = [this] {
    std::vector<std::string> ids;
    for (const auto& r : store_->list_request_rows(tab_->review_subject_filter_id()).rows) ids.push_back(r.id);
    return ids;
  };
  auto new_requests = [](int from, int count) {
    Json list = Json::array();
    for (int i = from; i < from + count; ++i) {
      char created[32];
      std::snprintf(created, sizeof created, "2026-07-29T%02d:%02d:00+00:00", 8 + i / 60, i % 60);
      list.push_back(local_request("new-" + std::to_string(i), "新公司" + std::to_string(i), created));
    }
    return list;
  };
  struct Case {
    const char* what;
    std::function<void()> write;
    bool at_once;
  };
  const Case cases[] = {
      {"one new request", [&] { store_->upsert_pending_requests(new_requests(0, 1)); }, true},
      {"an approval", [&] { store_->queue_approval("req-2", Json::object()); }, true},
      {"a changed buyer",
       [&] {
         Json changed = *store_->get_request("req-3");
         changed.erase("local_status");
         changed["buyer"]["name"] = "改名公司";
         store_->upsert_pending_requests(Json::array({changed}));
       },
       true},
      {"nothing written", [] {}, true},
      {"more new requests than go in one by one", [&] { store_->upsert_pending_requests(new_requests(100, 65)); },
       false},
      {"another subject chosen",
       [&] { store_subject_filter_choice(*store_, REVIEW_SUBJECT_FILTER_KEY, "subj-demo-2"); }, false},
      {"all subjects again", [&] { store_subject_filter_choice(*store_, REVIEW_SUBJECT_FILTER_KEY, ""); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> before = tab_->row_ids();
    c.write();
    tab_->reload_request_list();
    EXPECT_EQ(tab_->reload_running(), !c.at_once);
    if (c.at_once) {
      EXPECT_EQ(tab_->row_ids(), stored_order());
    } else {
      EXPECT_EQ(tab_->row_ids(), before);  // still the old rows
    }
    settle();
    EXPECT_EQ(tab_->row_ids(), stored_order());
    EXPECT_EQ(tab_->status_text(),
              QStringLiteral("待审核: %1 条   |   网络空闲时等待中...").arg(stored_order().size()));
  }
  EXPECT_EQ(cell("req-3", 1), QStringLiteral("改名公司"));
  EXPECT_EQ(json_text(*tab_->listed_request("req-2"), "local_status"), "approved_local");

  // Through the window: the long-poll step's event puts the row in while the
  // queue is drained, and its notification is asked for after it.
  const Json a = submit_request("合肥新公司");
  ASSERT_TRUE(sync::refresh_pending(env_));
  std::size_t listed_at_toast = 0;
  app_->register_ui_reaction(ui_events::REFRESHED,
                             [&](MerchantClientApp&, const Json&) { listed_at_toast = tab_->row_ids().size(); });
  const std::size_t listed_before = tab_->row_ids().size();
  app_->drain_ui_queue_once();
  EXPECT_FALSE(tab_->reload_running());
  EXPECT_EQ(listed_at_toast, listed_before + 1);
  ASSERT_FALSE(tab_->row_ids().empty());
  EXPECT_EQ(tab_->row_ids().front(), a["id"].get<std::string>());
  EXPECT_EQ(toasts_.size(), 1u);
}
