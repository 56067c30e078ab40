#pragma once
// A Chrome instance reached over its DevTools port: its tabs and the
// browser-wide settings. The browser-level WebSocket is opened on first use.
#include "browser/devtools_http.hpp"
#include "browser/page.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavori::browser {

struct BrowserLink;

class Browser {
 public:
  // Attaches to host:port (checks /json/version). Throws ConnectError.
  static Browser attach(const std::string& host, int port, PageOptions options = {});

  const std::string& host() const;
  int port() const;
  Json version() const;

  // Page targets (tabs), in the browser's own order (most recently used first).
  std::vector<TargetInfo> tabs() const;
  // The first tab whose URL contains the text.
  std::optional<TargetInfo> find_tab(const std::string& url_contains) const;
  // Connects to a tab. Throws TargetClosedError when it is gone.
  Page page(const TargetInfo& tab) const;
  // The first tab (opening one on about:blank when there is none).
  Page current_page() const;
  Page new_page(const std::string& url = "about:blank") const;
  void close_tab(const std::string& target_id) const;

  // Browser-wide download directory (created when missing).
  void set_download_directory(const std::filesystem::path& dir) const;
  std::optional<std::filesystem::path> download_directory() const;

  const std::shared_ptr<BrowserLink>& link() const { return link_; }
  explicit Browser(std::shared_ptr<BrowserLink> link);

 private:
  std::shared_ptr<BrowserLink> link_;
};

}  // namespace kavori::browser
