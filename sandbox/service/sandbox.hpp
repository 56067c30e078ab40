#pragma once
// The simulated merchant service: its persistent state, the API routes the
// client calls, the object-storage upload, the update host and the control
// routes that tests and the demo use.
#include "util.hpp"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kavori::sandbox {

// A refusal with its HTTP status; becomes {"message", "error"} in the reply.
struct ApiError {
  int status;
  std::string message;
  std::string code = "invalid_request";
};

[[noreturn]] void fail(int status, const std::string& message, const std::string& code = "invalid_request");

// A 200 answer {"ok": true, ...} with the members of body after "ok".
void ok(httplib::Response& res, Json body = Json::object());

struct CallContext {
  Json body = Json::object();  // the parsed JSON body (an object), empty when none
  std::string username;        // the device's account, for device routes
  std::string device_id;
};

struct SandboxConfig {
  std::filesystem::path state_dir;
  std::string service_base_url;  // http://127.0.0.1:PORT
  std::string tax_base_url;      // http://localhost:PORT
  int long_poll_seconds = 25;
  std::string version;  // the client version the update document reports
};

class Sandbox {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&, CallContext&)>;

  explicit Sandbox(SandboxConfig config);

  void register_routes(httplib::Server& server);
  // Wakes every held long poll and stall (shutdown).
  void stop();
  // A call under a service path that no route took (its 404 is recorded too).
  void record_unrouted(const httplib::Request& req);

  const SandboxConfig& config() const { return config_; }

 private:
  // Routing helpers: record the call, apply faults, parse the body, check
  // the device and turn refusals into JSON replies.
  enum class Auth { none, device };
  void route(httplib::Server& server, const std::string& method, const std::string& pattern, Auth auth,
             Handler handler);
  void record_call(const httplib::Request& req, const Json& body_for_log);
  bool apply_fault(const httplib::Request& req, httplib::Response& res);
  void authenticate(const httplib::Request& req, CallContext& ctx);
  static bool is_loopback(const httplib::Request& req);

  // State (guarded by mutex_). Everything is one JSON document kept in
  // state.json, rewritten atomically after each change.
  void load_or_seed();
  void seed();
  void save_locked();
  // The update host's version document, DIR/updates/latest.json.
  std::filesystem::path latest_path() const;
  Json read_latest_locked() const;
  void write_latest_locked(const Json& latest) const;
  Json& account_locked(const std::string& username);
  Json* find_in(const char* collection, const char* key, const std::string& value);
  // The record of username whose key is value, never null: a missing record
  // or another user's ends the call with a 404 saying not_found.
  Json* find_owned(const char* collection, const char* key, const std::string& value, const std::string& username,
                   const std::string& not_found);
  std::string next_id(const std::string& prefix);
  long long next_seq(const std::string& name);

  // Object views (computed with the current addresses).
  Json subject_view(const Json& subject) const;
  Json subject_brief(const std::string& subject_id);
  Json product_view(const Json& product) const;
  Json qrcode_view(const Json& qrcode);
  Json request_view(const Json& request);
  Json task_view(const Json& task) const;
  Json region_view(const Json& region) const;
  Json quota_view(const Json& account) const;
  Json ai_policy_view(const Json& account) const;

  // Workflow pieces shared by API and control routes.
  Json create_request_locked(const std::string& username, const Json& input);
  Json create_task_locked(const std::string& username, const Json& fields);
  void add_event_locked(const Json& task);
  void write_mail_log(const Json& entry);

  void register_account_routes(httplib::Server& server);
  void register_workflow_routes(httplib::Server& server);
  void register_reference_routes(httplib::Server& server);
  void register_mail_routes(httplib::Server& server);
  void register_manual_routes(httplib::Server& server);
  void register_control_routes(httplib::Server& server);

  SandboxConfig config_;
  std::mutex mutex_;
  std::condition_variable changed_;  // new requests, shutdown
  Json state_;
  std::atomic<bool> stopping_{false};

  std::mutex calls_mutex_;
  Json calls_ = Json::array();
  long long call_seq_ = 0;

  struct Fault {
    std::string path_prefix;
    std::string method;  // empty: any
    std::string kind;    // http_500, stall, non_json, reset, json, delay
    int remaining = 1;
    int status = 500;
    double seconds = 40;
    std::string message;
    Json body;  // kind "json": the reply body as given
  };
  std::mutex faults_mutex_;
  std::deque<Fault> faults_;
  std::condition_variable stall_cv_;
  std::mutex stall_mutex_;
  long long release_generation_ = 0;  // bumped to let every held "delay" call go on

  std::mutex mail_log_mutex_;
};

}  // namespace kavori::sandbox
