#pragma once
// What to look for on a page: a strategy and its value (the shape of
// chromedp's by-queries). Values travel to the page as JSON arguments, never
// as script text.
#include <string>

namespace kavori::browser {

enum class By {
  ContainsText,  // an element with a text node of its own containing the text
  ExactText,     // an element with a text node of its own equal to the text (both trimmed)
  Attribute,     // an element whose attribute `name` equals `value`
  Tag,           // elements of a tag name ("*" for every element)
  Css,           // a CSS selector
  XPath,         // an XPath expression (relative to the element when searching from one)
};

struct Query {
  By by = By::Css;
  std::string value;
  std::string name;  // attribute name for By::Attribute

  // Short form for messages: text="...", css=..., ...
  std::string describe() const;
};

namespace by {
inline Query contains_text(std::string text) { return {By::ContainsText, std::move(text), {}}; }
inline Query exact_text(std::string text) { return {By::ExactText, std::move(text), {}}; }
inline Query attribute(std::string name, std::string value) {
  return {By::Attribute, std::move(value), std::move(name)};
}
inline Query tag(std::string tag_name) { return {By::Tag, std::move(tag_name), {}}; }
inline Query css(std::string selector) { return {By::Css, std::move(selector), {}}; }
inline Query xpath(std::string expression) { return {By::XPath, std::move(expression), {}}; }
}  // namespace by

// Which elements a lookup accepts while it waits.
enum class WaitFor {
  Present,  // in the document
  Visible,  // in the document and rendered (see Element::is_displayed)
};

}  // namespace kavori::browser
