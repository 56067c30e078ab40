/*
 * Reads invoice requests leniently and carries them through review: a request and the edits become
 * a payload, which is then written into a copy of the request or wrapped as a save body. A missing
 * or mistyped buyer or line list reads as empty, so the callers further down need no checks of
 * their own for it. The functions share no state and leave their arguments unchanged.
 */
#include "review/review_payload.hpp"

#include "core/formatting.hpp"
#include "core/text.hpp"

namespace kavori::review {
namespace {

// The members a payload line carries; others in a source line are dropped when the payload is
// built.
const char* const LINE_MEMBERS[] = {"product_id", "product_name", "search_keyword", "spec",
                                    "unit",       "quantity",     "unit_price",     "amount"};

// A request that is not an object reads as empty text here, before any member lookup.
std::string member_text(const Json& object, const char* key) {
  return object.is_object() ? json_text(object, key) : std::string();
}

}  // namespace

std::string review_request_id(const Json& request) { return member_text(request, "id"); }

Json request_buyer(const Json& request) {
  if (request.is_object()) {
    auto it = request.find("buyer");
    if (it != request.end() && it->is_object()) return *it;
  }
  return Json::object();
}

// Entries that are not objects are skipped, so an index in the result can differ from the one in
// the stored list.
std::vector<Json> request_items(const Json& request) {
  std::vector<Json> out;
  if (!request.is_object()) return out;
  auto it = request.find("items");
  if (it == request.end() || !it->is_array()) return out;
  for (const Json& line : *it)
    if (line.is_object()) out.push_back(line);
  return out;
}

ReviewRowValues review_table_values(const Json& request) {
  const Json buyer = request_buyer(request);
  std::vector<std::string> names, quantities, prices;
  // The three lists grow together, so the same position in each joined text belongs to the same
  // line.
  for (const Json& line : request_items(request)) {
    names.push_back(json_text(line, "product_name"));
    // The line is const, so [] cannot add a missing member; contains has to come first, and a null
    // value stands in.
    quantities.push_back(format_quantity_display(line.contains("quantity") ? line["quantity"] : Json()));
    prices.push_back(format_decimal_display(line.contains("unit_price") ? line["unit_price"] : Json()));
  }
  ReviewRowValues v;
  v.id = review_request_id(request);
  v.buyer_name = json_text(buyer, "name");
  v.buyer_tax_id = json_text(buyer, "tax_id");
  v.buyer_email = json_text(buyer, "email");
  v.product_names = join(names, " / ");
  v.quantities = join(quantities, " / ");
  v.unit_prices = join(prices, " / ");
  v.total_amount = format_decimal_display(std::string_view(member_text(request, "total_amount")));
  return v;
}

Json build_review_payload(const Json& request, const ReviewEdits& edits) {
  const Json buyer = request_buyer(request);
  // Trimming follows the choice: an edit of blanks alone gives an empty value and does not bring
  // the original back.
  auto pick = [](const std::optional<std::string>& edited, const std::string& original) {
    return trim(edited ? *edited : original);
  };
  // Taken first because lines without an amount use it below, in its edited form: after an edit to
  // "120" they get "120".
  const std::string total = pick(edits.total_amount, member_text(request, "total_amount"));

  Json payload = Json::object();
  payload["buyer_name"] = pick(edits.buyer_name, json_text(buyer, "name"));
  payload["buyer_tax_id"] = pick(edits.buyer_tax_id, json_text(buyer, "tax_id"));
  payload["buyer_email"] = pick(edits.buyer_email, json_text(buyer, "email"));
  payload["buyer_phone"] = pick(edits.buyer_phone, json_text(buyer, "phone"));
  payload["total_amount"] = total;
  payload["note"] = pick(edits.note, member_text(request, "note"));

  std::vector<Json> source;
  if (edits.items) {
    for (const Json& line : *edits.items)
      if (line.is_object()) source.push_back(line);
  } else {
    source = request_items(request);
  }
  Json items = Json::array();
  for (const Json& line : source) {
    Json out = Json::object();
    // Trimmed before the checks below, so a member of blanks alone also takes its default. Storing
    // a string here is also what lets get_ref read one there.
    for (const char* key : LINE_MEMBERS) out[key] = trim(json_text(line, key));
    if (out["unit"].get_ref<const std::string&>().empty()) out["unit"] = "项";
    if (out["quantity"].get_ref<const std::string&>().empty()) out["quantity"] = "1";
    if (out["unit_price"].get_ref<const std::string&>().empty()) out["unit_price"] = "0";
    if (out["amount"].get_ref<const std::string&>().empty()) out["amount"] = total;
    items.push_back(std::move(out));
  }
  payload["items"] = std::move(items);
  return payload;
}

Json apply_review_payload_to_request(const Json& request, const Json& payload) {
  Json out = request.is_object() ? request : Json::object();
  if (!payload.is_object()) return out;
  auto buyer_it = out.find("buyer");
  // Only a missing or null buyer is replaced by an object. One of another type, such as a text,
  // stays as it is, and the payload's buyer fields are then not written.
  if (buyer_it == out.end() || buyer_it->is_null()) {
    out["buyer"] = Json::object();
    // Looked up again because the old iterator may be end(), which does not lead to the new
    // member.
    buyer_it = out.find("buyer");
  }
  if (buyer_it->is_object()) {
    const std::pair<const char*, const char*> buyer_members[] = {
        {"buyer_name", "name"}, {"buyer_tax_id", "tax_id"}, {"buyer_email", "email"}, {"buyer_phone", "phone"}};
    // A field the payload lacks keeps its stored value; one that is present but empty overwrites
    // it.
    for (const auto& [from, to] : buyer_members)
      if (payload.contains(from)) (*buyer_it)[to] = payload[from];
  }
  for (const char* key : {"total_amount", "note"})
    if (payload.contains(key)) out[key] = payload[key];
  // The list is replaced whole, not merged line by line; an items value that is no array leaves
  // the stored lines alone.
  if (payload.contains("items") && payload["items"].is_array()) out["items"] = payload["items"];
  return out;
}

Json request_save_payload(const Json& payload, const std::string& request_id) {
  Json body = payload.is_object() ? payload : Json::object();
  // Set after the copy, so it wins over a request_id already in the payload.
  body["request_id"] = request_id;
  return body;
}

}  // namespace kavori::review
