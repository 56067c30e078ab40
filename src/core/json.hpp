#pragma once
// JSON as the service and the store speak it: member order kept, UTF-8 text
// written as is (no \u escapes).
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace kavori {

using Json = nlohmann::ordered_json;

// A member as text: missing or null gives "", text as is, numbers and
// booleans in their JSON spelling, objects and arrays as compact JSON.
std::string json_text(const Json& object, std::string_view key);
// The same rule for a value that is already at hand.
std::string json_value_text(const Json& value);
// A whole number written as a number or as text; 0 for anything else.
long long json_int_or_zero(const Json& value);

// A member that must be an object / array; anything else gives an empty one.
Json json_object_member(const Json& object, std::string_view key);
Json json_array_member(const Json& object, std::string_view key);
// The same for an answer no longer needed: the list is moved out, not copied
// (a full listing holds thousands of requests).
Json json_array_member(Json&& object, std::string_view key);

// Compact JSON text, non-ASCII kept, invalid UTF-8 replaced rather than thrown.
std::string dump_json(const Json& value);
// Whether dump_json(value) would give exactly this text, without writing it:
// a merge compares thousands of stored texts this way.
bool dumps_as(const Json& value, std::string_view text);
// Whether the text is one JSON value written exactly as dump_json writes what
// it parses to, so that the text itself is that dump. Said only of compact
// text whose objects name each member once, whose strings hold no escape and
// only well-formed UTF-8, and whose numbers are whole, of at most 18 digits
// and not "-0", nested at most 64 deep with at most 256 member names in the
// objects open at once; false for anything else, even where it would come
// back the same (a string with an escape, a fraction).
bool json_text_dumps_back(std::string_view text);

// A JSON value's text as it was written somewhere (an element of an answer),
// and whether json_text_dumps_back holds for it. Only that check sets the
// flag, so a holder may take such a text for the dump of its value.
class WrittenJson {
 public:
  explicit WrittenJson(std::string_view text) : text_(text), dumps_back_(json_text_dumps_back(text)) {}
  std::string_view text() const { return text_; }
  bool dumps_back() const { return dumps_back_; }

 private:
  WrittenJson(std::string_view text, bool dumps_back) : text_(text), dumps_back_(dumps_back) {}
  friend std::vector<WrittenJson> json_member_element_texts(std::string_view text, std::string_view key);
  std::string_view text_;
  bool dumps_back_;
};

// The text of each element, in order and without the blanks around it, of the
// array that member `key` of the JSON object `text` holds (views into text).
// Empty when that cannot be told from the text alone: no object, the member
// missing, given twice or no array, or any member name of the object written
// with an escape.
std::vector<WrittenJson> json_member_element_texts(std::string_view text, std::string_view key);
// Two-space indented text with one trailing newline (files the programs write).
std::string dump_json_file(const Json& value);

// Parses text; returns a discarded value on malformed input instead of throwing.
Json parse_json_or_discarded(std::string_view text);

// Deepest nesting accepted from outside. Copying, comparing and writing JSON
// recurse once per level, so deeper input could exhaust a thread's stack.
inline constexpr int MAX_OUTSIDE_JSON_DEPTH = 64;
// Parses text that comes from outside (service replies): nesting deeper than
// max_depth gives a discarded value; a number too large for a double is read
// as the largest double of its sign instead of failing the whole text.
Json parse_outside_json(std::string_view text, int max_depth = MAX_OUTSIDE_JSON_DEPTH);

// Truth as the service means it: true, a non-zero number, a non-empty text,
// a non-empty list or object. Missing and null are false.
bool json_truthy(const Json& value);
bool json_has_member(const Json& object, std::string_view key);
// The member's truth; `missing` when the member is absent or null.
bool json_member_truthy(const Json& object, std::string_view key, bool missing = false);

// A number or numeric text as an integer, clamped to [min, max]; `fallback`
// for anything else (missing, empty, not a number, NaN).
long long json_integer(const Json& value, long long fallback, long long min, long long max);

}  // namespace kavori
