#pragma once
// The main window with the review section installed, on a store in a fresh
// folder whose session is a real device login at a sandbox of its own.
// Prompts are scripted, GUI timers run only when a test advances them, and
// the UI event queue is drained by hand, so every step is deterministic.
#include "gui/gui_test_support.hpp"
#include "store/client_store.hpp"
#include "support/sandbox_process.hpp"
#include "support/sandbox_session.hpp"
#include "sync/sync_env.hpp"
#include "sync/sync_steps.hpp"
#include "ui/main_window.hpp"
#include "ui/prompter.hpp"
#include "ui/review_tab.hpp"
#include "ui/status_line.hpp"
#include "ui/style.hpp"
#include "ui/subject_filter.hpp"
#include "ui/ui_timers.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace kavori::test {

class ReviewFixture : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    if (HasFatalFailure()) return;

    kavori::test::save_sandbox_session(*store_, sandbox_);
  }

  // The window as the program builds it, showing the review section.
  void open_app() {
    ui::AppHooks hooks;
    ui::install_review_section(hooks, [this](ui::MerchantClientApp&) { ++sync_requests_; });
    app_ = new ui::MerchantClientApp(store_, hooks);
    ui::register_review_reactions(*app_,
                                  [this](ui::MerchantClientApp&, const Json& request) { toasts_.push_back(request); });
    app_->show();
    app_->_show_section("review");
    pump_events();
    tab_ = ui::review_tab(*app_);
    ASSERT_NE(tab_, nullptr);

    env_.store = store_;
    env_.ui_queue = app_->ui_queue();
    env_.session_api = app_->api_factory();
    env_.build_api = app_->api_factory();
    env_.review_query_id = [store = store_] {
      return ui::subject_filter_query_id(*store, ui::REVIEW_SUBJECT_FILTER_KEY);
    };
    env_.tasks_query_id = [] { return std::string(); };
  }

  // A request submitted at the sandbox by a buyer.
  Json submit_request(const std::string& buyer, const std::string& total = "120.00", const Json& items = nullptr,
                      const std::string& qrcode = "qr-demo-1") {
    Json body = {
        {"qrcode_id", qrcode},
        {"buyer", {{"name", buyer}, {"tax_id", "91310000MA1K00000X"}, {"email", "buyer@example.cn"}, {"phone", ""}}},
        {"total_amount", total}};
    if (!items.is_null()) body["items"] = items;
    return sandbox_.create_request(body);
  }

  // One full refresh as the sync pass runs it, then the window's drain.
  void full_refresh() {
    sync::refresh_pending_direct(env_);
    drain();
  }
  // Drains the queue and waits until the list the events asked for is shown.
  int drain() {
    const int drained = app_->drain_ui_queue_once();
    settle();
    return drained;
  }
  // Waits (bounded) until the section's reloads have been shown.
  void settle() {
    pump_events();
    if (ui::ReviewTab* tab = ui::review_tab(*app_)) {
      EXPECT_TRUE(wait_until([tab] { return !tab->reload_running(); }, 15000));
    }
  }
  // Reloads the list and waits until it is shown (a few written rows are
  // shown at once, a whole read when it arrives).
  void reload() {
    tab_->reload_request_list();
    settle();
  }

  // Waits (bounded) until a background thread has posted an event.
  bool wait_for_event() {
    return wait_until([this] { return app_->ui_queue()->size() > 0; }, 15000);
  }

  QTreeView* tree() const { return tab_->tree(); }
  // First cell of the request's row; invalid when it is not listed.
  QModelIndex row(const std::string& id) const { return tab_->index_for(id); }
  bool row_selected(const std::string& id) const {
    const QModelIndex index = row(id);
    return index.isValid() && tree()->selectionModel()->isRowSelected(index.row(), index.parent());
  }

  QPoint cell_center(const std::string& id, int column) const {
    const QModelIndex index = row(id);
    EXPECT_TRUE(index.isValid()) << id;
    if (!index.isValid()) return {};
    const QRect rect = tree()->visualRect(index);
    QHeaderView* h = tree()->header();
    return {h->sectionViewportPosition(column) + h->sectionSize(column) / 2, rect.center().y()};
  }
  void click_cell(const std::string& id, int column) {
    QTest::mouseClick(tree()->viewport(), Qt::LeftButton, Qt::NoModifier, cell_center(id, column));
    pump_events();
  }
  void double_click_cell(const std::string& id, int column) {
    QTest::mouseDClick(tree()->viewport(), Qt::LeftButton, Qt::NoModifier, cell_center(id, column));
    pump_events();
  }
  void click_heading(int column) {
    QHeaderView* h = tree()->header();
    QTest::mouseClick(h->viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(h->sectionViewportPosition(column) + h->sectionSize(column) / 2, h->height() / 2));
    pump_events();
  }
  void key(Qt::Key k) {
    QTest::keyClick(tree(), k);
    pump_events();
  }

  // Paths of the service calls the sandbox recorded (without query).
  std::vector<std::string> service_calls() const {
    std::vector<std::string> out;
    for (const auto& call : sandbox_.calls()) {
      std::string path = json_text(call, "path");
      if (path.rfind("/sandbox/", 0) == 0) continue;
      out.push_back(json_text(call, "method") + " " + path.substr(0, path.find('?')));
    }
    return out;
  }
  Json sandbox_request(const std::string& id) const {
    const Json all = sandbox_.control("GET", "/sandbox/requests");
    for (const auto& r : all["requests"])
      if (json_text(r, "id") == id) return r;
    return nullptr;
  }

  SandboxProcess sandbox_;
  ui::MerchantClientApp* app_ = nullptr;
  ui::ReviewTab* tab_ = nullptr;
  sync::SyncEnv env_;
  int sync_requests_ = 0;
  std::vector<Json> toasts_;
};

}  // namespace kavori::test
