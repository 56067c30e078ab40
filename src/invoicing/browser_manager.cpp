/*
 * Turns the stored port and tax URL into an attached working tab. open_browser drives the rest: it
 * probes the DevTools port, builds and runs a launch command if nothing answers, polls until the
 * port is up, then attaches. The tab is chosen by the host taken from the tax URL, with the
 * current page navigated there as the fallback. page_ is assigned last, so a call that throws
 * leaves the earlier tab in place.
 */
#include "invoicing/browser_manager.hpp"

#include "browser/devtools_http.hpp"
#include "browser/errors.hpp"
#include "core/platform.hpp"

#include <QString>
#include <QStringList>

#include <charconv>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace kavori {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr Millis PROBE_TIMEOUT{1000};
constexpr Millis PROBE_INTERVAL{500};
constexpr Millis LAUNCH_WAIT{15000};
constexpr Millis SETTLE_AFTER_NAVIGATION{3000};

}  // namespace

// from_chars skips no blanks and stops at the first non-digit, hence the trimming first and the
// check that the parse reached the end. " 9333 " gives 9333; "9333x" stops before the x and
// "70000" fails the range, so both give the default.
int chrome_port_from_setting(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535)
    return DEFAULT_CHROME_PORT;
  return port;
}

BrowserManager::BrowserManager(std::string tax_url, int chrome_port, std::optional<fs::path> profile_dir)
    : tax_url_(std::move(tax_url)), chrome_port_(chrome_port), profile_dir_(std::move(profile_dir)) {}

Clock& BrowserManager::clock() const { return clock_ ? *clock_ : default_clock(); }

std::string BrowserManager::tax_host(std::string_view url) {
  std::string_view rest = url;
  auto scheme = rest.find("//");
  if (scheme != std::string_view::npos) rest = rest.substr(scheme + 2);
  rest = rest.substr(0, rest.find('/'));
  rest = rest.substr(0, rest.find(':'));
  return std::string(rest);
}

bool BrowserManager::chrome_alive(int port) { return browser::devtools_alive("127.0.0.1", port, PROBE_TIMEOUT); }

std::optional<fs::path> BrowserManager::find_chrome() { return kavori::find_chrome(); }

std::vector<std::string> BrowserManager::launch_command(const fs::path& chrome) const {
  std::vector<std::string> command{path_to_utf8(chrome), "--remote-debugging-port=" + std::to_string(chrome_port_),
                                   "--no-first-run", "--no-default-browser-check"};
#if defined(__linux__)
  // Chrome refuses to start as root with its sandbox on.
  if (running_as_root()) command.push_back("--no-sandbox");
#endif
  if (profile_dir_) {
    // A failure to create the folder is not raised here; the argument is passed to Chrome either
    // way.
    std::error_code ec;
    fs::create_directories(*profile_dir_, ec);
    command.push_back("--user-data-dir=" + path_to_utf8(*profile_dir_));
  }
  // The URL goes last as a plain argument, so a fresh Chrome opens the tax site itself and the tab
  // lookup after attaching can find it.
  command.push_back(tax_url_);
  return command;
}

void BrowserManager::open_browser() {
  // Cleared before the probe, so a reused Chrome leaves it empty.
  last_launch_command_.clear();
  if (!chrome_alive(chrome_port_)) {
    auto chrome = find_chrome();
    if (!chrome) throw std::runtime_error("未找到谷歌浏览器，请安装谷歌浏览器或设置 CHROME_PATH");
    std::vector<std::string> command = launch_command(*chrome);
    std::cerr << "启动谷歌浏览器: " << path_to_utf8(*chrome) << std::endl;
    last_launch_command_ = command;
    bool started = launcher_ ? launcher_(command) : launch_detached(command);
    // Not fatal by itself: the wait below gives the merchant-facing message.
    if (!started) std::cerr << "谷歌浏览器进程未能启动: " << path_to_utf8(*chrome) << std::endl;
    Clock& c = clock();
    const auto start = c.now();
    bool alive = false;
    // The probe comes before the deadline check, so even a late Chrome gets one last try. A probe
    // can itself take up to a second, so the wait may run slightly past LAUNCH_WAIT.
    while (true) {
      if (chrome_alive(chrome_port_)) {
        alive = true;
        break;
      }
      if (c.since(start) >= LAUNCH_WAIT) break;
      c.sleep_for(PROBE_INTERVAL);
    }
    // The text names 9222 whatever the port: it is the merchant-facing message.
    if (!alive) throw std::runtime_error("谷歌浏览器调试端口 9222 未就绪");
  }

  browser::PageOptions options;
  options.clock = clock_;
  browser::Browser chrome = browser::Browser::attach("127.0.0.1", chrome_port_, options);

  std::optional<browser::TargetInfo> tab;
  try {
    std::string host = tax_host(tax_url_);
    if (!host.empty()) tab = chrome.find_tab(host);
  } catch (const std::exception&) {
    tab.reset();  // a failed lookup counts as no matching tab
  }
  // A matching tab is taken as it stands, without navigating, so the page the merchant has open
  // there is not reloaded.
  if (tab) {
    page_ = chrome.page(*tab);
    return;
  }
  browser::Page current = chrome.current_page();
  try {
    current.navigate(tax_url_);
  } catch (const browser::TimeoutError&) {
    // A slow site keeps loading in the tab; the merchant sees it there.
  }
  clock().sleep_for(SETTLE_AFTER_NAVIGATION);
  page_ = current;
}

bool BrowserManager::launch_detached(const std::vector<std::string>& command) {
  if (command.empty()) return false;
  QStringList args;
  for (size_t i = 1; i < command.size(); ++i) args << QString::fromStdString(command[i]);
  DetachedStart result = start_detached(QString::fromStdString(command.front()), args);
  if (!result.started && !result.error.empty()) std::cerr << result.error << std::endl;
  return result.started;
}

}  // namespace kavori
