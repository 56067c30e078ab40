// The request editor opened from the review list: its fields and lines, the
// line editor, saving (locally at once, to the sandbox in the background),
// a failed save, save-and-approve, cancel, and the dialogs' layout memory.
#include "review_fixture.hpp"

#include "ui/request_editor.hpp"
#include "ui/window_geometry.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

using namespace kavori;
using namespace kavori::ui;
using kavori::test::pump_events;
using kavori::test::ReviewFixture;

namespace {

// Builds one complete line of a request. Numbers are passed as text, and the amount is not worked
// out from quantity and price, so callers have to give values that agree. An empty unit can be
// passed to test the default.
Json line(const std::string& id, const std::string& name, const std::string& keyword, const std::string& qty,
          const std::string& price, const std::string& amount, const std::string& unit = "次") {
  return {{"product_id", id}, {"product_name", name}, {"search_keyword", keyword}, {"spec", "标准"},
          {"unit", unit},     {"quantity", qty},      {"unit_price", price},       {"amount", amount}};
}

class RequestEditorTest : public ReviewFixture {
 protected:
  // Submits a request with two lines, pulls it into the list and opens it.
  RequestEditor* open_submitted(std::string* id_out = nullptr) {
    // The lines add up to the total: 2 x 50.00 is 100.00, plus 20.00 makes 120.00. The request has
    // to be on the service before the refresh below, which brings it into the list.
    const Json r = submit_request("上海甲公司", "120.00",
                                  Json::array({line("p-1", "服务A", "*服务*A", "2", "50.00", "100.00"),
                                               line("p-2", "服务B", "*服务*B", "1", "20.00", "20.00")}));
    open_app();
    full_refresh();
    const std::string id = r["id"];
    if (id_out) *id_out = id;
    // Opens the editor the way a user does, by selecting the row and pressing Return. The result
    // may be null if that fails, so callers assert on it.
    click_cell(id, 1);
    key(Qt::Key_Return);
    return tab_->current_editor();
  }
  // Reads only what the tree shows. Members without a column, such as product_id, have to be
  // checked through rows().
  static QStringList row_texts(RequestEditor* e, int row) {
    QStringList out;
    for (int c = 0; c < e->items_tree()->columnCount(); ++c) out << e->items_tree()->topLevelItem(row)->text(c);
    return out;
  }
};

}  // namespace

TEST_F(RequestEditorTest, ShowsTheRequestWithHeaderFieldsAndLines) {
  // The request is put straight into the local store, so each shown value is known exactly. The
  // first line has an empty unit on purpose.
  store_->upsert_pending_requests(
      Json::array({{{"id", "req-1"},
                    {"account", {{"username", "demo"}}},
                    {"invoice_subject", {{"id", "subj-demo-1"}, {"name", "合肥星河"}}},
                    {"buyer",
                     {{"name", "上海甲公司"},
                      {"tax_id", "91310000MA1K00000X"},
                      {"email", "a@example.cn"},
                      {"phone", "13800000000"}}},
                    {"total_amount", "120.00"},
                    {"note", "请尽快开具"},
                    {"items", Json::array({line("p-1", "服务A", "*服务*A", "2", "50.00", "100.00", ""),
                                           line("p-2", "服务B", "*服务*B", "1", "20.00", "20.00")})},
                    {"created_at", "2026-07-28T09:32:04+00:00"}}}));
  open_app();
  reload();
  RequestEditor* e = tab_->open_request_editor("req-1");
  ASSERT_NE(e, nullptr);
  pump_events();
  EXPECT_EQ(e->windowTitle(), QStringLiteral("订单信息"));
  EXPECT_TRUE(e->isModal());
  EXPECT_EQ(e->parentWidget(), app_);
  EXPECT_EQ(e->minimumSize(), QSize(860, 620));
  // The default size, used because no geometry has been saved for this dialog yet.
  EXPECT_EQ(e->size(), QSize(920, 700));
  EXPECT_EQ(e->account_label()->text(), QStringLiteral("账号：demo"));
  EXPECT_EQ(e->subject_label()->text(), QStringLiteral("开票主体：合肥星河"));
  // The stored time is 09:32:04 in UTC and is shown eight hours later, as 17:32:04 in China time.
  EXPECT_EQ(e->time_label()->text(), QStringLiteral("提交时间：2026-07-28 17:32:04"));
  EXPECT_EQ(e->buyer_name_entry()->text(), QStringLiteral("上海甲公司"));
  EXPECT_EQ(e->buyer_tax_id_entry()->text(), QStringLiteral("91310000MA1K00000X"));
  EXPECT_EQ(e->buyer_email_entry()->text(), QStringLiteral("a@example.cn"));
  EXPECT_EQ(e->buyer_phone_entry()->text(), QStringLiteral("13800000000"));
  EXPECT_EQ(e->total_amount_entry()->text(), QStringLiteral("120.00"));
  EXPECT_EQ(e->note_box()->toPlainText(), QStringLiteral("请尽快开具"));

  QStringList headings;
  for (int c = 0; c < e->items_tree()->columnCount(); ++c) headings << e->items_tree()->headerItem()->text(c);
  EXPECT_EQ(headings, (QStringList{"商品名称", "规格", "单位", "数量", "单价", "金额"}));
  EXPECT_EQ(e->items_tree()->header()->sectionSize(0), 130);
  EXPECT_EQ(e->items_tree()->header()->sectionSize(5), 90);
  ASSERT_EQ(e->items_tree()->topLevelItemCount(), 2);
  // The empty unit of the first line is shown as 项, while the second line keeps its own 次.
  EXPECT_EQ(row_texts(e, 0), (QStringList{"服务A", "标准", "项", "2", "50.00", "100.00"}));
  EXPECT_EQ(row_texts(e, 1), (QStringList{"服务B", "标准", "次", "1", "20.00", "20.00"}));
  // The hidden members travel with the rows.
  EXPECT_EQ(e->rows()[0]["product_id"], "p-1");
  // The list sends these values back on saving, so losing them here would strip the line of its
  // search keyword or product.
  EXPECT_EQ(e->rows()[1]["search_keyword"], "*服务*B");

  EXPECT_EQ(e->cancel_button()->text(), QStringLiteral("取消"));
  EXPECT_EQ(e->save_and_approve_button()->text(), QStringLiteral("保存并审核"));
  EXPECT_EQ(e->save_button()->text(), QStringLiteral("保存"));
  // Bottom row left to right: 取消, 保存并审核, 保存.
  EXPECT_LT(e->cancel_button()->x(), e->save_and_approve_button()->x());
  EXPECT_LT(e->save_and_approve_button()->x(), e->save_button()->x());
  EXPECT_LT(e->edit_item_button()->x(), e->cancel_button()->x());
  test::save_screenshot(e, "request_editor");

  // Payload of the unedited dialog: the request's values.
  const Json p = e->collect_payload();
  EXPECT_EQ(p["buyer_phone"], "13800000000");
  // The default unit is part of the collected values and not just a display text, so saving an
  // untouched request writes 项 for that line.
  EXPECT_EQ(p["items"][0]["unit"], "项");
  EXPECT_EQ(p["items"][0]["search_keyword"], "*服务*A");
}

TEST_F(RequestEditorTest, RequestWithoutLinesOpensWithOneEmptyRow) {
  // The items member is a string here and not an array. It must be treated as having no lines
  // instead of breaking the dialog.
  store_->upsert_pending_requests(Json::array({{{"id", "req-0"}, {"total_amount", "30.00"}, {"items", "none"}}}));
  open_app();
  RequestEditor* e = tab_->open_request_editor("req-0");  // from the store, not yet listed
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->items_tree()->topLevelItemCount(), 1);
  // Only the unit is filled in. The numbers stay blank on screen, although the payload below gets
  // defaults for them.
  EXPECT_EQ(row_texts(e, 0), (QStringList{"", "", "项", "", "", ""}));
  EXPECT_EQ(e->account_label()->text(), QStringLiteral("账号："));
  EXPECT_EQ(e->time_label()->text(), QStringLiteral("提交时间："));
  const Json p = e->collect_payload();
  ASSERT_EQ(p["items"].size(), 1u);
  // Blank fields are completed when the payload is collected: quantity 1, price 0, and as amount
  // the request's total of 30.00.
  EXPECT_EQ(p["items"][0]["quantity"], "1");
  EXPECT_EQ(p["items"][0]["unit_price"], "0");
  EXPECT_EQ(p["items"][0]["amount"], "30.00");
}

TEST_F(RequestEditorTest, LineEditorChangesTheRowValues) {
  RequestEditor* e = open_submitted();
  ASSERT_NE(e, nullptr);
  // The editor may open with a row already current, so the selection is removed first to reach the
  // case without one.
  e->items_tree()->setCurrentItem(nullptr);
  EXPECT_EQ(e->open_item_editor(), nullptr);  // no focused row: nothing happens

  e->items_tree()->setCurrentItem(e->items_tree()->topLevelItem(1));
  e->edit_item_button()->click();
  pump_events();
  ReviewItemEditor* ie = e->current_item_editor();
  ASSERT_NE(ie, nullptr);
  EXPECT_EQ(ie->windowTitle(), QStringLiteral("修改商品明细"));
  EXPECT_TRUE(ie->isModal());
  EXPECT_EQ(ie->minimumSize(), QSize(360, 260));
  EXPECT_EQ(ie->entry("product_name")->text(), QStringLiteral("服务B"));
  EXPECT_EQ(ie->entry("product_id"), nullptr);  // hidden members have no entry

  QLineEdit* qty = ie->entry("quantity");
  qty->clear();
  // Real key events are used so that the edit takes the same path as a user's typing.
  QTest::keyClicks(qty, "3");
  // Checked before the save button is pressed: the line editor works on the row itself and holds
  // no separate draft.
  EXPECT_EQ(e->rows()[1]["quantity"], "3");  // typed straight into the row's values
  ie->entry("amount")->setText("60.00");
  test::save_screenshot(ie, "review_item_editor");
  ie->save_button()->click();
  pump_events();
  EXPECT_EQ(e->current_item_editor(), nullptr);
  // The tree shows the new quantity and amount once the line editor has closed; the fields left
  // alone, such as the price of 20.00, keep their values.
  EXPECT_EQ(row_texts(e, 1), (QStringList{"服务B", "标准", "次", "3", "20.00", "60.00"}));

  // Closing without 保存: the typed value is kept and shown as well.
  e->items_tree()->setCurrentItem(e->items_tree()->topLevelItem(0));
  ReviewItemEditor* second = e->open_item_editor();
  ASSERT_NE(second, nullptr);
  second->entry("unit_price")->setText("55.00");
  // Closing the line editor is not a way to undo, as the row already holds 55.00. Only cancelling
  // the request editor itself drops such changes.
  second->close();
  pump_events();
  EXPECT_EQ(e->rows()[0]["unit_price"], "55.00");
  EXPECT_EQ(row_texts(e, 0)[4], QStringLiteral("55.00"));

  // Collected from the rows, so it holds the edits of both line editors, the saved and the merely
  // closed one, together with the hidden product_id.
  const Json p = e->collect_payload();
  EXPECT_EQ(p["items"][1]["quantity"], "3");
  EXPECT_EQ(p["items"][1]["product_id"], "p-2");
  EXPECT_EQ(p["items"][0]["unit_price"], "55.00");
}

TEST_F(RequestEditorTest, SaveStoresLocallyThenTheServiceVersionArrives) {
  std::string id;
  RequestEditor* e = open_submitted(&id);
  ASSERT_NE(e, nullptr);
  // Taken before the edit, so the end of the test can tell the service's new version from the one
  // that was first listed.
  const std::string listed_updated_at = json_text(*store_->get_request(id), "updated_at");
  // The blanks around the name and the line break after the note below must be gone in the stored
  // request.
  e->buyer_name_entry()->setText(QStringLiteral("  北京乙公司 "));
  e->buyer_email_entry()->clear();
  e->total_amount_entry()->setText(QStringLiteral("121.00"));
  e->note_box()->setPlainText(QStringLiteral("改过的备注\n"));
  // Changes the row's values directly, without a line editor. The save has to pick this up, since
  // it collects from the rows.
  e->row_values(0)["amount"] = "101.00";
  e->save_button()->click();
  settle();

  EXPECT_EQ(tab_->current_editor(), nullptr);  // closed
  // From here up to the wait for the event only the local effect is checked. The dialog closes and
  // the store changes without waiting for the service.
  const Json local = *store_->get_request(id);
  EXPECT_EQ(local["buyer"]["name"], "北京乙公司");
  EXPECT_EQ(local["buyer"]["email"], "");
  EXPECT_EQ(local["total_amount"], "121.00");
  EXPECT_EQ(local["note"], "改过的备注");
  EXPECT_EQ(local["items"][0]["amount"], "101.00");
  EXPECT_EQ(local["id"], id);
  // Members without a field in the dialog, like the account, must survive the save, so the edits
  // are merged into the stored request and do not replace it.
  EXPECT_EQ(local["account"]["username"], "demo");
  EXPECT_EQ(json_text(local, "local_status"), "submitted");
  EXPECT_EQ(tab_->status_text(), QStringLiteral("订单已保存到本地，正在异步同步 VPS。"));
  EXPECT_EQ(row(id).sibling(row(id).row(), 1).data().toString(), QStringLiteral("北京乙公司"));
  // A plain save sends its own call and does not ask for a sync run; save-and-approve does.
  EXPECT_EQ(sync_requests_, 0);

  ASSERT_TRUE(wait_for_event());
  drain();
  // The service has already answered, but the first message is held for a while so that it can be
  // read. The answer's text waits behind it.
  EXPECT_EQ(tab_->status_text(), QStringLiteral("订单已保存到本地，正在异步同步 VPS。"));
  // The timers are moved forward by hand, so the hold time passes without real waiting.
  timers_->advance(ui::ACTION_STATUS_HOLD_MS);
  EXPECT_EQ(tab_->status_text(), QStringLiteral("订单修改已同步到 VPS。"));
  const Json remote = sandbox_request(id);
  EXPECT_EQ(remote["buyer"]["name"], "北京乙公司");
  // A cleared field is sent as an empty text. Leaving it out of the request could keep the old
  // address on the service.
  EXPECT_EQ(remote["buyer"]["email"], "");
  EXPECT_EQ(remote["total_amount"], "121.00");
  EXPECT_EQ(remote["items"][0]["amount"], "101.00");
  EXPECT_EQ(remote["items"][1]["product_id"], "p-2");
  // The service's version replaced the local one.
  const Json after = *store_->get_request(id);
  EXPECT_EQ(after["updated_at"], remote["updated_at"]);
  // Equal time stamps alone would also hold if nothing had changed, so this shows that the save
  // really produced a newer version.
  EXPECT_NE(json_text(after, "updated_at"), listed_updated_at);
  const auto calls = service_calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "POST /api/client/requests/save/"), 1);
}

TEST_F(RequestEditorTest, FailedSaveShowsTheErrorAndKeepsTheLocalChange) {
  std::string id;
  RequestEditor* e = open_submitted(&id);
  ASSERT_NE(e, nullptr);
  // Has to be set before the click, because the call goes out in the background right after it.
  sandbox_.add_fault("/api/client/requests/save/", "http_500");
  e->buyer_name_entry()->setText(QStringLiteral("北京乙公司"));
  e->save_button()->click();
  pump_events();
  ASSERT_TRUE(wait_for_event());
  drain();
  timers_->advance(ui::ACTION_STATUS_HOLD_MS);
  // Only the prefix is compared; the rest is the error text.
  EXPECT_TRUE(tab_->status_text().startsWith(QStringLiteral("保存同步失败: "))) << tab_->status_text().toStdString();
  // The failure does not roll back the local edit. Until a later save gets through, the store has
  // the new name and the service the old one.
  EXPECT_EQ((*store_->get_request(id))["buyer"]["name"], "北京乙公司");
  EXPECT_EQ(sandbox_request(id)["buyer"]["name"], "上海甲公司");
  EXPECT_EQ(tab_->row_ids(), (std::vector<std::string>{id}));
}

TEST_F(RequestEditorTest, SaveAndApproveQueuesOneApprovalCarryingTheEdits) {
  std::string id;
  RequestEditor* e = open_submitted(&id);
  ASSERT_NE(e, nullptr);
  // Selected beforehand so that the empty selection further down shows that approving removes the
  // request from it.
  tab_->toggle_request_selection(id);
  e->buyer_name_entry()->setText(QStringLiteral("北京乙公司"));
  e->row_values(1)["quantity"] = "2";
  // Quantity and amount are set together, 2 x 20.00 being 40.00, because the row values are
  // written directly here.
  e->row_values(1)["amount"] = "40.00";
  e->save_and_approve_button()->click();
  settle();

  EXPECT_EQ(tab_->current_editor(), nullptr);
  const auto queued = store_->queued_approvals();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["request_id"], id);
  // The queued operation carries the edited values itself, so the approval does not depend on a
  // separate save reaching the service first.
  EXPECT_EQ(queued[0]["buyer_name"], "北京乙公司");
  EXPECT_EQ(queued[0]["items"][1]["amount"], "40.00");
  EXPECT_EQ(json_text(*store_->get_request(id), "local_status"), "approved_local");
  EXPECT_EQ((*store_->get_request(id))["buyer"]["name"], "北京乙公司");
  EXPECT_TRUE(tab_->selected_request_ids().empty());
  EXPECT_EQ(tab_->status_text(), QStringLiteral("订单已保存并加入审核队列，正在同步服务器。"));
  // Exactly one sync run is asked for, although the click both saves and approves.
  EXPECT_EQ(sync_requests_, 1);

  // Approving again from the editor replaces the queued payload, one operation.
  RequestEditor* again = tab_->open_request_editor(id);
  ASSERT_NE(again, nullptr);
  again->buyer_name_entry()->setText(QStringLiteral("北京丙公司"));
  again->save_and_approve_button()->click();
  pump_events();
  const auto requeued = store_->queued_approvals();
  ASSERT_EQ(requeued.size(), 1u);
  // The same operation id shows that the waiting entry was updated in place. A second entry could
  // approve the request twice.
  EXPECT_EQ(requeued[0]["local_operation_id"], queued[0]["local_operation_id"]);
  EXPECT_EQ(requeued[0]["buyer_name"], "北京丙公司");

  // The queue is worked off directly in the test, so the results below do not depend on when a
  // background run would start.
  sync::sync_queued_approvals(env_);
  drain();
  EXPECT_TRUE(tab_->row_ids().empty());
  const Json tasks = sandbox_.tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["buyer_name"], "北京丙公司");
  // This amount comes from the first edit, while the name comes from the second. The editor was
  // therefore reopened on the locally approved version and not on the one from the service.
  EXPECT_EQ(tasks[0]["items"][1]["amount"], "40.00");
  const auto calls = service_calls();
  // The save address is never called, since the edits went out with the approval.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "POST /api/client/requests/save/"), 0);
}

TEST_F(RequestEditorTest, CancelDiscardsTheEdits) {
  std::string id;
  RequestEditor* e = open_submitted(&id);
  ASSERT_NE(e, nullptr);
  const Json before = *store_->get_request(id);
  e->buyer_name_entry()->setText(QStringLiteral("不保存"));
  e->cancel_button()->click();
  pump_events();
  EXPECT_EQ(tab_->current_editor(), nullptr);
  // The whole record is compared, so a changed time stamp or local status would be noticed as well
  // as a changed name.
  EXPECT_EQ(*store_->get_request(id), before);
  EXPECT_TRUE(store_->queued_approvals().empty());
  EXPECT_EQ(sync_requests_, 0);
}

TEST_F(RequestEditorTest, SavingAnApprovedRequestLeavesTheStoreButStillSends) {
  std::string id;
  RequestEditor* e = open_submitted(&id);
  ASSERT_NE(e, nullptr);
  // The first editor is closed without saving, so the approval that follows carries the request as
  // it was submitted.
  e->close();
  pump_events();
  tab_->toggle_request_selection(id);
  tab_->queue_selected_approval();
  // The state right after approving is the reference for both comparisons below.
  const Json approved = *store_->get_request(id);
  RequestEditor* again = tab_->open_request_editor(id);
  ASSERT_NE(again, nullptr);
  again->buyer_name_entry()->setText(QStringLiteral("北京乙公司"));
  again->save_button()->click();
  pump_events();
  // An approved request is frozen locally: changing it here would make the store differ from what
  // the queued approval is going to send.
  EXPECT_EQ((*store_->get_request(id))["buyer"], approved["buyer"]);
  ASSERT_TRUE(wait_for_event());
  drain();
  const auto calls = service_calls();
  // The edit still goes to the service once, even though the store refused it.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "POST /api/client/requests/save/"), 1);
  // The service's answer is not written over the local approval either.
  EXPECT_EQ((*store_->get_request(id))["buyer"], approved["buyer"]);
}

TEST_F(RequestEditorTest, DialogGeometryIsRememberedPerKey) {
  std::string id;
  RequestEditor* e = open_submitted(&id);
  ASSERT_NE(e, nullptr);
  // Larger than the default of 920x700 and the minimum of 860x620, so the restored size cannot be
  // mistaken for either.
  e->resize(1000, 760);
  pump_events();
  e->close();
  pump_events();
  const QString saved =
      QString::fromStdString(store_->get_setting(window_geometry_setting_key(REQUEST_EDITOR_GEOMETRY_KEY)));
  // Only the leading size is compared; whatever follows it in the setting is left open.
  EXPECT_TRUE(saved.startsWith(QStringLiteral("1000x760"))) << saved.toStdString();
  RequestEditor* reopened = tab_->open_request_editor(id);
  ASSERT_NE(reopened, nullptr);
  // A new dialog takes its size from the setting, which shows that the value is read back and not
  // merely written.
  EXPECT_EQ(reopened->size(), QSize(1000, 760));
}
