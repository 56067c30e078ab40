/*
 * One handler takes GET and POST on the server's threads, records the call and looks up the reply
 * by exact path. The test thread sets replies and reads calls under the same mutex. The port is
 * bound before the listening thread starts, so base_url() is usable once the constructor returns.
 */
#pragma once
// A small stand-in for the merchant service's task, tax-region and quota
// routes over real loopback HTTP (cpp-httplib), answering what the test set
// and recording every call.
#include "core/json.hpp"

#include <httplib.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kavori::test {

class FakeService {
 public:
  struct Call {
    std::string method;
    std::string path;
    std::string query;
    Json body;
  };

  FakeService() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Call call{req.method, req.path, "", parse_json_or_discarded(req.body)};
      // Each pair ends in an ampersand, so a single parameter a=1 is recorded as "a=1&".
      for (const auto& [k, v] : req.params) call.query += k + "=" + v + "&";
      std::lock_guard lock(mutex_);
      // Recorded before the lookup, so a call answered with 404 is counted as well.
      calls_.push_back(call);
      auto it = replies_.find(req.path);
      if (it == replies_.end()) {
        res.status = 404;
        res.set_content(R"({"message":"not found"})", "application/json");
        return;
      }
      res.status = it->second.first;
      res.set_content(dump_json(it->second.second), "application/json; charset=utf-8");
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake service could not bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeService() {
    // stop() makes the listening call return; without it join() would wait forever.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void reply(const std::string& path, Json body, int status = 200) {
    std::lock_guard lock(mutex_);
    replies_[path] = {status, std::move(body)};
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    // Returned as a copy, so a test can walk it while the server appends more calls.
    return calls_;
  }
  int count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& c : calls_)
      if (c.path == path) ++n;
    return n;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::map<std::string, std::pair<int, Json>> replies_;
};

}  // namespace kavori::test
