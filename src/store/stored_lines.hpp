#pragma once
// Reading a task's stored invoice lines (items_json) back into JSON.
#include "core/json.hpp"

#include <string_view>

namespace kavori::store_detail {

// The stored lines as a JSON array: the parsed text when it is an array, the
// empty array otherwise (no text, unreadable text, any other JSON value).
Json parse_stored_lines(std::string_view text);

}  // namespace kavori::store_detail
