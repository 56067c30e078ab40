/*
 * Gives out handles to a browser's tabs and controls where its downloads are saved and under what
 * names. Listing, opening and closing tabs go over plain HTTP, while download settings need the
 * browser-level WebSocket, which BrowserLink opens when first asked for it. Copies of a Browser,
 * and the pages it makes, share one BrowserLink. A begin event files a download in running under
 * its guid, and the final progress event takes it out and renames or removes the file. Those
 * events arrive on the connection's I/O thread, so the link's mutex guards the connection, the
 * names and the directory.
 */
#include "browser/browser.hpp"

#include "browser/connection.hpp"
#include "browser/detail.hpp"
#include "browser/errors.hpp"
#include "core/platform.hpp"

#include <curl/curl.h>

#include <system_error>

namespace kavori::browser {

namespace fs = std::filesystem;

// --- BrowserLink ---

std::shared_ptr<CdpConnection> BrowserLink::connection() {
  // Locals are destroyed in reverse order, so declaring this before the guard releases the mutex
  // first and drops the old connection, whose destructor joins the I/O thread, afterwards.
  std::shared_ptr<CdpConnection> old;  // closed outside the lock: its handlers take it
  std::lock_guard lock(mutex);
  if (conn && !conn->is_closed()) return conn;
  old = std::move(conn);
  // The address is kept once known. If this step or the open below throws, conn stays null and the
  // next call tries again.
  if (ws_url.empty()) {
    Json version = devtools_version(host, port);
    ws_url = json_text(version, "webSocketDebuggerUrl");
    if (ws_url.empty()) throw ConnectError("谷歌浏览器没有提供浏览器级调试连接");
  }
  conn = CdpConnection::open(ws_url, clock());
  // The link owns the connection, so its handlers may use the link.
  BrowserLink* raw = this;
  // The mutex is still held, so no other caller can get the new connection and turn download
  // events on before both handlers are in place.
  conn->subscribe("Browser.downloadWillBegin", [raw](const Json& p) { raw->on_download_begin(p); });
  conn->subscribe("Browser.downloadProgress", [raw](const Json& p) { raw->on_download_progress(p); });
  return conn;
}

void BrowserLink::set_download_directory(const fs::path& dir) {
  auto c = connection();
  bool naming;
  {
    std::lock_guard lock(mutex);
    // A download being named lies on disk under its guid. Switching to plain "allow" now would
    // break the rename for a name still waiting, so "allowAndName" stays on until the last one
    // ends.
    naming = pending_name.has_value() || !running.empty();
  }
  // Sent without the mutex: the thread that reads the reply also runs the download handlers, which
  // lock it, so holding it here could stall both until the time-out.
  c->send(
      "Browser.setDownloadBehavior",
      {{"behavior", naming ? "allowAndName" : "allow"}, {"downloadPath", path_to_utf8(dir)}, {"eventsEnabled", true}},
      options.command_timeout);
  // Recorded after the browser has accepted the setting; if send() throws, the earlier directory
  // stays.
  std::lock_guard lock(mutex);
  download_dir = dir;
}

void BrowserLink::name_next_download(const fs::path& dir, const std::string& name) {
  auto c = connection();
  {
    std::lock_guard lock(mutex);
    // Stored before the command goes out, so a download that begins right after it finds its name.
    // A second call before a download begins replaces the first name.
    pending_name = Naming{dir, name, true};
  }
  // Chrome cannot be given a file name; with allowAndName it saves the file
  // under its download guid, which is renamed once the download completes.
  c->send("Browser.setDownloadBehavior",
          {{"behavior", "allowAndName"}, {"downloadPath", path_to_utf8(dir)}, {"eventsEnabled", true}},
          options.command_timeout);
}

void BrowserLink::on_download_begin(const Json& params) {
  std::string guid = json_text(params, "guid");
  if (guid.empty()) return;
  std::lock_guard lock(mutex);
  // The first download to begin takes the waiting name. With "a.pdf" waiting, guid g1 gets it with
  // replace on; g2, starting while g1 runs, goes to the branch below and keeps its suggested name.
  if (pending_name) {
    running[guid] = *pending_name;
    pending_name.reset();
  } else if (!running.empty() || download_dir) {
    // Saved under its guid while naming is on: keep the name the site gave.
    fs::path dir = !running.empty() ? running.begin()->second.dir : *download_dir;
    std::string suggested = json_text(params, "suggestedFilename");
    if (suggested.empty()) suggested = guid;
    // filename() drops directory parts, so "a/b.pdf" is kept as "b.pdf".
    running[guid] = Naming{dir, path_to_utf8(path_from_utf8(suggested).filename()), false};
  }
}

namespace {

// "name.pdf" -> "name (1).pdf" until free.
fs::path free_path(const fs::path& wanted) {
  std::error_code ec;
  if (!fs::exists(wanted, ec)) return wanted;
  std::string stem = path_to_utf8(wanted.stem());
  std::string ext = path_to_utf8(wanted.extension());
  for (int i = 1; i < 1000; ++i) {
    // Only the last extension is split off: a taken "a.tar.gz" is tried next as "a.tar (1).gz".
    fs::path candidate = wanted.parent_path() / path_from_utf8(stem + " (" + std::to_string(i) + ")" + ext);
    if (!fs::exists(candidate, ec)) return candidate;
  }
  return wanted;
}

}  // namespace

void BrowserLink::on_download_progress(const Json& params) {
  std::string state = json_text(params, "state");
  if (state != "completed" && state != "canceled") return;
  std::string guid = json_text(params, "guid");
  std::optional<Naming> naming;
  bool restore = false;
  fs::path restore_dir;
  // A raw pointer: a shared copy released on this I/O thread could end the
  // connection from inside its own handler.
  CdpConnection* c = nullptr;
  {
    std::lock_guard lock(mutex);
    c = conn.get();
    auto it = running.find(guid);
    if (it == running.end()) return;
    naming = it->second;
    running.erase(it);
    // Judged after the erase, so the last running download triggers the switch back, unless
    // another name is already waiting.
    restore = !pending_name && running.empty();
    restore_dir = download_dir ? *download_dir : naming->dir;
  }
  std::error_code ec;
  fs::path saved = naming->dir / path_from_utf8(guid);
  // In plain "allow" mode no file bears the guid, so the check fails and the browser's own file
  // name stands.
  if (state == "completed" && fs::exists(saved, ec)) {
    fs::path target = naming->dir / path_from_utf8(naming->name);
    if (!naming->replace) target = free_path(target);
    fs::rename(saved, target, ec);
  } else if (state == "canceled") {
    fs::remove(saved, ec);
  }
  // Uses post() because this runs on the I/O thread: send() would wait for a reply that this same
  // thread has to read.
  if (restore && c) {
    // Back to plain saving so that later downloads keep their own names.
    c->post("Browser.setDownloadBehavior",
            {{"behavior", "allow"}, {"downloadPath", path_to_utf8(restore_dir)}, {"eventsEnabled", true}});
  }
}

// --- Browser ---

std::optional<Browser> Page::browser() const {
  if (!state_->browser) return std::nullopt;
  return Browser(state_->browser);
}

Browser::Browser(std::shared_ptr<BrowserLink> link) : link_(std::move(link)) {}

Browser Browser::attach(const std::string& host, int port, PageOptions options) {
  // Doubles as the reachability check: it throws when the port does not answer properly. The
  // WebSocket itself is not opened here.
  Json version = devtools_version(host, port);
  auto link = std::make_shared<BrowserLink>();
  link->host = host;
  link->port = port;
  link->options = options;
  link->ws_url = json_text(version, "webSocketDebuggerUrl");
  return Browser(std::move(link));
}

const std::string& Browser::host() const { return link_->host; }

int Browser::port() const { return link_->port; }

Json Browser::version() const { return devtools_version(link_->host, link_->port); }

std::vector<TargetInfo> Browser::tabs() const {
  std::vector<TargetInfo> pages;
  for (auto& t : devtools_targets(link_->host, link_->port)) {
    if (t.type == "page") pages.push_back(std::move(t));
  }
  return pages;
}

std::optional<TargetInfo> Browser::find_tab(const std::string& url_contains) const {
  // An empty search text matches the first tab, since find() then returns 0.
  for (auto& t : tabs()) {
    if (t.url.find(url_contains) != std::string::npos) return t;
  }
  return std::nullopt;
}

Page Browser::page(const TargetInfo& tab) const {
  if (tab.ws_url.empty()) {
    throw TargetClosedError("无法连接该标签页（已关闭或被其他调试程序独占）: " + tab.url);
  }
  Page page = Page::connect(tab.ws_url, tab.id, link_->options);
  // The page shares ownership of the link, so the link outlives this Browser handle, and
  // Page::browser() can build a new one from it.
  page.state()->browser = link_;
  return page;
}

Page Browser::current_page() const {
  auto list = tabs();
  if (list.empty()) return new_page();
  return page(list.front());
}

namespace {

// Percent-escapes reserved characters too, so "about:blank" becomes "about%3Ablank" and a URL's
// own "?" or "&" cannot be mistaken for part of the request. The escaped text belongs to curl and
// must go back through curl_free.
std::string url_escape(const std::string& text) {
  std::string out;
  CURL* curl = curl_easy_init();
  if (!curl) return text;
  if (char* escaped = curl_easy_escape(curl, text.c_str(), static_cast<int>(text.size()))) {
    out = escaped;
    curl_free(escaped);
  }
  curl_easy_cleanup(curl);
  return out;
}

}  // namespace

Page Browser::new_page(const std::string& url) const {
  // Newer Chrome refuses GET on /json/new, hence PUT.
  HttpReply reply =
      devtools_http_request(link_->host, link_->port, "/json/new?" + url_escape(url), Millis(10000), "PUT");
  if (reply.status != 200) {
    throw ConnectError("无法新建标签页: " + (reply.status ? "HTTP " + std::to_string(reply.status) : reply.error));
  }
  Json target = parse_json_or_discarded(reply.body);
  TargetInfo info{json_text(target, "id"), json_text(target, "type"), json_text(target, "title"),
                  json_text(target, "url"), json_text(target, "webSocketDebuggerUrl")};
  return page(info);
}

void Browser::close_tab(const std::string& target_id) const {
  devtools_http_request(link_->host, link_->port, "/json/close/" + target_id, Millis(5000));
}

void Browser::set_download_directory(const fs::path& dir) const {
  // The browser is a separate process with its own working directory, so a relative path must be
  // resolved here.
  fs::path absolute = fs::absolute(dir).lexically_normal();
  std::error_code ec;
  fs::create_directories(absolute, ec);
  link_->set_download_directory(absolute);
}

std::optional<fs::path> Browser::download_directory() const {
  std::lock_guard lock(link_->mutex);
  return link_->download_dir;
}

}  // namespace kavori::browser
