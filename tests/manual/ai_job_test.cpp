// The AI recognition job against the real sandbox service, on a clock whose
// pauses cost no real time.
#include "api/merchant_client_api.hpp"
#include "core/clock.hpp"
#include "manual/ai_recognition.hpp"
#include "support/sandbox_process.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace kavori::manual {
namespace {

// Runs recognition jobs end to end: the fixture logs in to a sandbox service, wraps the client's
// create and detail calls in calls_, and hands them to run_ai_recognition_job() with a clock. A
// test passes its text through run(), then checks the returned error, outcome_, policies_ or the
// service's call log. Marker lines such as #busy, or faults added beforehand, decide how a job
// ends. The call log and policies_ carry over between runs of one test, so a count taken after a
// second run needs clear_calls() first.
constexpr const char* TEXT = "公司名称：安徽识别测试有限公司\n税号：91340100MA2AITEST1\n邮箱：ai@buyer.cn\n金额：88.88";

class AiJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto login = sandbox_.login();
    api_ = std::make_unique<MerchantClientApi>(sandbox_.base_url(), login.device_id, login.device_token, "0.2.46");
    calls_.create = [this](const std::string& text) { return api_->manual_entry_ai_job_create(text); };
    calls_.detail = [this](const std::string& id) { return api_->manual_entry_ai_job_detail(id); };
  }

  // Runs a job; the error text, or "" on success (outcome_ then holds it).
  std::string run(const std::string& text) {
    try {
      outcome_ = run_ai_recognition_job(calls_, text, clock_, [this](const Json& p) { policies_.push_back(p); });
      return "";
    } catch (const AiRecognitionError& e) {
      // Only AiRecognitionError becomes text; a MerchantClientApiError passes through to the test.
      // In both cases outcome_ keeps the value of an earlier run.
      return e.what();
    }
  }
  // Counts polls only: creating a job is a POST, and the path must go on with a job id starting
  // with ai-.
  std::size_t detail_calls() const {
    std::size_t n = 0;
    for (const Json& c : sandbox_.calls())
      if (json_text(c, "method") == "GET" && json_text(c, "path").find("/ai/jobs/ai-") != std::string::npos) ++n;
    return n;
  }

  test::SandboxProcess sandbox_;
  std::unique_ptr<MerchantClientApi> api_;
  AiJobCalls calls_;
  ScaledClock clock_{0.0};
  AiJobOutcome outcome_;
  std::vector<Json> policies_;
};

TEST_F(AiJobTest, SucceedsAndReportsTheQuota) {
  EXPECT_EQ(run(TEXT), "");
  EXPECT_EQ(outcome_.job_id.rfind("ai-", 0), 0u);
  EXPECT_EQ(json_text(outcome_.result, "buyer_name"), "安徽识别测试有限公司");
  EXPECT_EQ(json_text(outcome_.result, "buyer_tax_id"), "91340100MA2AITEST1");
  ASSERT_EQ(policies_.size(), 1u);
  // A fresh sandbox grants 20, so one created job leaves 19.
  EXPECT_EQ(ai_quota_text(policies_[0]), "AI识别剩余次数：19 次");
  EXPECT_EQ(detail_calls(), 1u);
}

TEST_F(AiJobTest, BusyFailedAndSlowOutcomes) {
  struct Case {
    std::string marker, error;
    std::size_t polls;
  };
  const Case cases[] = {
      {"#busy", "AI识别服务繁忙，请稍后再试", 1},
      {"#failed", "未能从文本中识别出开票信息", 1},
      {"#slow", "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker);
    sandbox_.clear_calls();
    const auto before = clock_.now();
    EXPECT_EQ(run(std::string(TEXT) + "\n" + c.marker), c.error);
    EXPECT_EQ(detail_calls(), c.polls);
    // One pause of a second after each poll that did not end the job.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - before).count(),
              static_cast<long long>(c.polls - 1));
  }
}

TEST_F(AiJobTest, AJobThatNeverEndsStopsAfterSixtyPolls) {
  // A count of 1000 outlasts the sixty polls, so the job stays running throughout. Sixty polls
  // have 59 one-second pauses between them, the least the clock must show below.
  sandbox_.add_fault("/api/client/manual-entry/ai/jobs/ai-", "json", 1000,
                     {{"method", "GET"}, {"body", {{"ok", true}, {"job", {{"status", "running"}}}}}});
  const auto real_start = std::chrono::steady_clock::now();
  const auto before = clock_.now();
  EXPECT_EQ(run(TEXT), "AI识别超时，请稍后查看或重试");
  EXPECT_EQ(detail_calls(), 60u);
  EXPECT_GE(clock_.now() - before, std::chrono::seconds(59));
  // The minute passed on the clock only.
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(30));
}

TEST_F(AiJobTest, EmptyErrorTextAndServiceErrors) {
  // A blank error_message counts as none, so the general text is expected. The fault serves one
  // call, which this run's single poll uses up.
  sandbox_.add_fault(
      "/api/client/manual-entry/ai/jobs/ai-", "json", 1,
      {{"method", "GET"}, {"body", {{"ok", true}, {"job", {{"status", "busy"}, {"error_message", " "}}}}}});
  EXPECT_EQ(run(TEXT), "AI识别失败");

  // A result that is missing comes back as an empty object.
  sandbox_.add_fault("/api/client/manual-entry/ai/jobs/ai-", "json", 1,
                     {{"method", "GET"}, {"body", {{"ok", true}, {"job", {{"status", "succeeded"}}}}}});
  EXPECT_EQ(run(TEXT), "");
  EXPECT_EQ(outcome_.result, Json::object());

  // The creation itself fails here, before any poll, and run() does not turn that exception into
  // text.
  sandbox_.add_fault("/api/client/manual-entry/ai/jobs/", "http_500", 1,
                     {{"method", "POST"}, {"message", "识别服务维护中"}});
  EXPECT_THROW(run(TEXT), MerchantClientApiError);
}

}  // namespace
}  // namespace kavori::manual
