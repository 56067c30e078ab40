#pragma once
// ISO 8601 time stamps as the store and the service write them (UTC).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kavori {

// The current UTC instant as "2026-07-15T02:00:00.123456+00:00" (fraction left
// out when zero), taken from the process clock (default_clock()).
std::string now_iso();
std::string format_iso_utc(std::chrono::system_clock::time_point tp);
// Parses an ISO 8601 date or date-time ("2026-07-15", "...T10:00", seconds,
// fraction, "Z" or an offset); one without offset counts as UTC.
std::optional<std::chrono::system_clock::time_point> parse_iso_datetime(std::string_view text);

}  // namespace kavori
