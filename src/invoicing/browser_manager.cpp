#include "invoicing/browser_manager.hpp"

#include "browser/devtools_http.hpp"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <system_error>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace kavori {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr Millis PROBE_TIMEOUT{1000};
constexpr Millis PROBE_INTERVAL{500};
constexpr Millis LAUNCH_WAIT{15000};
constexpr Millis SETTLE_AFTER_NAVIGATION{3000};

bool is_file(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec);
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

#ifndef _WIN32
std::optional<fs::path> on_path(const std::string& program) {
  std::string path = env_text("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty()) {
      fs::path candidate = fs::path(dir) / program;
      if (is_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}
#endif

}  // namespace

BrowserManager::BrowserManager(std::string tax_url, int chrome_port,
                               std::optional<fs::path> profile_dir)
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

bool BrowserManager::chrome_alive(int port) {
  return browser::devtools_alive("127.0.0.1", port, PROBE_TIMEOUT);
}

std::optional<fs::path> BrowserManager::find_chrome() {
  std::vector<fs::path> candidates;
  if (std::string env = env_text("CHROME_PATH"); !env.empty()) candidates.emplace_back(env);
  candidates.emplace_back(R"(C:\Program Files\Google\Chrome\Application\chrome.exe)");
  candidates.emplace_back(R"(C:\Program Files (x86)\Google\Chrome\Application\chrome.exe)");
  std::string home = env_text("USERPROFILE");
  if (home.empty()) home = env_text("HOME");
  if (!home.empty()) {
    candidates.push_back(fs::path(home) / "AppData" / "Local" / "Google" / "Chrome" / "Application" /
                         "chrome.exe");
  }
  for (const auto& c : candidates) {
    if (is_file(c)) return c;
  }
#ifndef _WIN32
  for (const char* program : {"google-chrome", "chromium"}) {
    if (auto found = on_path(program)) return found;
  }
#endif
  return std::nullopt;
}

std::vector<std::string> BrowserManager::launch_command(const fs::path& chrome) const {
  std::vector<std::string> command{chrome.string(),
                                   "--remote-debugging-port=" + std::to_string(chrome_port_),
                                   "--no-first-run", "--no-default-browser-check"};
#if defined(__linux__)
  // Chrome refuses to start as root with its sandbox on.
  if (::geteuid() == 0) command.push_back("--no-sandbox");
#endif
  if (profile_dir_) {
    std::error_code ec;
    fs::create_directories(*profile_dir_, ec);
    command.push_back("--user-data-dir=" + profile_dir_->string());
  }
  command.push_back(tax_url_);
  return command;
}

void BrowserManager::open_browser() {
  last_launch_command_.clear();
  if (!chrome_alive(chrome_port_)) {
    auto chrome = find_chrome();
    if (!chrome) throw std::runtime_error("未找到谷歌浏览器，请安装谷歌浏览器或设置 CHROME_PATH");
    std::vector<std::string> command = launch_command(*chrome);
    std::cerr << "启动谷歌浏览器: " << chrome->string() << std::endl;
    last_launch_command_ = command;
    bool started = launcher_ ? launcher_(command) : start_detached(command);
    if (!started) std::cerr << "谷歌浏览器进程未能启动: " << chrome->string() << std::endl;
    Clock& c = clock();
    const auto start = c.now();
    bool alive = false;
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
  if (tab) {
    page_ = chrome.page(*tab);
    return;
  }
  browser::Page current = chrome.current_page();
  current.navigate(tax_url_);
  clock().sleep_for(SETTLE_AFTER_NAVIGATION);
  page_ = current;
}

bool start_detached(const std::vector<std::string>& command) {
  if (command.empty()) return false;
  QProcess process;
  process.setProgram(QString::fromStdString(command.front()));
  QStringList args;
  for (size_t i = 1; i < command.size(); ++i) args << QString::fromStdString(command[i]);
  process.setArguments(args);
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  return process.startDetached();
}

}  // namespace kavori
