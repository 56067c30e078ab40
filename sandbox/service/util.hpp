#pragma once
// Small helpers of the simulated merchant service: time stamps, random ids,
// digests, password hashes, decimal text and input normalisers.
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kavori::sandbox {

using Json = nlohmann::ordered_json;

// Compact JSON text with UTF-8 kept as is; bad UTF-8 is replaced, never thrown.
std::string dump(const Json& value);
// Parsed JSON, or a discarded value for malformed text.
Json parse_or_discarded(std::string_view text);

// UTC "2026-12-20T08:00:00.123456+00:00" (ordered as text).
std::string now_iso();
std::string iso_from(std::chrono::system_clock::time_point t);
// Parses the stamps that now_iso writes (and plain "...Z" / "+00:00" ones).
std::optional<std::chrono::system_clock::time_point> parse_iso(std::string_view text);

std::string random_hex(std::size_t bytes);
std::string random_uuid();
std::string random_digits(std::size_t count);
std::string sha256_hex(std::string_view data);
// PBKDF2-HMAC-SHA256 record "pbkdf2_sha256$iterations$salt$hash".
std::string hash_password(std::string_view password);
bool verify_password(std::string_view password, std::string_view record);
bool constant_time_equal(std::string_view a, std::string_view b);

std::string trim(std::string_view text);
std::string lower_ascii(std::string_view text);
// Member as text: missing or null gives "", numbers in JSON spelling.
std::string text_of(const Json& object, std::string_view key);
bool flag_of(const Json& object, std::string_view key, bool fallback = false);

// Decimal text with at most two places and up to 12 integer digits, or nullopt.
// Returns the value in hundredths (cents).
std::optional<long long> parse_amount_cents(std::string_view text);
std::string cents_text(long long cents);  // "12.30"
// Any non-negative decimal (quantities); true when it parses.
bool is_decimal_text(std::string_view text);

// The same rules the client's forms apply; nullopt with message on failure.
struct Normalised {
  std::string value;
  std::string error;  // empty when valid
};
Normalised normalize_phone(std::string_view text);
Normalised normalize_email(std::string_view text);
// Tax id of a company: 15 to 20 digits or upper-case letters.
bool is_tax_id(std::string_view text);

// Counts UTF-8 characters (code points).
std::size_t utf8_length(std::string_view text);

}  // namespace kavori::sandbox
