/*
 * Carries the client's calls to the merchant service and turns each outcome into JSON, bytes or a
 * MerchantClientApiError. Most methods build a path and payload, go through _request, which adds
 * the headers and sorts the status, and then pick one member out of the reply. Executor results,
 * downloads and storage uploads take their own routes because their headers, errors or answers
 * differ. The free functions settle the service address and do the encoding that paths, queries
 * and multipart bodies rely on.
 */
#include "api/merchant_client_api.hpp"

#include "api/http.hpp"
#include "core/text.hpp"

#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QString>
#include <QUuid>

#include <algorithm>
#include <cstdlib>

#ifndef KAVORI_DEFAULT_PUBLIC_ROOT_DOMAIN
// A build may define its own value; this one applies only when none is given.
#define KAVORI_DEFAULT_PUBLIC_ROOT_DOMAIN "kavori.example.cn"
#endif
#ifndef KAVORI_DEFAULT_LEGACY_BASE_URL
// A saved address equal to this one is swapped for the current default by
// normalize_client_base_url. A build may override it too.
#define KAVORI_DEFAULT_LEGACY_BASE_URL "http://203.0.113.10:8000"
#endif

namespace kavori {
namespace {

// Prefix for service calls that never got an answer. Uploads have their own pair below, which
// tells a refusal by the storage service from a transport failure.
constexpr const char* NETWORK_FAILURE = "网络连接失败: ";
constexpr const char* UPLOAD_HTTP_FAILURE = "七牛上传失败 HTTP ";
constexpr const char* UPLOAD_NETWORK_FAILURE = "七牛上传网络失败: ";

// Removes every trailing slash, not just one, so "host//" becomes "host" and text made only of
// slashes becomes empty.
std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Keeps unset apart from set but empty: the latter gives an empty string, which
// compose_default_base_url takes as a given value.
std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// Body text for messages: UTF-8 with undecodable bytes replaced.
std::string decode_with_replacement(const std::string& bytes) {
  // Bad sequences become U+FFFD, so an error page in another encoding still yields valid UTF-8 for
  // the message.
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();
}

// The parameter has to be unsigned, or bytes above 0x7F would give a negative index. For example
// 0xE5 splits into 14 and 5 and gives "%E5".
void append_percent_encoded(std::string& out, unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 0x0F];
}

// The characters a URL may carry unescaped anywhere. Plain ranges are used so that the locale has
// no say.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Form rules, for query strings only: "a b+c" becomes "a+b%2Bc". In a path a "+" would be a
// literal plus, which is why path_segment encodes separately.
std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_unreserved(c))
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      append_percent_encoded(out, c);
  }
  return out;
}

// Any other JSON type becomes an empty object, so callers can look up members without checking the
// type first.
Json reply_object(const Json& reply) { return reply.is_object() ? reply : Json::object(); }

// Empty when the reply is not an object, the key is absent or the member has another type; the
// caller cannot tell these apart.
std::optional<Json> optional_object_member(const Json& reply, std::string_view key) {
  if (reply.is_object()) {
    auto it = reply.find(key);
    if (it != reply.end() && it->is_object()) return *it;
  }
  return std::nullopt;
}

Json text_list(const std::vector<std::string>& values) {
  // Starting from an array makes an empty list go out as [] and not as null.
  Json list = Json::array();
  for (const auto& v : values) list.push_back(v);
  return list;
}

http::Request make_request(std::string method, std::string url, const HeaderList& headers, int timeout_seconds) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = headers;
  // The same figure limits connecting and each silent wait, but not the whole exchange: with 30
  // seconds, a large download that keeps moving may run for minutes.
  request.connect_timeout = std::chrono::seconds(timeout_seconds);
  request.idle_timeout = std::chrono::seconds(timeout_seconds);
  return request;
}

}  // namespace

// ---- Service address -------------------------------------------------------

std::string compose_default_base_url(EnvLookup lookup) {
  // Trims what is set and leaves unset as nullopt. The fallbacks below therefore apply only to
  // unset variables, not to blank ones.
  auto env = [&](const char* name) -> std::optional<std::string> {
    auto value = lookup(name);
    if (!value) return std::nullopt;
    return trim_ascii(*value);
  };
  std::string url;
  // A complete address overrides all the parts. Otherwise PUBLIC_API_HOST replaces the whole host,
  // and without it a root of "example.cn" gives "api.example.cn" over https.
  if (auto explicit_url = env("CLIENT_API_BASE_URL")) {
    url = *explicit_url;
  } else {
    std::string scheme = env("PUBLIC_SCHEME").value_or("https");
    std::string root = env("PUBLIC_ROOT_DOMAIN").value_or(KAVORI_DEFAULT_PUBLIC_ROOT_DOMAIN);
    std::string host = env("PUBLIC_API_HOST").value_or("api." + root);
    url = scheme + "://" + host;
  }
  return strip_trailing_slashes(url);
}

const std::string& default_base_url() {
  // Worked out at the first call and kept, so later changes to the environment have no effect in
  // this process.
  static const std::string url = compose_default_base_url(&process_env);
  return url;
}

const std::vector<std::string>& legacy_base_urls() {
  // Cleaned in the same way as the address it is compared with, since the match is an exact string
  // comparison.
  static const std::vector<std::string> urls = {strip_trailing_slashes(trim_ascii(KAVORI_DEFAULT_LEGACY_BASE_URL))};
  return urls;
}

std::string normalize_client_base_url(std::string_view text) {
  std::string url = strip_trailing_slashes(trim_ascii(text));
  const auto& legacy = legacy_base_urls();
  // Without the empty test, a build with a blank legacy address would turn an empty setting into
  // the default service.
  if (!url.empty() && std::find(legacy.begin(), legacy.end(), url) != legacy.end()) return default_base_url();
  return url;
}

// Yields a value only when the saved address has to change. The comparison is with the trimmed
// form, so an address that differs only by blanks or a trailing slash is not reported.
std::optional<std::string> legacy_base_url_replacement(std::string_view saved_base_url) {
  std::string plain = strip_trailing_slashes(trim_ascii(saved_base_url));
  if (trim_ascii(saved_base_url).empty()) return std::nullopt;
  std::string normalized = normalize_client_base_url(saved_base_url);
  if (normalized == plain) return std::nullopt;
  return normalized;
}

bool is_password_changed_error(std::string_view text) {
  // Looks for the code or the Chinese wording anywhere in the text, because an error message may
  // be a single member of the reply or the entire body.
  return text.find("password_changed") != std::string_view::npos ||
         text.find("账号密码已修改") != std::string_view::npos;
}

bool is_password_changed_error(const std::exception& error) { return is_password_changed_error(error.what()); }

// ---- Pure builders -----------------------------------------------------------

std::string form_encode_query(const QueryParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    // Each pair writes at least its "=", so the text is empty only before the first one. Order and
    // repeated names are kept.
    if (!out.empty()) out += '&';
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

// With no parameters the "?" is left out as well. The path must not already hold a query.
std::string path_with_query(std::string_view path, const QueryParams& params) {
  std::string out(path);
  if (!params.empty()) out += "?" + form_encode_query(params);
  return out;
}

// Makes an id fit between two slashes: "a/b" becomes "a%2Fb" and cannot add a path level, and a
// space becomes "%20".
std::string path_segment(std::string_view id) {
  std::string out;
  // "." and ".." would be folded away by URL normalisation.
  bool only_dots = !id.empty() && id.find_first_not_of('.') == std::string_view::npos && id.size() <= 2;
  for (unsigned char c : id) {
    // Dots are escaped only when the id is exactly "." or "..", so ".." gives "%2E%2E" while "a.b"
    // and "..." stay as they are.
    if (is_unreserved(c) && !(only_dots && c == '.'))
      out += static_cast<char>(c);
    else
      append_percent_encoded(out, c);
  }
  return out;
}

std::string executor_complete_path(std::string_view task_id) {
  return "/api/executor/tasks/" + path_segment(task_id) + "/complete/";
}

std::string executor_fail_path(std::string_view task_id) {
  return "/api/executor/tasks/" + path_segment(task_id) + "/fail/";
}

// The body is not searched for the boundary, so its uniqueness rests on the random UUID. Ten fixed
// characters and 32 hex digits make 42, within the 70 that multipart allows.
std::string new_multipart_boundary() {
  return "----Kavori" + QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
}

std::string upload_content_type_for(std::string_view file_name) {
  static const QMimeDatabase db;
  // Matches by extension alone, so the file is not opened and need not exist.
  QMimeType type = db.mimeTypeForFile(QString::fromUtf8(file_name.data(), static_cast<qsizetype>(file_name.size())),
                                      QMimeDatabase::MatchExtension);
  // An unknown or missing extension is sent as a PDF instead of the generic binary type.
  if (!type.isValid() || type.isDefault()) return "application/pdf";
  return type.name().toStdString();
}

// Writes the token and key parts, then the file part. The boundary must be the one announced in
// the Content-Type header, or the receiver cannot split the body.
std::string build_qiniu_multipart_body(std::string_view boundary, std::string_view upload_token, std::string_view key,
                                       std::string_view file_name, std::string_view content_type,
                                       std::string_view file_bytes) {
  const std::string crlf = "\r\n";
  // Delimiters carry two dashes more than the announced boundary, and the closing one has another
  // two at its end.
  const std::string dash_boundary = "--" + std::string(boundary);
  std::string body;
  // The extra 512 bytes are an estimate for the part headers that spares regrowth around a large
  // file; a longer body still works.
  body.reserve(file_bytes.size() + 512);
  const std::pair<const char*, std::string_view> fields[] = {{"token", upload_token}, {"key", key}};
  for (const auto& [name, value] : fields) {
    body += dash_boundary + crlf;
    body += std::string("Content-Disposition: form-data; name=\"") + name + "\"" + crlf;
    body += crlf;
    body += value;
    body += crlf;
  }
  // A quote or line break would end the header early: encode those three
  // characters the way browsers do; every other name goes out unchanged.
  std::string safe_name;
  // For example a"b.pdf is sent as a%22b.pdf. UTF-8 names pass through byte by byte.
  for (char c : file_name) {
    if (c == '"')
      safe_name += "%22";
    else if (c == '\r')
      safe_name += "%0D";
    else if (c == '\n')
      safe_name += "%0A";
    else
      safe_name += c;
  }
  body += dash_boundary + crlf;
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + safe_name + "\"" + crlf;
  body += "Content-Type: " + std::string(content_type) + crlf;
  body += crlf;
  // Appended by length, so zero bytes in the file survive.
  body += file_bytes;
  body += crlf;
  body += dash_boundary + "--" + crlf;
  return body;
}

// ---- The client --------------------------------------------------------------

MerchantClientApi::MerchantClientApi(std::string base_url, std::string device_id, std::string device_token,
                                     std::string client_version, int timeout)
    : base_url_(std::move(base_url)),
      device_id_(std::move(device_id)),
      device_token_(std::move(device_token)),
      client_version_(std::move(client_version)),
      timeout_(timeout > 0 ? timeout : DEFAULT_TIMEOUT_SECONDS) {}

// The path must start with "/", as the slash between address and path comes from there alone.
std::string MerchantClientApi::_url(std::string_view path) const {
  return strip_trailing_slashes(base_url_) + std::string(path);
}

HeaderList MerchantClientApi::_headers(std::string_view content_type) const {
  HeaderList headers;
  if (!content_type.empty()) headers.emplace_back("Content-Type", std::string(content_type));
  if (!client_version_.empty()) headers.emplace_back("X-Client-Version", client_version_);
  // The device headers go out as a pair or not at all, so a client that has not logged in yet
  // sends neither.
  if (!device_id_.empty() && !device_token_.empty()) {
    headers.emplace_back("X-Device-ID", device_id_);
    headers.emplace_back("X-Device-Token", device_token_);
  }
  return headers;
}

namespace {

// Checked before a request is built, so a missing setting is named as such and not reported as a
// malformed URL by libcurl.
void require_base_url(const std::string& base_url) {
  if (trim_ascii(base_url).empty()) throw MerchantClientApiError(std::string(NETWORK_FAILURE) + "未配置服务地址");
}

// The derived InvalidRequestError has to be caught first; below its base class it would be
// reported with the network prefix.
http::Response perform_or_network_error(const http::Request& request, const char* prefix) {
  try {
    return http::perform(request);
  } catch (const http::InvalidRequestError& e) {
    // Nothing left this machine: no network failure, and never the value.
    throw MerchantClientApiError("请求未发送: 请求头 " + e.header_name() + " 含有换行等控制字符");
  } catch (const http::TransportError& e) {
    throw MerchantClientApiError(std::string(prefix) + e.what());
  }
}

// Narrower than Response::ok(), which also accepts 3xx.
bool is_success(long status) { return status >= 200 && status < 300; }

// A missing member and one that is not text both give an empty string, which lets the caller move
// on to its next choice.
std::string string_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json parse_success_json(const http::Response& response) {
  Json value = parse_outside_json(response.body);
  // A failed parse is signalled by a discarded value, so it must be tested before the result is
  // used.
  if (value.is_discarded())
    throw MerchantClientApiError("服务返回的内容无法解析为 JSON（HTTP " + std::to_string(response.status) + "）");
  return value;
}

}  // namespace

Json MerchantClientApi::_request(std::string_view method, std::string_view path,
                                 const std::optional<Json>& payload) const {
  // For callers with no use for the original text of the answer.
  return _request_with_text(method, path, payload).first;
}

std::pair<Json, std::string> MerchantClientApi::_request_with_text(std::string_view method, std::string_view path,
                                                                   const std::optional<Json>& payload) const {
  require_base_url(base_url_);
  http::Request request = make_request(std::string(method), _url(path), _headers("application/json"), timeout_);
  // No payload means no body at all, whereas a payload holding JSON null is still written and
  // sent.
  if (payload) {
    request.body = dump_json(*payload);
    request.has_body = true;
  }
  http::Response response = perform_or_network_error(request, NETWORK_FAILURE);
  // The status is sorted three ways: 2xx is parsed, 4xx and above yield the service's own message,
  // and whatever else remains is refused here.
  if (response.status < 400 && !is_success(response.status)) {
    // Redirects are not followed: one call is one exchange with the service.
    throw MerchantClientApiError("服务返回了意外的应答（HTTP " + std::to_string(response.status) + "）");
  }
  if (!is_success(response.status)) {
    std::string text = decode_with_replacement(response.body);
    std::string message = text;
    Json parsed = parse_outside_json(text);
    if (parsed.is_object()) {
      // Only text members carry a message; a flag or number there is no text.
      std::string m = string_member(parsed, "message");
      std::string e = string_member(parsed, "error");
      // "message" wins over "error", and the whole body is the last resort. {"message": "",
      // "error": "x"} gives "x", and an HTML error page is shown in full.
      message = !m.empty() ? m : !e.empty() ? e : text;
    }
    throw MerchantClientApiError(message);
  }
  Json value = parse_success_json(response);
  // The body can be moved out only because parsing is already finished.
  return {std::move(value), std::move(response.body)};
}

// Returns the raw bytes with no JSON parsing. No content type is sent, as the request has no body.
std::string MerchantClientApi::_download(std::string_view path) const {
  require_base_url(base_url_);
  http::Request request = make_request("GET", _url(path), _headers(), timeout_);
  http::Response response = perform_or_network_error(request, NETWORK_FAILURE);
  if (!is_success(response.status))
    throw MerchantClientApiError("HTTP " + std::to_string(response.status) + ": " +
                                 decode_with_replacement(response.body));
  return std::move(response.body);
}

// ---- Account ---------------------------------------------------------------

void MerchantClientApi::register_account(const Json& payload) const {
  _request("POST", "/api/client/register/", payload);
}

LoginResult MerchantClientApi::login(const std::string& username, const std::string& password,
                                     const std::string& device_name, const std::string& version) const {
  Json body = Json::object();
  body["username"] = username;
  body["password"] = password;
  body["device_name"] = device_name;
  body["version"] = version;
  // Forced to an object first, so the member reads below work on any reply that parsed.
  Json reply = reply_object(_request("POST", "/api/client/login/", body));
  LoginResult result;
  result.device_id = json_text(reply, "device_id");
  result.device_token = json_text(reply, "device_token");
  result.account_username = json_text(json_object_member(reply, "account"), "username");
  // Moved last, because the fields above are read from it.
  result.reply = std::move(reply);
  return result;
}

void MerchantClientApi::change_password(const Json& payload) const {
  _request("POST", "/api/client/account/password/change/", payload);
}

void MerchantClientApi::request_password_reset_code(const std::string& email) const {
  // The JSON library reads a list of pairs that start with a string as an object, so this is
  // {"email": ...} and not an array.
  _request("POST", "/api/client/account/password/reset/request/", Json{{"email", email}});
}

void MerchantClientApi::confirm_password_reset_code(const Json& payload) const {
  _request("POST", "/api/client/account/password/reset/confirm/", payload);
}

// ---- Invoice requests and tasks --------------------------------------------

namespace {
// An empty id leaves the parameter out entirely, which is a different query from sending
// "subject_id=".
QueryParams optional_subject(const std::string& subject_id) {
  QueryParams q;
  if (!subject_id.empty()) q.emplace_back("subject_id", subject_id);
  return q;
}
}  // namespace

std::vector<WrittenJson> PendingRequests::texts() const {
  std::vector<WrittenJson> found = json_member_element_texts(answer, "requests");
  // The texts are matched to the requests by position. If the counts differ the pairing cannot be
  // relied on, so none are returned and the caller must cope with an empty list.
  if (found.size() != requests.size()) found.clear();
  return found;
}

PendingRequests MerchantClientApi::pending_requests(const std::string& subject_id) const {
  auto [reply, text] =
      _request_with_text("GET", path_with_query("/api/client/requests/pending/", optional_subject(subject_id)));
  // The original text travels with the parsed list so that texts() can later cut each request out
  // of it. Both are moved, as structured bindings are not moved on return by themselves.
  return {json_array_member(std::move(reply), "requests"), std::move(text)};
}

// The usual idle limit applies here as well: if the service holds the call open in silence for
// longer than the time-out, it ends as a network error.
Json MerchantClientApi::wait_notifications(const std::string& subject_id) const {
  return json_array_member(
      _request("GET", path_with_query("/api/client/notifications/wait/", optional_subject(subject_id))), "requests");
}

// An empty result means the call succeeded but the reply held no task object; a refusal by the
// service throws instead.
std::optional<Json> MerchantClientApi::approve_request(const Json& payload) const {
  return optional_object_member(_request("POST", "/api/client/requests/approve/", payload), "task");
}

std::optional<Json> MerchantClientApi::save_request(const Json& payload) const {
  return optional_object_member(_request("POST", "/api/client/requests/save/", payload), "request");
}

Json MerchantClientApi::pull_tasks(int days, const std::string& subject_id) const {
  // Shares its path with pull_waiting_tasks. This one selects by days, the other by status, and
  // the two filters are not combined.
  QueryParams q{{"days", std::to_string(days)}};
  if (!subject_id.empty()) q.emplace_back("subject_id", subject_id);
  return json_array_member(_request("GET", path_with_query("/api/client/tasks/pull/", q)), "tasks");
}

Json MerchantClientApi::pull_waiting_tasks(const std::string& subject_id) const {
  QueryParams q{{"status", "waiting"}};
  if (!subject_id.empty()) q.emplace_back("subject_id", subject_id);
  return json_array_member(_request("GET", path_with_query("/api/client/tasks/pull/", q)), "tasks");
}

Json MerchantClientApi::task_events(const std::string& last_event_id) const {
  QueryParams q;
  // Without an id the parameter is omitted, so a first call does not name an event that never
  // existed.
  if (!last_event_id.empty()) q.emplace_back("last_event_id", last_event_id);
  return reply_object(_request("GET", path_with_query("/api/client/tasks/events/", q)));
}

Json MerchantClientApi::reconcile_tasks(const std::vector<std::string>& task_ids) const {
  // The ids go out in the order given, duplicates included.
  return json_array_member(_request("POST", "/api/client/tasks/reconcile/", Json{{"task_ids", text_list(task_ids)}}),
                           "tasks");
}

Json MerchantClientApi::save_task(const std::string& task_id, const Json& payload) const {
  return reply_object(_request("POST", "/api/client/tasks/" + path_segment(task_id) + "/save/", payload));
}

// ---- Executor results ------------------------------------------------------

Json MerchantClientApi::post_task_result(const std::string& path, const Json& body) const {
  require_base_url(base_url_);
  // These endpoints always carry all four headers, empty ones included.
  HeaderList headers{{"Content-Type", "application/json"},
                     {"X-Device-ID", device_id_},
                     {"X-Device-Token", device_token_},
                     {"X-Client-Version", client_version_}};
  // Built by hand because _headers would drop empty values; http::perform then writes an empty
  // header for each of them.
  http::Request request = make_request("POST", _url(path), headers, timeout_);
  request.body = dump_json(body);
  request.has_body = true;
  http::Response response = perform_or_network_error(request, NETWORK_FAILURE);
  // Unlike _request, the error carries the status line and not the body, for example "HTTP 409:
  // Conflict", or just "HTTP 409" when there is no reason phrase. Redirects end here too.
  if (!is_success(response.status)) {
    std::string text = "HTTP " + std::to_string(response.status);
    if (!response.reason.empty()) text += ": " + decode_with_replacement(response.reason);
    throw MerchantClientApiError(text);
  }
  return reply_object(parse_success_json(response));
}

Json MerchantClientApi::complete_task(const std::string& task_id, const Json& body) const {
  return post_task_result(executor_complete_path(task_id), body);
}

Json MerchantClientApi::fail_task(const std::string& task_id, const Json& body) const {
  return post_task_result(executor_fail_path(task_id), body);
}

// ---- Account profile and update information --------------------------------

Json MerchantClientApi::fetch_account_profile() const {
  return json_object_member(_request("GET", "/api/client/account/profile/"), "profile");
}

Json MerchantClientApi::save_account_profile(const Json& payload) const {
  // Same path as the read above; the method alone makes it a write.
  return json_object_member(_request("POST", "/api/client/account/profile/", payload), "profile");
}

Json MerchantClientApi::latest_version() const { return reply_object(_request("GET", "/updates/latest.json")); }

// ---- Reference data ------------------------------------------------------

Json MerchantClientApi::fetch_tax_regions() const {
  return json_array_member(_request("GET", "/api/client/tax-regions/"), "regions");
}

Json MerchantClientApi::fetch_sidebar_announcements() const {
  return json_array_member(_request("GET", "/api/client/sidebar-announcements/"), "announcements");
}

Json MerchantClientApi::fetch_email_configs() const {
  // Hands over the entire reply, while fetch_email_config asks the same address and keeps only its
  // "config" member.
  return reply_object(_request("GET", "/api/client/email-config/"));
}

std::optional<Json> MerchantClientApi::fetch_email_config() const {
  return optional_object_member(_request("GET", "/api/client/email-config/"), "config");
}

std::optional<Json> MerchantClientApi::save_email_config(const Json& payload) const {
  return optional_object_member(_request("POST", "/api/client/email-config/", payload), "config");
}

Json MerchantClientApi::fetch_subjects() const {
  return json_array_member(_request("GET", "/api/client/subjects/"), "subjects");
}

// Both bank fields are sent on each call, so an empty argument goes out as empty text and not as
// "leave unchanged". The reply is dropped; failure shows only as an exception.
void MerchantClientApi::update_subject(const std::string& subject_id, const std::string& bank_name,
                                       const std::string& bank_account) const {
  Json body = Json::object();
  body["bank_name"] = bank_name;
  body["bank_account"] = bank_account;
  // The id is part of the path and needs path_segment. Where an id travels in the JSON body, as in
  // the calls below, the JSON writer does the escaping.
  _request("POST", "/api/client/subjects/" + path_segment(subject_id) + "/update/", body);
}

std::optional<Json> MerchantClientApi::save_subject(const Json& payload) const {
  return optional_object_member(_request("POST", "/api/client/subjects/save/", payload), "subject");
}

void MerchantClientApi::set_default_subject(const std::string& subject_id) const {
  _request("POST", "/api/client/subjects/set-default/", Json{{"subject_id", subject_id}});
}

void MerchantClientApi::delete_subject(const std::string& subject_id) const {
  _request("POST", "/api/client/subjects/delete/", Json{{"subject_id", subject_id}});
}

Json MerchantClientApi::fetch_products() const {
  return json_array_member(_request("GET", "/api/client/products/"), "products");
}

std::optional<Json> MerchantClientApi::save_product(const Json& payload) const {
  return optional_object_member(_request("POST", "/api/client/products/save/", payload), "product");
}

void MerchantClientApi::delete_product(const std::string& product_id) const {
  _request("POST", "/api/client/products/delete/", Json{{"product_id", product_id}});
}

Json MerchantClientApi::fetch_qrcodes() const {
  return json_array_member(_request("GET", "/api/client/qrcodes/"), "qrcodes");
}

std::optional<Json> MerchantClientApi::save_qrcode(const Json& payload) const {
  return optional_object_member(_request("POST", "/api/client/qrcodes/save/", payload), "qrcode");
}

void MerchantClientApi::delete_qrcode(const std::string& qrcode_id) const {
  _request("POST", "/api/client/qrcodes/delete/", Json{{"qrcode_id", qrcode_id}});
}

// The string is a byte buffer here and may hold zero bytes, so it should be handled by size and
// not as C text.
std::string MerchantClientApi::download_qrcode_png(const std::string& qrcode_id) const {
  return _download("/api/client/qrcodes/" + path_segment(qrcode_id) + "/download/");
}

Json MerchantClientApi::fetch_email_presets() const {
  return json_object_member(_request("GET", "/api/client/email-presets/"), "presets");
}

Json MerchantClientApi::fetch_prompt_notices() const {
  return json_array_member(_request("GET", "/api/client/prompt-notices/"), "notices");
}

// ---- Official e-mail -------------------------------------------------------

Json MerchantClientApi::official_email_quota() const {
  return json_object_member(_request("GET", "/api/client/official-email/quota/"), "quota");
}

Json MerchantClientApi::official_email_preflight(const std::vector<std::string>& task_ids) const {
  return reply_object(
      _request("POST", "/api/client/official-email/preflight/", Json{{"task_ids", text_list(task_ids)}}));
}

Json MerchantClientApi::authorize_official_email_upload(const Json& payload) const {
  // Only the "upload" member comes back, and no file is sent by this call. The transfer is
  // upload_file_to_qiniu, which takes its address, token and key as arguments.
  return json_object_member(_request("POST", "/api/client/official-email/uploads/authorize/", payload), "upload");
}

// Carries only the task id and the storage key, no file content.
Json MerchantClientApi::complete_official_email_upload(const std::string& task_id, const std::string& key) const {
  Json body = Json::object();
  body["task_id"] = task_id;
  body["key"] = key;
  return reply_object(_request("POST", "/api/client/official-email/uploads/complete/", body));
}

Json MerchantClientApi::prepare_official_email_resend(const Json& payload) const {
  return reply_object(_request("POST", "/api/client/official-email/resend/prepare/", payload));
}

Json MerchantClientApi::authorize_official_email_resend_upload(const Json& payload) const {
  return json_object_member(_request("POST", "/api/client/official-email/resend/uploads/authorize/", payload),
                            "upload");
}

Json MerchantClientApi::complete_official_email_resend_upload(const Json& payload) const {
  return reply_object(_request("POST", "/api/client/official-email/resend/uploads/complete/", payload));
}

// Talks to the storage address directly, so it uses neither base_url_ nor the device headers; the
// upload token inside the form is the only credential sent. The file is read into memory whole and
// copied once more into the body.
Json MerchantClientApi::upload_file_to_qiniu(const std::string& upload_url, const std::string& upload_token,
                                             const std::string& key, const std::string& file_path) const {
  if (trim_ascii(upload_url).empty())
    throw MerchantClientApiError(std::string(UPLOAD_NETWORK_FAILURE) + "上传地址为空");
  QString local_path = QString::fromUtf8(file_path.data(), static_cast<qsizetype>(file_path.size()));
  QFile file(local_path);
  if (!file.open(QIODevice::ReadOnly))
    throw MerchantClientApiError("读取待上传文件失败: " + file_path + " (" + file.errorString().toStdString() + ")");
  QByteArray bytes = file.readAll();
  // readAll returns what it has read so far when it fails, so without this test a truncated file
  // could be uploaded as if complete.
  if (file.error() != QFileDevice::NoError)
    throw MerchantClientApiError("读取待上传文件失败: " + file_path + " (" + file.errorString().toStdString() + ")");
  file.close();

  // Only the last path component is sent, which keeps the local folder names out of the request.
  std::string file_name = QFileInfo(local_path).fileName().toStdString();
  std::string boundary = new_multipart_boundary();
  // Uploads get at least the minimum limit, and a longer configured time-out is kept. The cast
  // gives std::max two values of one type.
  http::Request request =
      make_request("POST", upload_url, {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                   std::max(timeout_, static_cast<int>(UPLOAD_MIN_TIMEOUT_SECONDS)));
  // Must use the same boundary as the header set just above.
  request.body = build_qiniu_multipart_body(boundary, upload_token, key, file_name, upload_content_type_for(file_name),
                                            std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
  request.has_body = true;
  http::Response response = perform_or_network_error(request, UPLOAD_NETWORK_FAILURE);
  if (!is_success(response.status))
    throw MerchantClientApiError(std::string(UPLOAD_HTTP_FAILURE) + std::to_string(response.status) + ": " +
                                 decode_with_replacement(response.body));
  // A 2xx answer without content counts as success and gives an empty object; parsing it would
  // turn a finished upload into an error.
  if (trim_ascii(response.body).empty()) return Json::object();
  Json value = parse_outside_json(response.body);
  if (value.is_discarded()) throw MerchantClientApiError("七牛上传返回的内容无法解析为 JSON");
  return value;
}

// ---- Manual entry ------------------------------------------------------------

Json MerchantClientApi::manual_entry_bootstrap() const {
  return reply_object(_request("GET", "/api/client/manual-entry/bootstrap/"));
}

Json MerchantClientApi::manual_entry_buyer_search(const std::string& query) const {
  // An empty query is still sent, as "q=". The text is form encoded, so Chinese names and spaces
  // are allowed.
  return json_array_member(_request("GET", path_with_query("/api/client/manual-entry/buyers/search/", {{"q", query}})),
                           "results");
}

Json MerchantClientApi::manual_entry_ai_job_create(const std::string& raw_text) const {
  // The text goes in a JSON body, so line breaks and quotes arrive intact and it does not lengthen
  // the URL.
  return reply_object(_request("POST", "/api/client/manual-entry/ai/jobs/", Json{{"raw_text", raw_text}}));
}

Json MerchantClientApi::manual_entry_ai_job_detail(const std::string& job_id) const {
  // Reads the job's state once and returns; any repeating or waiting is up to the caller.
  return reply_object(_request("GET", "/api/client/manual-entry/ai/jobs/" + path_segment(job_id) + "/"));
}

std::optional<Json> MerchantClientApi::manual_entry_task_create(const Json& payload) const {
  // As with approve_request, an empty result means a successful answer without a task object.
  return optional_object_member(_request("POST", "/api/client/manual-entry/tasks/create/", payload), "task");
}

}  // namespace kavori
