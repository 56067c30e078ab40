#pragma once
// The history section offscreen on a real store file whose session is a real
// device login at a sandbox of its own; tasks are made at the sandbox. And
// the window as the program wires the tasks and history sections.
#include "gui/gui_test_support.hpp"
#include "support/sandbox_process.hpp"

#include "api/merchant_client_api.hpp"
#include "ui/history_orders_tab.hpp"
#include "ui/main_window.hpp"
#include "ui/tasks_tab.hpp"

#include <QComboBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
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

// The window as the program wires the tasks and history sections.
class HistoryInWindowTest : public HistoryTabTest {
 protected:
  ui::MerchantClientApp* open_app() {
    ui::AppHooks hooks;
    ui::install_tasks_section(hooks);
    ui::install_history_section(hooks);
    hooks.install_reactions = [](ui::MerchantClientApp& app) {
      ui::register_tasks_reactions(app);
      ui::register_history_reactions(app);
    };
    auto* app = new ui::MerchantClientApp(store_, hooks);
    app->show();
    pump_events();
    return app;
  }
  // Every button, label, entry and combo box lies inside the widget and is at
  // least as large as its text needs.
  static void expect_nothing_cut_off(QWidget* top, QSize size) {
    const std::string at = std::to_string(size.width()) + "x" + std::to_string(size.height());
    for (QWidget* w : top->findChildren<QWidget*>()) {
      if (!w->isVisible() || !(qobject_cast<QPushButton*>(w) || qobject_cast<QLabel*>(w) ||
                               qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w)))
        continue;
      const QRect r(w->mapTo(top, QPoint(0, 0)), w->size());
      EXPECT_TRUE(top->rect().contains(r)) << at << ": " << w->objectName().toStdString();
      if (auto* b = qobject_cast<QPushButton*>(w)) {
        EXPECT_GE(b->width(), b->sizeHint().width()) << at << ": " << b->text().toStdString();
      }
      if (auto* l = qobject_cast<QLabel*>(w)) {
        EXPECT_GE(l->width(), l->sizeHint().width()) << at << ": " << l->text().toStdString();
      }
    }
  }
  // On a real display: a screenshot of the dialog over the window, as the
  // merchant sees it (false elsewhere, with nothing saved).
  static bool save_over_window(QWidget* window, QWidget* dialog, const std::string& name) {
    if (QGuiApplication::platformName() != "xcb") return false;
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog));
    wait_until([] { return false; }, 300);  // the window manager draws the frame
    const QRect area = window->frameGeometry().united(dialog->frameGeometry());
    QGuiApplication::primaryScreen()
        ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
        .save(QString::fromStdString((screenshot_dir() / (name + ".png")).string()));
    return true;
  }
  static QString tasks_log(ui::MerchantClientApp* app) { return ui::tasks_tab_of(*app)->log_view()->toPlainText(); }
};

}  // namespace kavori::test
