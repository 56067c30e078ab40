/*
 * Drives one browser tab over a DevTools connection: navigation, scripts, lookups, keyboard and
 * mouse input, and downloads. A Page is a handle on a shared State, so its copies use the same
 * connection, time-outs, frame worlds and download directory. Commands go through Page::send with
 * the configured time-out, except the navigation itself, which has its own limit. Script replies
 * are checked by throw_if_exception before their result is used, and lookups are handed to
 * detail::lookup. Input is sent as protocol events, so typed keys land in whatever has the focus.
 */
#include "browser/page.hpp"

#include "browser/connection.hpp"
#include "browser/detail.hpp"
#include "browser/errors.hpp"
#include "browser/lookup.hpp"
#include "browser/scripts.hpp"
#include "core/platform.hpp"

#include <condition_variable>
#include <system_error>

namespace kavori::browser {

namespace fs = std::filesystem;

// Reduces a protocol RemoteObject to plain JSON. Undefined, and objects that carry no value,
// become null, so a caller cannot tell them from a real null.
Json remote_value(const Json& remote_object) {
  if (!remote_object.is_object()) return nullptr;
  std::string type = json_text(remote_object, "type");
  if (type == "undefined") return nullptr;
  if (remote_object.contains("value")) return remote_object["value"];
  if (remote_object.contains("unserializableValue")) {
    // NaN, Infinity, -0 and BigInt have no JSON form.
    std::string text = json_text(remote_object, "unserializableValue");
    // Negative zero is the one case with a usable number; others, such as "NaN" or "10n", become
    // null.
    if (text == "-0") return 0;
    return nullptr;
  }
  return nullptr;
}

// Looks for the error text in three places, from the most to the least specific: the exception's
// description, the thrown value itself, then the general text of the details.
void throw_if_exception(const Json& reply) {
  if (!reply.contains("exceptionDetails")) return;
  const Json& details = reply["exceptionDetails"];
  std::string text;
  if (details.contains("exception")) text = json_text(details["exception"], "description");
  if (text.empty() && details.contains("exception")) {
    // A script may throw something that is not an Error: throw "no stock" has no description, and
    // its value is the message.
    text = json_value_text(remote_value(details["exception"]));
  }
  if (text.empty()) text = json_text(details, "text");
  // The stack trace is noise for a task's failure reason.
  auto at = text.find("\n    at ");
  // Cuts at the first stack frame, so "TypeError: x is null\n    at f (...)" becomes "TypeError: x
  // is null".
  if (at != std::string::npos) text.resize(at);
  throw ScriptError("页面脚本出错: " + text);
}

Page::Page(std::shared_ptr<State> state) : state_(std::move(state)) {}

Page Page::connect(const std::string& ws_url, const std::string& target_id, PageOptions options) {
  auto state = std::make_shared<State>();
  state->options = options;
  // Kept apart from the options so that set_default_timeout can change it later. No browser link
  // is set on this path, which is why the download methods test for one.
  state->element_timeout = options.element_timeout;
  state->target_id = target_id;
  state->conn = CdpConnection::open(ws_url, state->clock());
  return Page(std::move(state));
}

const std::string& Page::target_id() const { return state_->target_id; }

std::shared_ptr<BrowserLink> Page::browser_link() const { return state_->browser; }

CdpConnection& Page::connection() const { return *state_->conn; }

// The time-out here bounds each single command; waiting for an element is bounded separately, in
// lookup.
Json Page::send(const std::string& method, const Json& params) const {
  return state_->conn->send(method, params, state_->options.command_timeout);
}

Clock& Page::clock() const { return state_->clock(); }

Millis Page::default_timeout() const { return state_->element_timeout; }

// Can be const because it changes the shared state, not the handle. Elements hold a Page too, so
// their later lookups also use the new value.
void Page::set_default_timeout(Millis timeout) const { state_->element_timeout = timeout; }

bool Page::is_closed() const { return state_->conn->is_closed(); }

// Closing the tab can cut the connection before the reply arrives, so TargetClosedError counts as
// success; other errors reach the caller.
void Page::close_tab() const {
  try {
    send("Page.close");
  } catch (const TargetClosedError&) {
    // already gone
  }
}

void Page::activate() const { send("Page.bringToFront"); }

namespace {

// Backs url() and title() without running a script in the page. A missing or out-of-range index
// gives an empty object rather than an access outside the list.
Json current_history_entry(const Page& page) {
  Json history = page.send("Page.getNavigationHistory");
  int index = history.value("currentIndex", -1);
  const Json entries = json_array_member(history, "entries");
  if (index < 0 || index >= static_cast<int>(entries.size())) return Json::object();
  return entries[index];
}

}  // namespace

std::string Page::url() const { return json_text(current_history_entry(*this), "url"); }

std::string Page::title() const { return json_text(current_history_entry(*this), "title"); }

// Returns once the document that this call requested has reached "load", or at once for a move
// within the same document. A refused, late or cut-off navigation throws.
void Page::navigate(const std::string& url, std::optional<Millis> timeout) const {
  State& s = *state_;
  {
    // The lock keeps two threads from enabling events at the same time. The flag is set only after
    // both commands succeed, so a failure is tried again by the next navigate.
    std::lock_guard lock(s.mutex);
    if (!s.page_events_enabled) {
      send("Page.enable");
      send("Page.setLifecycleEventsEnabled", {{"enabled", true}});
      s.page_events_enabled = true;
    }
  }
  // Lifecycle events may arrive before navigate's reply: collect from now on.
  struct Seen {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> loaded;  // loader ids that reached "load"
  };
  // The handler holds a reference of its own, so an event still being delivered when navigate
  // returns finds Seen alive.
  auto seen = std::make_shared<Seen>();
  auto token = s.conn->subscribe("Page.lifecycleEvent", [seen](const Json& params) {
    if (json_text(params, "name") != "load") return;
    {
      std::lock_guard lock(seen->mutex);
      // The wanted loader id is known only from the reply, so each id that reaches "load" is kept
      // and compared afterwards.
      seen->loaded.push_back(json_text(params, "loaderId"));
    }
    seen->cv.notify_all();
  });
  // Ends the subscription on each way out of navigate, the throws included.
  struct Unsubscribe {
    CdpConnection& conn;
    std::uint64_t token;
    ~Unsubscribe() { conn.unsubscribe(token); }
  } unsubscribe{*s.conn, token};

  const Millis limit = timeout.value_or(s.options.navigation_timeout);
  // The reply comes once the response commits, so it shares the load's bound.
  Json reply;
  try {
    // Goes to the connection directly, because Page::send would apply the general command time-out
    // instead of this limit.
    reply = s.conn->send("Page.navigate", {{"url", url}}, limit);
  } catch (const TimeoutError&) {
    throw TimeoutError("页面加载超时（" + std::to_string(limit.count()) + " 毫秒）: " + url);
  }
  // A failure such as an unknown host arrives as a normal reply with errorText set, not as a
  // ProtocolError.
  std::string error = json_text(reply, "errorText");
  if (!error.empty()) throw NavigationError("打开网页失败: " + url + "（" + error + "）");
  std::string loader = json_text(reply, "loaderId");
  if (loader.empty()) return;  // same-document navigation: nothing loads

  // Like a command's reply, the load is the browser's work: bounded in real time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The deadline counts from the reply, so the load gets a full limit of its own: at 30000 ms,
  // reply and load together can take close to 60000. The lock is given up during wait_for, which
  // lets the handler add ids.
  std::unique_lock lock(seen->mutex);
  while (true) {
    // The ids are searched before the connection and the clock are tested, so a load that came in
    // just in time still counts.
    for (const auto& id : seen->loaded) {
      if (id == loader) return;
    }
    if (s.conn->is_closed()) {
      throw TargetClosedError("浏览器标签页已关闭或连接已断开（" + s.conn->close_reason() + "）");
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      throw TimeoutError("页面加载超时（" + std::to_string(limit.count()) + " 毫秒）: " + url);
    }
    // Short slices: a closed connection does not notify this waiter.
    seen->cv.wait_for(lock, std::min(std::chrono::duration_cast<Millis>(deadline - now), Millis(50)));
  }
}

// --- scripts ---

namespace {

// Gives the execution context for scripts in a frame, cached by frame id; fresh replaces the
// cached entry. The lock is not held while the browser answers, so two threads may both create a
// world, and the later one stays in the cache.
long long frame_world(Page::State& s, const Page& page, const std::string& frame_id, bool fresh) {
  {
    std::lock_guard lock(s.mutex);
    auto it = s.frame_worlds.find(frame_id);
    if (it != s.frame_worlds.end() && !fresh) return it->second;
  }
  // The parameter name grantUniveralAccess is the protocol's own spelling, so it must stay as it
  // is.
  Json reply = page.send("Page.createIsolatedWorld",
                         {{"frameId", frame_id}, {"worldName", "kavori"}, {"grantUniveralAccess", false}});
  long long id = reply.value("executionContextId", 0LL);
  if (id == 0) throw BrowserError("无法在框架中运行脚本: " + frame_id);
  std::lock_guard lock(s.mutex);
  s.frame_worlds[frame_id] = id;
  return id;
}

// Asks for "context" together with a not-found wording, so an error that merely mentions a context
// does not trigger evaluate's retry.
bool is_missing_context(const ProtocolError& e) {
  std::string what = e.what();
  return what.find("context") != std::string::npos &&
         (what.find("Cannot find") != std::string::npos || what.find("not found") != std::string::npos);
}

}  // namespace

// Returns the result by value after awaiting any promise, so DOM nodes cannot be returned this
// way; call_for_element is the route for those. An empty frame_id means the page's main world.
Json Page::evaluate(std::string_view expression, const std::string& frame_id) const {
  Json params = {
      {"expression", std::string(expression)}, {"returnByValue", true}, {"awaitPromise", true}, {"userGesture", true}};
  Json reply;
  if (frame_id.empty()) {
    reply = send("Runtime.evaluate", params);
  } else {
    // Frames run in an isolated world of their own: the DOM is shared, the
    // page's script globals are not. A world dies when its frame navigates.
    params["contextId"] = frame_world(*state_, *this, frame_id, false);
    try {
      reply = send("Runtime.evaluate", params);
    } catch (const ProtocolError& e) {
      if (!is_missing_context(e)) throw;
      // The cached world is gone, so the expression did not run and can be sent again in a new
      // one. There is one retry; a second failure goes to the caller.
      params["contextId"] = frame_world(*state_, *this, frame_id, true);
      reply = send("Runtime.evaluate", params);
    }
  }
  throw_if_exception(reply);
  return remote_value(reply["result"]);
}

// Builds a call expression and evaluates it: "x => x + 1" with args 2 becomes (x => x +
// 1).apply(null, [2]) and gives 3. As in Element::call, an array is spread over the parameters.
Json Page::call(std::string_view function_declaration, const Json& args, const std::string& frame_id) const {
  Json list = args.is_array() ? args : Json::array({args});
  // The line break keeps a trailing line comment in the function from eating the call.
  std::string expression = "(" + std::string(function_declaration) + "\n).apply(null, " + dump_json(list) + ")";
  return evaluate(expression, frame_id);
}

// Asks for the result by reference, since a node is usable only through its object id. Promises
// are not awaited here, so a function that returns one gives nullopt, as does any other result
// that is not a node.
std::optional<Element> Page::call_for_element(std::string_view function_declaration, const Json& args) const {
  Json list = args.is_array() ? args : Json::array({args});
  std::string expression = "(" + std::string(function_declaration) + "\n).apply(null, " + dump_json(list) + ")";
  Json reply = send("Runtime.evaluate", {{"expression", expression}, {"returnByValue", false}, {"userGesture", true}});
  throw_if_exception(reply);
  const Json result = json_object_member(reply, "result");
  if (json_text(result, "subtype") != "node" || json_text(result, "objectId").empty()) return std::nullopt;
  return Element(*this, json_text(result, "objectId"));
}

std::vector<FrameInfo> Page::frames() const {
  Json reply = send("Page.getFrameTree");
  std::vector<FrameInfo> out;
  // A std::function because the lambda calls itself. It lists only children, so the main frame is
  // left out, and each parent comes before its own children.
  std::function<void(const Json&)> walk = [&](const Json& node) {
    for (const Json& child : json_array_member(node, "childFrames")) {
      const Json frame = json_object_member(child, "frame");
      out.push_back(FrameInfo{json_text(frame, "id"), json_text(frame, "parentId"), json_text(frame, "name"),
                              json_text(frame, "url")});
      walk(child);
    }
  };
  walk(json_object_member(reply, "frameTree"));
  return out;
}

// --- lookups ---

std::optional<Element> Page::find(const Query& query, std::optional<Millis> timeout, WaitFor wait) const {
  // Without an anchor, lookup evaluates in the page and looks again when a navigation replaces the
  // document.
  auto found = detail::lookup(*this, nullptr, "document", query, 1, false, wait, timeout.value_or(default_timeout()));
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::vector<Element> Page::find_all(const Query& query, std::optional<Millis> timeout, WaitFor wait) const {
  return detail::lookup(*this, nullptr, "document", query, 0, true, wait, timeout.value_or(default_timeout()));
}

// Unlike Element::require, this lets the caller choose what to wait for, for instance a visible
// element.
Element Page::require(const Query& query, std::optional<Millis> timeout, WaitFor wait) const {
  auto found = find(query, timeout, wait);
  if (!found) throw ElementNotFoundError("未找到页面元素: " + query.describe());
  return std::move(*found);
}

// --- input ---

namespace {

// key and code follow the DOM's KeyboardEvent; vk is the Windows virtual-key number, which the
// protocol takes on other systems too.
struct KeyDef {
  const char* key;
  const char* code;
  int vk;
  const char* text;  // nullptr for keys that type nothing
};

KeyDef key_def(Key key) {
  switch (key) {
    case Key::Tab:
      return {"Tab", "Tab", 9, nullptr};
    case Key::Enter:
      // The carriage return makes Enter a key that types, so it can break a line or submit a form.
      return {"Enter", "Enter", 13, "\r"};
    case Key::Escape:
      return {"Escape", "Escape", 27, nullptr};
    case Key::Backspace:
      return {"Backspace", "Backspace", 8, nullptr};
    case Key::Delete:
      return {"Delete", "Delete", 46, nullptr};
    case Key::Space:
      return {" ", "Space", 32, " "};
    case Key::ArrowUp:
      return {"ArrowUp", "ArrowUp", 38, nullptr};
    case Key::ArrowDown:
      return {"ArrowDown", "ArrowDown", 40, nullptr};
    case Key::ArrowLeft:
      return {"ArrowLeft", "ArrowLeft", 37, nullptr};
    case Key::ArrowRight:
      return {"ArrowRight", "ArrowRight", 39, nullptr};
    case Key::Home:
      return {"Home", "Home", 36, nullptr};
    case Key::End:
      return {"End", "End", 35, nullptr};
    case Key::PageUp:
      return {"PageUp", "PageUp", 33, nullptr};
    case Key::PageDown:
      return {"PageDown", "PageDown", 34, nullptr};
  }
  return {"", "", 0, nullptr};
}

// Sends a full press, down then up. A key with text goes as keyDown, which also enters the
// character; one without goes as rawKeyDown, which does not.
void dispatch_key(const Page& page, const std::string& key, const std::string& code, int vk, const char* text) {
  Json down = {{"type", text ? "keyDown" : "rawKeyDown"},
               {"key", key},
               {"code", code},
               {"windowsVirtualKeyCode", vk},
               {"nativeVirtualKeyCode", vk}};
  if (text) {
    down["text"] = text;
    down["unmodifiedText"] = text;
  }
  page.send("Input.dispatchKeyEvent", down);
  page.send(
      "Input.dispatchKeyEvent",
      {{"type", "keyUp"}, {"key", key}, {"code", code}, {"windowsVirtualKeyCode", vk}, {"nativeVirtualKeyCode", vk}});
}

void type_ascii(const Page& page, char c) {
  std::string ch(1, c);
  std::string code;
  int vk = 0;
  if (c >= 'a' && c <= 'z') {
    // Virtual-key numbers for letters are those of the capitals: 'a' gives 97 - 97 + 65 = 65 and
    // the code "KeyA". The key and text stay "a", so the case is kept.
    vk = c - 'a' + 'A';
    code = std::string("Key") + static_cast<char>(vk);
  } else if (c >= 'A' && c <= 'Z') {
    vk = c;
    code = std::string("Key") + c;
  } else if (c >= '0' && c <= '9') {
    vk = c;
    code = std::string("Digit") + c;
  } else if (c == ' ') {
    vk = 32;
    code = "Space";
  } else if (c == '.') {
    vk = 190;
    code = "Period";
  } else if (c == '-') {
    vk = 189;
    code = "Minus";
  }
  dispatch_key(page, ch, code, vk, ch.c_str());
}

}  // namespace

void Page::press_key(Key key) const {
  KeyDef def = key_def(key);
  dispatch_key(*this, def.key, def.code, def.vk, def.text);
}

// Printable ASCII is typed key by key and other characters are inserted as text. In UTF-8 each
// byte of a multi-byte character is 0x80 or above, so a run never splits one: "a中b" gives a key,
// one insert of three bytes, and a key.
void Page::type_text(std::string_view text) const {
  std::string run;  // pending non-ASCII text, inserted in one go
  auto flush = [&] {
    if (run.empty()) return;
    send("Input.insertText", {{"text", run}});
    run.clear();
  };
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) {
      // Pending text must go in before the key, or the characters would arrive out of order.
      flush();
      type_ascii(*this, c);
    } else if (c == '\n' || c == '\r') {
      flush();
      press_key(Key::Enter);
    } else if (c == '\t') {
      flush();
      press_key(Key::Tab);
    } else {
      run.push_back(c);
    }
  }
  // Text that ends in non-ASCII characters has no later key to push it out.
  flush();
}

// The move comes first so that the page sees the pointer arrive before the press. buttons is the
// set of buttons held after the event: 1 while the left one is down, 0 once it is released.
void Page::click_at(double x, double y) const {
  send("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}, {"button", "none"}});
  send("Input.dispatchMouseEvent",
       {{"type", "mousePressed"}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 1}, {"clickCount", 1}});
  send("Input.dispatchMouseEvent",
       {{"type", "mouseReleased"}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 0}, {"clickCount", 1}});
}

void Page::hover_at(double x, double y) const {
  send("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}, {"button", "none"}});
}

// --- downloads ---

void Page::set_download_directory(const fs::path& dir) const {
  // The browser is a separate process and may have another working directory, so a relative path
  // could mean a different place there.
  fs::path absolute = fs::absolute(dir).lexically_normal();
  std::error_code ec;
  fs::create_directories(absolute, ec);
  try {
    send("Page.setDownloadBehavior", {{"behavior", "allow"}, {"downloadPath", path_to_utf8(absolute)}});
  } catch (const ProtocolError& e) {
    // The page-level command is deprecated; where it is gone the browser-wide one serves.
    if (e.code() != -32601 || !state_->browser) throw;
    // -32601 is JSON-RPC's "method not found"; other codes, or a page without a browser link,
    // rethrow the error.
    state_->browser->set_download_directory(absolute);
  }
  // Recorded only after the browser accepted the directory, so a failed call leaves the earlier
  // one in place.
  state_->download_dir = absolute;
}

std::optional<fs::path> Page::download_directory() const { return state_->download_dir; }

bool Page::supports_download_naming() const { return state_->browser != nullptr; }

// Needs a browser link and a known directory; the tab's own directory wins over the browser's.
void Page::set_next_download_name(const std::string& file_name) const {
  if (!state_->browser) throw BrowserError("该标签页不支持为下一个下载文件命名（未经浏览器连接打开）");
  std::optional<fs::path> dir = state_->download_dir;
  if (!dir) dir = state_->browser->download_dir;
  if (!dir) throw BrowserError("尚未设置下载目录，无法为下载文件命名");
  // The name must be a bare file name: "report.csv" passes, while "a/b.csv" and ".." throw because
  // they would point outside the directory.
  if (file_name.empty() || file_name.find('/') != std::string::npos || file_name.find('\\') != std::string::npos ||
      file_name == "." || file_name == "..") {
    throw BrowserError("下载文件名无效: " + file_name);
  }
  state_->browser->name_next_download(*dir, file_name);
}

}  // namespace kavori::browser
