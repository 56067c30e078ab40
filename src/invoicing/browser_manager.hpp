#pragma once
// Gives the rest of the client one working tab on the province's tax site:
// makes sure a local Chrome answers on its DevTools port (starting one when
// none does), attaches and picks the tab that shows the tax site. Chrome
// belongs to the merchant: it is never closed or waited for.
#include "browser/browser.hpp"
#include "core/clock.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavori {

inline constexpr int DEFAULT_CHROME_PORT = 9222;
// Setting that moves the DevTools port off the default (so the client does
// not take over another browser that already listens on 9222).
inline constexpr const char* CHROME_PORT_KEY = "chrome_port";
// The port a stored setting names: a whole number 1..65535, blanks around it
// allowed; anything else gives DEFAULT_CHROME_PORT.
int chrome_port_from_setting(std::string_view text);
// The profile folder under the client's data directory.
inline constexpr const char* CHROME_PROFILE_DIR_NAME = "chrome_tax_profile";

class BrowserManager {
 public:
  // Starts a program detached with its output discarded; returns false when
  // it could not be started. Replaceable for tests.
  using Launcher = std::function<bool(const std::vector<std::string>& command)>;

  explicit BrowserManager(std::string tax_url, int chrome_port = DEFAULT_CHROME_PORT,
                          std::optional<std::filesystem::path> profile_dir = std::nullopt);

  // The working tab; nullopt until open_browser succeeded.
  const std::optional<browser::Page>& page() const { return page_; }

  // Makes Chrome available, attaches and selects the working tab (replacing
  // the previous one). Blocks up to about 18 s. Throws std::runtime_error
  // with the merchant-facing messages, or the browser layer's own errors.
  void open_browser();

  const std::string& tax_url() const { return tax_url_; }
  int chrome_port() const { return chrome_port_; }
  const std::optional<std::filesystem::path>& profile_dir() const { return profile_dir_; }
  // The command line of the last launch (empty when Chrome was reused).
  const std::vector<std::string>& last_launch_command() const { return last_launch_command_; }

  // Test seams: the clock of the waits, and the launcher.
  void set_clock(Clock* clock) { clock_ = clock; }
  void set_launcher(Launcher launcher) { launcher_ = std::move(launcher); }

  // The host of a URL: text after the first "//", cut at "/" and then at ":".
  static std::string tax_host(std::string_view url);
  // GET /json/version on 127.0.0.1:port within 1 s answered 200.
  static bool chrome_alive(int port);
  // CHROME_PATH, the Windows install paths, then google-chrome / chromium on PATH.
  static std::optional<std::filesystem::path> find_chrome();
  // The default launcher: detached, output discarded (UTF-8 command line).
  static bool launch_detached(const std::vector<std::string>& command);
  // The launch command line, in its fixed order (creates the profile folder).
  std::vector<std::string> launch_command(const std::filesystem::path& chrome) const;

 private:
  Clock& clock() const;

  std::string tax_url_;
  int chrome_port_;
  std::optional<std::filesystem::path> profile_dir_;
  std::optional<browser::Page> page_;
  std::vector<std::string> last_launch_command_;
  Clock* clock_ = nullptr;
  Launcher launcher_;
};

}  // namespace kavori
