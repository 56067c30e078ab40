#pragma once
// A small synchronous HTTP(S) client on libcurl: one request, one fresh
// connection, no cookies, no retries, no redirects unless asked. Certificates
// are checked against the system roots plus, when KAVORI_EXTRA_CA_BUNDLE names
// a PEM file, the certificates in that file (how tests trust a test CA).
#include "net/extra_ca.hpp"

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kavori::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order; an empty value is sent as an empty header.
  Headers headers;
  // Sent when has_body is set (also when empty, e.g. an empty POST).
  std::string body;
  bool has_body = false;
  // Limit for establishing the connection (including TLS).
  std::chrono::milliseconds connect_timeout{30000};
  // Longest wait without any byte moving in either direction, once connected:
  // every wait for data ends at this time-out, however much moved before.
  std::chrono::milliseconds idle_timeout{30000};
  // Upper bound for the whole exchange; zero means none.
  std::chrono::milliseconds total_timeout{0};
  bool follow_redirects = false;
  // When set, the body goes here block by block instead of into
  // Response::body (large downloads); returning false aborts the exchange.
  std::function<bool(const char* data, std::size_t size)> body_sink;
};

struct Response {
  long status = 0;
  std::string reason;  // reason phrase of the final status line (may be empty)
  Headers headers;     // headers of the final response, in order
  std::string body;

  bool ok() const { return status >= 200 && status < 400; }
  // First header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
};

// The exchange did not complete (resolve, connect, TLS, reset, time-out...).
// what() is libcurl's own description of the failure.
class TransportError : public std::runtime_error {
 public:
  TransportError(int curl_code, const std::string& description)
      : std::runtime_error(description), curl_code_(curl_code) {}
  int curl_code() const { return curl_code_; }
  bool timed_out() const;

 private:
  int curl_code_;
};

// A request refused before anything was sent: a header name or value holds a
// control character (CR or LF would add header lines of their own).
class InvalidRequestError : public TransportError {
 public:
  explicit InvalidRequestError(std::string header_name);
  const std::string& header_name() const { return header_name_; }

 private:
  std::string header_name_;
};

// Performs the request. Any HTTP status is a Response; only a failure to
// complete the exchange throws TransportError.
Response perform(const Request& request);

// Environment variable naming an extra PEM bundle of trusted certificates.
inline constexpr const char* EXTRA_CA_BUNDLE_ENV = net::EXTRA_CA_BUNDLE_ENV;

}  // namespace kavori::http
