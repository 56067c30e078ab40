#pragma once
// The plain HTTP side of a DevTools port: version and tab listing.
#include "core/clock.hpp"
#include "core/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kavori::browser {

struct HttpReply {
  long status = 0;  // 0 when the request itself failed
  std::string body;
  std::string error;  // transport error text when status is 0
};

// GET (or another method) of http://host:port/path with a total time-out.
HttpReply devtools_http_request(const std::string& host, int port, const std::string& path, Millis timeout,
                                const std::string& method = "GET");

// True when GET /json/version answers 200 within the time-out.
bool devtools_alive(const std::string& host, int port, Millis timeout = Millis(1000));

// One DevTools target as /json/list describes it.
struct TargetInfo {
  std::string id;
  std::string type;  // "page", "iframe", "service_worker", ...
  std::string title;
  std::string url;
  std::string ws_url;  // webSocketDebuggerUrl (empty when another client holds it exclusively)
};

// /json/version as JSON. Throws ConnectError.
Json devtools_version(const std::string& host, int port, Millis timeout = Millis(5000));
// /json/list, every target type. Throws ConnectError.
std::vector<TargetInfo> devtools_targets(const std::string& host, int port, Millis timeout = Millis(5000));

}  // namespace kavori::browser
