// Scripts, frames, navigation, downloads and failures of the DevTools layer.
#include "browser_fixture.hpp"

#include "core/clock.hpp"

#include <atomic>
#include <fstream>

using namespace std::chrono_literals;
using namespace kavori;
using namespace kavori::browser;
using kavori::test::ChromiumProcess;
using kavori::test::DevToolsTest;
using kavori::test::eventually;
using kavori::test::PageServer;
using kavori::test::TempDir;
namespace fs = std::filesystem;

namespace {

// The link changes only the fragment of the address, which allows a navigation without a new
// document. #p serves as the mark that this page is loaded.
const char* PLAIN_PAGE = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>普通页面</title></head>
<body><p id="p">正文</p><a id="hash" href="#part">跳转</a></body></html>)HTML";

// The first frame loads its content from the server, the second carries it in srcdoc. Each holds a
// class that the other lacks, t-dialog and x, so a script's result tells which frame it ran in.
const char* FRAME_PAGE = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>frames</title></head>
<body><p>外层页面</p>
<iframe id="f1" name="first" src="/inner.html"></iframe>
<iframe id="f2" name="second" srcdoc="<p class='x'>第二个框架</p>"></iframe>
</body></html>)HTML";

const char* INNER_PAGE = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head>
<body><div class="t-dialog">框架内对话框</div></body></html>)HTML";

const char* DOWNLOAD_PAGE = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head>
<body><a id="dl" href="/file.pdf">发票下载PDF</a></body></html>)HTML";

// Serves both as the response body and as the measure for a complete download, by size and by
// content.
const std::string PDF_BODY = "%PDF-1.4\n% kavori test file\n%%EOF\n";

class SessionTest : public DevToolsTest {
 protected:
  static void SetUpTestSuite() {
    start_suite({{"/plain.html", PLAIN_PAGE},
                 {"/frames.html", FRAME_PAGE},
                 {"/inner.html", INNER_PAGE},
                 {"/download.html", DOWNLOAD_PAGE}});
    // This route is added directly because it needs a header of its own. Content-Disposition with
    // attachment makes the browser save the PDF instead of showing it, and supplies the name used
    // when the test sets none.
    server_->server().Get("/file.pdf", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"site-name.pdf\"");
      res.set_content(PDF_BODY, "application/pdf");
    });
  }
  void SetUp() override { open_first_page("/plain.html"); }
  // With the error_code overload a missing directory gives an empty list instead of an exception.
  // The names are sorted because the iteration order is unspecified.
  static std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string read(const fs::path& file) {
    // Binary mode keeps line ends untouched, so the content can be compared byte for byte.
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

TEST_F(SessionTest, ScriptResultsOfEveryKind) {
  EXPECT_EQ(page_->evaluate("1 + 1 === 2"), Json(true));
  EXPECT_EQ(page_->evaluate("document.getElementById('p').textContent"), Json("正文"));
  EXPECT_EQ(page_->evaluate("6 * 7"), Json(42));
  EXPECT_EQ(page_->evaluate("[1, '二', false]"), Json::parse(R"([1, "二", false])"));
  // The parentheses make the braces an object literal; at the start of a script they would open a
  // block.
  EXPECT_EQ(page_->evaluate("({status: 'absent', text: '', clicked: false})"),
            Json::parse(R"({"status": "absent", "text": "", "clicked": false})"));
  // Both undefined and null arrive as JSON null, so a caller cannot tell them apart.
  EXPECT_TRUE(page_->evaluate("undefined").is_null());
  EXPECT_TRUE(page_->evaluate("null").is_null());
  // A promise is awaited, and its resolved value is returned.
  EXPECT_EQ(page_->evaluate("Promise.resolve('later')"), Json("later"));

  // arguments arrive as values, whatever they contain
  Json args = Json::array({"*蔬菜*蔬菜", "'); throw new Error('x'); ('", Json::array({"普通发票", "\"引号\""}), 8480});
  // Each entry of the outer array becomes one parameter, so the nested array arrives whole as c.
  // The second string would break out of the call if it were pasted into the source; getting it
  // back unchanged shows that it was passed as data.
  EXPECT_EQ(page_->call("function (a, b, c, d) { return [a, b, c, d]; }", args), args);
  EXPECT_EQ(page_->call("(t) => document.body.innerText.includes(t)", Json::array({"正文"})), Json(true));
}

TEST_F(SessionTest, ScriptErrorsCarryTheScriptsText) {
  try {
    page_->evaluate("throw new Error('找不到按钮')");
    FAIL() << "no error";
  } catch (const ScriptError& e) {
    EXPECT_NE(std::string(e.what()).find("找不到按钮"), std::string::npos) << e.what();
  }
  // A syntax error, a failure at run time and a rejected promise all surface as the same exception
  // type.
  EXPECT_THROW(page_->evaluate("this is not javascript"), ScriptError);
  EXPECT_THROW(page_->call("function () { return missing_name; }"), ScriptError);
  EXPECT_THROW(page_->evaluate("Promise.reject(new Error('rejected'))"), ScriptError);
  auto p = page_->require(by::css("#p"));
  EXPECT_THROW(p.call("function () { throw new Error('on element'); }"), ScriptError);
}

TEST_F(SessionTest, FramesAreListedAndScriptsRunInOne) {
  page_->navigate(server_->url("/frames.html"));
  std::vector<FrameInfo> frames;
  // Frames may attach after navigate returns, so the list is polled until both are there. The
  // lambda writes to the outer variable, which then holds the complete list for the checks below.
  ASSERT_TRUE(eventually([&] {
    frames = page_->frames();
    return frames.size() == 2;
  }));
  EXPECT_EQ(frames[0].name, "first");
  EXPECT_NE(frames[0].url.find("/inner.html"), std::string::npos);
  EXPECT_EQ(frames[1].name, "second");
  const char* has_dialog = "document.querySelector('.t-dialog') !== null";
  // Without a frame id the script runs in the outer document, and querySelector does not look into
  // iframes.
  EXPECT_EQ(page_->evaluate(has_dialog), Json(false));
  // A frame can be listed before its content has loaded, so this is polled too; the later reads
  // rely on the dialog being present.
  ASSERT_TRUE(eventually([&] { return page_->evaluate(has_dialog, frames[0].id) == Json(true); }));
  EXPECT_EQ(page_->evaluate(has_dialog, frames[1].id), Json(false));
  EXPECT_EQ(page_->call("(sel) => document.querySelector(sel).textContent", Json::array({".t-dialog"}), frames[0].id),
            Json("框架内对话框"));
  EXPECT_EQ(page_->call("(sel) => document.querySelector(sel).textContent", Json::array({".x"}), frames[1].id),
            Json("第二个框架"));

  // a frame that navigated gets a fresh script world
  page_->evaluate("document.getElementById('f1').src = '/plain.html'");
  // While the frame changes documents a call may fail, which counts as not yet. The id taken
  // before the navigation is still used, and #p exists only in the new content, so true means that
  // the script ran there.
  ASSERT_TRUE(eventually([&] {
    try {
      return page_->evaluate("document.getElementById('p') !== null", frames[0].id) == Json(true);
    } catch (const BrowserError&) {
      return false;
    }
  }));
  // An unknown id must raise an error; falling back to the outer document would make this script
  // succeed.
  EXPECT_THROW(page_->evaluate("1", "no-such-frame"), BrowserError);
}

TEST_F(SessionTest, NavigationUrlTitleAndTabs) {
  EXPECT_EQ(page_->url(), server_->url("/plain.html"));
  EXPECT_EQ(page_->title(), "普通页面");
  page_->require(by::css("#hash")).click();
  // The click returns without a promise that the address has already changed, hence the polling.
  ASSERT_TRUE(eventually([&] { return page_->url() == server_->url("/plain.html#part"); }));
  page_->navigate(server_->url("/plain.html#other"));  // same document: nothing loads
  ASSERT_TRUE(eventually([&] { return page_->url() == server_->url("/plain.html#other"); }));

  // a port nobody listens on
  int dead_port = kavori::test::free_tcp_port();
  // A failed load is raised as an exception, so a caller does not go on with an error page
  // unawares.
  EXPECT_THROW(page_->navigate("http://127.0.0.1:" + std::to_string(dead_port) + "/"), NavigationError);

  Page second = browser_->new_page(server_->url("/download.html"));
  ASSERT_TRUE(eventually([&] { return browser_->find_tab("/download.html").has_value(); }));
  auto found = browser_->find_tab("/download.html");
  // The id links the entry in the tab list to the Page object, and close_tab below takes the same
  // id.
  EXPECT_EQ(found->id, second.target_id());
  EXPECT_FALSE(browser_->find_tab("no-such-page").has_value());
  browser_->close_tab(second.target_id());
  ASSERT_TRUE(eventually([&] { return !browser_->find_tab("/download.html").has_value(); }));
}

TEST_F(SessionTest, DownloadLandsInTheDirectorySetAndCanBeNamed) {
  TempDir dir("kavori-download");
  fs::path staging = dir.path() / ".download_inbox";
  page_->navigate(server_->url("/download.html"));
  page_->set_download_directory(staging);
  // browser() returns an optional, so it is checked before it is dereferenced in the next step.
  ASSERT_TRUE(page_->browser().has_value());
  page_->browser()->set_download_directory(staging);
  // The directory is reported as an absolute, normalized path, so the expected value is brought
  // into the same form.
  EXPECT_EQ(page_->download_directory(), fs::absolute(staging).lexically_normal());
  EXPECT_EQ(browser_->download_directory(), fs::absolute(staging).lexically_normal());
  // The test never creates this directory itself; setting it as the download directory has to do
  // so.
  ASSERT_TRUE(fs::is_directory(staging));

  // named: the file appears under the chosen name only
  ASSERT_TRUE(page_->supports_download_naming());
  page_->set_next_download_name("测试购方_26342000002239653841.pdf");
  page_->require(by::contains_text("发票下载PDF")).click();
  fs::path named = staging / "测试购方_26342000002239653841.pdf";
  // Existence alone is not enough, since a file can appear before all its bytes are written. The
  // size must match too before the content is read.
  ASSERT_TRUE(eventually([&] { return fs::exists(named) && fs::file_size(named) == PDF_BODY.size(); }))
      << "files: " << ::testing::PrintToString(files_in(staging));
  EXPECT_EQ(read(named), PDF_BODY);
  // Comparing the whole listing also shows that no copy under the site's name and no partial file
  // is left.
  EXPECT_EQ(files_in(staging), std::vector<std::string>{"测试购方_26342000002239653841.pdf"});

  // the naming applies once: the next download keeps the site's name
  page_->require(by::css("#dl")).click();
  fs::path plain = staging / "site-name.pdf";
  ASSERT_TRUE(eventually([&] { return fs::exists(plain) && fs::file_size(plain) == PDF_BODY.size(); }))
      << "files: " << ::testing::PrintToString(files_in(staging));
  // Exactly two files may remain, the named one and site-name.pdf. The count is polled because a
  // temporary file may linger for a moment.
  EXPECT_TRUE(eventually([&] { return files_in(staging).size() == 2; }));

  // A name with a path in it is refused, as it would lead out of the download directory.
  EXPECT_THROW(page_->set_next_download_name("../escape.pdf"), BrowserError);
}

TEST_F(SessionTest, ClosedTabGivesAClearError) {
  // Taken now so that the end of the test can show what becomes of a handle when its document is
  // replaced.
  auto p = page_->require(by::css("#p"));
  Page doomed = browser_->new_page(server_->url("/plain.html"));
  // The new tab may still be loading; a BrowserError during that time counts as not yet.
  ASSERT_TRUE(eventually([&] {
    try {
      return doomed.find(by::css("#p"), 0ms).has_value();
    } catch (const BrowserError&) {
      return false;
    }
  }));
  browser_->close_tab(doomed.target_id());
  // The wait ensures that the page object knows of the closing before its errors are checked.
  ASSERT_TRUE(eventually([&] { return doomed.is_closed(); }));
  try {
    // A lookup with 0ms normally returns an empty optional on a miss. On a closed tab it must
    // throw, so that a lost tab is not taken for a missing element.
    doomed.find(by::css("#p"), 0ms);
    FAIL() << "no error";
  } catch (const TargetClosedError& e) {
    EXPECT_NE(std::string(e.what()).find("标签页已关闭"), std::string::npos) << e.what();
  }
  EXPECT_THROW(doomed.url(), TargetClosedError);

  // the first tab lives on; its element handle went stale with the reload
  page_->navigate(server_->url("/plain.html"));
  // The address is the same, but the load replaced the document, so the old handle is stale while
  // a new lookup works.
  EXPECT_THROW(p.text(), StaleElementError);
  EXPECT_EQ(page_->require(by::css("#p")).text(), "正文");
}

TEST_F(SessionTest, ACommandWithoutReplyTimesOut) {
  PageOptions options;
  options.command_timeout = 500ms;
  Browser quick = Browser::attach(chromium_->host(), chromium_->port(), options);
  Page page = quick.page(*quick.find_tab("/plain.html"));
  try {
    // The promise never settles, and since evaluate waits for promises, no reply comes. The 500 ms
    // limit has to end the call, with the protocol method named in the message.
    page.evaluate("new Promise(() => {})");
    FAIL() << "no time-out";
  } catch (const TimeoutError& e) {
    EXPECT_NE(std::string(e.what()).find("Runtime.evaluate"), std::string::npos) << e.what();
  }
  // The time-out gives up one command only; the same page must answer the next.
  EXPECT_EQ(page.evaluate("'still usable'"), Json("still usable"));
}

TEST_F(SessionTest, ReplyBoundsIgnoreOtherThreadsSkippedPauses) {
  // A scaled clock is shared by every thread; their skipped pauses move it
  // on. That must not cut short a reply that the browser is still working on.
  ScaledClock shared(0.0);
  PageOptions options;
  options.clock = &shared;
  options.command_timeout = 5000ms;
  Browser b = Browser::attach(chromium_->host(), chromium_->port(), options);
  Page page = b.page(*b.find_tab("/plain.html"));
  std::atomic<bool> done{false};
  // Each round moves the shared clock on by 60 s in about 5 ms of real time. A limit of 5 s
  // measured on that clock would run out after a single round, long before the script's 400 ms are
  // over.
  std::thread sleeper([&] {
    while (!done) {
      shared.sleep_for(60000ms);
      std::this_thread::sleep_for(5ms);
    }
  });
  Json result;
  // The macro catches an exception and records it, so the thread is still stopped and joined;
  // destroying a joinable std::thread would end the process. The result is declared outside
  // because the macro wraps its statement in a block.
  EXPECT_NO_THROW(result = page.evaluate("new Promise(r => setTimeout(() => r('slow'), 400))"));
  done = true;
  // The thread uses the clock and the flag by reference, so it must end before these locals go out
  // of scope.
  sleeper.join();
  EXPECT_EQ(result, Json("slow"));
}

// A plain TEST without the fixture, since nothing here needs a running browser.
TEST(DevtoolsEndpoint, SilentPortIsNotAlive) {
  int dead_port = kavori::test::free_tcp_port();
  EXPECT_FALSE(devtools_alive("127.0.0.1", dead_port, 500ms));
  // The check above answers with false, whereas attaching throws, so no Browser object exists
  // without a connection.
  EXPECT_THROW(Browser::attach("127.0.0.1", dead_port), ConnectError);
}

}  // namespace
