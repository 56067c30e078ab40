// Sending an invoice again from the history section: the click in the
// operation column and the two buttons of the details dialog, from an own
// mailbox to a real SMTP server and through the sandbox's official channel.
#include "history_fixture.hpp"
#include "official/official_fixture.hpp"
#include "support/smtp_server.hpp"

#include "core/platform.hpp"
#include "ui/history_detail_dialog.hpp"

#include <QLineEdit>

#include <gtest/gtest.h>

namespace kavori::test {
namespace {

using smtp_test::ScopedEnv;
using smtp_test::SmtpMode;
using smtp_test::SmtpTestServer;

// Adds to the history tab fixture what a resend needs: a stored task whose PDF exists on disk, a
// wait for the result box, and access to the details dialog and the log. The tests drive the real
// widgets with mouse events and then compare the boxes shown, the mail that arrived and the stored
// task.
class HistoryResendTest : public HistoryTabTest {
 protected:
  // A finished task with an address and its PDF in today's folder.
  TaskRecord finished_task_with_pdf(const std::string& task_id, const std::string& buyer, const std::string& email) {
    // The file is named after the task, and its path goes into local_pdf_path, which ties the
    // stored task to the PDF on disk.
    const auto pdf = invoice_pdf_dir_for_today(data_dir_) / (task_id + ".pdf");
    write_test_pdf(pdf, 3);
    store_->upsert_invoice_task(Json{
        {"task_id", task_id},
        {"status", "success"},
        {"buyer_name", buyer},
        {"buyer_tax_id", "91310000MA1K00001X"},
        {"buyer_email", email},
        {"total_amount", "121.00"},
        {"items",
         Json::array(
             {Json{{"product_name", "技术服务"}, {"quantity", "1"}, {"unit_price", "121.00"}, {"amount", "121.00"}}})},
        {"invoice_number", "25341200000001"},
        {"local_pdf_path", pdf.string()},
        {"finished_at", "2026-07-28T09:40:00+00:00"}});
    // Read back from the store, so the caller sees the record as saved and not the JSON passed in.
    return *store_->get_task(task_id);
  }

  // Waits for the result box of a send; returns it.
  const ui::ScriptedPrompter::Shown* wait_result(size_t shown_before) {
    // The caller must take shown_before before the click that starts the send. Without it, the
    // result box of an earlier send, which has the same title, would end the wait at once.
    const bool arrived = wait_until(
        [&] {
          // The address prompt is recorded in the same list, but its title is neither of these
          // two, so it does not count as a result.
          for (size_t i = shown_before; i < prompter_->shown.size(); ++i)
            if (prompter_->shown[i].title == "发送完成" || prompter_->shown[i].title == "发送失败") return true;
          return false;
        },
        30000);
    return arrived ? prompter_->last() : nullptr;
  }

  // Opens the dialog by a double click on the first cell of the first row. It returns null unless
  // the tab has exactly one details dialog, so a missing or a second one fails the caller's
  // assertion.
  ui::HistoryDetailDialog* open_details(HistoryOrdersTab* tab) {
    QTest::mouseDClick(tab->table()->viewport(), Qt::LeftButton, {}, cell_point(tab, 0, 0));
    pump_events();
    const auto dialogs = tab->findChildren<ui::HistoryDetailDialog*>();
    return dialogs.size() == 1 ? dialogs[0] : nullptr;
  }

  // Compares whole lines, so the expected text must include the buyer's name in brackets.
  bool log_has(const std::string& line) const { return std::find(log_.begin(), log_.end(), line) != log_.end(); }
};

TEST_F(HistoryResendTest, AnOwnMailboxMailsFromTheTableAndTheDialogAndKeepsAChangedAddress) {
  // One recipient is set to be refused by the server. Its address is well formed, so the failure
  // comes from the mail exchange and not from the check of the input.
  SmtpTestServer server({.mode = SmtpMode::smtps, .reject_recipients = {"refused@buyer.cn"}});
  // The test server's certificate is issued by its own CA, which the mail code is told about
  // through this variable. It has to be set before the first send.
  ScopedEnv ca(MAIL_EXTRA_CA_BUNDLE_ENV, server.certificates().ca_cert);
  store_->save_email_config({.provider = "126",
                             .email = "merchant@example.com",
                             .password = "auth-code-123",
                             .smtp_server = server.host(),
                             .smtp_port = std::to_string(server.port()),
                             .use_ssl = true,
                             .mark_pending_sync = false});
  finished_task_with_pdf("t-1", "上海某某科技有限公司", "buyer@example.cn");
  HistoryOrdersTab* tab = make_tab();
  tab->refresh(true);

  // The operation column: mails at once and leaves the row unselected.
  size_t before = prompter_->shown.size();
  // The count of boxes was taken just before this click, so only a box shown by this send can
  // satisfy the wait.
  QTest::mouseClick(tab->table()->viewport(), Qt::LeftButton, {}, cell_point(tab, 0, 9));
  const auto* result = wait_result(before);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->kind, "info");
  EXPECT_EQ(result->text, "发票已发送到：buyer@example.cn");
  EXPECT_TRUE(tab->table()->selectedItems().isEmpty());
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0].summary["rcpt_tos"], Json::array({"buyer@example.cn"}));
  EXPECT_TRUE(log_has("[上海某某科技有限公司] 正在补发邮件..."));
  // The log line is waited for instead of checked at once, since it need not be there yet when the
  // result box appears.
  ASSERT_TRUE(wait_until([&] { return log_has("[上海某某科技有限公司] 邮件已补发到 buyer@example.cn"); }));

  // The dialog's button sends to the same address.
  ui::HistoryDetailDialog* dialog = open_details(tab);
  ASSERT_NE(dialog, nullptr);
  // Counted again, because the box of the first send is already in the list.
  before = prompter_->shown.size();
  QTest::mouseClick(dialog->button("再次邮箱发送发票"), Qt::LeftButton);
  ASSERT_NE(wait_result(before), nullptr);
  EXPECT_EQ(prompter_->last()->text, "发票已发送到：buyer@example.cn");
  EXPECT_EQ(server.received().size(), 2u);

  // A changed address: cancel, then one without a dot in its domain, send nothing.
  prompter_->text_answers = {std::nullopt, QStringLiteral("buyer@localhost")};
  before = prompter_->shown.size();
  QTest::mouseClick(dialog->button("更改邮箱发送发票"), Qt::LeftButton);
  // Exactly one new box after the cancelled prompt: the prompt itself, with no warning and no
  // result following it.
  ASSERT_EQ(prompter_->shown.size(), before + 1);
  EXPECT_EQ(prompter_->last()->kind, "text");
  EXPECT_EQ(prompter_->last()->title, "更改邮箱发送发票");
  EXPECT_EQ(prompter_->last()->text, "请输入新的消费者邮箱地址：");
  // The prompt starts with the task's current address.
  EXPECT_EQ(prompter_->last()->initial, "buyer@example.cn");
  QTest::mouseClick(dialog->button("更改邮箱发送发票"), Qt::LeftButton);
  // The second click uses up the second scripted answer. The prompt is followed by the warning,
  // which is now the newest box.
  EXPECT_EQ(prompter_->last()->kind, "warning");
  EXPECT_EQ(prompter_->last()->title, "邮箱格式错误");
  EXPECT_EQ(prompter_->last()->text, "请输入正确的邮箱地址。");

  // A good one is mailed to and kept in the task, not marked for upload.
  prompter_->text_answers = {QStringLiteral("  new@buyer.cn ")};
  // The scripted answer has blanks on both sides. The result text, the recipient and the stored
  // address below all show it trimmed.
  before = prompter_->shown.size();
  QTest::mouseClick(dialog->button("更改邮箱发送发票"), Qt::LeftButton);
  ASSERT_NE(wait_result(before), nullptr);
  EXPECT_EQ(prompter_->last()->text, "发票已发送到：new@buyer.cn");
  // Two mails came from the earlier sends and one from this click, which also proves that the
  // cancelled and the malformed attempts sent nothing.
  ASSERT_EQ(server.received().size(), 3u);
  EXPECT_EQ(server.received()[2].summary["rcpt_tos"], Json::array({"new@buyer.cn"}));
  EXPECT_EQ(store_->get_task("t-1")->buyer_email, "new@buyer.cn");
  EXPECT_EQ(store_->get_task("t-1")->sync_status, "synced");
  // The dialog stays open during the send, so its field and the table row must both follow the
  // changed address without being reopened or refreshed by the test.
  EXPECT_EQ(dialog->field("buyer_email")->text(), "new@buyer.cn");
  EXPECT_EQ(tab->table_rows().at(0).at("buyer_email"), "new@buyer.cn");

  // A refused address: the failure box, and the kept address stays.
  prompter_->text_answers = {QStringLiteral("refused@buyer.cn")};
  before = prompter_->shown.size();
  QTest::mouseClick(dialog->button("更改邮箱发送发票"), Qt::LeftButton);
  ASSERT_NE(wait_result(before), nullptr);
  EXPECT_EQ(prompter_->last()->title, "发送失败");
  EXPECT_TRUE(prompter_->last()->text.startsWith("发票发送失败：")) << prompter_->last()->text.toStdString();
  // An address is kept only after a successful send, so the store and the dialog still hold the
  // one from the previous step.
  EXPECT_EQ(store_->get_task("t-1")->buyer_email, "new@buyer.cn");
  EXPECT_EQ(dialog->field("buyer_email")->text(), "new@buyer.cn");
}

TEST_F(HistoryResendTest, TheOfficialChannelSendsThroughTheServiceAndKeepsNoChangedAddress) {
  store_->save_email_config({.provider = "official", .mark_pending_sync = false});
  // The task is created on the service side and the same JSON is stored locally. Both sides
  // therefore share the task_id, by which the deliveries are picked out below.
  const Json service = service_task(1, "success");
  const std::string task_id = json_text(service, "task_id");
  store_->upsert_invoice_task(service);
  const auto pdf = invoice_pdf_dir_for_today(data_dir_) / "a.pdf";
  write_test_pdf(pdf, 5);
  // The local PDF path is added separately, after the task has been stored just as the service
  // described it.
  store_->update_task_fields(task_id, Json{{"local_pdf_path", pdf.string()}});
  HistoryOrdersTab* tab = make_tab();
  tab->refresh(true);

  size_t before = prompter_->shown.size();
  QTest::mouseClick(tab->table()->viewport(), Qt::LeftButton, {}, cell_point(tab, 0, 9));
  ASSERT_NE(wait_result(before), nullptr);
  EXPECT_EQ(prompter_->last()->kind, "info") << prompter_->last()->text.toStdString();
  EXPECT_EQ(prompter_->last()->text, "发票已发送到：buyer1@example.cn");
  EXPECT_TRUE(log_has("[购方1] 正在处理官方代发补发..."));

  ui::HistoryDetailDialog* dialog = open_details(tab);
  ASSERT_NE(dialog, nullptr);
  prompter_->text_answers = {QStringLiteral("other@buyer.cn")};
  before = prompter_->shown.size();
  QTest::mouseClick(dialog->button("更改邮箱发送发票"), Qt::LeftButton);
  ASSERT_NE(wait_result(before), nullptr);
  EXPECT_EQ(prompter_->last()->text, "发票已发送到：other@buyer.cn");

  // The sandbox's own record of deliveries shows what was really sent. It is narrowed to this task
  // so that other deliveries do not disturb the count.
  const Json mail = sandbox_.mail();
  Json deliveries = Json::array();
  for (const Json& d : mail["deliveries"])
    if (json_text(d, "task_id") == task_id) deliveries.push_back(d);
  ASSERT_EQ(deliveries.size(), 2u) << mail.dump();
  // The deliveries are in the order of the clicks: first the table's resend to the task's own
  // address, then the dialog's resend to the changed one.
  EXPECT_EQ(json_text(deliveries[0], "recipient"), "buyer1@example.cn");
  EXPECT_EQ(json_text(deliveries[0], "delivery_type"), "resend_original");
  EXPECT_EQ(json_text(deliveries[1], "recipient"), "other@buyer.cn");
  EXPECT_EQ(json_text(deliveries[1], "delivery_type"), "resend_changed");
  // The service keeps the address it sent to; the task keeps its own.
  EXPECT_EQ(store_->get_task(task_id)->buyer_email, "buyer1@example.cn");
  // The dialog, like the store, still shows the task's own address, although the send to the other
  // one succeeded.
  EXPECT_EQ(dialog->field("buyer_email")->text(), "buyer1@example.cn");
}

}  // namespace
}  // namespace kavori::test
