#pragma once
// Starts build/bin/kavori-sandbox for one test: port 0, a fresh temporary
// state directory, a bounded wait for its ready line, and small helpers for
// its control routes. The process is stopped (SIGTERM) in the destructor.
#include "core/json.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kavori::test {

struct SandboxOptions {
  // Empty: a fresh temporary directory, removed again by the destructor.
  std::filesystem::path state_dir;
  // Seconds a long poll waits for a new request (the service's own default is 25).
  int long_poll_seconds = 0;
  std::vector<std::string> extra_args;
  std::chrono::milliseconds ready_timeout{60000};  // generous: CI machines can be very busy
};

struct SandboxHttpReply {
  int status = 0;  // 0: the exchange did not complete
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string error;                           // why the exchange failed
  Json json() const;                           // discarded value when the body is no JSON
};

class SandboxProcess {
 public:
  explicit SandboxProcess(SandboxOptions options = {});
  ~SandboxProcess();
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;

  const std::string& base_url() const { return base_url_; }  // http://127.0.0.1:PORT
  std::string tax_base_url() const;                          // http://localhost:PORT
  int port() const { return port_; }
  const std::filesystem::path& state_dir() const { return state_dir_; }
  bool running() const { return pid_ > 0; }

  // SIGTERM and wait; returns the exit status (or -1 when it had to be killed).
  int stop();
  // Stops and starts again on the same state directory (the port changes).
  void restart();

  // One HTTP/1.1 exchange with the sandbox (plain HTTP, loopback).
  SandboxHttpReply http(const std::string& method, const std::string& path, const std::string& body = {},
                        const std::string& content_type = "application/json",
                        const std::vector<std::pair<std::string, std::string>>& headers = {}) const;
  // A control call whose reply must be 2xx JSON; throws std::runtime_error otherwise.
  Json control(const std::string& method, const std::string& path, const Json& body = nullptr) const;

  Json create_request(const Json& request) const;  // POST /sandbox/requests -> the stored request
  Json calls() const;                              // GET /sandbox/calls -> list of calls
  void clear_calls() const;
  // Waits, bounded, until `count` calls to `path` were recorded; returns the
  // last of them, or null when the time ran out.
  Json wait_for_call(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                     std::size_t count = 1) const;
  // kind: "http_500", "stall", "non_json", "reset", "json" or "delay" (held until
  // release_delayed_calls() or its seconds run out, then answered as usual).
  void add_fault(const std::string& path_prefix, const std::string& kind = "http_500", int count = 1,
                 const Json& extra = Json::object()) const;
  void clear_faults() const;
  void release_delayed_calls() const;
  Json tasks() const;    // GET /sandbox/tasks -> list of tasks
  Json mail() const;     // GET /sandbox/mail -> {mail, deliveries}
  Json uploads() const;  // GET /sandbox/uploads -> {objects, grants, reservations}
  // The latest password-reset code mailed to the address ("" when none).
  std::string last_reset_code(const std::string& email) const;

  // Device credentials of a fresh login of the demo account (or another one).
  struct Login {
    std::string device_id;
    std::string device_token;
  };
  Login login(const std::string& username = "demo", const std::string& password = "kavori-demo") const;

  static std::filesystem::path binary_path();

 private:
  void start();

  SandboxOptions options_;
  std::filesystem::path state_dir_;
  bool own_state_dir_ = false;
  int pid_ = -1;
  int stdout_fd_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  std::string base_url_;
};

}  // namespace kavori::test
