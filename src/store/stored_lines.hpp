#pragma once
// Reading a task's stored invoice lines (items_json) back into JSON, or only
// the members the task lists show.
#include "store/client_store.hpp"

#include <string_view>
#include <vector>

namespace kavori::store_detail {

// The stored lines as a JSON array: the parsed text when it is an array, the
// empty array otherwise (no text, unreadable text, any other JSON value).
Json parse_stored_lines(std::string_view text);

// task_line_fields(parse_stored_lines(text)), without building the JSON for
// the usual shape.
std::vector<TaskLineFields> read_stored_line_fields(std::string_view text);

}  // namespace kavori::store_detail
