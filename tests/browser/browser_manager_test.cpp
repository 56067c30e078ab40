// BrowserManager against real headless Chromium: reuse, launch, tab choice.
#include "invoicing/browser_manager.hpp"

#include "browser_fixture.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

using namespace std::chrono_literals;
using namespace kavori;
using kavori::test::ChromiumProcess;
using kavori::test::eventually;
using kavori::test::PageServer;
using kavori::test::TempDir;
namespace fs = std::filesystem;

namespace {

// The body text matters: the reuse test looks it up to show that the page it was handed can be
// queried.
const char* TAX_PAGE = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>税务</title></head>
<body><p>电子税务局</p></body></html>)HTML";
const char* OTHER_PAGE = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>其他</title></head>
<body><p>别的网页</p></body></html>)HTML";

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // Takes the old value before changing anything; std::nullopt removes the variable. Only the
  // pointer to the name is kept, so pass a literal or another string that outlives the object.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // Nested objects for one variable unwind in reverse order, so each puts back what it found. A
  // variable that was not set before is removed again, not left empty.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty optional means the variable was not set, which differs from being set to an empty
  // string.
  std::optional<std::string> old_;
};

void write_script(const fs::path& path, const std::string& text) {
  // The temporary stream closes here, before the mode is changed; a script still open for writing
  // could not be executed.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

// A file that cannot be opened gives an empty list, so callers check for that before using front()
// or back().
std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Counts page targets only. DevTools also lists others, such as workers, which would upset the
// tests' tab counts.
std::vector<std::string> page_tabs(int port) {
  std::vector<std::string> urls;
  for (auto& t : browser::devtools_targets("127.0.0.1", port)) {
    if (t.type == "page") urls.push_back(t.url);
  }
  return urls;
}

// Covers addresses with and without a scheme, since the host must come out the same; an empty
// address gives an empty host.
TEST(BrowserManagerUnit, TaxHostDropsSchemePortAndPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://dppt.shanghai.chinatax.gov.cn:8443/blue-invoice-makeout/invoice-makeout",
       "dppt.shanghai.chinatax.gov.cn"},
      {"http://localhost:8765/tax/index.html", "localhost"},
      {"https://etax.example.cn", "etax.example.cn"},
      {"etax.example.cn/path/x", "etax.example.cn"},
      {"etax.example.cn:99", "etax.example.cn"},
      {"", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(BrowserManager::tax_host(url), host) << url;
}

// Spaces around the number are accepted and the valid range is 1 to 65535. Text that merely begins
// with digits is refused whole: "92a2" gives the default, not 92.
TEST(BrowserManagerUnit, PortSettingFallsBackToTheDefault) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"9333", 9333},
      {" 9444 ", 9444},
      {"1", 1},
      {"65535", 65535},
      {"", DEFAULT_CHROME_PORT},
      {"0", DEFAULT_CHROME_PORT},
      {"65536", DEFAULT_CHROME_PORT},
      {"-5", DEFAULT_CHROME_PORT},
      {"92a2", DEFAULT_CHROME_PORT},
      {"9222.5", DEFAULT_CHROME_PORT},
      {"端口", DEFAULT_CHROME_PORT},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(chrome_port_from_setting(text), port) << text;
}

TEST(BrowserManagerUnit, LaunchCommandKeepsItsOrder) {
  TempDir tmp("kavori-manager");
  // The "data" folder does not exist yet, so launch_command has to create the parent as well as
  // the profile folder.
  fs::path profile = tmp.path() / "data" / CHROME_PROFILE_DIR_NAME;
  BrowserManager manager("https://etax.example.cn/login", DEFAULT_CHROME_PORT, profile);
  auto command = manager.launch_command("/opt/chrome/chrome");
  // Stops the test before the fixed positions are read: four arguments at the front and two at the
  // back.
  ASSERT_GE(command.size(), 6u);
  EXPECT_EQ(command[0], "/opt/chrome/chrome");
  EXPECT_EQ(command[1], "--remote-debugging-port=9222");
  EXPECT_EQ(command[2], "--no-first-run");
  EXPECT_EQ(command[3], "--no-default-browser-check");
  // Counted from the end because optional flags may sit between the fixed front and the last two
  // arguments.
  EXPECT_EQ(command[command.size() - 2], "--user-data-dir=" + profile.string());
  EXPECT_EQ(command.back(), "https://etax.example.cn/login");
  EXPECT_TRUE(fs::is_directory(profile));
  // Chromium refuses to start as root with its sandbox on, so the flag must be there for root and
  // absent for everyone else.
  bool no_sandbox = std::find(command.begin(), command.end(), "--no-sandbox") != command.end();
  EXPECT_EQ(no_sandbox, ::geteuid() == 0);

  BrowserManager without_profile("https://etax.example.cn/", 9333);
  auto plain = without_profile.launch_command("chrome");
  EXPECT_EQ(plain[1], "--remote-debugging-port=9333");
  for (const auto& arg : plain) EXPECT_EQ(arg.rfind("--user-data-dir=", 0), std::string::npos);
}

TEST(BrowserManagerUnit, FindsChromeThroughChromePathThenPath) {
  TempDir tmp("kavori-find-chrome");
  fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  fs::path custom = tmp.path() / "my-chrome";
  write_script(custom, "#!/bin/sh\n");
  write_script(bin / "chromium", "#!/bin/sh\n");
  // PATH holds nothing but the test's folder, so a Chromium installed on the machine cannot be
  // found through it.
  ScopedEnv path("PATH", bin.string());
  {
    ScopedEnv chrome("CHROME_PATH", custom.string());
    EXPECT_EQ(BrowserManager::find_chrome(), custom);
  }
  {
    // a CHROME_PATH that does not exist is skipped
    ScopedEnv chrome("CHROME_PATH", (tmp.path() / "missing-chrome").string());
    // The search goes on to PATH and does not end at the bad setting.
    EXPECT_EQ(BrowserManager::find_chrome(), bin / "chromium");
  }
  {
    ScopedEnv chrome("CHROME_PATH", std::nullopt);
    // Shadows the outer PATH for this block and restores it at the end. HOME is moved too, so the
    // user's own folder cannot influence the result.
    ScopedEnv empty_path("PATH", (tmp.path() / "nowhere").string());
    ScopedEnv home("HOME", tmp.path().string());
    EXPECT_FALSE(BrowserManager::find_chrome().has_value());

    // A free port means no running browser answers there, so open_browser must look for a program
    // to launch and fail.
    BrowserManager manager("http://localhost:1/", kavori::test::free_tcp_port());
    try {
      manager.open_browser();
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "未找到谷歌浏览器，请安装谷歌浏览器或设置 CHROME_PATH");
    }
  }
}

TEST(BrowserManagerUnit, SilentPortAfterLaunchFailsWithTheFixedMessage) {
  TempDir tmp("kavori-silent");
  fs::path fake = tmp.path() / "fake-chrome";
  // The script is never run, because the launcher below replaces the real start; it just has to
  // exist for CHROME_PATH to be accepted.
  write_script(fake, "#!/bin/sh\nexit 0\n");
  ScopedEnv chrome("CHROME_PATH", fake.string());
  // With factor 0 the waits take no real time, yet the clock still moves on by what was asked, so
  // the 15 s limit can be checked at once.
  ScaledClock fast(0.0);
  BrowserManager manager("http://localhost:1/", kavori::test::free_tcp_port());
  manager.set_clock(&fast);
  int launches = 0;
  // Reports a successful start without starting anything, so the port stays silent and
  // open_browser has to run into its time limit.
  manager.set_launcher([&](const std::vector<std::string>& command) {
    ++launches;
    EXPECT_EQ(command.front(), fake.string());
    return true;
  });
  auto start = fast.now();
  try {
    manager.open_browser();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // The expected text is constant: it does not follow the port that was given to the manager.
    EXPECT_STREQ(e.what(), "谷歌浏览器调试端口 9222 未就绪");
  }
  EXPECT_EQ(launches, 1);
  // Giving up sooner would fail slow machines where Chrome needs several seconds to open its port.
  EXPECT_GE(fast.since(start), 15000ms);
  EXPECT_FALSE(manager.page().has_value());
}

// Each test gets its own page server. A ChromiumProcess local to a test body ends before the
// fixture is destroyed, so its open connections do not hold up the server's stop.
class BrowserManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<PageServer>(
        std::map<std::string, std::string>{{"/tax/index.html", TAX_PAGE}, {"/other.html", OTHER_PAGE}});
  }
  // The tax site is served as "localhost", other pages as 127.0.0.1: tabs are told apart by host.
  std::string tax_url() const { return server_->url("/tax/index.html", "localhost"); }
  std::unique_ptr<PageServer> server_;
};

TEST_F(BrowserManagerTest, ReusesARunningChromeAndPicksTheTaxTab) {
  ChromiumProcess chromium;
  {
    // Sets up two tabs: the first shows the other page, the second the tax page. The block ends
    // the test's own browser object before the manager attaches.
    auto b = browser::Browser::attach(chromium.host(), chromium.port());
    b.current_page().navigate(server_->url("/other.html"));
    browser::Page tax = b.new_page(server_->url("/tax/index.html", "localhost"));
    ASSERT_TRUE(eventually([&] { return tax.url() == tax_url(); }));
  }
  // The manager chooses from the tab list, so the list must have settled at two pages before it
  // looks.
  ASSERT_TRUE(eventually([&] { return page_tabs(chromium.port()).size() == 2; }));

  // Same host as the open tab but a different path, so a match can come from the host alone. Had
  // the manager navigated, the tab's address would change to this path and the check below would
  // fail.
  BrowserManager manager(server_->url("/tax/some/deeper/path", "localhost"), chromium.port());
  RealClock real;
  manager.set_clock(&real);
  int launches = 0;
  manager.set_launcher([&](const std::vector<std::string>&) {
    ++launches;
    return true;
  });
  manager.open_browser();
  EXPECT_EQ(launches, 0);
  // Stays empty when a running browser is reused.
  EXPECT_TRUE(manager.last_launch_command().empty());
  ASSERT_TRUE(manager.page().has_value());
  browser::Page page = *manager.page();
  // the tab that already shows the host is taken as it is, without navigating
  EXPECT_EQ(page.url(), tax_url());
  EXPECT_EQ(page_tabs(chromium.port()).size(), 2u);
  EXPECT_TRUE(page.find(browser::by::contains_text("电子税务局"), 2000ms).has_value());
}

TEST_F(BrowserManagerTest, NavigatesTheCurrentTabWhenNoTabShowsTheSite) {
  ChromiumProcess chromium;
  browser::Browser::attach(chromium.host(), chromium.port()).current_page().navigate(server_->url("/other.html"));
  ScaledClock fast(0.0);
  BrowserManager manager(tax_url(), chromium.port());
  manager.set_clock(&fast);
  auto start = fast.now();
  manager.open_browser();
  EXPECT_GE(fast.since(start), 3000ms);  // the settle pause after navigating
  ASSERT_TRUE(manager.page().has_value());
  browser::Page page = *manager.page();
  EXPECT_EQ(page.url(), tax_url());
  // Still one tab: the current one was navigated and no new one opened.
  EXPECT_EQ(page_tabs(chromium.port()).size(), 1u);

  // a second call replaces the working page with the tab that now matches
  manager.open_browser();
  // The same target id shows that the second call found the tab it had navigated before, now by
  // its host.
  EXPECT_EQ(manager.page()->target_id(), page.target_id());
}

TEST_F(BrowserManagerTest, LaunchesChromeThroughChromePath) {
  TempDir tmp("kavori-launch");
  fs::path args_file = tmp.path() / "args.txt";
  fs::path pid_file = tmp.path() / "pid.txt";
  fs::path wrapper = tmp.path() / "chrome-wrapper";
  std::string flags;
  // The manager's command does not carry the flags the test environment needs, so the wrapper adds
  // them.
  for (const auto& f : ChromiumProcess::standard_flags()) flags += " " + f;
  // Writes its process id, then the manager's arguments one per line, and then becomes Chromium.
  // exec keeps the process id, so the file names the browser itself, and the added flags do not
  // show up in the recorded arguments.
  write_script(wrapper,
               "#!/bin/sh\n"
               "echo $$ > '" +
                   pid_file.string() +
                   "'\n"
                   "for a in \"$@\"; do echo \"$a\"; done > '" +
                   args_file.string() +
                   "'\n"
                   "exec /usr/bin/chromium" +
                   flags + " \"$@\"\n");
  ScopedEnv chrome("CHROME_PATH", wrapper.string());
  fs::path profile = tmp.path() / "data" / CHROME_PROFILE_DIR_NAME;
  const int port = kavori::test::free_tcp_port();
  BrowserManager manager(tax_url(), port, profile);
  RealClock real;  // Chrome starts in real time
  manager.set_clock(&real);

  // Declared after the temporary folder and the manager, so it is destroyed before them: the id
  // file can still be read, and Chrome has been told to stop before its profile is deleted. It
  // also runs when an ASSERT leaves the test early.
  struct Reaper {
    fs::path pid_file;
    int port;
    ~Reaper() {
      // The client never closes Chrome; the test does, by the id the wrapper wrote.
      std::ifstream in(pid_file);
      pid_t pid = 0;
      // A missing or empty file means the wrapper never ran. An id of 0 or below must not reach
      // kill, which would signal a whole group of processes.
      if (in >> pid && pid > 0) {
        ::kill(pid, SIGTERM);
        // A silent port is taken as the sign that Chrome has ended. If it still answers after 5 s,
        // it is killed outright.
        if (!eventually([&] { return !browser::devtools_alive("127.0.0.1", port, 200ms); }, 5000ms)) {
          ::kill(pid, SIGKILL);
        }
      }
    }
  } reaper{pid_file, port};

  manager.open_browser();
  ASSERT_TRUE(manager.page().has_value());
  auto args = read_lines(args_file);
  ASSERT_FALSE(args.empty());
  // The script's "$@" leaves out the program name, so the first recorded line is the command's
  // second element.
  EXPECT_EQ(args.front(), "--remote-debugging-port=" + std::to_string(port));
  EXPECT_NE(std::find(args.begin(), args.end(), "--no-first-run"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "--user-data-dir=" + profile.string()), args.end());
  EXPECT_EQ(args.back(), tax_url());
  EXPECT_TRUE(fs::is_directory(profile));
  // Unlike the recorded arguments, this command starts with the program.
  EXPECT_EQ(manager.last_launch_command().front(), wrapper.string());
  // The page may still be loading when open_browser returns, so the address is polled.
  ASSERT_TRUE(eventually([&] { return manager.page()->url() == tax_url(); }));
}

}  // namespace
