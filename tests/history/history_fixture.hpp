#pragma once
// The history section offscreen on a real store file whose session is a real
// device login at a sandbox of its own; tasks are made at the sandbox.
#include "gui/gui_test_support.hpp"
#include "support/sandbox_process.hpp"

#include "api/merchant_client_api.hpp"
#include "ui/history_orders_tab.hpp"

#include <QHeaderView>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavori::test {

using ui::HistoryOrdersTab;

class HistoryTabTest : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    if (HasFatalFailure()) return;
    device_ = sandbox_.login();
    store_->save_session({.base_url = sandbox_.base_url(),
                          .username = "demo",
                          .password = "kavori-demo",
                          .device_id = device_.device_id,
                          .device_token = device_.device_token,
                          .account_name = "demo",
                          .remember_password = true});
    store_->sync_subject_cache(Json::array({Json{{"public_id", "subj-demo-1"}, {"name", "演示主体一"}},
                                            Json{{"public_id", "subj-demo-2"}, {"name", "演示主体二"}}}));
  }

  MerchantClientApi api() const {
    return MerchantClientApi(sandbox_.base_url(), device_.device_id, device_.device_token, "0.2.46", 10);
  }

  HistoryOrdersTab* make_tab() {
    auto store = store_;
    auto* tab = new HistoryOrdersTab(
        nullptr, store_, [this] { return api(); }, [store] { return store->load_email_config(); }, data_dir_,
        [this](const std::string& line) { log_.push_back(line); });
    tab->resize(1180, 700);
    tab->show();
    return tab;
  }

  // A task made at the service; finished ones get an invoice number.
  Json service_task(int n, const std::string& status, const std::string& subject = "subj-demo-1",
                    const std::string& created_at = "") {
    Json body = {
        {"buyer_name", "购方" + std::to_string(n)},
        {"buyer_tax_id", n == 7 ? "91340100MABBB0007X" : "9134010000000" + std::to_string(100 + n)},
        {"buyer_email", "buyer" + std::to_string(n) + "@example.cn"},
        {"total_amount", "121.00"},
        {"items",
         Json::array({Json{
             {"product_name", "技术服务"}, {"quantity", "1.00"}, {"unit_price", "121.00"}, {"amount", "121.00"}}})},
        {"status", status},
        {"invoice_subject_id", subject}};
    if (status == "success") body["invoice_number"] = "2534" + std::to_string(10000000 + n);
    if (!created_at.empty()) body["created_at"] = created_at;
    return sandbox_.control("POST", "/sandbox/tasks", body)["task"];
  }

  // Clicks the pull button and waits for its result box.
  void pull(HistoryOrdersTab* tab) {
    prompter_->clear();
    QTest::mouseClick(tab->button("从服务器同步最近30天历史任务"), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !tab->pull_running(); }, 20000));
    pump_events();
  }

  void click_page(HistoryOrdersTab* tab, const char* text) {
    QTest::mouseClick(tab->button(QString::fromUtf8(text)), Qt::LeftButton);
  }

  static QString page_text(HistoryOrdersTab* tab) { return tab->page_label()->text(); }

  // The centre of a cell of the table, in viewport coordinates.
  static QPoint cell_point(HistoryOrdersTab* tab, int row, int column) {
    QTreeWidget* table = tab->table();
    const QRect r = table->visualItemRect(table->topLevelItem(row));
    const int x = table->header()->sectionViewportPosition(column) + table->columnWidth(column) / 2;
    return {x, r.center().y()};
  }

  SandboxProcess sandbox_;
  SandboxProcess::Login device_;
  std::vector<std::string> log_;
};

}  // namespace kavori::test
