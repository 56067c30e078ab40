// Lookups of the DevTools layer against a real headless Chromium.
#include "browser_fixture.hpp"

#include "core/clock.hpp"

using namespace std::chrono_literals;
using namespace kavori;
using namespace kavori::browser;
using kavori::test::ChromiumProcess;
using kavori::test::DevToolsTest;
using kavori::test::PageServer;

namespace {

// Several texts occur more than once on purpose of the lookups: the title and the decoy script
// repeat words of the body, and 发票开具 stands in #own, #exact and #notexact. #late is added 400 ms
// after its script has run, which gives the waiting tests something to wait for.
const char* LOOKUP_PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>发票开具 标题</title>
<script>var decoy = "发票开具 继续开票 发票下载PDF";</script></head>
<body>
<div id="outer">外层 <span id="inner">发票下载PDF</span></div>
<div id="wrap"><p id="own">前缀 蓝字发票开具 后缀</p></div>
<button id="exact">  发票开具  </button>
<span id="notexact">发票开具前</span>
<p id="quote">他说"你好"'再见'</p>
<input id="tax" maxlength="20" placeholder="请输入" value="91310000">
<div class="leftTopItem"><span class="title" title="测试商户">测试商户</span></div>
<table>
  <tr class="el-table__row"><td>甲公司</td><td><a id="switch-a">切换</a></td></tr>
  <tr class="el-table__row"><td>乙公司</td><td><a id="switch-b">切换</a></td></tr>
</table>
<div id="hidden" style="display:none">隐藏文字</div>
<div id="header">项目名称<input id="inside-header"></div><div id="r1">序号 1</div>
<input id="c1"><input id="c2"><textarea id="c3"></textarea>
<div id="late-holder"></div>
<script>
setTimeout(() => {
  const d = document.createElement('div');
  d.id = 'late';
  d.textContent = '稍后出现';
  document.getElementById('late-holder').appendChild(d);
}, 400);
</script>
</body></html>)HTML";

class LookupTest : public DevToolsTest {
 protected:
  static void SetUpTestSuite() { start_suite({{"/lookup.html", LOOKUP_PAGE}}); }
  void SetUp() override { open_first_page("/lookup.html"); }
  std::string id_of(const std::optional<Element>& e) { return e ? e->attribute("id").value_or("<no id>") : "<none>"; }
};

TEST_F(LookupTest, EveryKindFindsTheRightElement) {
  // An empty expected_id means that only the presence of a match is checked, as for the title
  // span, which has no id.
  struct Case {
    Query query;
    std::string expected_id;
  };
  // Where several elements match, the first in document order is expected: contains_text("发票开具")
  // gives #own although #exact and #notexact hold the text too. exact_text gives #exact, so the
  // blanks around its text do not count.
  const std::vector<Case> cases = {
      // own text only: the enclosing div does not count, head and scripts never do
      {by::contains_text("发票下载PDF"), "inner"},
      {by::contains_text("蓝字发票开具"), "own"},
      {by::contains_text("发票开具"), "own"},
      {by::exact_text("发票开具"), "exact"},
      {by::contains_text("他说\"你好\"'再见'"), "quote"},
      {by::attribute("maxlength", "20"), "tax"},
      {by::attribute("placeholder", "请输入"), "tax"},
      {by::tag("input"), "tax"},
      {by::css(".leftTopItem .title[title=\"测试商户\"]"), ""},
      {by::xpath("//tr[contains(@class, \"el-table__row\") and contains(., \"乙公司\")]//a"), "switch-b"},
      {by::xpath("//*[contains(text(), \"蓝字发票\") and contains(text(), \"开具\")]"), "own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.describe());
    auto found = page_->find(c.query, 0ms);
    // Stops here on a miss, before the result is used; the trace above adds the query to the
    // failure message.
    ASSERT_TRUE(found.has_value());
    if (!c.expected_id.empty()) {
      EXPECT_EQ(id_of(found), c.expected_id);
    }
  }
  auto title = page_->find(by::css(".leftTopItem .title[title=\"测试商户\"]"), 0ms);
  EXPECT_EQ(title->text(), "测试商户");
  // The four are #tax, #inside-header, #c1 and #c2; the textarea has a different tag.
  EXPECT_EQ(page_->find_all(by::tag("input"), 0ms).size(), 4u);
  EXPECT_EQ(page_->find_all(by::contains_text("切换"), 0ms).size(), 2u);
}

TEST_F(LookupTest, TextsThatLookLikeCodeMatchNothingAndBreakNothing) {
  // Each string has quotes, brackets or tags that would change the meaning of a script if pasted
  // into its source. They must be handled as plain text, so a lookup finds nothing and raises no
  // error.
  for (const std::string hostile : {"'); document.body.innerHTML=''; ('", "\"]); throw 1; //", "\\u0000</script>"}) {
    SCOPED_TRACE(hostile);
    EXPECT_FALSE(page_->find(by::contains_text(hostile), 0ms).has_value());
    EXPECT_FALSE(page_->find(by::attribute("title", hostile), 0ms).has_value());
  }
  // The first string would have emptied the body had it run, so finding this text shows that the
  // page is still intact.
  EXPECT_TRUE(page_->find(by::contains_text("测试商户"), 0ms).has_value());
}

TEST_F(LookupTest, RelativeLookups) {
  auto row = page_->require(by::xpath("//tr[contains(@class, \"el-table__row\") and contains(., \"甲公司\")]"));
  // A lookup that starts from an element covers its descendants only: both rows hold 切换, but this
  // row yields its own link.
  EXPECT_EQ(id_of(row.find(by::contains_text("切换"), 0ms)), "switch-a");
  EXPECT_EQ(row.find_all(by::tag("td"), 0ms).size(), 2u);
  EXPECT_FALSE(row.find(by::contains_text("乙公司"), 0ms).has_value());

  auto header = page_->require(by::contains_text("项目名称"));
  EXPECT_EQ(header.attribute("id"), "header");
  // following elements leave out the element's own descendants
  EXPECT_EQ(id_of(header.following(by::tag("input"), 0ms)), "c1");
  // The count starts at 1, so 2 gives #c2, and 3 gives nothing because only two inputs come after
  // the header.
  EXPECT_EQ(id_of(header.following_nth(by::tag("input"), 2, 0ms)), "c2");
  EXPECT_FALSE(header.following_nth(by::tag("input"), 3, 0ms).has_value());
  auto after = header.following_all(by::tag("input"), 0ms);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].attribute("id"), "c2");
  EXPECT_EQ(id_of(header.following(by::contains_text("1"), 0ms)), "r1");
  EXPECT_EQ(id_of(header.following(by::tag("textarea"), 0ms)), "c3");
  EXPECT_EQ(id_of(header.find(by::tag("input"), 0ms)), "inside-header");

  EXPECT_EQ(id_of(header.next_sibling()), "r1");
  auto inner = page_->require(by::contains_text("发票下载PDF"));
  EXPECT_EQ(id_of(inner.parent()), "outer");
  // The parent of the html element is the document, which is not an element, so the result is
  // empty.
  EXPECT_FALSE(page_->require(by::tag("html")).parent().has_value());
  // All inputs stand before #c3, and following looks forward only.
  EXPECT_FALSE(page_->require(by::css("#c3")).following(by::tag("input"), 0ms).has_value());
}

TEST_F(LookupTest, ReadingTextValueAttributesAndVisibility) {
  auto outer = page_->require(by::css("#outer"));
  // text() includes the text of descendants, unlike contains_text, which looks at an element's own
  // text.
  EXPECT_EQ(outer.text(), "外层 发票下载PDF");
  EXPECT_EQ(outer.tag_name(), "div");
  auto tax = page_->require(by::css("#tax"));
  EXPECT_EQ(tax.value(), "91310000");
  EXPECT_EQ(tax.attribute("placeholder"), "请输入");
  EXPECT_FALSE(tax.attribute("no-such-attribute").has_value());
  // A div has no value; the result is an empty string, not an error.
  EXPECT_EQ(outer.value(), "");
  EXPECT_TRUE(tax.is_displayed());
  Box box = tax.box();
  EXPECT_GT(box.width, 0);
  EXPECT_GT(box.height, 0);

  // By default an element only has to exist in the document, so one with display:none is found and
  // its text_content() can be read.
  auto hidden = page_->find(by::contains_text("隐藏文字"), 0ms);
  ASSERT_TRUE(hidden.has_value());
  EXPECT_FALSE(hidden->is_displayed());
  EXPECT_EQ(hidden->text_content(), "隐藏文字");
  // The same query with WaitFor::Visible treats the undisplayed element as no match.
  EXPECT_FALSE(page_->find(by::contains_text("隐藏文字"), 0ms, WaitFor::Visible).has_value());
  EXPECT_TRUE(page_->find(by::contains_text("测试商户"), 0ms, WaitFor::Visible).has_value());
}

TEST_F(LookupTest, WaitsForLateElementsAndYieldsNothingAtTheTimeout) {
  RealClock real;
  // Loading the page again restarts its 400 ms timer, so the element added after the load in SetUp
  // cannot answer this lookup.
  page_->navigate(server_->url("/lookup.html"));
  auto late = page_->find(by::contains_text("稍后出现"), 5000ms);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->attribute("id"), "late");

  auto start = real.now();
  EXPECT_FALSE(page_->find(by::css("#never"), 300ms).has_value());
  // Giving up before the full timeout would be an error, hence the lower bound.
  EXPECT_GE(real.since(start), 300ms);
  EXPECT_TRUE(page_->find_all(by::css(".never"), 200ms).empty());
  // Where find returns an empty optional, require throws.
  EXPECT_THROW(page_->require(by::xpath("//never"), 0ms), ElementNotFoundError);
  try {
    page_->require(by::css("#never"), 0ms);
  } catch (const ElementNotFoundError& e) {
    EXPECT_NE(std::string(e.what()).find("#never"), std::string::npos);
  }
}

TEST_F(LookupTest, AWaitingLookupOutlivesAReload) {
  // The delay lets evaluate return before its own document is replaced.
  page_->evaluate("setTimeout(() => location.reload(), 100)");
  // Success leaves the test by return, and only a stale handle leads to another round. Three stale
  // handles in a row reach the FAIL below.
  for (int i = 0; i < 3; ++i) {
    // looks made while the document is replaced neither fail nor end the wait
    auto late = page_->find(by::contains_text("稍后出现"), 5000ms);
    ASSERT_TRUE(late.has_value());
    try {
      EXPECT_EQ(late->text(), "稍后出现");
      return;
    } catch (const StaleElementError&) {
      // found on the old document just before it went: look again
    }
  }
  FAIL() << "element kept going stale";
}

TEST_F(LookupTest, LookupWaitsRunOnTheInjectedClock) {
  // A scaled clock at 0 skips every pause: a 10 s lookup ends at once in
  // real time while the clock itself moves on by the full 10 s.
  ScaledClock fast(0.0);
  PageOptions options;
  // The options take a plain pointer to the clock. It is declared before the browser and the page
  // and is therefore destroyed after them.
  options.clock = &fast;
  Browser browser = Browser::attach(chromium_->host(), chromium_->port(), options);
  Page page = browser.page(*browser.find_tab("/lookup.html"));
  // Two clocks are read side by side: steady_clock for the time really spent, and the injected one
  // for the time the lookup believes has passed.
  auto real_start = std::chrono::steady_clock::now();
  auto start = fast.now();
  EXPECT_FALSE(page.find(by::css("#never"), 10000ms).has_value());
  EXPECT_GE(fast.since(start), 10000ms);
  // The bound lies below the 10 s asked for, so a lookup that really slept through its timeout
  // could not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 8s);
  page.set_default_timeout(2000ms);
  start = fast.now();
  // No timeout is passed, so the default set above applies. The window from 2 s to 5 s shows that
  // this value was used and not a much longer one.
  EXPECT_FALSE(page.find(by::css("#never")).has_value());
  EXPECT_GE(fast.since(start), 2000ms);
  EXPECT_LT(fast.since(start), 5000ms);
}

TEST_F(LookupTest, BadSelectorsRaiseScriptErrors) {
  // A selector that cannot be parsed must not look like a missing element, so it throws where a
  // plain miss would return an empty optional.
  EXPECT_THROW(page_->find(by::css("div[["), 0ms), ScriptError);
  EXPECT_THROW(page_->find(by::xpath("//div[@"), 0ms), ScriptError);
}

}  // namespace
