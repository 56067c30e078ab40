#pragma once
// The row values of a stored request read straight from its JSON text, with
// no object built: ten thousand of them are the review list's first load.
#include "review/review_payload.hpp"

#include <optional>
#include <string_view>

namespace kavori::review {

// review_table_values of the parsed text, exactly; none when this reading
// cannot tell (unreadable or no object, a shown member that is an object or
// a list): then the caller parses the text.
std::optional<ReviewRowValues> review_table_values_of_text(std::string_view payload_json);

}  // namespace kavori::review
