#include "core/json.hpp"

#include "core/text.hpp"

namespace kavori {

std::string json_value_text(const Json& value) {
  if (value.is_null() || value.is_discarded()) return {};
  if (value.is_string()) return value.get<std::string>();
  return dump_json(value);
}

std::string json_text(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end()) return {};
  return json_value_text(*it);
}

Json json_object_member(const Json& object, std::string_view key) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end() && it->is_object()) return *it;
  }
  return Json::object();
}

Json json_array_member(const Json& object, std::string_view key) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end() && it->is_array()) return *it;
  }
  return Json::array();
}

std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_json_file(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

Json parse_json_or_discarded(std::string_view text) { return Json::parse(text.begin(), text.end(), nullptr, false); }

long long json_int_or_zero(const Json& value) {
  const std::string text = trim(json_value_text(value));
  if (text.empty()) return 0;
  try {
    size_t used = 0;
    const long long n = std::stoll(text, &used);
    return used == text.size() ? n : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace kavori
