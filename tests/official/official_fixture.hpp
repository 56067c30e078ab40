#pragma once
// Shared pieces of the official channel tests: a logged-in sandbox, tasks
// created on it, PDFs written with bytes of their own, and a SHA-256 worked
// out independently of the code under test.
#include "api/merchant_client_api.hpp"
#include "core/json.hpp"
#include "store/client_store.hpp"
#include "support/sandbox_process.hpp"

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace kavori::test {

inline constexpr const char* OFFICIAL_TEST_VERSION = "0.2.46";

struct SandboxSession {
  SandboxProcess sandbox;
  SandboxProcess::Login login = sandbox.login();
  MerchantClientApi api() const {
    return MerchantClientApi(sandbox.base_url(), login.device_id, login.device_token, OFFICIAL_TEST_VERSION);
  }
  std::function<MerchantClientApi()> api_factory() const {
    return [this] { return api(); };
  }
  // A task of the demo account on the sandbox; returned as the service's object.
  Json create_task(const std::string& buyer_name, const std::string& email,
                   const std::string& status = "pending") const {
    return sandbox
        .control("POST", "/sandbox/tasks",
                 {{"buyer_name", buyer_name},
                  {"buyer_email", email},
                  {"total_amount", "121.00"},
                  {"status", status},
                  {"items", Json::array({{{"product_name", "技术服务"},
                                          {"quantity", "1"},
                                          {"unit_price", "121.00"},
                                          {"amount", "121.00"}}})}})
        .at("task");
  }
  Json uploads() const { return sandbox.uploads(); }
  // The sandbox's records of a task in one of its collections.
  Json records_of(const Json& list, const std::string& task_id) const {
    Json out = Json::array();
    for (const auto& r : list)
      if (json_text(r, "task_id") == task_id) out.push_back(r);
    return out;
  }
  Json grants_of(const std::string& task_id) const { return records_of(uploads()["grants"], task_id); }
  Json deliveries_of(const std::string& task_id) const { return records_of(sandbox.mail()["deliveries"], task_id); }
  void set_quota(long long remaining, long long pending_delivery, long long pdf_max_bytes = 10 * 1024 * 1024) const {
    sandbox.control("POST", "/sandbox/accounts/settings",
                    {{"official_remaining_count", remaining},
                     {"official_pending_delivery_count", pending_delivery},
                     {"pdf_max_bytes", pdf_max_bytes}});
  }
};

// A small PDF-like file whose bytes differ per seed; returns its bytes.
inline std::string write_test_pdf(const std::filesystem::path& path, unsigned seed, std::size_t size = 48 * 1024) {
  std::filesystem::create_directories(path.parent_path());
  std::mt19937 gen(seed);
  std::string bytes = "%PDF-1.7\n";
  while (bytes.size() < size) bytes.push_back(static_cast<char>(gen() & 0xff));
  std::ofstream(path, std::ios::binary) << bytes;
  return bytes;
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string reference_sha256(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out.push_back(HEX[c >> 4]);
    out.push_back(HEX[c & 15]);
  }
  return out;
}

// A store task record for a service task object (what the store would hold).
inline TaskRecord task_record_of(const Json& task, const std::string& pdf_path = {}) {
  TaskRecord t;
  t.task_id = json_text(task, "task_id");
  t.buyer_name = json_text(task, "buyer_name");
  t.buyer_email = json_text(task, "buyer_email");
  t.total_amount = json_text(task, "total_amount");
  t.status = json_text(task, "status");
  t.items = task.contains("items") ? task["items"] : Json::array();
  t.local_pdf_path = pdf_path;
  return t;
}

}  // namespace kavori::test
