#include "browser/query.hpp"

#include "core/json.hpp"

namespace kavori::browser {

std::string Query::describe() const {
  switch (by) {
    case By::ContainsText:
      return "text:" + dump_json(value);
    case By::ExactText:
      return "text=" + dump_json(value);
    case By::Attribute:
      return "@" + name + "=" + dump_json(value);
    case By::Tag:
      return "tag:" + value;
    case By::Css:
      return "css:" + value;
    case By::XPath:
      return "xpath:" + value;
  }
  return value;
}

}  // namespace kavori::browser
