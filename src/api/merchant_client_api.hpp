#pragma once
// The client's one way to the merchant service: a small immutable value
// (base address, device credentials, client version, time-out) whose
// operations are each one HTTPS exchange. Every failed exchange raises
// MerchantClientApiError, whose text is meant for the merchant as is.
#include "core/json.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavori {

class MerchantClientApiError : public std::runtime_error {
 public:
  explicit MerchantClientApiError(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// ---- Service address -------------------------------------------------------

// The default base address, composed once from CLIENT_API_BASE_URL, or
// "{PUBLIC_SCHEME}://{PUBLIC_API_HOST}" with the build's defaults.
const std::string& default_base_url();
// The same composition with a caller's environment lookup (nullopt = unset).
using EnvLookup = std::optional<std::string> (*)(const char* name);
std::string compose_default_base_url(EnvLookup lookup);
// Retired service addresses, normalised.
const std::vector<std::string>& legacy_base_urls();
// Trims blanks and trailing "/"; a retired address becomes default_base_url().
std::string normalize_client_base_url(std::string_view text);
// The address to store instead of a saved one, when the saved one is retired
// (nullopt when nothing needs rewriting, including a blank address).
std::optional<std::string> legacy_base_url_replacement(std::string_view saved_base_url);

// True when a service error says the account's password was changed elsewhere.
bool is_password_changed_error(std::string_view text);
bool is_password_changed_error(const std::exception& error);

// ---- Pure builders (exposed for tests and for other layers) ----------------

// "a=1&b=x+y": UTF-8 percent-encoding, blank as "+", in the given order.
std::string form_encode_query(const QueryParams& params);
// path + "?" + query, or path alone when params is empty.
std::string path_with_query(std::string_view path, const QueryParams& params);
// One id as one URL path segment: ordinary ids stay as they are, anything
// that could change the path ("/", "?", "#", "%", blanks, "." / "..") is
// percent-encoded.
std::string path_segment(std::string_view id);
// "/api/executor/tasks/{task_id}/complete/" and ".../fail/", id encoded.
std::string executor_complete_path(std::string_view task_id);
std::string executor_fail_path(std::string_view task_id);

// Multipart upload for the object store.
std::string new_multipart_boundary();  // "----Kavori" + 32 lower-case hex digits
// MIME type by file-name extension; "application/pdf" when none is known.
std::string upload_content_type_for(std::string_view file_name);
std::string build_qiniu_multipart_body(std::string_view boundary, std::string_view upload_token, std::string_view key,
                                       std::string_view file_name, std::string_view content_type,
                                       std::string_view file_bytes);

// ---- The client ------------------------------------------------------------

// The pending list, and the answer it was read from.
struct PendingRequests {
  Json requests;       // as a list result (empty when the member is missing or no list)
  std::string answer;  // the answer's text
  // Each request's text in the answer, in order; empty when they cannot be
  // told from the text alone. Views into `answer`.
  std::vector<WrittenJson> texts() const;
};

struct LoginResult {
  std::string device_id;
  std::string device_token;
  std::string account_username;  // member "username" of the reply's "account"
  Json reply;                    // the whole reply
};

class MerchantClientApi {
 public:
  static constexpr int DEFAULT_TIMEOUT_SECONDS = 30;
  static constexpr int UPLOAD_MIN_TIMEOUT_SECONDS = 60;

  explicit MerchantClientApi(std::string base_url, std::string device_id = {}, std::string device_token = {},
                             std::string client_version = {}, int timeout = DEFAULT_TIMEOUT_SECONDS);

  const std::string& base_url() const { return base_url_; }
  const std::string& device_id() const { return device_id_; }
  const std::string& device_token() const { return device_token_; }
  const std::string& client_version() const { return client_version_; }
  int timeout() const { return timeout_; }

  // -- Transport --
  // Base address without trailing "/" followed by path (which begins with "/").
  std::string _url(std::string_view path) const;
  // Content-Type (when given), X-Client-Version, X-Device-ID, X-Device-Token.
  HeaderList _headers(std::string_view content_type = {}) const;
  // One JSON exchange; payload nullopt sends no body. Returns the parsed reply.
  Json _request(std::string_view method, std::string_view path,
                const std::optional<Json>& payload = std::nullopt) const;
  // The same, with the reply's text beside it.
  std::pair<Json, std::string> _request_with_text(std::string_view method, std::string_view path,
                                                  const std::optional<Json>& payload = std::nullopt) const;
  // GET returning the raw body bytes.
  std::string _download(std::string_view path) const;

  // -- Account (register is a C++ keyword, hence register_account) --
  // Payloads are sent as given: their members and order come from the
  // callers' builders.
  void register_account(const Json& payload) const;  // username, password, password_confirm, phone, email
  LoginResult login(const std::string& username, const std::string& password, const std::string& device_name,
                    const std::string& version) const;
  void change_password(const Json& payload) const;  // old_password, new_password, new_password_confirm
  void request_password_reset_code(const std::string& email) const;
  void confirm_password_reset_code(const Json& payload) const;  // email, code, new_password, new_password_confirm

  // -- Invoice requests and tasks --
  // List results are JSON arrays (empty when the member is missing or no list);
  // single objects are nullopt when missing or no object.
  PendingRequests pending_requests(const std::string& subject_id = {}) const;
  Json wait_notifications(const std::string& subject_id = {}) const;
  std::optional<Json> approve_request(const Json& payload) const;  // -> task
  std::optional<Json> save_request(const Json& payload) const;     // -> request
  Json pull_tasks(int days = 30, const std::string& subject_id = {}) const;
  Json pull_waiting_tasks(const std::string& subject_id = {}) const;
  Json task_events(const std::string& last_event_id = {}) const;  // whole reply
  Json reconcile_tasks(const std::vector<std::string>& task_ids) const;
  Json save_task(const std::string& task_id, const Json& payload) const;  // whole reply: ok, error

  // -- Executor results --
  // POST with all four headers always present (empty values when there is no
  // session); an HTTP error status raises "HTTP {status}: {reason phrase}"
  // without reading the body. Returns the whole reply (ok, error).
  Json post_task_result(const std::string& path, const Json& body) const;
  Json complete_task(const std::string& task_id, const Json& body) const;
  Json fail_task(const std::string& task_id, const Json& body) const;

  // -- Account profile and update information --
  Json fetch_account_profile() const;                    // -> profile (object)
  Json save_account_profile(const Json& payload) const;  // phone, email -> profile (object)
  Json latest_version() const;                           // whole reply

  // -- Reference data --
  Json fetch_tax_regions() const;                                    // -> regions
  Json fetch_sidebar_announcements() const;                          // -> announcements
  Json fetch_email_configs() const;                                  // whole reply: configs, config
  std::optional<Json> fetch_email_config() const;                    // -> config
  std::optional<Json> save_email_config(const Json& payload) const;  // -> config
  Json fetch_subjects() const;                                       // -> subjects
  void update_subject(const std::string& subject_id, const std::string& bank_name,
                      const std::string& bank_account) const;
  std::optional<Json> save_subject(const Json& payload) const;  // -> subject
  void set_default_subject(const std::string& subject_id) const;
  void delete_subject(const std::string& subject_id) const;
  Json fetch_products() const;                                  // -> products
  std::optional<Json> save_product(const Json& payload) const;  // -> product
  void delete_product(const std::string& product_id) const;
  Json fetch_qrcodes() const;                                  // -> qrcodes
  std::optional<Json> save_qrcode(const Json& payload) const;  // -> qrcode
  void delete_qrcode(const std::string& qrcode_id) const;
  std::string download_qrcode_png(const std::string& qrcode_id) const;  // raw PNG bytes
  Json fetch_email_presets() const;                                     // -> presets (object)
  Json fetch_prompt_notices() const;                                    // -> notices

  // -- Official e-mail --
  Json official_email_quota() const;                                              // -> quota (object)
  Json official_email_preflight(const std::vector<std::string>& task_ids) const;  // whole reply
  // task_id, file_name, file_size, sha256, reservation_id -> upload grant (object)
  Json authorize_official_email_upload(const Json& payload) const;
  Json complete_official_email_upload(const std::string& task_id, const std::string& key) const;  // whole
  Json prepare_official_email_resend(const Json& payload) const;                                  // whole reply
  Json authorize_official_email_resend_upload(const Json& payload) const;                         // -> upload (object)
  Json complete_official_email_resend_upload(const Json& payload) const;                          // whole reply
  // Multipart upload to the grant's address; no version or device headers;
  // time-out max(timeout, 60 s). Returns the reply JSON, {} for an empty one.
  Json upload_file_to_qiniu(const std::string& upload_url, const std::string& upload_token, const std::string& key,
                            const std::string& file_path) const;

  // -- Manual entry --
  Json manual_entry_bootstrap() const;                                      // whole reply
  Json manual_entry_buyer_search(const std::string& query) const;           // -> results
  Json manual_entry_ai_job_create(const std::string& raw_text) const;       // whole reply
  Json manual_entry_ai_job_detail(const std::string& job_id) const;         // whole reply
  std::optional<Json> manual_entry_task_create(const Json& payload) const;  // -> task

 private:
  std::string base_url_;
  std::string device_id_;
  std::string device_token_;
  std::string client_version_;
  int timeout_;
};

}  // namespace kavori
