/*
 * Performs short, blocking HTTP requests to a DevTools port and turns the JSON answers into
 * values. devtools_http_request() reports failure in its reply instead of throwing, which suits
 * probes such as devtools_alive(). get_json() builds on it and turns a transport failure, a status
 * other than 200 or unreadable JSON into ConnectError for the version and target queries.
 */
#include "browser/devtools_http.hpp"

#include "browser/errors.hpp"

#include "net/curl_easy.hpp"

namespace kavori::browser {
namespace {

// curl may call this several times for one body, so it appends. Returning less than the size
// received would make curl abort the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::string endpoint_text(const std::string& host, int port) { return host + ":" + std::to_string(port); }

}  // namespace

HttpReply devtools_http_request(const std::string& host, int port, const std::string& path, Millis timeout,
                                const std::string& method) {
  HttpReply reply;
  net::EasyHandle handle = net::new_easy_handle();
  CURL* curl = handle.get();
  if (!curl) {
    reply.error = "curl_easy_init failed";
    return reply;
  }
  std::string url = "http://" + endpoint_text(host, port) + path;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The total limit includes connecting, so equal values do not add up: 5000 ms means five seconds
  // overall.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  // The DevTools port is local: a proxy from the environment must never see it.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  // Changes just the verb; no request body is sent.
  if (method != "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  } else {
    // The body may hold a partial answer if the transfer broke off, so callers must look at status
    // first.
    reply.status = 0;
    reply.error = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
  }
  return reply;
}

bool devtools_alive(const std::string& host, int port, Millis timeout) {
  return devtools_http_request(host, port, "/json/version", timeout).status == 200;
}

namespace {

Json get_json(const std::string& host, int port, const std::string& path, Millis timeout) {
  HttpReply reply = devtools_http_request(host, port, path, timeout);
  // Status 0 means that no HTTP answer came and reply.error says why; other values besides 200 are
  // answers from the port itself.
  if (reply.status == 0) {
    throw ConnectError("无法连接谷歌浏览器调试端口 " + endpoint_text(host, port) + ": " + reply.error);
  }
  if (reply.status != 200) {
    throw ConnectError("谷歌浏览器调试端口 " + endpoint_text(host, port) + " 应答异常: HTTP " +
                       std::to_string(reply.status) + " " + path);
  }
  Json parsed = parse_json_or_discarded(reply.body);
  if (parsed.is_discarded()) {
    throw ConnectError("谷歌浏览器调试端口 " + endpoint_text(host, port) + " 返回了无法解析的内容: " + path);
  }
  return parsed;
}

}  // namespace

Json devtools_version(const std::string& host, int port, Millis timeout) {
  return get_json(host, port, "/json/version", timeout);
}

std::vector<TargetInfo> devtools_targets(const std::string& host, int port, Millis timeout) {
  Json list = get_json(host, port, "/json/list", timeout);
  std::vector<TargetInfo> targets;
  // Valid JSON of another shape counts as "no targets" and does not throw; entries that are not
  // objects are skipped likewise.
  if (!list.is_array()) return targets;
  for (const Json& item : list) {
    if (!item.is_object()) continue;
    targets.push_back(TargetInfo{json_text(item, "id"), json_text(item, "type"), json_text(item, "title"),
                                 json_text(item, "url"), json_text(item, "webSocketDebuggerUrl")});
  }
  return targets;
}

}  // namespace kavori::browser
