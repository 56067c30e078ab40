/*
 * Runs operations on one page element by calling JavaScript functions on its remote object over
 * the DevTools connection. Lookups, from a page or from an element, go through detail::lookup,
 * which polls until a match or a deadline and wraps the object ids it gets in Elements. Reads and
 * scripted actions go through Element::call and detail::call_on, which turns protocol errors about
 * vanished objects into StaleElementError. Copies of an Element share one Handle, which releases
 * the remote object when the last copy goes. Real clicks and hovers first ask the page for a box,
 * then send mouse input to its centre.
 */
#include "browser/element.hpp"

#include "browser/connection.hpp"
#include "browser/detail.hpp"
#include "browser/errors.hpp"
#include "browser/lookup.hpp"
#include "browser/scripts.hpp"

#include <algorithm>

namespace kavori::browser {

namespace {

// The string becomes the "by" field of the query that lookup hands to the page script, so a change
// here needs the same change there. With no default label a compiler can warn about a By value
// missing from the switch.
const char* by_name(By by) {
  switch (by) {
    case By::ContainsText:
      return "contains";
    case By::ExactText:
      return "exact";
    case By::Attribute:
      return "attribute";
    case By::Tag:
      return "tag";
    case By::Css:
      return "css";
    case By::XPath:
      return "xpath";
  }
  return "css";
}

// The message text alone decides, so an error worded differently stays a plain ProtocolError in
// call_on.
bool is_stale(const ProtocolError& e) {
  std::string what = e.what();
  return what.find("Could not find object") != std::string::npos ||
         what.find("Cannot find context") != std::string::npos ||
         what.find("No node with given id") != std::string::npos;
}

// Turns a remote array into Elements in array order, since the protocol hands out an array's
// members only as named properties.
std::vector<Element> elements_of_array(const Page& page, const std::string& array_id) {
  Json props = page.send("Runtime.getProperties", {{"objectId", array_id}, {"ownProperties", true}});
  std::vector<std::pair<long, std::string>> indexed;
  for (const Json& prop : json_array_member(props, "result")) {
    std::string name = json_text(prop, "name");
    // Own properties of an array include "length" besides the indexes; only all-digit names are
    // members.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const Json value = json_object_member(prop, "value");
    std::string id = json_text(value, "objectId");
    if (!id.empty()) indexed.emplace_back(std::stol(name), id);
  }
  // The names were parsed to numbers so that 2 sorts before 10; as text, "10" would come first.
  std::sort(indexed.begin(), indexed.end());
  std::vector<Element> out;
  out.reserve(indexed.size());
  for (auto& [index, id] : indexed) out.emplace_back(page, id);
  // The elements hold object ids of their own, so releasing the array does not touch them.
  page.connection().post("Runtime.releaseObject", {{"objectId", array_id}});
  return out;
}

}  // namespace

namespace detail {

// Each argument is sent as {"value": a}, so only JSON values can be passed, not other elements. A
// script that throws ends in ScriptError through throw_if_exception.
Json call_on(const Page& page, const std::string& object_id, std::string_view function_declaration, const Json& args,
             bool by_value) {
  Json arguments = Json::array();
  for (const Json& a : args) arguments.push_back({{"value", a}});
  Json reply;
  try {
    reply = page.send("Runtime.callFunctionOn", {{"functionDeclaration", std::string(function_declaration)},
                                                 {"objectId", object_id},
                                                 {"arguments", arguments},
                                                 {"returnByValue", by_value},
                                                 {"awaitPromise", true},
                                                 {"userGesture", true},
                                                 {"objectGroup", "kavori"}});
  } catch (const ProtocolError& e) {
    if (is_stale(e)) throw StaleElementError("页面元素已失效（页面可能已刷新或已跳转）");
    throw;
  }
  throw_if_exception(reply);
  // The raw form keeps the objectId, which lookup and related need to build Elements; the by-value
  // form is plain JSON.
  return by_value ? remote_value(reply["result"]) : reply["result"];
}

// Callers pass n from 1 up for a single match, and 0 together with all. Running out of time is not
// an error here: the result is empty, and the require methods turn that into an exception.
std::vector<Element> lookup(const Page& page, const Element* anchor, const std::string& scope, const Query& query,
                            int n, bool all, WaitFor wait, Millis timeout) {
  Json q = {{"by", by_name(query.by)},
            {"value", query.value},
            {"name", query.name},
            {"scope", scope},
            {"n", n},
            {"all", all},
            {"visible", wait == WaitFor::Visible}};
  Clock& clock = page.clock();
  const auto deadline = clock.now() + timeout;
  while (true) {
    Json result;
    if (anchor) {
      // Errors are not caught on this path: a stale anchor cannot come back, so StaleElementError
      // ends the wait at once.
      result = call_on(page, anchor->object_id(), scripts::LOOKUP, Json::array({q}), false);
    } else {
      // The JSON text of q serves as a JavaScript literal, so quotes in the query's value need no
      // further escaping.
      std::string expression = "(" + std::string(scripts::LOOKUP) + "\n).call(null, " + dump_json(q) + ")";
      try {
        Json reply = page.send("Runtime.evaluate",
                               {{"expression", expression}, {"returnByValue", false}, {"objectGroup", "kavori"}});
        throw_if_exception(reply);
        result = reply["result"];
      } catch (const ProtocolError& e) {
        // The document is being replaced (navigation): look again later.
        std::string what = e.what();
        // A message with neither word is not about a changing document, so that error ends the
        // lookup.
        if (what.find("context") == std::string::npos && what.find("navigated") == std::string::npos) throw;
      }
    }
    std::string object_id = json_text(result, "objectId");
    if (!object_id.empty()) {
      if (!all) return {Element(page, object_id)};
      // An array has an object id even when it is empty, so with all set only its members tell
      // whether anything matched.
      auto found = elements_of_array(page, object_id);
      if (!found.empty()) return found;
    }
    auto now = clock.now();
    // Testing the deadline after the look, not before it, is what gives a zero time-out its one
    // look.
    if (now >= deadline) return {};
    // The sleep is cut to the time left: with 20 ms to go and a longer poll interval it sleeps 20
    // ms, then looks once more before giving up.
    clock.sleep_for(std::min(LOOKUP_POLL_INTERVAL, std::chrono::duration_cast<Millis>(deadline - now)));
  }
}

}  // namespace detail

// Releases the remote object when the last copy of an element goes.
struct Element::Handle {
  // The handle does not own the page state. Element declares page_ before handle_, so on
  // destruction the handle goes first and can still lock the state.
  std::weak_ptr<Page::State> page;
  std::string object_id;
  ~Handle() {
    if (auto state = page.lock()) {
      // An exception leaving a destructor would end the program, so a failed release is dropped.
      try {
        state->conn->post("Runtime.releaseObject", {{"objectId", object_id}});
      } catch (...) {
      }
    }
  }
};

// The new element takes charge of releasing object_id. Copy an Element to share it; building two
// from the same id would release it twice.
Element::Element(Page page, std::string object_id) : page_(std::move(page)), handle_(std::make_shared<Handle>()) {
  handle_->page = page_.state();
  handle_->object_id = std::move(object_id);
}

const std::string& Element::object_id() const { return handle_->object_id; }

// An array in args is spread over the parameters and anything else becomes the single argument. To
// pass one array as an argument, wrap it: [[1, 2]] calls the function with [1, 2].
Json Element::call(std::string_view function_declaration, const Json& args) const {
  Page page = page_;
  return detail::call_on(page, object_id(), function_declaration, args.is_array() ? args : Json::array({args}), true);
}

std::string Element::text() const { return json_value_text(call(scripts::TEXT)); }

std::string Element::text_content() const { return json_value_text(call(scripts::TEXT_CONTENT)); }

std::string Element::value() const { return json_value_text(call(scripts::VALUE)); }

std::optional<std::string> Element::attribute(const std::string& name) const {
  Json v = call(scripts::ATTRIBUTE, Json::array({name}));
  // Only null means absent, so an attribute that is present but empty still gives a string.
  if (v.is_null()) return std::nullopt;
  return json_value_text(v);
}

std::string Element::tag_name() const { return json_value_text(call(scripts::TAG_NAME)); }

bool Element::is_displayed() const {
  Json v = call(scripts::IS_DISPLAYED);
  // The type check comes first because get<bool> throws on a value that is not a boolean; such a
  // value counts as not displayed.
  return v.is_boolean() && v.get<bool>();
}

Box Element::box() const {
  Json v = call(scripts::BOX);
  Box b;
  b.x = v.value("x", 0.0);
  b.y = v.value("y", 0.0);
  b.width = v.value("width", 0.0);
  b.height = v.value("height", 0.0);
  return b;
}

std::optional<Element> Element::find(const Query& query, std::optional<Millis> timeout, WaitFor wait) const {
  Page page = page_;
  auto found =
      detail::lookup(page, this, "descendants", query, 1, false, wait, timeout.value_or(page.default_timeout()));
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::vector<Element> Element::find_all(const Query& query, std::optional<Millis> timeout, WaitFor wait) const {
  Page page = page_;
  return detail::lookup(page, this, "descendants", query, 0, true, wait, timeout.value_or(page.default_timeout()));
}

// Uses find's default of WaitFor::Present, so the element returned need not be visible.
Element Element::require(const Query& query, std::optional<Millis> timeout) const {
  auto found = find(query, timeout);
  if (!found) throw ElementNotFoundError("未找到页面元素: " + query.describe());
  return std::move(*found);
}

namespace {

// Fetches a neighbouring node by reference, so that its object id can back a new Element. Unlike
// find it asks once and does not wait; a result without an id gives nullopt.
std::optional<Element> related(const Element& e, const char* fn) {
  Page page = e.page();
  Json result = detail::call_on(page, e.object_id(), fn, Json::array(), false);
  std::string id = json_text(result, "objectId");
  if (id.empty()) return std::nullopt;
  return Element(page, id);
}

}  // namespace

std::optional<Element> Element::next_sibling() const { return related(*this, scripts::NEXT_SIBLING); }

std::optional<Element> Element::parent() const { return related(*this, scripts::PARENT); }

std::optional<Element> Element::following(const Query& query, std::optional<Millis> timeout) const {
  return following_nth(query, 1, timeout);
}

std::optional<Element> Element::following_nth(const Query& query, int n, std::optional<Millis> timeout) const {
  // Positions start at 1, so a smaller n can match nothing and returns without waiting.
  if (n < 1) return std::nullopt;
  Page page = page_;
  auto found = detail::lookup(page, this, "following", query, n, false, WaitFor::Present,
                              timeout.value_or(page.default_timeout()));
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::vector<Element> Element::following_all(const Query& query, std::optional<Millis> timeout) const {
  Page page = page_;
  return detail::lookup(page, this, "following", query, 0, true, WaitFor::Present,
                        timeout.value_or(page.default_timeout()));
}

namespace {

// Shared by click and hover. Only click asks for must_reach, so an element that is covered can
// still be the target of a hover.
Box clickable_box(const Element& e, bool must_reach) {
  Json v = e.call(scripts::CLICK_POINT);
  Box b;
  b.x = v.value("x", 0.0);
  b.y = v.value("y", 0.0);
  b.width = v.value("width", 0.0);
  b.height = v.value("height", 0.0);
  if (b.width <= 0 || b.height <= 0) {
    throw ElementActionError("页面元素不可点击（没有可见的位置或尺寸为零）");
  }
  // A real click lands on whatever is on top: report it rather than click that.
  if (must_reach && !v.value("reaches", false)) {
    throw ElementActionError("页面元素被其他元素遮挡，无法点击（遮挡元素: " + json_text(v, "covered_by") + "）");
  }
  return b;
}

}  // namespace

void Element::click() const {
  // The box describes the layout at the moment it is measured, so nothing that scrolls or moves
  // the page belongs between this call and click_at.
  Box b = clickable_box(*this, true);
  Page page = page_;
  page.click_at(b.center_x(), b.center_y());
}

// Skips clickable_box, so it also works on an element that click() refuses as covered or without
// size.
void Element::click_by_script() const { call(scripts::CLICK); }

void Element::hover() const {
  Box b = clickable_box(*this, false);
  Page page = page_;
  page.hover_at(b.center_x(), b.center_y());
}

void Element::scroll_into_view() const { call(scripts::SCROLL_INTO_VIEW); }

void Element::focus() const { call(scripts::FOCUS); }

void Element::type(std::string_view text, bool clear_first) const {
  // Clearing first means an element that is not an input throws before any key is sent. Keys go to
  // whatever has the focus, so focus() has to come before type_text.
  if (clear_first) clear();
  focus();
  Page page = page_;
  page.type_text(text);
}

void Element::clear() const {
  Json done = call(scripts::CLEAR);
  if (!(done.is_boolean() && done.get<bool>())) {
    throw ElementActionError("该页面元素不是输入框，无法清空");
  }
}

}  // namespace kavori::browser
