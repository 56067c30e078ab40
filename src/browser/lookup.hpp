#pragma once
// Internal: waiting lookups and calls on remote element objects.
#include "browser/page.hpp"

#include <string>
#include <vector>

namespace kavori::browser::detail {

// Looks until something matches or the time-out passes (one look at 0).
// scope: "document", "descendants" or "following" (the latter two need anchor).
std::vector<Element> lookup(const Page& page, const Element* anchor, const std::string& scope, const Query& query,
                            int n, bool all, WaitFor wait, Millis timeout);

// Runtime.callFunctionOn on an object; by_value false returns the raw
// RemoteObject. Unknown object ids become StaleElementError.
Json call_on(const Page& page, const std::string& object_id, std::string_view function_declaration, const Json& args,
             bool by_value);

}  // namespace kavori::browser::detail
