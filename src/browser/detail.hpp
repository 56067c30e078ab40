#pragma once
// Shared state behind Browser and Page handles (internal to the browser module).
#include "browser/connection.hpp"
#include "browser/page.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kavori::browser {

// What a page knows of the browser it came from: the endpoint, the lazily
// opened browser-level connection, and the download directory and naming.
struct BrowserLink {
  std::string host;
  int port = 0;
  std::string ws_url;  // the browser target's webSocketDebuggerUrl
  PageOptions options;

  // Closes the connection first: its handlers use the members below.
  ~BrowserLink() {
    if (conn) conn->close();
  }

  std::mutex mutex;
  std::shared_ptr<CdpConnection> conn;
  std::optional<std::filesystem::path> download_dir;

  // Next-download naming: the name waiting for the next download, and the
  // names (with directories) of downloads under way, by download guid.
  struct Naming {
    std::filesystem::path dir;
    std::string name;
    bool replace = false;  // a chosen name replaces a file of that name
  };
  std::optional<Naming> pending_name;
  std::map<std::string, Naming> running;

  Clock& clock() const { return options.clock ? *options.clock : default_clock(); }
  // The browser-level connection (opened on first use). Throws ConnectError.
  std::shared_ptr<CdpConnection> connection();
  void set_download_directory(const std::filesystem::path& dir);
  void name_next_download(const std::filesystem::path& dir, const std::string& name);

 private:
  void on_download_begin(const Json& params);
  void on_download_progress(const Json& params);
};

struct Page::State {
  std::shared_ptr<CdpConnection> conn;
  std::string target_id;
  std::shared_ptr<BrowserLink> browser;
  PageOptions options;
  Millis element_timeout{DEFAULT_ELEMENT_TIMEOUT};
  std::optional<std::filesystem::path> download_dir;

  std::mutex mutex;
  bool page_events_enabled = false;
  std::map<std::string, long long> frame_worlds;  // frame id -> isolated world context id

  Clock& clock() const { return options.clock ? *options.clock : default_clock(); }
};

// Converts a Runtime RemoteObject returned by value into JSON (undefined -> null).
Json remote_value(const Json& remote_object);
// Throws ScriptError when a Runtime reply carries exceptionDetails.
void throw_if_exception(const Json& reply);

}  // namespace kavori::browser
