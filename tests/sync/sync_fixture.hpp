/*
 * Runs sync steps against a sandbox service with real storage and a real event queue. SetUp opens
 * the store, logs a device in and fills env_ with callbacks that read the fixture's members when
 * called, so a test can change a filter between steps. A test then runs a step on env_ and
 * compares the events from drain(), the calls from call_paths() and the rows in store_.
 */
#pragma once
// A store in a fresh folder and a sandbox with a logged-in device, wired into
// a SyncEnv the way the window wires it.
#include "support/sandbox_process.hpp"
#include "sync/sync_env.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace kavori::test {

class SyncFixture : public ::testing::Test {
 protected:
  explicit SyncFixture(int long_poll_seconds = 2) : sandbox_(make_options(long_poll_seconds)) {}

  // Static because it runs in the constructor's initialiser list, before the fixture's own members
  // exist.
  static SandboxOptions make_options(int long_poll_seconds) {
    SandboxOptions options;
    options.long_poll_seconds = long_poll_seconds;
    return options;
  }

  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("kavori-sync-" + std::to_string(rd()));
    store_ = std::make_shared<ClientStore>(dir_ / "client.db");
    device_ = sandbox_.login();
    env_.store = store_;
    env_.ui_queue = queue_;
    // Reads device_ on each call, so a later login stored there is used by the next client built.
    auto api = [this] {
      return MerchantClientApi(sandbox_.base_url(), device_.device_id, device_.device_token, "0.2.46");
    };
    env_.session_api = api;
    env_.build_api = api;
    env_.review_query_id = [this] { return review_filter_; };
    env_.tasks_query_id = [this] { return tasks_filter_; };
    env_.clock = &clock_;
  }

  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Every event posted so far, in order; the queue is emptied.
  std::vector<UiEvent> drain() {
    std::vector<UiEvent> events;
    while (auto e = queue_->take()) events.push_back(std::move(*e));
    return events;
  }

  static std::vector<std::string> kinds(const std::vector<UiEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.kind);
    return out;
  }

  // Paths of the recorded service calls (without query), control routes left out.
  std::vector<std::string> call_paths() {
    std::vector<std::string> paths;
    for (const auto& call : sandbox_.calls()) {
      std::string path = json_text(call, "path");
      // rfind with position 0 is a prefix test. Below, a path without '?' gives npos, and substr
      // then keeps it whole.
      if (path.rfind("/sandbox/", 0) == 0) continue;
      paths.push_back(json_text(call, "method") + " " + path.substr(0, path.find('?')));
    }
    return paths;
  }

  Json new_request(const std::string& buyer) {
    return sandbox_.create_request(
        {{"qrcode_id", "qr-demo-1"},
         {"buyer", {{"name", buyer}, {"tax_id", "91310000MA1K00000X"}, {"email", "buyer@example.cn"}, {"phone", ""}}},
         {"total_amount", "120.00"}});
  }

  MerchantClientApi api() const { return env_.build_api(); }

  SandboxProcess sandbox_;
  SandboxProcess::Login device_;
  std::filesystem::path dir_;
  std::shared_ptr<ClientStore> store_;
  std::shared_ptr<UiEventQueue> queue_ = std::make_shared<UiEventQueue>();
  // env_ keeps a plain pointer to this clock; env_ is declared later and so destroyed first.
  ScaledClock clock_{0.0};
  sync::SyncEnv env_;
  std::string review_filter_, tasks_filter_;
};

}  // namespace kavori::test
