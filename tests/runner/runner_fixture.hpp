#pragma once
// Shared pieces of the runner tests: a store in a fresh directory, a line
// collector that background threads may write into, task objects, and one
// headless Chromium per test program with a small page server for the tab.
#include "invoicing/auto_invoice_runner.hpp"
#include "invoicing/browser_manager.hpp"
#include "store/client_store.hpp"
#include "support/chromium_process.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavori::test {

// Lines written from any thread; waits are bounded.
class LineLog {
 public:
  void add(const std::string& line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    }
    cv_.notify_all();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& part) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  int count(const std::string& part) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }
  // Index of the first line containing part, or -1.
  int index_of(const std::string& part) const {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < lines_.size(); ++i)
      if (lines_[i].find(part) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
  bool wait_for(const std::string& part, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_)
        if (l.find(part) != std::string::npos) return true;
      return false;
    });
  }
  std::string dump() const {
    std::lock_guard lock(mutex_);
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A task as the service sends it.
inline Json task_json(const std::string& id, const std::string& buyer, const std::string& created_at,
                      const std::string& email = "", const std::string& subject_id = "subj-1",
                      const std::string& subject_name = "甲公司", const std::string& bank_name = "工商银行",
                      const std::string& bank_account = "6222000011112222") {
  return Json{{"task_id", id},
              {"buyer_name", buyer},
              {"buyer_tax_id", "91310000MA1FL0XX0X"},
              {"buyer_email", email},
              {"total_amount", "121.00"},
              {"status", "pending"},
              {"invoice_subject",
               {{"id", subject_id}, {"name", subject_name}, {"bank_name", bank_name}, {"bank_account", bank_account}}},
              {"items", Json::array({Json{{"product_name", "技术服务"},
                                          {"search_keyword", "*信息技术服务*技术服务"},
                                          {"spec", ""},
                                          {"unit", "项"},
                                          {"quantity", "1"},
                                          {"unit_price", "121.00"},
                                          {"amount", "121.00"}}})},
              {"created_at", created_at},
              {"updated_at", created_at}};
}

// One headless Chromium for the whole test program, and a page on "localhost"
// that stands for the tax site. Made on first use, stopped by the test
// environment at the end of the program.
class SharedBrowser {
 public:
  static SharedBrowser& get() {
    auto& slot = instance();
    if (!slot) slot.reset(new SharedBrowser());
    return *slot;
  }
  static void shutdown() { instance().reset(); }
  ~SharedBrowser() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return chromium_->port(); }
  std::string tax_url() const { return "http://localhost:" + std::to_string(server_port_) + "/tax/index.html"; }

  // A manager with its working tab on the page.
  std::shared_ptr<BrowserManager> open_manager() {
    auto manager = std::make_shared<BrowserManager>(tax_url(), port());
    manager->set_clock(&fast_);
    manager->open_browser();
    return manager;
  }

 private:
  static std::unique_ptr<SharedBrowser>& instance() {
    static std::unique_ptr<SharedBrowser> slot;
    return slot;
  }
  SharedBrowser() {
    chromium_ = std::make_unique<ChromiumProcess>();
    server_.Get("/tax/index.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body><h1>电子税务局</h1></body></html>", "text/html; charset=utf-8");
    });
    server_port_ = server_.bind_to_any_port("127.0.0.1");
    if (server_port_ <= 0) throw std::runtime_error("page server could not bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  std::unique_ptr<ChromiumProcess> chromium_;
  httplib::Server server_;
  std::thread thread_;
  int server_port_ = 0;
  ScaledClock fast_{0.0};
};

class SharedBrowserEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { SharedBrowser::shutdown(); }
};

}  // namespace kavori::test
