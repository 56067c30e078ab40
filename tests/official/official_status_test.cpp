// The official channel's figures as the merchant sees them: the quota query
// against the sandbox and the queue counts reach the main window's status
// bar and the tasks section's line through the UI events.
#include "gui/gui_test_support.hpp"
#include "official_fixture.hpp"

#include "mail/official_email.hpp"
#include "ui/app_sync.hpp"
#include "ui/main_window.hpp"
#include "ui/tasks_tab.hpp"

#include <QLabel>

#include <gtest/gtest.h>

namespace kavori::test {
namespace {

TEST_F(GuiTest, QuotaFiguresFromTheSandboxReachBothStatusLines) {
  SandboxSession session;
  session.set_quota(23, 2);
  store_->save_session({.base_url = session.sandbox.base_url(),
                        .username = "demo",
                        .device_id = session.login.device_id,
                        .device_token = session.login.device_token});
  store_->save_email_config({.provider = "official", .mark_pending_sync = false});
  // One invoice waiting for its upload.
  store_->queue_official_pdf_upload(
      {.task_id = "t-1", .pdf_path = "/pdf/t-1.pdf", .file_name = "t-1.pdf", .file_size = 1, .sha256 = "ab"});
  ui::AppHooks hooks;
  ui::install_sync_hooks(hooks);
  ui::install_tasks_section(hooks);
  auto* app = new ui::MerchantClientApp(store_, hooks);
  ui::register_tasks_reactions(*app);
  ui::TasksTab* tab = ui::tasks_tab_of(*app);
  ASSERT_NE(tab, nullptr);
  // Before any quota answer the remaining count is unknown.
  EXPECT_EQ(app->official_email_label()->text(), "官方代发：剩余 --，待上传 1，上传中 0，待发送 0");

  sync_official_email_quota(ui::official_channel_env(app->worker_context()));
  app->drain_ui_queue_once();
  EXPECT_EQ(app->official_email_label()->text(), "官方代发：剩余 23，待上传 1，上传中 0，待发送 2");
  EXPECT_EQ(tab->official_status_label()->text(), "官方代发：剩余 23 封，待上传 1，上传中 0，待发送 2");

  // An own mailbox empties both lines at the next status event.
  store_->save_email_config(
      {.provider = "qq", .email = "m@qq.com", .password = "c", .smtp_server = "smtp.qq.com", .smtp_port = "465"});
  app->ui_queue()->post(ui_events::OFFICIAL_EMAIL_STATUS);
  app->drain_ui_queue_once();
  EXPECT_EQ(app->official_email_label()->text(), "");
  EXPECT_EQ(tab->official_status_label()->text(), "");
}

}  // namespace
}  // namespace kavori::test
