#pragma once
// A headless Chromium and a local page server for the DevTools-layer tests.
#include "browser/browser.hpp"
#include "browser/errors.hpp"
#include "support/chromium_process.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <memory>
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

}  // namespace kavori::test
