// Actions of the DevTools layer: the page records every event it receives.
#include "browser_fixture.hpp"

#include "core/clock.hpp"

using namespace std::chrono_literals;
using namespace kavori;
using namespace kavori::browser;
using kavori::test::ChromiumProcess;
using kavori::test::DevToolsTest;
using kavori::test::PageServer;

namespace {

// The listeners look up window.log at each event and store type, target id and isTrusted, which is
// true for real input and false for events made by script. The layout is fixed for the tests:
// #spot spans 300 to 350 across and 200 to 250 down, #mask lies over the whole of #covered, and
// the 4000px margin pushes #far well down the page.
const char* ACTION_PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>actions</title></head>
<body style="margin:0">
<input id="name"><input id="second"><textarea id="notes"></textarea>
<button id="btn" style="width:120px;height:40px">按钮</button>
<div id="hover" style="width:100px;height:40px;background:#eee">悬停</div>
<div id="spot" style="position:absolute;left:300px;top:200px;width:50px;height:50px;background:#ccc">点</div>
<div id="covered-wrap" style="position:relative;width:200px;height:40px">
  <button id="covered" style="width:200px;height:40px">被遮挡</button>
  <div id="mask" class="t-drawer__mask" style="position:absolute;left:0;top:0;width:200px;height:40px"></div>
</div>
<div id="far" style="margin-top:4000px;height:30px">远处</div>
<script>
window.log = [];
const rec = e => log.push(e.type + ':' + (e.target.id || e.target.localName) + ':' + (e.isTrusted ? 'trusted' : 'script'));
for (const id of ['btn', 'far', 'spot', 'covered', 'mask']) {
  document.getElementById(id).addEventListener('mousedown', rec);
  document.getElementById(id).addEventListener('click', rec);
}
document.getElementById('hover').addEventListener('mouseover', rec);
document.getElementById('second').addEventListener('focus', rec);
const name = document.getElementById('name');
name.addEventListener('input', () => log.push('input:name:' + name.value));
name.addEventListener('change', () => log.push('change:name:' + name.value));
name.addEventListener('keydown', e => log.push('keydown:' + e.key));
document.getElementById('spot').addEventListener('click', e => log.push('at:' + e.clientX + ',' + e.clientY));
</script>
</body></html>)HTML";

class ActionTest : public DevToolsTest {
 protected:
  static void SetUpTestSuite() { start_suite({{"/actions.html", ACTION_PAGE}}); }
  void SetUp() override { open_first_page("/actions.html"); }
  // The array comes back as JSON in the order the events fired, so a test can compare the whole
  // sequence. Every entry must be a string, since get<std::string>() throws on anything else.
  std::vector<std::string> log() {
    std::vector<std::string> out;
    for (const auto& item : page_->evaluate("window.log")) out.push_back(item.get<std::string>());
    return out;
  }
  // A new array is enough: the listeners resolve the global name log on each event and hold no
  // reference to the old one.
  void reset_log() { page_->evaluate("window.log = []"); }
  // Matches one whole entry in a fresh copy of the log and ignores the rest, for steps where other
  // events may be recorded too.
  bool logged(const std::string& entry) {
    auto l = log();
    return std::find(l.begin(), l.end(), entry) != l.end();
  }
  std::string active_id() { return json_value_text(page_->evaluate("document.activeElement.id")); }
};

TEST_F(ActionTest, ClicksSimulatedByScriptAndAtAPoint) {
  auto btn = page_->require(by::css("#btn"));
  btn.click();
  // The full list is compared, so a second click or a swapped order would fail as well.
  EXPECT_EQ(log(), (std::vector<std::string>{"mousedown:btn:trusted", "click:btn:trusted"}));

  reset_log();
  btn.click_by_script();
  // A click made by script fires no mousedown and is marked as untrusted, which tells it apart
  // from the real one above.
  EXPECT_EQ(log(), (std::vector<std::string>{"click:btn:script"}));

  reset_log();
  page_->click_at(310, 215);
  // The point 310,215 lies inside #spot. Its coordinate listener was added after rec, so the "at"
  // entry comes last.
  EXPECT_EQ(log(), (std::vector<std::string>{"mousedown:spot:trusted", "click:spot:trusted", "at:310,215"}));

  // far below the fold: scrolled into view, then clicked for real
  reset_log();
  auto far = page_->require(by::contains_text("远处"));
  far.click();
  EXPECT_TRUE(logged("click:far:trusted"));
  Box box = far.box();
  // The box is measured against the window, so a top of at least 0 and a bottom within innerHeight
  // mean that the whole element is in view.
  double height = page_->evaluate("window.innerHeight").get<double>();
  EXPECT_GE(box.y, 0);
  EXPECT_LE(box.y + box.height, height);

  // a covered element is reported, not clicked through its cover
  reset_log();
  auto covered = page_->require(by::css("#covered"));
  try {
    covered.click();
    FAIL() << "no error";
  } catch (const ElementActionError& e) {
    // The message must name the covering element by tag, id and class, so that a reader can tell
    // what is in the way.
    EXPECT_NE(std::string(e.what()).find("遮挡"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("div#mask.t-drawer__mask"), std::string::npos) << e.what();
  }
  // #mask has listeners of its own, so an empty log shows that neither the button nor its cover
  // got the click.
  EXPECT_TRUE(log().empty());
  // A script click is dispatched on the element itself, so whatever lies on top of it plays no
  // part.
  covered.click_by_script();
  EXPECT_EQ(log(), (std::vector<std::string>{"click:covered:script"}));
  covered.hover();  // hovering is not refused: it only moves the pointer

  // an element without a box cannot take a real click
  page_->evaluate("document.getElementById('btn').style.display = 'none'");
  // The handle from the start of the test still refers to the same node; only its style changed,
  // which took away its layout box.
  EXPECT_THROW(btn.click(), ElementActionError);
}

TEST_F(ActionTest, HoverAndScrollIntoView) {
  page_->require(by::css("#hover")).hover();
  EXPECT_TRUE(logged("mouseover:hover:trusted"));

  auto far = page_->require(by::css("#far"));
  // Confirms that the element starts far outside the window, so the bounds checked below can only
  // hold if the scroll took place.
  EXPECT_GT(far.box().y, 1000);
  far.scroll_into_view();
  Box box = far.box();
  double height = page_->evaluate("window.innerHeight").get<double>();
  EXPECT_GE(box.y, 0);
  EXPECT_LE(box.y + box.height, height);
}

// The steps build on each other: each one relies on the text and the focus left by the one before.
TEST_F(ActionTest, TypingClearingAndKeys) {
  auto name = page_->require(by::css("#name"));
  name.type("ab1蔬菜.");
  EXPECT_EQ(name.value(), "ab1蔬菜.");
  // With true as second argument the old text is removed first; otherwise the field would hold
  // both strings.
  name.type("*蔬菜*蔬菜 A-Z_@#\"'", true);
  EXPECT_EQ(name.value(), "*蔬菜*蔬菜 A-Z_@#\"'");
  name.type("ab1蔬菜.", true);
  EXPECT_TRUE(logged("keydown:a"));
  // The listener logs the whole value of the field, so this entry needs the complete text to be in
  // place.
  EXPECT_TRUE(logged("input:name:ab1蔬菜."));

  // without clearing the text is appended at the end, with clearing it replaces
  name.type("X");
  EXPECT_EQ(name.value(), "ab1蔬菜.X");
  name.type("新值", true);
  EXPECT_EQ(name.value(), "新值");

  reset_log();
  name.clear();
  EXPECT_EQ(name.value(), "");
  EXPECT_TRUE(logged("input:name:"));
  EXPECT_TRUE(logged("change:name:"));
  // A button holds no editable text, so clearing it is an error and not a silent no-op.
  EXPECT_THROW(page_->require(by::css("#btn")).clear(), ElementActionError);

  // keys go to whatever has the focus; TAB moves it on
  name.focus();
  reset_log();
  page_->press_key(Key::ArrowDown);
  page_->press_key(Key::Enter);
  EXPECT_TRUE(logged("keydown:ArrowDown"));
  EXPECT_TRUE(logged("keydown:Enter"));
  // The fields #name, #second and #notes follow each other in the document, so each TAB moves one
  // step along that row.
  page_->press_key(Key::Tab);
  EXPECT_EQ(active_id(), "second");
  EXPECT_TRUE(logged("focus:second:trusted"));
  page_->type_text("8480.00");
  EXPECT_EQ(page_->require(by::css("#second")).value(), "8480.00");
  page_->press_key(Key::Tab);
  EXPECT_EQ(active_id(), "notes");
  page_->type_text("第一行\n第二行");
  EXPECT_EQ(page_->require(by::css("#notes")).value(), "第一行\n第二行");
  // Backspace acts at the caret, which sits at the end after typing, and takes one whole
  // character: 第二行 becomes 第二.
  page_->press_key(Key::Backspace);
  EXPECT_EQ(page_->require(by::css("#notes")).value(), "第一行\n第二");
}

}  // namespace
