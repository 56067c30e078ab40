/*
 * Runs one blocking HTTP exchange on a new libcurl handle and returns a Response or throws a
 * TransportError. The headers are checked before a handle exists, then the handle is configured,
 * and while curl_easy_perform runs the callbacks fill an Exchange on the caller's stack with
 * headers, body and the idle clock. Once it returns, the idle flag separates a stalled transfer
 * from libcurl's other failures.
 */
#include "api/http.hpp"

#include "core/text.hpp"

#include "net/curl_easy.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>

namespace kavori::http {
namespace {

// The casts matter: std::tolower is undefined for negative values, which a plain char may hold for
// bytes above 0x7F.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Shared between perform and the callbacks through raw pointers, so it must stay in place until
// curl_easy_perform has returned.
struct Exchange {
  Response response;
  net::TlsTrust trust;
  const Request* request = nullptr;
  CURL* handle = nullptr;
  // Idle watch: the last time a byte moved, counted from the moment the
  // connection (TLS included) was up.
  std::chrono::milliseconds idle_limit{0};
  // False during resolve, connect and TLS, so the idle limit cannot fire while the connect limit
  // is in charge.
  bool connected = false;
  bool idle_expired = false;
  curl_off_t last_down = 0, last_up = 0;
  std::chrono::steady_clock::time_point last_activity{};
};

// libcurl calls this when the connection is ready and before the request goes out. Starting the
// clock here keeps a slow handshake from using up the idle time.
int on_prereq(void* user, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(user);
  ex->connected = true;
  ex->last_activity = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}

// libcurl's own stall rule averages the speed over several seconds, so a wait
// that follows some traffic would last several seconds longer than asked.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* ex = static_cast<Exchange*>(user);
  if (!ex->connected || ex->idle_limit.count() <= 0) return 0;
  auto now = std::chrono::steady_clock::now();
  // A change in either total counts as activity, so a long upload with no answer yet is not idle.
  // With a limit of 30000 ms and the last byte at 12 s, the first call at or after 42 s aborts.
  if (down != ex->last_down || up != ex->last_up) {
    ex->last_down = down;
    ex->last_up = up;
    ex->last_activity = now;
    return 0;
  }
  if (now - ex->last_activity >= ex->idle_limit) {
    // The abort reaches perform only as a generic callback error. This flag is what lets it be
    // reported as a time-out.
    ex->idle_expired = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

// Control characters (CR and LF above all) would let a value start header
// lines of its own; a name must also not hold a colon or blanks.
bool header_name_ok(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c == 0x7F || c == ':') return false;
  return true;
}

// Tabs and bytes from 0x80 up are allowed, so UTF-8 text passes, as does an empty value.
bool header_value_ok(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->request->body_sink) {
    // Only a successful answer's body is content; an error page stays in the response.
    long status = 0;
    curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &status);
    // libcurl treats any count other than the one it offered as a write error, so 0 is how a sink
    // returning false stops the transfer.
    if (status >= 200 && status < 300) return ex->request->body_sink(data, size * count) ? size * count : 0;
  }
  ex->response.body.append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  // rfind with position 0 tests only the start of the line, which makes it a prefix check.
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after 100 Continue or a redirect): start over.
    ex->response.headers.clear();
    ex->response.reason.clear();
    std::string status_line = trim_ascii(line);
    size_t first = status_line.find(' ');
    // In "HTTP/1.1 404 Not Found" the text after the second space is the reason. A status line
    // without one, as in HTTP/2, has no second space after trimming and leaves the reason empty.
    if (first != std::string::npos) {
      size_t second = status_line.find(' ', first + 1);
      if (second != std::string::npos)
        ex->response.reason = trim_ascii(std::string_view(status_line).substr(second + 1));
    }
    return line.size();
  }
  size_t colon = line.find(':');
  // Splitting at the first colon keeps later colons, such as those in a time, inside the value.
  // The blank line that ends the headers has no colon and is passed over.
  if (colon != std::string_view::npos) {
    ex->response.headers.emplace_back(trim_ascii(line.substr(0, colon)), trim_ascii(line.substr(colon + 1)));
  }
  return line.size();
}

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

bool TransportError::timed_out() const { return curl_code_ == CURLE_OPERATION_TIMEDOUT; }

// The base class is initialised before the member, so the message is built from the name before
// the name is moved away.
InvalidRequestError::InvalidRequestError(std::string header_name)
    : TransportError(CURLE_BAD_FUNCTION_ARGUMENT,
                     "header " + header_name + " holds a control character; the request was not sent"),
      header_name_(std::move(header_name)) {}

Response perform(const Request& request) {
  for (const auto& [name, value] : request.headers) {
    // The name itself may be what is wrong: show only its printable part.
    if (!header_name_ok(name)) {
      std::string shown;
      for (unsigned char c : name)
        if (c > 0x20 && c != 0x7F) shown += static_cast<char>(c);
      throw InvalidRequestError(shown);
    }
    if (!header_value_ok(value)) throw InvalidRequestError(name);
  }
  net::EasyHandle curl = net::new_easy_handle();
  if (!curl) throw TransportError(CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
  CURL* h = curl.get();

  Exchange ex;
  std::optional<net::TlsTrust> trust = net::load_tls_trust();
  // An unreadable extra bundle stops the request instead of falling back to the system roots, so a
  // wrong path shows up as itself and not as a puzzling certificate error.
  if (!trust)
    throw TransportError(CURLE_SSL_CACERT_BADFILE,
                         std::string("cannot read ") + EXTRA_CA_BUNDLE_ENV + " file " + net::extra_ca_bundle_path());
  ex.trust = std::move(*trust);
  ex.request = &request;
  ex.handle = h;

  // Zeroed so that an empty first character later means libcurl wrote no detail. The buffer must
  // outlive the transfer.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  net::apply_tls_trust(h, ex.trust);

  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  // At least 1 ms, because libcurl reads 0 as a wish for its own default limit, not as no waiting.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<long long>(1, request.connect_timeout.count())));
  if (request.idle_timeout.count() > 0) {
    ex.idle_limit = request.idle_timeout;
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &ex);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    // The progress callback is not called at all unless NOPROGRESS is switched off.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  if (request.total_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));

  // Method and body.
  const std::string& method = request.method;
  if (request.has_body || method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The explicit size lets the body hold zero bytes; without it libcurl would measure the data
    // with strlen. The data is not copied, so the request has to outlive the transfer.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    // Replaces only the verb, so a PUT with a body still travels through the POST machinery.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // NOBODY rather than a custom verb, or libcurl would wait for a body that a HEAD answer never
    // has.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Headers in the caller's order. libcurl would add "Expect: 100-continue"
  // to large bodies and a form content type to bodies without one: neither is ours.
  curl_slist* raw = nullptr;
  bool has_expect = false, has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    // libcurl's own notation: "Name;" sends the header with no value, whereas "Name:" would remove
    // it. The two lines added after the loop use that second form on purpose.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    raw = curl_slist_append(raw, line.c_str());
    has_expect = has_expect || iequals(name, "Expect");
    has_content_type = has_content_type || iequals(name, "Content-Type");
  }
  if (!has_expect) raw = curl_slist_append(raw, "Expect:");
  if (!has_content_type && (request.has_body || method == "POST")) raw = curl_slist_append(raw, "Content-Type:");
  // libcurl keeps a pointer to the list and does not copy it, so this owner must live until the
  // transfer is over.
  net::Slist header_list(raw);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);

  CURLcode rc = curl_easy_perform(h);
  // Tested before the general case, which would report the abort as a callback failure and make
  // timed_out() return false.
  if (rc != CURLE_OK && ex.idle_expired) {
    throw TransportError(CURLE_OPERATION_TIMEDOUT, "Operation timed out: no data moved for " +
                                                       std::to_string(request.idle_timeout.count()) + " ms");
  }
  if (rc != CURLE_OK) {
    // The most specific text wins: a trust setup error first, then libcurl's detail for this
    // transfer, then the generic text for the code.
    std::string description = !ex.trust.setup_error.empty() ? ex.trust.setup_error
                              : errbuf[0]                   ? std::string(errbuf)
                                                            : std::string(curl_easy_strerror(rc));
    throw TransportError(rc, description);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  ex.response.status = status;
  // A member of a local variable is not moved implicitly, so without std::move the whole body
  // would be copied.
  return std::move(ex.response);
}

}  // namespace kavori::http
