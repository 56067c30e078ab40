/*
 * Turns the recognition service's answer into buyer fields and invoice lines for manual entry.
 * run_ai_recognition_job creates a job and polls it until it has a result; normalize_ai_result
 * then flattens a wrapped answer, and the field and line readers take their values from the flat
 * object. The readers accept several names for the same value and use the first that is not blank,
 * so the order of each name list is a priority.
 */
#include "manual/ai_recognition.hpp"

#include "core/text.hpp"
#include "manual/entry_rules.hpp"

#include <algorithm>
#include <initializer_list>

namespace kavori::manual {
namespace {

// The first member of the list whose trimmed text is not empty.
std::string first_text(const Json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    std::string text = trim(json_text(object, key));
    if (!text.empty()) return text;
  }
  return "";
}

// Zero and false count as real values here; null, blank text and empty containers do not.
bool is_empty_value(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return trim(v.get<std::string>()).empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

long long whole_number(const Json& policy, const char* key) {
  const std::string text = trim(json_text(policy, key));
  if (text.empty()) return 0;
  try {
    size_t used = 0;
    const long long n = std::stoll(text, &used);
    // The whole text must be consumed, so "12" gives 12 while "12x" and "3.5" give 0. Numbers too
    // large for long long make stoll throw and also give 0.
    return used == text.size() ? n : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

// Prefers the service's own remaining count and computes one when that is absent or null: a total
// of 100 with 30 used shows 70. A negative difference, such as 30 minus 32, is shown as 0.
std::string ai_quota_text(const Json& policy) {
  long long remaining = 0;
  if (policy.is_object() && policy.contains("remaining_quota") && !policy["remaining_quota"].is_null())
    remaining = whole_number(policy, "remaining_quota");
  else if (policy.is_object())
    remaining = whole_number(policy, "total_quota") - whole_number(policy, "used_count");
  return "AI识别剩余次数：" + std::to_string(std::max(0LL, remaining)) + " 次";
}

Json normalize_ai_result(const Json& result) {
  if (!result.is_object()) return Json::object();
  for (const char* key : {"result", "data", "parsed", "invoice"}) {
    auto it = result.find(key);
    if (it == result.end() || !it->is_object()) continue;
    Json merged = result;
    // Inner values win over outer ones of the same name, and outer members missing inside are
    // kept: total_amount 5 outside and 8 inside "data" gives 8. Only the first wrapper found in
    // list order is merged, one level deep.
    for (const auto& [k, v] : it->items()) merged[k] = v;
    return merged;
  }
  return result;
}

AiRecognizedFields ai_recognized_fields(const Json& normalized) {
  return {first_text(normalized, {"buyer_name", "company_name", "name"}),
          first_text(normalized, {"buyer_tax_id", "tax_id", "tax_no"}),
          first_text(normalized, {"buyer_email", "email"}), first_text(normalized, {"note", "remark"})};
}

std::vector<InvoiceLine> manual_entry_items_from_ai_result(const Json& result, const Json& default_product) {
  const Json product = default_product.is_object() ? default_product : Json::object();
  std::vector<InvoiceLine> lines;
  const Json items = result.is_object() ? json_array_member(result, "items") : Json::array();
  for (const Json& item : items) {
    if (!item.is_object()) continue;
    Json merged = product;
    for (const auto& [k, v] : item.items())
      if (!is_empty_value(v)) merged[k] = v;
    // Read from the item and not from the merged object; otherwise an amount belonging to the
    // default product would pass for a recognised one.
    const std::string amount = first_text(item, {"amount", "total_amount"});
    const std::string line_amount = amount.empty() ? first_text(result, {"total_amount"}) : amount;
    lines.push_back(manual_entry_line_from_product(merged, line_amount.empty() ? Json(nullptr) : Json(line_amount)));
  }
  // Without a usable item the default product and the overall total make up a single line, so the
  // caller receives at least one line. A null amount marks that none was recognised.
  if (!lines.empty()) return lines;
  const std::string total = first_text(result, {"total_amount", "amount"});
  return {manual_entry_line_from_product(product, total.empty() ? Json(nullptr) : Json(total))};
}

AiJobOutcome run_ai_recognition_job(const AiJobCalls& calls, const std::string& raw_text, Clock& clock,
                                    const std::function<void(const Json& policy)>& on_policy, const StopSignal* stop) {
  const Json created = calls.create(raw_text);
  // Reported before polling starts, so the caller can refresh the displayed quota even if the job
  // fails later.
  if (on_policy) on_policy(json_object_member(created, "ai_policy"));
  const std::string job_id = json_text(created, "job_id");
  for (int poll = 1; poll <= AI_JOB_MAX_POLLS; ++poll) {
    const Json job = json_object_member(calls.detail(job_id), "job");
    const std::string status = json_text(job, "status");
    if (status == "succeeded") return {job_id, json_object_member(job, "result")};
    // Both states end the job at once. Any other status, including an empty one, counts as still
    // running and leads to another poll.
    if (status == "busy" || status == "failed") {
      const std::string message = trim(json_text(job, "error_message"));
      throw AiRecognitionError(message.empty() ? AI_FAILED_TEXT : message);
    }
    // The first poll comes straight after creation and there is no wait after the last, so N polls
    // wait N - 1 times. If sleep_for returns false the loop ends early, with the same timeout
    // error.
    if (poll < AI_JOB_MAX_POLLS && !clock.sleep_for(AI_JOB_POLL_INTERVAL, stop)) break;
  }
  throw AiRecognitionError(AI_TIMEOUT_TEXT);
}

}  // namespace kavori::manual
