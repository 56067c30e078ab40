#pragma once
// A headless Chromium and a local page server for the DevTools-layer tests.
#include "browser/browser.hpp"
#include "browser/errors.hpp"
#include "core/clock.hpp"
#include "support/chromium_process.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace kavori::test {

// Serves fixed pages on 127.0.0.1 at a port the OS chose.
class PageServer {
 public:
  explicit PageServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
    for (auto& [path, body] : pages_) {
      const std::string* text = &body;
      server_.Get(path, [text](const httplib::Request&, httplib::Response& res) {
        res.set_content(*text, "text/html; charset=utf-8");
      });
    }
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("page server could not bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PageServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Server& server() { return server_; }
  int port() const { return port_; }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }

 private:
  std::map<std::string, std::string> pages_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// Polls a condition in real time (the browser's own work), bounded.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// One headless Chromium and one page server per test suite (a suite calls
// start_suite from its SetUpTestSuite); each test attaches afresh and opens
// its first page in real time whatever KAVORI_PACE_SCALE says, since these
// pages change in real time.
class DevToolsTest : public ::testing::Test {
 protected:
  static void start_suite(std::map<std::string, std::string> pages) {
    chromium_ = new ChromiumProcess();
    server_ = new PageServer(std::move(pages));
  }
  static void TearDownTestSuite() {
    // Browser first: its keep-alive connections would hold the server's stop.
    delete chromium_;
    chromium_ = nullptr;
    delete server_;
    server_ = nullptr;
  }
  void open_first_page(const std::string& path) {
    browser::PageOptions options;
    options.clock = &real_clock_;
    browser_.emplace(browser::Browser::attach(chromium_->host(), chromium_->port(), options));
    page_.emplace(browser_->current_page());
    page_->navigate(server_->url(path));
  }

  inline static ChromiumProcess* chromium_ = nullptr;
  inline static PageServer* server_ = nullptr;
  RealClock real_clock_;
  std::optional<browser::Browser> browser_;
  std::optional<browser::Page> page_;
};

}  // namespace kavori::test
