#pragma once
// An element of a page, held as a remote object of the page's main world.
#include "browser/page.hpp"

namespace kavori::browser {

class Element {
 public:
  // --- reading ---
  // Rendered text including all descendants (innerText; textContent where the
  // element has no innerText, e.g. SVG).
  std::string text() const;
  // Raw textContent.
  std::string text_content() const;
  // The value of an input, textarea or select; "" for other elements.
  std::string value() const;
  // An attribute's value, nullopt when absent.
  std::optional<std::string> attribute(const std::string& name) const;
  std::string tag_name() const;  // lower case
  // Rendered: has a box of positive size not left/above the viewport, and is
  // not display:none, visibility:hidden or opacity:0.
  bool is_displayed() const;
  // The bounding client rectangle (viewport CSS pixels).
  Box box() const;

  // --- lookups relative to this element ---
  // Descendants. XPath expressions are evaluated with this element as
  // context node (write ".//x" for descendants).
  std::optional<Element> find(const Query& query, std::optional<Millis> timeout = {},
                              WaitFor wait = WaitFor::Present) const;
  std::vector<Element> find_all(const Query& query, std::optional<Millis> timeout = {},
                                WaitFor wait = WaitFor::Present) const;
  Element require(const Query& query, std::optional<Millis> timeout = {}) const;
  std::optional<Element> next_sibling() const;
  std::optional<Element> parent() const;
  // Elements after this one in document order, its own descendants excluded
  // (XPath's following axis). n counts from 1.
  std::optional<Element> following(const Query& query, std::optional<Millis> timeout = {}) const;
  std::optional<Element> following_nth(const Query& query, int n, std::optional<Millis> timeout = {}) const;
  std::vector<Element> following_all(const Query& query, std::optional<Millis> timeout = {}) const;

  // --- actions ---
  // Scrolls into view, then a real mouse click at the box centre. Throws
  // ElementActionError when the element has no box or another element lies
  // on top of its centre (the click would land there).
  void click() const;
  // The element's own click() called inside the page.
  void click_by_script() const;
  void hover() const;
  void scroll_into_view() const;
  void focus() const;
  // Focuses and types; clears first when asked.
  void type(std::string_view text, bool clear_first = false) const;
  // Empties an input/textarea through the native value setter (so page
  // frameworks notice) and fires input and change events.
  void clear() const;

  // A function called with this element as `this` and args as arguments.
  Json call(std::string_view function_declaration, const Json& args = Json::array()) const;

  const std::string& object_id() const;
  const Page& page() const { return page_; }

  Element(Page page, std::string object_id);

 private:
  struct Handle;
  Page page_;
  std::shared_ptr<Handle> handle_;
};

}  // namespace kavori::browser
