// The real client MerchantClientApi against the real kavori-sandbox over
// loopback HTTP: what the sandbox recorded of each request, and how the
// client read each reply, including refusals, faults and missing members.
#include "api/merchant_client_api.hpp"
#include "support/sandbox_process.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <qrencode.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

namespace kavori::test {
namespace {

using namespace std::chrono_literals;
// The clients built in this file send this as their version, and the checks compare it with what
// the sandbox recorded. LatestVersionSaysNoUpdateAndIsFetchedWithoutHeaders also expects the
// sandbox to publish the same number as its latest version, so a version bump has to reach both
// sides at once.
constexpr const char* VERSION = "0.2.46";

// The calls the sandbox recorded for one path, oldest first.
Json calls_to(const SandboxProcess& sb, const std::string& path) {
  // Starting from an explicit array keeps the result an array when nothing matched, so a caller
  // can check size() against 0 as well as against a real count.
  Json out = Json::array();
  for (const auto& c : sb.calls())
    if (c.value("path", "") == path) out.push_back(c);
  return out;
}

// A path that was never called gives an empty object, not null, because value(key, fallback)
// throws on null but returns the fallback on an object. The tests pass a fallback that differs
// from the expected value, such as value("query", "x") when "" is expected, so a missing record
// fails the check instead of passing by accident.
Json last_call(const SandboxProcess& sb, const std::string& path) {
  Json calls = calls_to(sb, path);
  return calls.empty() ? Json::object() : calls.back();
}

// Gives lowercase hex, two digits a byte and 64 characters in all, the form in which the sandbox
// reports the digest of an uploaded file. The byte 0x0a, for example, has c >> 4 = 0 and c & 15 =
// 10 and becomes "0a", with its leading zero kept.
std::string sha256_hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) out += std::string{hex[c >> 4], hex[c & 15]};
  return out;
}

// Runs the call and turns a MerchantClientApiError into its text, so a refusal can be compared in
// one expression. An exception of another type is not caught and fails the test. A call that
// succeeds gives the marker "<no error>", which matches none of the expected messages; where a
// test accepts any error text, it compares against this marker.
std::string error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const MerchantClientApiError& e) {
    return e.what();
  }
  return "<no error>";
}

// The test framework builds a new fixture object for each test, so each one starts with its own
// SandboxProcess and its own logged-in client. That is why tests can change the password, delete
// subjects or use up the mail quota without disturbing one another, and why they can expect exact
// counts such as one task or two QR codes.
class Contract : public ::testing::Test {
 protected:
  void SetUp() override {
    // There is no session yet, so this client has an empty device id and token. The login reply
    // supplies both, and api_ is then built from them.
    MerchantClientApi anonymous(sb_.base_url(), "", "", VERSION);
    LoginResult login = anonymous.login("demo", "kavori-demo", "前台电脑 客户端", VERSION);
    api_ = std::make_unique<MerchantClientApi>(sb_.base_url(), login.device_id, login.device_token, VERSION);
    // Drops the login from the log, so a test can expect exact call counts and use fixed indexes
    // such as calls[0] for its own first call.
    sb_.clear_calls();
  }

  // Whatever a test did: every call of the session's client carried the
  // version and both device headers, and every JSON call its content type.
  void TearDown() override {
    // Calls made before a session exists. They carry no device headers, so the session check below
    // must leave them out.
    static const std::set<std::string> anonymous = {"/api/client/register/", "/api/client/login/",
                                                    "/api/client/account/password/reset/request/",
                                                    "/api/client/account/password/reset/confirm/"};
    Json calls;
    try {
      calls = sb_.calls();
    } catch (const std::exception& e) {
      // No test stops the sandbox, so a failing read is a fault, not a reason to skip the checks.
      ADD_FAILURE() << "cannot read the recorded calls: " << e.what();
      return;
    }
    for (const auto& c : calls) {
      std::string path = c.value("path", "");
      // rfind with position 0 is a prefix test. Calls outside /api/, such as /storage/upload and
      // /updates/latest.json, are skipped because they must go out without device headers, which
      // their own tests check.
      if (path.rfind("/api/", 0) != 0 || anonymous.count(path)) continue;
      // A result report without a session sends the device headers empty,
      // which the server library does not keep.
      if (path.rfind("/api/executor/", 0) == 0 && !c.value("has_device_id", false)) continue;
      // Adds the whole recorded call to a failure message, since the loop otherwise gives no hint
      // which of the calls broke the rule.
      SCOPED_TRACE(c.dump());
      EXPECT_TRUE(c.value("has_device_headers", false));
      // Both sides are Json values, so an absent version, recorded as null, shows up as a
      // mismatch. Reading it as a string would throw and end the loop before the other calls are
      // checked.
      EXPECT_EQ(c.value("client_version", Json()), Json(VERSION));
      // The PNG download is exempt from the JSON content type but not from the version and device
      // headers checked above.
      if (path.find("/download/") == std::string::npos) {
        EXPECT_EQ(c["headers"].value("Content-Type", ""), "application/json");
      }
    }
  }

  // Submits a request through the sandbox, as a buyer would, not through the client under test.
  // The defaults belong to qr-demo-1, whose subject is subj-demo-1; tests that filter by subject
  // pass qr-demo-2 to get a request for the other one. No items are given, so the sandbox fills
  // them from the QR code's product.
  Json new_request(const std::string& qrcode = "qr-demo-1", const std::string& amount = "88.00") {
    return sb_.create_request({{"qrcode_id", qrcode},
                               {"buyer",
                                {{"name", "安徽测试科技有限公司"},
                                 {"tax_id", "91340100TEST00001X"},
                                 {"email", "finance@ahtest.cn"},
                                 {"phone", "13912345678"}}},
                               {"total_amount", amount},
                               {"note", "请开增值税普通发票"}});
  }

  // Builds the approval from the request the sandbox returned, so buyer, amount and items agree
  // with it. Only the note is replaced, which lets a test tell the approved note from the buyer's.
  // op_id identifies the operation: repeating it means a retry, while a new one means another
  // approval.
  Json approval(const Json& request, const std::string& op_id) {
    return {{"buyer_name", request["buyer"]["name"]},
            {"buyer_tax_id", request["buyer"]["tax_id"]},
            {"buyer_email", request["buyer"]["email"]},
            {"buyer_phone", request["buyer"]["phone"]},
            {"total_amount", request["total_amount"]},
            {"note", "审核后备注：月结"},
            {"items", request["items"]},
            {"local_operation_id", op_id},
            {"request_id", request["id"]},
            {"attempts", 0}};
  }

  // Returns the id of a fresh task, or "" if the approval gave none. The operation id is fixed, so
  // a second use within one test would send the same id for a different request.
  std::string approved_task_id() {
    Json request = new_request();
    auto task = api_->approve_request(approval(request, "2c7f5a0e-8f7e-4b8e-9d43-5d1c7c3f0a11"));
    return task ? task->value("task_id", "") : "";
  }

  // Members are destroyed in reverse order, so the client goes away before the sandbox it talks
  // to.
  SandboxProcess sb_;
  std::unique_ptr<MerchantClientApi> api_;
};

// ---------------------------------------------------------------- accounts --

TEST_F(Contract, LoginSendsVersionHeaderButNoDeviceHeaders) {
  MerchantClientApi anonymous(sb_.base_url(), "", "", VERSION);
  LoginResult r = anonymous.login("demo", "kavori-demo", "收银台 客户端", VERSION);
  EXPECT_FALSE(r.device_id.empty());
  EXPECT_FALSE(r.device_token.empty());
  EXPECT_EQ(r.account_username, "demo");
  Json call = last_call(sb_, "/api/client/login/");
  EXPECT_EQ(call.value("method", ""), "POST");
  EXPECT_EQ(call.value("client_version", Json()).get<std::string>(), VERSION);
  // The fallback is true, the opposite of what is expected, so a record without this member fails
  // too.
  EXPECT_FALSE(call.value("has_device_id", true));
  Json body = call["body"];
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  // The comparison covers the order of the keys as well as their names: they must arrive as the
  // client wrote them. Sorted keys would put device_name first and fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"username", "password", "device_name", "version"}));
  EXPECT_EQ(body.value("device_name", ""), "收银台 客户端");
  EXPECT_EQ(body.value("password", ""), "******");  // the log never holds a password
  EXPECT_FALSE(call.value("body_has_unicode_escapes", true));

  EXPECT_EQ(error_text([&] { anonymous.login("demo", "wrong", "x", VERSION); }), "账号或密码错误。");
}

TEST_F(Contract, RegisterAndPasswordResetRunWithoutAnyHeaderOfTheirOwn) {
  // Built from the address alone, so it has no version to send either. The anonymous client
  // further down passes VERSION, and that is the difference the null client_version check relies
  // on.
  MerchantClientApi bare(sb_.base_url());
  EXPECT_NE(error_text([&] {
              bare.register_account({{"username", "店铺甲"},
                                     {"password", "abcd-1234"},
                                     {"password_confirm", "abcd-1234"},
                                     {"phone", ""},
                                     {"email", "owner@shop.cn"}});
            }).find("登录账号"),
            std::string::npos);  // Chinese user names are refused with a clear text
  bare.register_account({{"username", "shop-a"},
                         {"password", "abcd-1234"},
                         {"password_confirm", "abcd-1234"},
                         {"phone", ""},
                         {"email", "owner@shop.cn"}});
  // The same body as the accepted one, so the refusal can only come from the name now being taken.
  // It also shows that the first registration was really stored.
  EXPECT_EQ(error_text([&] {
              bare.register_account({{"username", "shop-a"},
                                     {"password", "abcd-1234"},
                                     {"password_confirm", "abcd-1234"},
                                     {"phone", ""},
                                     {"email", "owner@shop.cn"}});
            }),
            "该账号已存在。");
  Json call = last_call(sb_, "/api/client/register/");
  EXPECT_TRUE(call["client_version"].is_null());
  EXPECT_FALSE(call.value("has_device_id", true));

  bare.request_password_reset_code("demo@kavori-sandbox.cn");
  // Takes the code from the sandbox in place of the mail the user would read. It exists only after
  // the request above, and an empty one ends the test here, since the remaining steps need it.
  std::string code = sb_.last_reset_code("demo@kavori-sandbox.cn");
  ASSERT_FALSE(code.empty());
  // "abc" has 3 characters, below the minimum of 8. The same code is used again right after this,
  // so a refused password must leave the code valid.
  EXPECT_EQ(error_text([&] {
              bare.confirm_password_reset_code({{"email", "demo@kavori-sandbox.cn"},
                                                {"code", code},
                                                {"new_password", "abc"},
                                                {"new_password_confirm", "abc"}});
            }),
            "密码长度不能少于 8 位。");
  // This password has 9 characters, six Chinese and three digits, so it passes the length rule and
  // also shows that non-ASCII passwords survive the reset and the login after it.
  bare.confirm_password_reset_code({{"email", "demo@kavori-sandbox.cn"},
                                    {"code", code},
                                    {"new_password", "重置后的密码123"},
                                    {"new_password_confirm", "重置后的密码123"}});
  MerchantClientApi anonymous(sb_.base_url(), "", "", VERSION);
  EXPECT_NO_THROW(anonymous.login("demo", "重置后的密码123", "x", VERSION));
  // The old device learns about it on its next call.
  EXPECT_TRUE(is_password_changed_error(error_text([&] { api_->task_events(); })));
}

TEST_F(Contract, PasswordChangeMakesTaskEventsFailWithThePasswordChangedSignal) {
  // The refused attempt comes first because it must leave the old password in force; the accepted
  // change below still has to name it.
  EXPECT_EQ(error_text([&] {
              api_->change_password(
                  {{"old_password", "bad"}, {"new_password", "new-pass-99"}, {"new_password_confirm", "new-pass-99"}});
            }),
            "当前密码不正确。");
  api_->change_password(
      {{"old_password", "kavori-demo"}, {"new_password", "new-pass-99"}, {"new_password_confirm", "new-pass-99"}});
  Json call = last_call(sb_, "/api/client/account/password/change/");
  EXPECT_TRUE(call.value("has_device_headers", false));
  // A cursor is passed here, while the reset test calls without one. Both have to end in the same
  // signal, so it does not depend on where the client stood in the event stream.
  std::string text = error_text([&] { api_->task_events("1-0"); });
  EXPECT_NE(text.find("password_changed"), std::string::npos) << text;
  EXPECT_TRUE(is_password_changed_error(text));
}

TEST_F(Contract, ProfileReadsAndSavesThroughOnePath) {
  Json profile = api_->fetch_account_profile();
  EXPECT_EQ(profile.value("username", ""), "demo");
  Json saved = api_->save_account_profile({{"phone", "13700137000"}, {"email", "boss@kavori-sandbox.cn"}});
  EXPECT_EQ(saved.value("phone", ""), "13700137000");
  Json calls = calls_to(sb_, "/api/client/account/profile/");
  // Counted before the invalid save below, which is a further call on the same path.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].value("method", ""), "GET");
  EXPECT_EQ(calls[1].value("method", ""), "POST");
  EXPECT_EQ(error_text([&] { api_->save_account_profile({{"phone", "123"}, {"email", ""}}); }), "请输入正确的手机号。");
}

// ------------------------------------------------------ requests and tasks --

TEST_F(Contract, LongPollDeliversANewRequestAtOnceAndOnlyOnce) {
  // The poll blocks until something arrives, so it runs on its own thread while this one submits
  // the request. If an ASSERT leaves the test early, the destructor of a future from std::async
  // waits for the poll to end, so the captured references stay valid until then.
  auto poll = std::async(std::launch::async, [&] { return api_->wait_notifications(); });
  // Once the sandbox holds the poll, submit a request.
  ASSERT_FALSE(sb_.wait_for_call("/api/client/notifications/wait/").is_null());
  // Taken before the submission, so the measured time covers creating the request as well as
  // waking the poll.
  auto started = std::chrono::steady_clock::now();
  Json created = new_request();
  ASSERT_EQ(poll.wait_for(10s), std::future_status::ready);  // far below the 25 s the service holds a poll
  auto waited = std::chrono::steady_clock::now() - started;
  Json requests = poll.get();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].value("id", ""), created.value("id", ""));
  EXPECT_EQ(requests[0]["buyer"].value("name", ""), "安徽测试科技有限公司");
  EXPECT_EQ(requests[0]["invoice_subject"].value("id", ""), "subj-demo-1");
  EXPECT_EQ(requests[0]["account"].value("username", ""), "demo");
  EXPECT_LT(waited, 10s);
  Json call = last_call(sb_, "/api/client/notifications/wait/");
  // Without a subject the client sends no query at all. The fallback "x" keeps an empty query
  // apart from a missing record.
  EXPECT_EQ(call.value("query", "x"), "");
  EXPECT_TRUE(call.value("has_device_headers", false));
  // Delivered once: it is in the full list but no longer new for the poll.
  EXPECT_EQ(api_->pending_requests().requests.size(), 1u);
}

// A plain TEST, not the fixture, because the length of the long poll has to be set before the
// sandbox starts. The fixture's header checks in TearDown therefore do not cover these calls.
TEST(ContractLongPoll, PollOfOneSubjectIgnoresOtherSubjectsAndEndsEmptyAfterItsWait) {
  SandboxOptions options;
  // Shortens the hold from the 25 seconds the service uses, so the poll that is meant to end empty
  // costs about one second.
  options.long_poll_seconds = 1;
  SandboxProcess sb(options);
  auto login = sb.login();
  MerchantClientApi api(sb.base_url(), login.device_id, login.device_token, VERSION);
  sb.create_request({{"qrcode_id", "qr-demo-1"},
                     {"buyer", {{"name", "甲公司"}, {"tax_id", "91340100TEST00001X"}, {"email", "a@b.cn"}}},
                     {"total_amount", "10"}});
  // A request for subj-demo-1 is already waiting, yet the poll for subj-demo-2 must not deliver
  // it. It must not mark it as delivered either, which the last poll of this test proves.
  EXPECT_TRUE(api.wait_notifications("subj-demo-2").empty());
  Json call = last_call(sb, "/api/client/notifications/wait/");
  EXPECT_EQ(call.value("query", ""), "subject_id=subj-demo-2");
  sb.create_request({{"qrcode_id", "qr-demo-2"},
                     {"buyer", {{"name", "乙公司"}, {"tax_id", "91320100TEST00002Y"}}},
                     {"total_amount", "20.5"}});
  Json got = api.wait_notifications("subj-demo-2");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["buyer"].value("name", ""), "乙公司");
  // Amounts come back as text with two decimals: "20.5" was submitted and "20.50" is returned.
  EXPECT_EQ(got[0].value("total_amount", ""), "20.50");
  // Lines default from the QR code's product.
  ASSERT_EQ(got[0]["items"].size(), 1u);
  EXPECT_EQ(got[0]["items"][0].value("product_name", ""), "办公用纸");
  // The subject-1 request created before is still new for an unfiltered poll.
  Json all = api.wait_notifications();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["buyer"].value("name", ""), "甲公司");
}

// The full list as the service writes it: each request's text is in the
// form the store keeps, so an unchanged one is told by its bytes.
TEST_F(Contract, PendingRequestsComeInTheStoredForm) {
  new_request();
  new_request("qr-demo-2", "15");
  const PendingRequests listed = api_->pending_requests();
  const std::vector<WrittenJson> texts = listed.texts();
  ASSERT_EQ(listed.requests.size(), 2u);
  ASSERT_EQ(texts.size(), 2u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_TRUE(texts[i].dumps_back()) << texts[i].text();
    // Ties text i to request i. Without it, texts that are each well formed but stand in a
    // different order from the parsed requests would pass.
    EXPECT_EQ(texts[i].text(), dump_json(listed.requests[i]));
  }
}

TEST_F(Contract, PendingRequestsQueryAndChineseTextBothWays) {
  Json created = new_request();
  new_request("qr-demo-2", "15");
  // The unfiltered call has to come first, since the checks below expect calls[0] to have an empty
  // query and calls[1] to carry the subject.
  EXPECT_EQ(api_->pending_requests().requests.size(), 2u);
  Json filtered = api_->pending_requests("subj-demo-1").requests;
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered[0].value("note", ""), "请开增值税普通发票");
  Json calls = calls_to(sb_, "/api/client/requests/pending/");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].value("query", "x"), "");
  EXPECT_EQ(calls[1].value("query", ""), "subject_id=subj-demo-1");

  // A save is not an approval: it carries no local_operation_id and no attempts, and its reply is
  // the changed request, not a task.
  Json save = {{"buyer_name", "安徽测试科技有限公司（合肥分公司）"},
               {"buyer_tax_id", "91340100TEST00001X"},
               {"buyer_email", "finance@ahtest.cn"},
               {"buyer_phone", ""},
               {"total_amount", "99.90"},
               {"note", "发票备注：项目编号 A-1"},
               {"items", created["items"]},
               {"request_id", created["id"]}};
  auto saved = api_->save_request(save);
  ASSERT_TRUE(saved.has_value());
  // The payload is flat while the reply is nested, so buyer_name has to come back as buyer.name.
  EXPECT_EQ((*saved)["buyer"].value("name", ""), "安徽测试科技有限公司（合肥分公司）");
  EXPECT_EQ(saved->value("total_amount", ""), "99.90");
  Json call = last_call(sb_, "/api/client/requests/save/");
  EXPECT_EQ(call["body"].value("note", ""), "发票备注：项目编号 A-1");
  EXPECT_FALSE(call.value("body_has_unicode_escapes", true));
}

TEST_F(Contract, TwoApprovalsWithOneOperationIdGiveOneTask) {
  Json request = new_request();
  Json payload = approval(request, "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f");
  auto first = api_->approve_request(payload);
  // Only the attempt counter changes, as in a retry after a lost reply. The operation id stays the
  // same, so the service must answer with the task it already made.
  payload["attempts"] = 1;
  auto second = api_->approve_request(payload);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->value("task_id", ""), second->value("task_id", ""));
  EXPECT_EQ(first->value("status", ""), "pending");
  // The task takes the note from the approval, not the one the buyer wrote in the request.
  EXPECT_EQ(first->value("note", ""), "审核后备注：月结");
  EXPECT_EQ((*first)["invoice_subject"].value("bank_account", ""), "1302010109000123456");
  EXPECT_EQ(sb_.tasks().size(), 1u);
  // Approval takes the request off the pending list, so it cannot be offered for review again.
  EXPECT_TRUE(api_->pending_requests().requests.empty());
  Json call = last_call(sb_, "/api/client/requests/approve/");
  EXPECT_EQ(call["body"].value("attempts", -1), 1);
  // Another operation for an approved request is refused, not a second task.
  EXPECT_EQ(error_text([&] { api_->approve_request(approval(request, "00000000-0000-4000-8000-000000000001")); }),
            "该开票申请已审核，不能重复审核。");
  EXPECT_EQ(sb_.tasks().size(), 1u);
}

TEST_F(Contract, ConcurrentDuplicateApprovalsStillGiveOneTask) {
  Json request = new_request();
  Json payload = approval(request, "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d");
  std::vector<std::future<std::string>> runs;
  // Four threads send the same approval through one client. They share payload by reference and
  // only read it. The futures are declared after it, so on any exit they are waited for before it
  // is destroyed.
  for (int i = 0; i < 4; ++i)
    runs.push_back(std::async(std::launch::async, [&] {
      auto t = api_->approve_request(payload);
      return t ? t->value("task_id", "") : std::string();
    }));
  std::set<std::string> ids;
  // get() rethrows what its thread threw, so a duplicate that was refused instead of answered
  // fails the test. A reply without a task adds "" to the set and makes its size 2; if all four
  // lacked a task, the task count below would catch it.
  for (auto& r : runs) ids.insert(r.get());
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(sb_.tasks().size(), 1u);
}

TEST_F(Contract, TaskPullsByDaysAndByWaitingStatusWithTheirQueries) {
  std::string task_id = approved_task_id();
  ASSERT_FALSE(task_id.empty());
  Json waiting = api_->pull_waiting_tasks("subj-demo-1");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].value("task_id", ""), task_id);
  EXPECT_TRUE(api_->pull_waiting_tasks("subj-demo-2").empty());
  // Without an argument the client asks for 30 days, as the recorded query shows below.
  EXPECT_EQ(api_->pull_tasks().size(), 1u);
  // A task created long ago is outside a short window.
  sb_.control("POST", "/sandbox/tasks",
              {{"buyer_name", "旧客户"},
               {"total_amount", "5"},
               {"created_at", "2020-01-01T00:00:00+00:00"},
               {"status", "success"}});
  // Two tasks exist by now, but the one from 2020 lies outside the 7 days, so the new one alone is
  // returned.
  EXPECT_EQ(api_->pull_tasks(7).size(), 1u);
  Json calls = calls_to(sb_, "/api/client/tasks/pull/");
  // Two pulls by waiting status and then two by days make four calls. The count is taken before
  // pull_tasks(0), which is expected to fail with a text naming days.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].value("query", ""), "status=waiting&subject_id=subj-demo-1");
  EXPECT_EQ(calls[2].value("query", ""), "days=30");
  EXPECT_EQ(calls[3].value("query", ""), "days=7");
  EXPECT_NE(error_text([&] { api_->pull_tasks(0); }).find("days"), std::string::npos);
}

TEST_F(Contract, TaskEventsCarryOrderedIdsAndAskForReconcileWithoutCursor) {
  std::string task_id = approved_task_id();
  // Without a cursor the service cannot know what the client missed, so it asks for a reconcile
  // and also hands out its latest event id, from which the client can go on.
  Json start = api_->task_events();
  EXPECT_TRUE(start.value("need_reconcile", false));
  std::string cursor = start.value("latest_event_id", "");
  ASSERT_FALSE(cursor.empty());
  EXPECT_EQ(last_call(sb_, "/api/client/tasks/events/").value("query", "x"), "");

  // A cursor at the end of the stream gives no events and comes back unchanged, so polling again
  // without news does not move the client.
  Json nothing = api_->task_events(cursor);
  EXPECT_TRUE(nothing["events"].empty());
  EXPECT_FALSE(nothing.value("need_reconcile", true));
  EXPECT_EQ(nothing.value("latest_event_id", ""), cursor);

  sb_.control("POST", "/sandbox/tasks/" + task_id + "/status", {{"status", "running"}});
  api_->complete_task(task_id, {{"invoice_number", "26342000000000000001"},
                                {"local_path", "D:\\fapiao_pdf\\a.pdf"},
                                {"file_name", "a.pdf"},
                                {"logs", Json::array()}});
  Json next = api_->task_events(cursor);
  // The cursor was taken after the approval, so the task's creation lies before it. What follows
  // is running and then success, oldest first.
  ASSERT_EQ(next["events"].size(), 2u);
  EXPECT_EQ(next["events"][0].value("status", ""), "running");
  EXPECT_EQ(next["events"][1].value("status", ""), "success");
  EXPECT_EQ(next["events"][1].value("invoice_number", ""), "26342000000000000001");
  EXPECT_FALSE(next["events"][1].value("finished_at", "").empty());
  // The latest id equals that of the last event delivered, so a client that stores it resumes
  // right after that event.
  EXPECT_EQ(next.value("latest_event_id", ""), next["events"][1].value("event_id", ""));
  EXPECT_EQ(last_call(sb_, "/api/client/tasks/events/").value("query", ""), "last_event_id=" + cursor);

  // After the service trimmed its events, an old cursor asks for a reconcile.
  sb_.control("POST", "/sandbox/events/trim");
  EXPECT_TRUE(api_->task_events(cursor).value("need_reconcile", false));
  EXPECT_TRUE(api_->task_events("garbage").value("need_reconcile", false));

  // The list holds a known id twice and an unknown one. The reply has the known task once and
  // leaves the unknown one out without an error. The recorded body still has three ids, so it is
  // the service that removes the duplicate, not the client.
  Json reconciled = api_->reconcile_tasks({task_id, "task-unknown", task_id});
  ASSERT_EQ(reconciled.size(), 1u);
  EXPECT_EQ(reconciled[0].value("status", ""), "success");
  Json body = last_call(sb_, "/api/client/tasks/reconcile/")["body"];
  EXPECT_EQ(body["task_ids"].size(), 3u);
}

TEST_F(Contract, ExecutorReportsAreIdempotentAndGuarded) {
  std::string task_id = approved_task_id();
  Json body = {{"invoice_number", "26342000000000000000"},
               {"local_path", "D:\\fapiao_pdf\\invoice.pdf"},
               {"file_name", "invoice.pdf"},
               {"logs", Json::array({{{"level", "info"}, {"message", "开票客户端上报开票成功"}}})}};
  // The same report goes out twice, as after a lost reply, and both must be accepted.
  // complete_count is 2 afterwards, which shows that the second one reached the sandbox and was
  // not swallowed by the client, while there is still one successful task.
  EXPECT_TRUE(api_->complete_task(task_id, body).value("ok", false));
  EXPECT_TRUE(api_->complete_task(task_id, body).value("ok", false));
  Json tasks = sb_.tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].value("status", ""), "success");
  EXPECT_EQ(tasks[0].value("file_name", ""), "invoice.pdf");
  EXPECT_EQ(tasks[0].value("complete_count", 0), 2);
  Json call = last_call(sb_, "/api/executor/tasks/" + task_id + "/complete/");
  EXPECT_TRUE(call.value("has_device_headers", false));
  EXPECT_EQ(call["body"]["logs"][0].value("message", ""), "开票客户端上报开票成功");

  Json fail = api_->fail_task(task_id, {{"failure_reason", "页面元素未找到"},
                                        {"need_manual", false},
                                        {"logs", Json::array({{{"level", "error"}, {"message", "页面元素未找到"}}})}});
  // This refusal comes back as a reply with ok = false and an error text. It is not thrown, so a
  // caller of fail_task has to look at ok.
  EXPECT_FALSE(fail.value("ok", true));
  EXPECT_EQ(fail.value("error", ""), "任务已开票成功，不能标记失败。");

  // Created directly in the sandbox, without a request or approval, because the first task has
  // already succeeded and can no longer be marked as failed.
  std::string other =
      sb_.control("POST", "/sandbox/tasks", {{"buyer_name", "丙公司"}, {"total_amount", "8"}})["task"]["task_id"];
  Json failed = {{"failure_reason", "页面元素未找到"}, {"need_manual", false}, {"logs", Json::array()}};
  EXPECT_TRUE(api_->fail_task(other, failed).value("ok", false));
  EXPECT_TRUE(api_->fail_task(other, failed).value("ok", false));
  EXPECT_EQ(api_->reconcile_tasks({other})[0].value("failure_reason", ""), "页面元素未找到");

  // Without a session the report is refused by status.
  MerchantClientApi no_session(sb_.base_url(), "", "", VERSION);
  // The body is the one accepted twice above, so the missing session is what makes this call fail.
  // The error text must hold the status 401.
  EXPECT_NE(error_text([&] { no_session.complete_task(task_id, body); }).find("401"), std::string::npos);
}

TEST_F(Contract, TaskSaveChangesWaitingTasksOnly) {
  std::string task_id = approved_task_id();
  Json edit = {{"buyer_name", "安徽测试科技有限公司"},
               {"buyer_tax_id", "91340100TEST00001X"},
               {"buyer_email", "new@ahtest.cn"},
               {"total_amount", "100.00"},
               {"note", "改为月底开票"},
               {"items", Json::array({{{"product_id", "prod-demo-1"},
                                       {"product_name", "信息技术服务费"},
                                       {"search_keyword", "*信息技术服务*技术服务费"},
                                       {"spec", ""},
                                       {"unit", "项"},
                                       {"quantity", "1"},
                                       {"unit_price", "100"},
                                       {"amount", "100.00"}}})}};
  Json reply = api_->save_task(task_id, edit);
  EXPECT_TRUE(reply.value("ok", false));
  // The save reply is checked for ok alone, so the stored values are read back through a
  // reconcile.
  Json task = api_->reconcile_tasks({task_id})[0];
  EXPECT_EQ(task.value("note", ""), "改为月底开票");
  EXPECT_EQ(task.value("total_amount", ""), "100.00");
  EXPECT_EQ(last_call(sb_, "/api/client/tasks/" + task_id + "/save/").value("method", ""), "POST");
  // Completing the task takes it out of the waiting state. The same edit that was accepted before
  // is then refused, with ok = false and a text in the reply instead of an exception.
  api_->complete_task(task_id,
                      {{"invoice_number", "1"}, {"local_path", ""}, {"file_name", ""}, {"logs", Json::array()}});
  Json refused = api_->save_task(task_id, edit);
  EXPECT_FALSE(refused.value("ok", true));
  EXPECT_FALSE(refused.value("error", "").empty());
}

// ------------------------------------------------------------ reference data --

TEST_F(Contract, ReferenceDataListsAndDefaults) {
  Json regions = api_->fetch_tax_regions();
  ASSERT_EQ(regions.size(), 3u);  // the disabled region is not listed
  // Position 0 makes this a prefix test: each region's tax address must point at the sandbox's own
  // tax site.
  for (const auto& r : regions) EXPECT_EQ(r.value("tax_url", "").rfind(sb_.tax_base_url(), 0), 0u) << r.dump();
  Json announcements = api_->fetch_sidebar_announcements();
  ASSERT_EQ(announcements.size(), 2u);
  // The pinned announcement must come first, and below it the default subject must likewise head
  // its list.
  EXPECT_TRUE(announcements[0].value("is_pinned", false));
  Json subjects = api_->fetch_subjects();
  ASSERT_EQ(subjects.size(), 2u);
  EXPECT_TRUE(subjects[0].value("is_default", false));
  EXPECT_FALSE(subjects[0].value("bank_name", "").empty());
  Json products = api_->fetch_products();
  ASSERT_GE(products.size(), 2u);
  EXPECT_FALSE(products[0].value("search_keyword", "").empty());
  Json qrcodes = api_->fetch_qrcodes();
  ASSERT_EQ(qrcodes.size(), 2u);
  // The expected address is built from base_url(), because the scan link has to lead to this very
  // sandbox process.
  EXPECT_EQ(qrcodes[0].value("scan_url", ""), sb_.base_url() + "/scan/qr-demo-1");
  EXPECT_EQ(qrcodes[0].value("invoice_subject_name", ""), subjects[0].value("name", ""));
  Json call = last_call(sb_, "/api/client/qrcodes/");
  EXPECT_TRUE(call.value("has_device_headers", false));
  EXPECT_EQ(call.value("client_version", Json()).get<std::string>(), VERSION);
  EXPECT_FALSE(api_->fetch_email_presets().empty());
  // Only the type is checked, so the list may be empty.
  EXPECT_TRUE(api_->fetch_prompt_notices().is_array());
}

TEST_F(Contract, SubjectProductAndQrCodeEditsRoundTrip) {
  // A subject without public_id is created, and the later save that carries the returned id edits
  // it. The recorded body is checked to show that the client adds no empty public_id of its own to
  // a creation.
  auto subject = api_->save_subject({{"name", "上海新店餐饮管理有限公司"},
                                     {"province", "上海"},
                                     {"bank_name", "招商银行上海分行"},
                                     {"bank_account", "6214000000000001"},
                                     {"tax_id", "91310000NEWSHOP01X"},
                                     {"contact_name", "王"},
                                     {"contact_phone", "13600136000"}});
  ASSERT_TRUE(subject.has_value());
  std::string sid = subject->value("public_id", "");
  ASSERT_FALSE(sid.empty());
  EXPECT_FALSE(last_call(sb_, "/api/client/subjects/save/")["body"].contains("public_id"));
  auto edited = api_->save_subject({{"name", "上海新店餐饮管理有限公司"},
                                    {"province", "上海"},
                                    {"bank_name", "招商银行"},
                                    {"bank_account", "6214000000000002"},
                                    {"tax_id", ""},
                                    {"contact_name", ""},
                                    {"contact_phone", ""},
                                    {"public_id", sid}});
  EXPECT_EQ(edited->value("bank_account", ""), "6214000000000002");
  // Changes the bank fields alone. The loop below expects the bank name set here, not the one from
  // the save before it.
  api_->update_subject(sid, "现金", "0");
  api_->set_default_subject(sid);
  Json subjects = api_->fetch_subjects();
  // Counts the matches, because the loop would also pass if the subject were missing from the
  // list. With the count at 1 and the other branch refusing a second default, exactly one subject
  // is the default.
  int listed_edited = 0;
  for (const auto& s : subjects) {
    if (s.value("public_id", "") == sid) {
      ++listed_edited;
      EXPECT_TRUE(s.value("is_default", false));
      EXPECT_EQ(s.value("bank_name", ""), "现金");
    } else {
      EXPECT_FALSE(s.value("is_default", true));
    }
  }
  EXPECT_EQ(listed_edited, 1) << subjects.dump();
  EXPECT_EQ(error_text([&] { api_->save_subject({{"name", ""}, {"province", "上海"}}); }), "主体名称不能为空");

  auto product = api_->save_product({{"name", "咖啡"},
                                     {"search_keyword", "*餐饮服务*咖啡"},
                                     {"spec", "大杯"},
                                     {"unit", "杯"},
                                     {"default_quantity", "2"},
                                     {"default_unit_price", "30.00"},
                                     {"allow_quantity_edit", true},
                                     {"allow_price_edit", false},
                                     {"allow_amount_edit", false}});
  ASSERT_TRUE(product.has_value());
  std::string pid = product->value("public_id", "");
  // The refused value is repeated in the message, so the user sees which price was not a number.
  EXPECT_EQ(error_text([&] {
              api_->save_product({{"name", "x"}, {"search_keyword", "y"}, {"default_unit_price", "三十"}});
            }),
            "默认单价格式不正确: 三十");

  // A QR code refers to a subject and a product by id, so both have to exist before this call.
  auto qr = api_->save_qrcode({{"name", "新店码"},
                               {"invoice_subject_id", sid},
                               {"default_product_id", pid},
                               {"allow_buyer_email_blank", true}});
  ASSERT_TRUE(qr.has_value());
  EXPECT_EQ(qr->value("default_product_name", ""), "咖啡");
  EXPECT_EQ(error_text([&] {
              api_->save_qrcode({{"name", "坏码"}, {"invoice_subject_id", "subj-nope"}});
            }),
            "请选择有效的开票主体。");
  // Deleting the subject deletes its QR codes too.
  auto codes_of_subject = [&] {
    int n = 0;
    // The comparison yields a bool, which adds 1 for a code of this subject and 0 for another.
    for (const auto& q : api_->fetch_qrcodes()) n += q.value("invoice_subject_id", "") == sid;
    return n;
  };
  // Without this check, a count of 0 after the deletion would prove nothing.
  ASSERT_EQ(codes_of_subject(), 1);
  api_->delete_subject(sid);
  EXPECT_EQ(codes_of_subject(), 0);
  api_->delete_product(pid);
  // A second deletion of the same product is an error that says it does not exist, not a silent
  // success.
  EXPECT_NE(error_text([&] { api_->delete_product(pid); }).find("不存在"), std::string::npos);
  api_->delete_qrcode("qr-demo-2");
  // Two codes at the start, one added, one removed with its subject and one deleted here leave 2 +
  // 1 - 1 - 1 = 1.
  EXPECT_EQ(api_->fetch_qrcodes().size(), 1u);
}

TEST_F(Contract, QrCodePngEncodesTheScanAddress) {
  std::string png = api_->download_qrcode_png("qr-demo-1");
  // A PNG starts with an 8-byte signature and a 25-byte header chunk (length 4, type 4, data 13,
  // checksum 4), 33 bytes together. Anything longer can be read at the fixed offsets below.
  ASSERT_GT(png.size(), 33u);
  ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_TRUE(last_call(sb_, "/api/client/qrcodes/qr-demo-1/download/").value("has_device_headers", false));
  // PNG numbers are big-endian. The casts to unsigned char matter: where char is signed, a byte of
  // 0x80 or above would otherwise be sign-extended and spoil the higher bits.
  auto u32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  // The header chunk's data starts at 16, after the signature (8), the length (4) and the type
  // (4). Width comes first and height four bytes later.
  unsigned width = u32(16), height = u32(20);
  ASSERT_EQ(width, height);
  EXPECT_GE(width, 500u);  // print resolution
  std::string idat;
  // Walks the chunks after the signature. Each takes 12 bytes besides its data (length, type,
  // checksum), so the header chunk at 8 with 13 data bytes leads to the next one at 8 + 12 + 13 =
  // 33. Image data may be split over several IDAT chunks that form one zlib stream, so they are
  // joined before unpacking.
  for (std::size_t at = 8; at + 8 <= png.size();) {
    unsigned len = u32(at);
    std::string type = png.substr(at + 4, 4);
    if (type == "IDAT") idat += png.substr(at + 8, len);
    at += 12 + len;
  }
  // Sized for one byte a pixel plus the filter byte that starts each row. The check of raw_len
  // below confirms this layout; an image with colour channels or packed bits would give another
  // size.
  std::vector<unsigned char> raw((width + 1) * height);
  uLongf raw_len = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &raw_len, reinterpret_cast<const Bytef*>(idat.data()), idat.size()), Z_OK);
  ASSERT_EQ(raw_len, raw.size());
  // The 1 skips the row's filter byte: at width 500, pixel(2, 1) reads raw[501 + 1 + 2] =
  // raw[504]. The bytes are used as they stand, so this holds for rows stored with filter type 0.
  auto pixel = [&](unsigned x, unsigned y) { return raw[y * (width + 1) + 1 + x]; };

  // The symbol libqrencode makes of the scan address, sampled at module centres.
  std::string url = sb_.base_url() + "/scan/qr-demo-1";
  // Version 0 lets the library pick the smallest symbol that fits. Text, mode and error correction
  // level must match what the sandbox uses, since another choice gives a different pattern even
  // for the same address.
  QRcode* code = QRcode_encodeString8bit(url.c_str(), 0, QR_ECLEVEL_M);
  ASSERT_NE(code, nullptr);
  unsigned modules = static_cast<unsigned>(code->width) + 8;  // quiet zone of 4 on each side
  // Each module must cover a whole number of pixels, or the sampling would drift. As an example, a
  // code 29 modules wide has 37 with its quiet zone; in an image of 555 pixels each module is 15
  // wide, and module 0 is sampled at 4 * 15 + 7 = 67.
  ASSERT_EQ(width % modules, 0u);
  unsigned px = width / modules;
  int mismatches = 0;
  for (int y = 0; y < code->width; ++y)
    for (int x = 0; x < code->width; ++x) {
      // libqrencode keeps the colour in the lowest bit and other information in the higher ones,
      // so the mask is needed. In the picture 0 is black and 255 is white.
      bool dark = code->data[y * code->width + x] & 1;
      bool shown_dark = pixel((x + 4) * px + px / 2, (y + 4) * px + px / 2) == 0;
      mismatches += dark != shown_dark;
    }
  QRcode_free(code);
  EXPECT_EQ(mismatches, 0);
  // One module in from the corner lies inside the margin of four, so it has to be white.
  EXPECT_EQ(pixel(px, px), 255);  // quiet zone

  std::string text = error_text([&] { api_->download_qrcode_png("qr-missing"); });
  EXPECT_EQ(text.rfind("HTTP 404: ", 0), 0u) << text;
}

TEST_F(Contract, EmailConfigurationKeepsNoPasswordAndReportsTheActiveOne) {
  // A new account has an empty list and a null active entry, which fetch_email_config turns into
  // an empty optional.
  Json empty = api_->fetch_email_configs();
  EXPECT_TRUE(empty["configs"].empty());
  EXPECT_TRUE(empty["config"].is_null());
  EXPECT_FALSE(api_->fetch_email_config().has_value());
  // The password is sent on purpose: the checks below look for it in the replies and in the state
  // the sandbox wrote to disk.
  api_->save_email_config({{"provider", "qq"},
                           {"email_address", "Shop@QQ.com"},
                           {"smtp_server", "smtp.qq.com"},
                           {"smtp_port", "465"},
                           {"use_ssl", true},
                           {"password", "授权码不应保存"}});
  api_->save_email_config(
      {{"provider", "official"}, {"email_address", ""}, {"smtp_server", ""}, {"smtp_port", ""}, {"use_ssl", true}});
  Json all = api_->fetch_email_configs();
  ASSERT_EQ(all["configs"].size(), 2u);
  // The configuration saved last becomes the active one. The loop then requires is_active to be
  // true for it and false for the other.
  EXPECT_EQ(all["config"].value("provider", ""), "official");
  for (const auto& c : all["configs"]) {
    EXPECT_FALSE(c.contains("password"));
    EXPECT_EQ(c.value("is_active", false), c.value("provider", "") == "official");
  }
  EXPECT_EQ(api_->fetch_email_config()->value("provider", ""), "official");
  // A reply without the password does not show that it was not stored, so the state file itself is
  // searched. This has to happen after the save that carried it.
  std::ifstream in(sb_.state_dir() / "state.json");
  std::string state((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(state.find("授权码不应保存"), std::string::npos);
  EXPECT_EQ(
      error_text([&] {
        api_->save_email_config({{"provider", "163"}, {"email_address", "a@163.com"}, {"smtp_server", "bad host"}});
      }),
      "SMTP服务器地址不正确。");
}

TEST_F(Contract, LatestVersionSaysNoUpdateAndIsFetchedWithoutHeaders) {
  // Built without id, token or version, so there is nothing to send as a header even though the
  // constructor is given all the arguments.
  MerchantClientApi update_client(sb_.base_url(), "", "", "", 5);
  Json info = update_client.latest_version();
  EXPECT_EQ(info.value("latest_version", ""), VERSION);
  EXPECT_FALSE(info.value("force_update", true));
  Json call = last_call(sb_, "/updates/latest.json");
  EXPECT_FALSE(call.value("has_device_id", true));
  EXPECT_TRUE(call["client_version"].is_null());
}

// ------------------------------------------------------------ official e-mail --

class OfficialMail : public Contract {
 protected:
  std::string write_pdf(const std::string& name, const std::string& content) {
    auto dir = sb_.state_dir() / "client-files";
    std::filesystem::create_directories(dir);
    auto path = dir / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file. The whole content is therefore on disk before the path is returned and an upload reads
    // it. A file of the same name is replaced.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
};

TEST_F(OfficialMail, ReserveAuthorizeUploadCompleteThenResendFromStorage) {
  std::string task_id = approved_task_id();
  api_->complete_task(task_id, {{"invoice_number", "26342000000000000007"},
                                {"local_path", "a.pdf"},
                                {"file_name", "a.pdf"},
                                {"logs", Json::array()}});
  Json quota = api_->official_email_quota();
  // The quota runs through this test: 50 at the start, 49 once the first mail is reserved, 48
  // after the resend from storage and 47 after the resend that needs a new upload. Repeated calls
  // for the same mail must not lower it.
  EXPECT_EQ(quota.value("remaining_count", -1), 50);
  EXPECT_GT(quota.value("pdf_max_bytes", 0), 0);

  Json pre = api_->official_email_preflight({task_id});
  std::string reservation = pre.value("reservation_id", "");
  ASSERT_FALSE(reservation.empty());
  EXPECT_EQ(pre.value("reserved_count", 0), 1);
  EXPECT_EQ(pre["quota"].value("remaining_count", -1), 49);
  // Asking again for the same task does not charge twice.
  EXPECT_EQ(api_->official_email_preflight({task_id}).value("reservation_id", ""), reservation);
  EXPECT_EQ(api_->official_email_quota().value("remaining_count", -1), 49);

  std::string pdf = "%PDF-1.4 发票 " + std::string(2000, 'x');
  std::string file = write_pdf("发票.pdf", pdf);
  // The digest has the right form, 64 hex characters, but is not that of the file. The grant is
  // still issued, so the mismatch comes to light at the upload and not here.
  Json grant = api_->authorize_official_email_upload({{"task_id", task_id},
                                                      {"file_name", "发票.pdf"},
                                                      {"file_size", pdf.size()},
                                                      {"sha256", "0" + std::string(63, 'a')},
                                                      {"reservation_id", reservation}});
  ASSERT_FALSE(grant.value("upload_token", "").empty());
  EXPECT_EQ(grant.value("upload_url", ""), sb_.base_url() + "/storage/upload");
  // The grant is bound to the digest it was asked for: a different file is refused.
  std::string refused =
      error_text([&] { api_->upload_file_to_qiniu(grant["upload_url"], grant["upload_token"], grant["key"], file); });
  EXPECT_EQ(refused.rfind("七牛上传失败 HTTP 400", 0), 0u) << refused;

  std::string sha = sha256_hex(pdf);
  // A new grant under the same reservation, now with the file's real digest. The reservation
  // outlives the refused upload.
  grant = api_->authorize_official_email_upload({{"task_id", task_id},
                                                 {"file_name", "发票.pdf"},
                                                 {"file_size", pdf.size()},
                                                 {"sha256", sha},
                                                 {"reservation_id", reservation}});
  // Address, key and file are right and only the token is wrong, so this is refused with 401,
  // while the wrong digest above gave 400.
  EXPECT_EQ(error_text([&] {
              api_->upload_file_to_qiniu(grant["upload_url"], "forged-token", grant["key"], file);
            }).rfind("七牛上传失败 HTTP 401", 0),
            0u);
  Json stored = api_->upload_file_to_qiniu(grant["upload_url"], grant["upload_token"], grant["key"], file);
  EXPECT_EQ(stored.value("key", ""), grant.value("key", ""));
  Json upload_call = last_call(sb_, "/storage/upload");
  // The upload is authorised by its token alone, so the device's own headers must not go to the
  // storage address.
  EXPECT_FALSE(upload_call.value("has_device_id", true));
  EXPECT_EQ(upload_call["body"]["file"].value("filename", ""), "发票.pdf");
  // This digest was recorded on the receiving side, so it shows that the file arrived byte for
  // byte. The check before it shows the same for the Chinese file name.
  EXPECT_EQ(upload_call["body"]["file"].value("sha256", ""), sha);
  EXPECT_EQ(upload_call["body"].value("token", ""), "******");

  Json done = api_->complete_official_email_upload(task_id, grant["key"]);
  EXPECT_EQ(done["quota"].value("pending_delivery_count", -1), 1);
  api_->complete_official_email_upload(task_id, grant["key"]);  // repeated: nothing more is queued
  Json mail = sb_.mail();
  ASSERT_EQ(mail["deliveries"].size(), 1u);
  // The address is the one the buyer gave in the request; the upload calls name no recipient.
  EXPECT_EQ(mail["deliveries"][0].value("recipient", ""), "finance@ahtest.cn");

  // The file is still in storage, so the mail is queued without another upload, even to a
  // different recipient.
  Json resend = api_->prepare_official_email_resend(
      {{"task_id", task_id}, {"recipient", "other@ahtest.cn"}, {"delivery_type", "resend_changed"}});
  EXPECT_EQ(resend.value("status", ""), "queued");
  EXPECT_EQ(resend["quota"].value("remaining_count", -1), 48);

  // Once the stored copy is gone the client must upload again.
  sb_.control("DELETE", "/sandbox/uploads");
  resend = api_->prepare_official_email_resend(
      {{"task_id", task_id}, {"recipient", "finance@ahtest.cn"}, {"delivery_type", "resend_original"}});
  // Instead of queueing, the reply asks for the file and brings a reservation of its own. The
  // steps below must use that one, not the reservation of the first mail.
  ASSERT_EQ(resend.value("status", ""), "upload_required");
  std::string res2 = resend.value("reservation_id", "");
  Json g2 = api_->authorize_official_email_resend_upload({{"task_id", task_id},
                                                          {"file_name", "发票.pdf"},
                                                          {"file_size", pdf.size()},
                                                          {"sha256", sha},
                                                          {"reservation_id", res2}});
  api_->upload_file_to_qiniu(g2["upload_url"], g2["upload_token"], g2["key"], file);
  Json completed = api_->complete_official_email_resend_upload({{"task_id", task_id},
                                                                {"key", g2["key"]},
                                                                {"recipient", "finance@ahtest.cn"},
                                                                {"reservation_id", res2},
                                                                {"delivery_type", "resend_original"}});
  EXPECT_EQ(completed.value("status", ""), "queued");
  // The first delivery, the resend from storage and the resend after the new upload make three.
  EXPECT_EQ(sb_.mail()["deliveries"].size(), 3u);
  EXPECT_EQ(api_->official_email_quota().value("remaining_count", -1), 47);
}

TEST_F(OfficialMail, QuotaExhaustionAndBadGrantsAreRefused) {
  std::string task_id = approved_task_id();
  sb_.control("POST", "/sandbox/accounts/settings", {{"official_remaining_count", 0}});
  EXPECT_NE(error_text([&] { api_->official_email_preflight({task_id}); }).find("额度不足"), std::string::npos);
  // An empty task list is refused with a text that names task_ids, not the quota, although the
  // quota is still 0 here.
  EXPECT_NE(error_text([&] { api_->official_email_preflight({}); }).find("task_ids"), std::string::npos);
  // Size and digest are well formed, so the unknown reservation is what gets refused.
  EXPECT_EQ(error_text([&] {
              api_->authorize_official_email_upload({{"task_id", task_id},
                                                     {"file_name", "a.pdf"},
                                                     {"file_size", 10},
                                                     {"sha256", std::string(64, 'a')},
                                                     {"reservation_id", "res-none"}});
            }),
            "额度预占不存在。");
  // An empty grant makes the upload fail with the storage network text.
  EXPECT_EQ(error_text([&] { api_->upload_file_to_qiniu("", "", "", "/nonexistent.pdf"); }).empty(), false);
}

// ------------------------------------------------------------ manual entry --

TEST_F(Contract, ManualEntryBootstrapSearchAiAndTaskCreation) {
  Json boot = api_->manual_entry_bootstrap();
  EXPECT_EQ(boot["subjects"].size(), 2u);
  EXPECT_EQ(boot["qrcodes"].size(), 2u);
  EXPECT_EQ(boot["ai_policy"].value("remaining_quota", -1), 20);

  Json found = api_->manual_entry_buyer_search("安徽");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].value("tax_id", ""), "91340100TEST00001X");
  EXPECT_EQ(found[0]["emails"].size(), 2u);
  // An empty search finds nobody instead of listing all buyers. The request is still sent, with an
  // empty q, as the second recorded query shows.
  EXPECT_TRUE(api_->manual_entry_buyer_search("").empty());
  Json calls = calls_to(sb_, "/api/client/manual-entry/buyers/search/");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].value("query", "x"), "q=");

  // The text is untidy on purpose. The checks expect the tax number in capitals, the e-mail
  // address in small letters and the amount without comma and unit: "1,288.50元", joined from two
  // literals here, becomes "1288.50".
  Json job = api_->manual_entry_ai_job_create(
      "你好，麻烦开票：\n公司名称：合肥蓝鲸网络科技有限公司\n税号：91340100mA2ABCDE3F\n邮箱：Caiwu@LanJing.cn\n金额：1,"
      "288.50元\n备注：三月服务费");
  std::string job_id = job.value("job_id", "");
  ASSERT_FALSE(job_id.empty());
  EXPECT_EQ(job["ai_policy"].value("used_count", -1), 1);
  Json detail = api_->manual_entry_ai_job_detail(job_id);
  ASSERT_EQ(detail["job"].value("status", ""), "succeeded");
  Json result = detail["job"]["result"];
  EXPECT_EQ(result.value("buyer_name", ""), "合肥蓝鲸网络科技有限公司");
  EXPECT_EQ(result.value("buyer_tax_id", ""), "91340100MA2ABCDE3F");
  EXPECT_EQ(result.value("buyer_email", ""), "caiwu@lanjing.cn");
  EXPECT_EQ(result.value("total_amount", ""), "1288.50");
  EXPECT_EQ(result.value("note", ""), "三月服务费");

  // Unlabelled text is read too.
  Json loose = api_->manual_entry_ai_job_detail(api_->manual_entry_ai_job_create(
      "芜湖小满餐饮有限公司 91340200MA2XYZ1234 开 356元 发到 boss@xiaoman.cn")["job_id"]);
  EXPECT_EQ(loose["job"]["result"].value("buyer_name", ""), "芜湖小满餐饮有限公司");
  EXPECT_EQ(loose["job"]["result"].value("buyer_tax_id", ""), "91340200MA2XYZ1234");
  EXPECT_EQ(loose["job"]["result"].value("total_amount", ""), "356.00");

  // Marks at the start of the text steer the sandbox: #busy ends the job as busy and #slow leaves
  // it running. The failed outcome is set through the account settings instead, just before the
  // job it is meant for.
  Json busy = api_->manual_entry_ai_job_detail(api_->manual_entry_ai_job_create("#busy 公司：甲")["job_id"]);
  EXPECT_EQ(busy["job"].value("status", ""), "busy");
  EXPECT_FALSE(busy["job"].value("error_message", "").empty());
  sb_.control("POST", "/sandbox/accounts/settings", {{"ai_next_outcome", "failed"}});
  Json failed = api_->manual_entry_ai_job_detail(api_->manual_entry_ai_job_create("公司名称：乙公司")["job_id"]);
  EXPECT_EQ(failed["job"].value("status", ""), "failed");
  Json slow_id = api_->manual_entry_ai_job_create("#slow 公司名称：丙公司 金额 5 元")["job_id"];
  EXPECT_EQ(api_->manual_entry_ai_job_detail(slow_id)["job"].value("status", ""), "running");
  // Text made of spaces alone counts as empty.
  EXPECT_EQ(error_text([&] { api_->manual_entry_ai_job_create("   "); }), "请先粘贴需要AI识别的开票信息。");
  EXPECT_NE(error_text([&] { api_->manual_entry_ai_job_detail("ai-missing"); }).find("不存在"), std::string::npos);

  // The amounts have to agree with each other: one unit at 1288.5 gives a line of 1288.50, which
  // is also the total. The variants below break one of these at a time. ai_log_id links the task
  // to the AI job that read the text.
  Json payload = {{"invoice_subject_id", "subj-demo-1"},
                  {"default_product_id", "prod-demo-1"},
                  {"buyer_name", "合肥蓝鲸网络科技有限公司"},
                  {"buyer_tax_id", "91340100MA2ABCDE3F"},
                  {"buyer_email", "caiwu@lanjing.cn"},
                  {"total_amount", "1288.50"},
                  {"items", Json::array({{{"product_id", "prod-demo-1"},
                                          {"product_name", "信息技术服务费"},
                                          {"search_keyword", "*信息技术服务*技术服务费"},
                                          {"spec", ""},
                                          {"unit", "项"},
                                          {"quantity", "1"},
                                          {"unit_price", "1288.5"},
                                          {"amount", "1288.50"}}})},
                  {"source", "client_ai"},
                  {"note", "三月服务费"},
                  {"ai_log_id", job_id}};
  auto task = api_->manual_entry_task_create(payload);
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->value("status", ""), "pending");
  EXPECT_EQ((*task)["invoice_subject"].value("name", ""), "合肥星河信息科技有限公司");
  EXPECT_EQ(api_->pull_waiting_tasks().size(), 1u);
  // The line still says 1288.50, so a total of 1000.00 no longer matches the sum.
  payload["total_amount"] = "1000.00";
  EXPECT_EQ(error_text([&] { api_->manual_entry_task_create(payload); }), "合计金额与商品明细金额之和不一致。");
  // The right total is put back first, so the unit price of 0 is the one thing wrong in the next
  // call.
  payload["total_amount"] = "1288.50";
  payload["items"][0]["unit_price"] = "0";
  EXPECT_EQ(error_text([&] { api_->manual_entry_task_create(payload); }), "商品明细单价必须大于 0。");
}

// ------------------------------------------------- faults and missing members --

TEST_F(Contract, InjectedFaultsBecomeTheClientsErrorTexts) {
  sb_.add_fault("/api/client/subjects/", "http_500", 1, {{"message", "数据库维护中"}});
  // The service's own message reaches the user even with a status of 500, with no status prefix in
  // front.
  EXPECT_EQ(error_text([&] { api_->fetch_subjects(); }), "数据库维护中");
  EXPECT_EQ(api_->fetch_subjects().size(), 2u);  // only the next call failed

  sb_.add_fault("/api/client/products/", "non_json");
  // Any error text will do here; the point is that a reply that is not JSON becomes a client error
  // and not an empty list.
  EXPECT_NE(error_text([&] { api_->fetch_products(); }), "<no error>");

  sb_.add_fault("/api/client/qrcodes/", "reset");
  std::string reset = error_text([&] { api_->fetch_qrcodes(); });
  // Only the prefix is fixed; what follows it is added to the failure message. The stalled call
  // below must be reported with the same prefix.
  EXPECT_EQ(reset.rfind("网络连接失败: ", 0), 0u) << reset;

  sb_.add_fault("/api/client/tax-regions/", "stall", 1, {{"seconds", 5}});
  // The same session with a time limit of 1, well below the 5 seconds of the stall, so the client
  // gives up before the reply comes. It takes over the device id and token, since TearDown expects
  // them on this call as well.
  MerchantClientApi impatient(sb_.base_url(), api_->device_id(), api_->device_token(), VERSION, 1);
  std::string stalled = error_text([&] { impatient.fetch_tax_regions(); });
  EXPECT_EQ(stalled.rfind("网络连接失败: ", 0), 0u) << stalled;

  sb_.add_fault("/api/client/tasks/events/", "json", 1,
                {{"status", 403}, {"body", {{"message", ""}, {"error", "设备已被停用"}}}});
  // An empty message does not win: the client falls back to the error member. The first case in
  // this test has a message and gets that one.
  EXPECT_EQ(error_text([&] { api_->task_events(); }), "设备已被停用");
}

TEST_F(Contract, RepliesWithMissingMembersReadAsEmptyDefaults) {
  const std::vector<std::string> paths = {
      "/api/client/requests/pending/", "/api/client/tasks/pull/",   "/api/client/requests/approve/",
      "/api/client/subjects/",         "/api/client/email-config/", "/api/client/official-email/uploads/authorize/"};
  // One fault for each path, used up by the matching call below. Each of these replies is an empty
  // object, so the client's own defaults are tested, not the sandbox's data.
  for (const auto& p : paths) sb_.add_fault(p, "json", 1, {{"body", Json::object()}});
  EXPECT_TRUE(api_->pending_requests().requests.empty());
  EXPECT_TRUE(api_->pull_waiting_tasks().empty());
  // The missing task becomes an empty optional, which callers such as approved_task_id check
  // before they read from it.
  EXPECT_FALSE(api_->approve_request({{"local_operation_id", "x"}, {"request_id", "y"}}).has_value());
  EXPECT_TRUE(api_->fetch_subjects().empty());
  Json configs = api_->fetch_email_configs();
  // Accepts a reply in which configs is missing as well as one in which it is an empty list.
  EXPECT_TRUE(configs.value("configs", Json::array()).empty());
  Json grant = api_->authorize_official_email_upload({{"task_id", "t"}});
  EXPECT_TRUE(grant.empty());
  // Wrong member types count as empty too.
  sb_.add_fault("/api/client/qrcodes/", "json", 1, {{"body", {{"qrcodes", "not a list"}}}});
  EXPECT_TRUE(api_->fetch_qrcodes().empty());
}

}  // namespace
}  // namespace kavori::test
