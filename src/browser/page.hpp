#pragma once
// One browser tab driven over its own DevTools WebSocket. Page and Element are
// cheap handles onto shared state: copies act on the same tab. One caller
// thread per page.
#include "browser/query.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavori::browser {

class Browser;
class CdpConnection;
class Element;
struct BrowserLink;

// Lookups written without a time-out wait this long (the caller may change it per page).
inline constexpr Millis DEFAULT_ELEMENT_TIMEOUT{10000};
// Longest wait for one command's reply.
inline constexpr Millis DEFAULT_COMMAND_TIMEOUT{30000};
// Longest wait for a navigation's load event.
inline constexpr Millis DEFAULT_NAVIGATION_TIMEOUT{30000};
// Pause between two looks of a waiting lookup.
inline constexpr Millis LOOKUP_POLL_INTERVAL{100};

enum class Key {
  Tab,
  Enter,
  Escape,
  Backspace,
  Delete,
  Space,
  ArrowUp,
  ArrowDown,
  ArrowLeft,
  ArrowRight,
  Home,
  End,
  PageUp,
  PageDown,
};

struct FrameInfo {
  std::string id;
  std::string parent_id;
  std::string name;
  std::string url;
};

// A box in viewport CSS pixels.
struct Box {
  double x = 0, y = 0, width = 0, height = 0;
  double center_x() const { return x + width / 2; }
  double center_y() const { return y + height / 2; }
};

struct PageOptions {
  Clock* clock = nullptr;  // default_clock() when null
  Millis element_timeout = DEFAULT_ELEMENT_TIMEOUT;
  Millis command_timeout = DEFAULT_COMMAND_TIMEOUT;
  Millis navigation_timeout = DEFAULT_NAVIGATION_TIMEOUT;
};

class Page {
 public:
  // Connects to a page target's WebSocket (webSocketDebuggerUrl). Prefer
  // Browser::page(), which also links the page to its browser.
  static Page connect(const std::string& ws_url, const std::string& target_id, PageOptions options = {});

  const std::string& target_id() const;
  // The browser this page was opened through (nullopt for Page::connect).
  std::optional<Browser> browser() const;
  std::shared_ptr<BrowserLink> browser_link() const;

  // --- where the tab stands ---
  // Current URL from the navigation history (works while a script is busy).
  std::string url() const;
  std::string title() const;
  // Navigates and waits for the load event (same-document navigations return
  // at once). Throws NavigationError when the browser reports a failure.
  void navigate(const std::string& url, std::optional<Millis> timeout = {}) const;
  // Brings the tab to the front.
  void activate() const;

  // --- lookups: nothing found within the time-out gives nullopt / empty ---
  // Lookups search the main document (not frames). Every wait is measured on
  // the page's Clock, looking again every LOOKUP_POLL_INTERVAL; a time-out of
  // 0 looks once.
  std::optional<Element> find(const Query& query, std::optional<Millis> timeout = {},
                              WaitFor wait = WaitFor::Present) const;
  // Waits until at least one element matches, then returns all matching ones.
  std::vector<Element> find_all(const Query& query, std::optional<Millis> timeout = {},
                                WaitFor wait = WaitFor::Present) const;
  // Like find, but throws ElementNotFoundError naming the query.
  Element require(const Query& query, std::optional<Millis> timeout = {}, WaitFor wait = WaitFor::Present) const;

  // --- scripts: results come back as JSON (boolean, text, number, list, map, null) ---
  // An expression evaluated in the page, or in one frame (frame id from frames()).
  // Promises are awaited. Throws ScriptError with the script's error text.
  // Page scripts run in the page's own world. Frame scripts run in an
  // isolated world of that frame: same DOM, none of the page's script
  // globals (this avoids enabling the Runtime domain, which sites can detect).
  Json evaluate(std::string_view expression, const std::string& frame_id = {}) const;
  // A function declaration ("function (a, b) {...}" or "(a, b) => ...") called
  // with args (a JSON array) as its arguments; values never become script text.
  Json call(std::string_view function_declaration, const Json& args = Json::array(),
            const std::string& frame_id = {}) const;
  // Like call in the page itself, for a function that answers with an
  // element: that element, or none when it answers with anything else.
  std::optional<Element> call_for_element(std::string_view function_declaration,
                                          const Json& args = Json::array()) const;
  // Every frame below the main frame, depth first in document order.
  std::vector<FrameInfo> frames() const;

  // --- input into the page ---
  // A real mouse click (move, press, release) at a viewport point.
  void click_at(double x, double y) const;
  void hover_at(double x, double y) const;
  // A key press into whatever element has the focus (Tab moves the focus).
  void press_key(Key key) const;
  // Text into the focused element: ASCII as key events, other text inserted
  // as the browser's IME would.
  void type_text(std::string_view text) const;

  // --- downloads ---
  // Where this page's downloads are saved (created when missing). The
  // browser-wide setting goes through Browser::set_download_directory.
  void set_download_directory(const std::filesystem::path& dir) const;
  // The directory last set through this page (nullopt when never set).
  std::optional<std::filesystem::path> download_directory() const;
  // True when the page can name its next download (it was opened through a Browser).
  bool supports_download_naming() const;
  // The next download of the browser is saved as `file_name` in the download
  // directory. Chrome itself cannot be told a file name: the file is saved
  // under its download id and renamed when the download completes. Throws
  // BrowserError when no download directory was set or there is no browser link.
  void set_next_download_name(const std::string& file_name) const;

  // --- settings and state ---
  Millis default_timeout() const;
  void set_default_timeout(Millis timeout) const;
  Clock& clock() const;
  bool is_closed() const;
  // Closes the tab itself (not only the connection).
  void close_tab() const;

  CdpConnection& connection() const;
  // A raw command on this page's session (for what the handle does not cover).
  Json send(const std::string& method, const Json& params = Json::object()) const;

  struct State;
  explicit Page(std::shared_ptr<State> state);
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kavori::browser

#include "browser/element.hpp"
