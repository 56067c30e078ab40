#pragma once
// The reviewable data of an invoice request: the row values the review list
// shows, the review payload that approvals and saves send, and how a payload
// is written back into the stored request. Pure functions, no widgets.
#include "core/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kavori::review {

// Member `buyer` when it is an object, else an empty object.
Json request_buyer(const Json& request);
// The `items` entries that are objects (none when `items` is no list).
std::vector<Json> request_items(const Json& request);

// What one row of the review list shows.
struct ReviewRowValues {
  std::string id;
  std::string buyer_name;
  std::string buyer_tax_id;
  std::string buyer_email;
  std::string product_names;  // joined by " / "
  std::string quantities;     // display texts joined by " / "
  std::string unit_prices;    // display texts joined by " / "
  std::string total_amount;   // display text
};
ReviewRowValues review_table_values(const Json& request);
// The id of a request's row ("" when it has none): review_table_values(r).id.
std::string review_request_id(const Json& request);

// The merchant's edits. A member that is set counts as edited even when it
// is empty: clearing a field sends an empty value.
struct ReviewEdits {
  std::optional<std::string> buyer_name;
  std::optional<std::string> buyer_tax_id;
  std::optional<std::string> buyer_email;
  std::optional<std::string> buyer_phone;
  std::optional<std::string> total_amount;
  std::optional<std::string> note;
  // Edited lines (line objects); an empty list replaces the request's lines.
  std::optional<std::vector<Json>> items;
};

// buyer_name, buyer_tax_id, buyer_email, buyer_phone, total_amount, note
// (trimmed text) and items (eight trimmed members per line, with the
// defaults "项", "1", "0" and the total for an empty unit, quantity, price
// and amount).
Json build_review_payload(const Json& request, const ReviewEdits& edits = {});

// A deep copy of the request with the payload's buyer fields, total, note and
// lines written in; every other member stays.
Json apply_review_payload_to_request(const Json& request, const Json& payload);

// The request save body: the payload followed by request_id.
Json request_save_payload(const Json& payload, const std::string& request_id);

}  // namespace kavori::review
