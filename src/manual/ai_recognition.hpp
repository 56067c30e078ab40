#pragma once
// Recognition of pasted free text by the service: reading a job's result,
// turning it into form lines, the quota line, and the job itself (create,
// then poll at most AI_JOB_MAX_POLLS times, AI_JOB_POLL_INTERVAL apart, on
// the injectable clock).
#include "core/clock.hpp"
#include "core/formatting.hpp"
#include "core/json.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavori::manual {

inline constexpr int AI_JOB_MAX_POLLS = 60;
inline constexpr Millis AI_JOB_POLL_INTERVAL{1000};
inline constexpr const char* AI_FAILED_TEXT = "AI识别失败";
inline constexpr const char* AI_TIMEOUT_TEXT = "AI识别超时，请稍后查看或重试";

// A job ended without a result (busy, failed, timed out).
class AiRecognitionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "AI识别剩余次数：{n} 次": remaining_quota, else total_quota - used_count,
// never below 0.
std::string ai_quota_text(const Json& policy);
inline constexpr const char* AI_QUOTA_UNKNOWN_TEXT = "AI识别剩余次数：-- 次";

// A result that is no object counts as empty; one of `result`, `data`,
// `parsed`, `invoice` (first object in that order) is laid over the outer
// members.
Json normalize_ai_result(const Json& result);

// The recognised fields of a normalised result; "" when not recognised.
struct AiRecognizedFields {
  std::string buyer_name;
  std::string buyer_tax_id;
  std::string buyer_email;
  std::string note;
};
AiRecognizedFields ai_recognized_fields(const Json& normalized);

// The form lines for a normalised result and the default product.
std::vector<InvoiceLine> manual_entry_items_from_ai_result(const Json& result, const Json& default_product);

// The two service calls of a job, so the job can run against any client.
struct AiJobCalls {
  std::function<Json(const std::string& raw_text)> create;  // whole creation answer
  std::function<Json(const std::string& job_id)> detail;    // whole detail answer
};

struct AiJobOutcome {
  std::string job_id;
  Json result;  // the job's result as it came (an empty object when missing)
};

// Creates the job (its ai_policy goes to on_policy) and polls it until it
// succeeds. Throws AiRecognitionError for busy, failed and time-out; errors of
// the calls pass through. A set stop ends the wait early as a time-out.
AiJobOutcome run_ai_recognition_job(const AiJobCalls& calls, const std::string& raw_text, Clock& clock,
                                    const std::function<void(const Json& policy)>& on_policy,
                                    const StopSignal* stop = nullptr);

}  // namespace kavori::manual
