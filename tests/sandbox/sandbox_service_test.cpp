// The sandbox itself over raw loopback HTTP: accounts, device checks, state
// kept across a restart, control routes and refusals of bad input.
#include "support/sandbox_process.hpp"

#include <gtest/gtest.h>

#include <httplib.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

namespace kavori::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The device endpoints below answer 401 when the token is missing or wrong, so calls meant to
// reach a handler pass these headers. The client version is the same string the update document is
// expected to report as latest.
Headers device_headers(const SandboxProcess::Login& login) {
  return {{"X-Device-ID", login.device_id}, {"X-Device-Token", login.device_token}, {"X-Client-Version", "0.2.46"}};
}

// Serialises a JSON value, so it can only send well-formed JSON. Tests that need a broken body, a
// bare fragment or invalid UTF-8 call sb.http() with a raw string instead.
SandboxHttpReply post_json(const SandboxProcess& sb, const std::string& path, const Json& body,
                           const Headers& headers = {}) {
  return sb.http("POST", path, body.dump(), "application/json", headers);
}

// A refusal is a 4xx reply whose JSON object carries a non-empty message.
void expect_json_refusal(const SandboxHttpReply& r, int status, const std::string& message_part = {}) {
  // The status check is an EXPECT so that a wrong status still lets the message be examined and
  // reported.
  EXPECT_EQ(r.status, status) << r.body;
  Json j = r.json();
  // value() throws on anything but an object, so the helper stops here otherwise. The ASSERT
  // leaves only this helper; the calling test carries on with its next statement.
  ASSERT_TRUE(j.is_object()) << r.body;
  std::string message = j.value("message", "");
  EXPECT_FALSE(message.empty()) << r.body;
  // With the default empty part, a non-empty message is enough. Passing a part pins down which
  // rule refused the input, since many rules share status 400.
  if (!message_part.empty()) {
    EXPECT_NE(message.find(message_part), std::string::npos) << message;
  }
}

TEST(SandboxService, PrintsReadyLineWithServiceAddressAndServesTheUpdateDocument) {
  SandboxProcess sb;
  EXPECT_EQ(sb.base_url(), "http://127.0.0.1:" + std::to_string(sb.port()));
  EXPECT_EQ(sb.tax_base_url(), "http://localhost:" + std::to_string(sb.port()));
  // Sent without device headers: the update document has to be available before any login.
  SandboxHttpReply r = sb.http("GET", "/updates/latest.json");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(j.value("latest_version", ""), "0.2.46");
  // The fallback is the opposite of the expected value, so a reply that lacks the field fails here
  // instead of passing by default.
  EXPECT_EQ(j.value("force_update", true), false);
}

TEST(SandboxService, DemoAccountLogsInAndWrongPasswordIsRefused) {
  SandboxProcess sb;
  SandboxHttpReply r = post_json(
      sb, "/api/client/login/",
      {{"username", "demo"}, {"password", "kavori-demo"}, {"device_name", "收银台 客户端"}, {"version", "0.2.46"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  EXPECT_FALSE(j.value("device_id", "").empty());
  EXPECT_GE(j.value("device_token", "").size(), 32u);
  EXPECT_EQ(j["account"].value("username", ""), "demo");

  // A wrong password and an unknown user must give the same status and the same text, so the reply
  // does not reveal which user names exist.
  expect_json_refusal(post_json(sb, "/api/client/login/", {{"username", "demo"}, {"password", "wrong-password"}}), 401,
                      "账号或密码错误");
  expect_json_refusal(post_json(sb, "/api/client/login/", {{"username", "nobody"}, {"password", "kavori-demo"}}), 401,
                      "账号或密码错误");
  // The password is stored as a hash, never as typed.
  std::ifstream in(sb.state_dir() / "state.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("kavori-demo"), std::string::npos);
}

TEST(SandboxService, DeviceEndpointsRefuseCallsWithoutValidDeviceHeaders) {
  SandboxProcess sb;
  auto login = sb.login();
  // Some entries would fail for another reason if the device check came later: task t-1 is never
  // created here, and the "{}" sent to the password change lacks its fields. Expecting 401 for
  // them pins the device check ahead of lookup and validation.
  const std::vector<std::pair<std::string, std::string>> endpoints = {
      {"GET", "/api/client/account/profile/"},
      {"GET", "/api/client/requests/pending/"},
      {"GET", "/api/client/tasks/events/"},
      {"GET", "/api/client/subjects/"},
      {"GET", "/api/client/official-email/quota/"},
      {"POST", "/api/client/manual-entry/ai/jobs/"},
      {"GET", "/api/client/qrcodes/qr-demo-1/download/"},
      {"POST", "/api/client/account/password/change/"},
      {"POST", "/api/executor/tasks/t-1/complete/"},
  };
  for (const auto& [method, path] : endpoints) {
    // The assertions sit in a shared helper, so without this trace a failure would not tell which
    // endpoint caused it.
    SCOPED_TRACE(method + " " + path);
    // Three variants per endpoint: no device headers, a real device id with a forged token, and a
    // real device id with no token. Knowing an id alone must not be enough.
    expect_json_refusal(sb.http(method, path, method == "POST" ? "{}" : ""), 401);
    expect_json_refusal(sb.http(method, path, method == "POST" ? "{}" : "", "application/json",
                                {{"X-Device-ID", login.device_id}, {"X-Device-Token", "forged"}}),
                        401);
    expect_json_refusal(
        sb.http(method, path, method == "POST" ? "{}" : "", "application/json", {{"X-Device-ID", login.device_id}}),
        401);
  }
  // The control case: the same login is accepted with its real token, so the refusals above came
  // from the headers and not from a dead session.
  EXPECT_EQ(sb.http("GET", "/api/client/account/profile/", "", "application/json", device_headers(login)).status, 200);
}

TEST(SandboxService, PasswordChangeRefusesEarlierDevicesWithPasswordChangedText) {
  SandboxProcess sb;
  // Two logins to the same account give two devices, so the test can tell whether a change made
  // through one also cuts off the other.
  auto first = sb.login();
  auto second = sb.login();
  // Neither refused attempt may alter the account. The successful change further down still gives
  // the original password as the old one, which would fail if either had taken effect.
  expect_json_refusal(
      post_json(
          sb, "/api/client/account/password/change/",
          {{"old_password", "not-it"}, {"new_password", "new-pass-123"}, {"new_password_confirm", "new-pass-123"}},
          device_headers(first)),
      400, "当前密码不正确");
  expect_json_refusal(
      post_json(sb, "/api/client/account/password/change/",
                {{"old_password", "kavori-demo"}, {"new_password", "short"}, {"new_password_confirm", "short"}},
                device_headers(first)),
      400, "8");
  // The new password mixes Chinese characters with ASCII, so it also has to survive JSON transport
  // and hashing as multi-byte UTF-8; the login at the end proves that it does.
  SandboxHttpReply r = post_json(
      sb, "/api/client/account/password/change/",
      {{"old_password", "kavori-demo"}, {"new_password", "新的密码-2026"}, {"new_password_confirm", "新的密码-2026"}},
      device_headers(first));
  ASSERT_EQ(r.status, 200) << r.body;
  // The device that made the change is refused along with the other one. The message must hold
  // both the marker password_changed and the Chinese text, which sets this 401 apart from one for
  // a bad token.
  for (const auto* login : {&first, &second}) {
    SandboxHttpReply events =
        sb.http("GET", "/api/client/tasks/events/", "", "application/json", device_headers(*login));
    expect_json_refusal(events, 401, "password_changed");
    EXPECT_NE(events.json().value("message", "").find("账号密码已修改"), std::string::npos);
  }
  // sb.login() reports a refusal by throwing, so the old password is checked by exception and not
  // by status.
  EXPECT_THROW(sb.login("demo", "kavori-demo"), std::runtime_error);
  auto fresh = sb.login("demo", "新的密码-2026");
  EXPECT_EQ(sb.http("GET", "/api/client/tasks/events/", "", "application/json", device_headers(fresh)).status, 200);
}

TEST(SandboxService, PasswordResetMailsACodeThatSetsTheNewPassword) {
  SandboxProcess sb;
  // Same answer for an unknown address; nothing is mailed.
  ASSERT_EQ(post_json(sb, "/api/client/account/password/reset/request/", {{"email", "nobody@example.cn"}}).status, 200);
  EXPECT_TRUE(sb.mail()["mail"].empty());
  // The address is sent with surrounding spaces and capitals, yet the code is then looked up under
  // the trimmed lower-case form. The service therefore has to normalise the address before
  // matching it to an account.
  ASSERT_EQ(
      post_json(sb, "/api/client/account/password/reset/request/", {{"email", " Demo@Kavori-Sandbox.cn "}}).status,
      200);
  std::string code = sb.last_reset_code("demo@kavori-sandbox.cn");
  ASSERT_EQ(code.size(), 6u);
  std::ifstream log(sb.state_dir() / "mail.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(code), std::string::npos);

  // The wrong code must differ from the real one even when that happens to be 000000; in that case
  // 111111 is sent. Without the switch the test could fail at random.
  Json confirm = {{"email", "demo@kavori-sandbox.cn"},
                  {"code", code == "000000" ? "111111" : "000000"},
                  {"new_password", "reset-pass-1"},
                  {"new_password_confirm", "reset-pass-1"}};
  expect_json_refusal(post_json(sb, "/api/client/account/password/reset/confirm/", confirm), 400, "验证码");
  confirm["code"] = code;
  // Now the code is right but the two passwords differ. Neither this refusal nor the wrong code
  // before it may use the code up, because the same code has to succeed in the next step.
  confirm["new_password_confirm"] = "reset-pass-2";
  expect_json_refusal(post_json(sb, "/api/client/account/password/reset/confirm/", confirm), 400, "不一致");
  confirm["new_password_confirm"] = "reset-pass-1";
  ASSERT_EQ(post_json(sb, "/api/client/account/password/reset/confirm/", confirm).status, 200);
  // A code works once.
  expect_json_refusal(post_json(sb, "/api/client/account/password/reset/confirm/", confirm), 400);
  EXPECT_NO_THROW(sb.login("demo", "reset-pass-1"));
}

TEST(SandboxService, RegisteredAccountWaitsForReviewAndSurvivesRestart) {
  SandboxProcess sb;
  Json reg = {{"username", "shop01"},
              {"password", "shop-pass-1"},
              {"password_confirm", "shop-pass-1"},
              {"phone", "13912345678"},
              {"email", "owner@shop01.cn"}};
  ASSERT_EQ(post_json(sb, "/api/client/register/", reg).status, 200);
  // Sending the identical registration again gives 409 even though the first account is still
  // unapproved, so a pending account already holds its name.
  expect_json_refusal(post_json(sb, "/api/client/register/", reg), 409, "已存在");
  // The password is correct here. The refusal is 403 and not 401, which lets a client tell an
  // account under review from bad credentials.
  expect_json_refusal(post_json(sb, "/api/client/login/", {{"username", "shop01"}, {"password", "shop-pass-1"}}), 403,
                      "审核");
  sb.control("POST", "/sandbox/accounts/approve", {{"username", "shop01"}});
  // This login is kept across the restart. Its token is tried again at the end, separately from a
  // fresh login, because accounts and issued devices must both be restored.
  auto before = sb.login("shop01", "shop-pass-1");

  int old_port = sb.port();
  sb.restart();
  EXPECT_TRUE(sb.running());
  (void)old_port;
  EXPECT_NO_THROW(sb.login("shop01", "shop-pass-1"));
  // The device issued before the restart is still known.
  EXPECT_EQ(sb.http("GET", "/api/client/account/profile/", "", "application/json", device_headers(before)).status, 200);
}

TEST(SandboxService, RegistrationValidatesItsInput) {
  SandboxProcess sb;
  struct Case {
    Json body;
    std::string message_part;
  };
  // Each body breaks one rule and keeps the others, so the expected text identifies the rule. The
  // first three give only an e-mail and must fail for their own reason, not for the missing phone;
  // the last gives neither contact and is refused for that.
  const std::vector<Case> cases = {
      {{{"username", ""}, {"password", "abcdefgh"}, {"password_confirm", "abcdefgh"}, {"email", "a@b.cn"}}, "账号"},
      {{{"username", "ok-name"}, {"password", "abc"}, {"password_confirm", "abc"}, {"email", "a@b.cn"}}, "8"},
      {{{"username", "ok-name"}, {"password", "abcdefgh"}, {"password_confirm", "abcdefgX"}, {"email", "a@b.cn"}},
       "不一致"},
      {{{"username", "ok-name"}, {"password", "abcdefgh"}, {"password_confirm", "abcdefgh"}, {"phone", "12345"}},
       "手机号"},
      {{{"username", "ok-name"}, {"password", "abcdefgh"}, {"password_confirm", "abcdefgh"}, {"email", "not-mail"}},
       "邮箱"},
      {{{"username", "ok-name"}, {"password", "abcdefgh"}, {"password_confirm", "abcdefgh"}}, "至少填写一个"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    expect_json_refusal(post_json(sb, "/api/client/register/", c.body), 400, c.message_part);
  }
}

TEST(SandboxService, BadInputGetsJsonRefusalsNotCrashes) {
  SandboxProcess sb;
  auto login = sb.login();
  Headers h = device_headers(login);
  expect_json_refusal(sb.http("POST", "/api/client/login/", "{not json"), 400);
  // This body and the next are valid JSON but not objects, so they get past the parser and must be
  // caught by a check on the type.
  expect_json_refusal(sb.http("POST", "/api/client/login/", "[1,2,3]"), 400);
  expect_json_refusal(sb.http("POST", "/api/client/login/", "\"text\""), 400);
  // The bytes FF FE can never occur in UTF-8. The body is written by hand because dump() throws on
  // such a string, so post_json() could not send it.
  expect_json_refusal(sb.http("POST", "/api/client/login/", std::string("{\"username\": \"\xff\xfe\"}")), 400);
  expect_json_refusal(sb.http("GET", "/api/client/no-such-endpoint/?a=1", "", "application/json", h), 404);
  // Read straight after the 404, while that request is the newest entry. An address that matches
  // no route is still recorded, with its query split from the path and the question mark dropped.
  Json unrouted = sb.calls().back();
  EXPECT_EQ(unrouted.value("path", ""), "/api/client/no-such-endpoint/");
  EXPECT_EQ(unrouted.value("query", ""), "a=1");
  expect_json_refusal(sb.http("POST", "/sandbox/faults", "{\"path_prefix\": 5}"), 400);
  // The kind is unknown but the prefix is a real one. Were the fault accepted, it could strike the
  // profile calls that follow.
  expect_json_refusal(sb.http("POST", "/sandbox/faults", "{\"path_prefix\": \"/api/\", \"kind\": \"explode\"}"), 400);
  // Both fields are known but have the wrong JSON type, a number and an array where strings
  // belong. They must be refused, not converted.
  expect_json_refusal(post_json(sb, "/api/client/account/profile/", {{"phone", 12}, {"email", Json::array()}}, h), 400);
  // Still serving afterwards.
  EXPECT_EQ(sb.http("GET", "/api/client/account/profile/", "", "application/json", h).status, 200);
}

TEST(SandboxService, RequestsAndTasksSurviveARestart) {
  SandboxProcess sb;
  Json request = sb.create_request(
      {{"qrcode_id", "qr-demo-1"},
       {"buyer", {{"name", "重启测试有限公司"}, {"tax_id", "91340100TEST00001X"}, {"email", "r@t.cn"}}},
       {"total_amount", "12.3"}});
  sb.control("POST", "/sandbox/tasks", {{"buyer_name", "任务客户"}, {"total_amount", "7"}});
  // The login comes after the restart, so what the rest of the test sees was read back from saved
  // state.
  sb.restart();
  auto login = sb.login();
  Json pending = sb.http("GET", "/api/client/requests/pending/", "", "application/json", device_headers(login)).json();
  ASSERT_EQ(pending["requests"].size(), 1u);
  EXPECT_EQ(pending["requests"][0].value("id", ""), request.value("id", ""));
  // The amount went in as 12.3 and comes back with two decimals, so amounts should be compared in
  // that form and not as typed.
  EXPECT_EQ(pending["requests"][0].value("total_amount", ""), "12.30");
  // The request and the task are kept apart: the pending list holds one entry and the task list
  // holds one, although both were created before the restart.
  EXPECT_EQ(sb.tasks().size(), 1u);
  // Addresses follow the new port.
  Json qrcodes = sb.http("GET", "/api/client/qrcodes/", "", "application/json", device_headers(login)).json();
  EXPECT_EQ(qrcodes["qrcodes"][0].value("scan_url", ""), sb.base_url() + "/scan/qr-demo-1");
}

TEST(SandboxService, SimulatedCustomerRequestsAreValidated) {
  SandboxProcess sb;
  struct Case {
    Json body;
    int status;
    std::string message_part;
  };
  Json buyer = {{"name", "甲公司"}, {"tax_id", "91340100TEST00001X"}, {"email", "a@b.cn"}};
  // Starts from a valid request and replaces one top-level key, or adds it if absent, as with
  // items and copies. Each case is thus wrong in one place only.
  auto with = [&](const char* key, const Json& value) {
    Json b = {{"qrcode_id", "qr-demo-1"}, {"buyer", buyer}, {"total_amount", "10"}};
    b[key] = value;
    return b;
  };
  // Does the same one level down, inside the buyer object, leaving the other buyer fields valid.
  auto buyer_with = [&](const char* key, const Json& value) {
    Json b = {{"qrcode_id", "qr-demo-1"}, {"buyer", buyer}, {"total_amount", "10"}};
    b["buyer"][key] = value;
    return b;
  };
  // The pairs mark the edges of the rules. An amount of -5 is refused as an amount, while 0 must
  // get the "greater than 0" text. For copies, 0 and 20001 are out of range, and the string "3" is
  // refused for its type although it reads as a number.
  const std::vector<Case> cases = {
      {with("qrcode_id", "qr-nope"), 404, "二维码"},
      {with("total_amount", "abc"), 400, "金额"},
      {with("total_amount", "-5"), 400, "金额"},
      {with("total_amount", "0"), 400, "大于 0"},
      {with("buyer", "text"), 400, "buyer"},
      {with("items", "x"), 400, "items"},
      {with("items", Json::array({{{"product_name", "A"}, {"quantity", "一"}}})), 400, "quantity"},
      {buyer_with("name", ""), 400, "抬头"},
      {buyer_with("tax_id", "123"), 400, "纳税人识别号"},
      {buyer_with("email", ""), 400, "邮箱"},  // this QR code asks for one
      {buyer_with("email", "bad@"), 400, "邮箱"},
      {buyer_with("phone", "12"), 400, "手机号"},
      {with("copies", 0), 400, "copies"},
      {with("copies", 20001), 400, "copies"},
      {with("copies", "3"), 400, "copies"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    expect_json_refusal(sb.http("POST", "/sandbox/requests", c.body.dump()), c.status, c.message_part);
  }
  // The second demo QR code lets the e-mail be left blank.
  Json ok = buyer_with("email", "");
  ok["qrcode_id"] = "qr-demo-2";
  EXPECT_EQ(sb.http("POST", "/sandbox/requests", ok.dump()).status, 200);
  // One stored request is the one just accepted, so this also shows that none of the refused cases
  // above left anything behind.
  EXPECT_EQ(sb.control("GET", "/sandbox/requests")["requests"].size(), 1u);
  // Copies: that many distinct requests in one call.
  ok["copies"] = 3;
  EXPECT_EQ(sb.http("POST", "/sandbox/requests", ok.dump()).status, 200);
  // The reply is held in a named object because the loop walks an element inside it; taken from a
  // temporary, that element could be gone before the first pass.
  const Json listed = sb.control("GET", "/sandbox/requests");
  std::set<std::string> ids;
  for (const auto& r : listed["requests"]) ids.insert(r.value("id", ""));
  // The earlier request plus three copies make 4. Collecting the ids in a set means a repeated id,
  // or several missing ones read as "", would lower the count.
  EXPECT_EQ(ids.size(), 4u);
}

TEST(SandboxService, ScanPageShowsAChineseFormAndItsSubmissionBecomesARequest) {
  SandboxProcess sb;
  SandboxHttpReply page = sb.http("GET", "/scan/qr-demo-1");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("申请开具发票"), std::string::npos);
  EXPECT_NE(page.body.find("合肥星河信息科技有限公司"), std::string::npos);
  EXPECT_EQ(sb.http("GET", "/scan/qr-nope").status, 404);
  // The form body is percent-encoded UTF-8: %E4%B9%99 is the single character 乙. The tax number 1
  // is too short, and the refusal comes back as a page naming that field, not as JSON.
  SandboxHttpReply bad =
      sb.http("POST", "/scan/qr-demo-1", "name=%E4%B9%99&tax_id=1&total_amount=5", "application/x-www-form-urlencoded");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("纳税人识别号"), std::string::npos);
  // The values are sent untidy on purpose of the checks below: the tax number in lower case must
  // be stored in upper case, 66.6 must become 66.60, %40 must decode to @, and the empty phone and
  // note must be accepted.
  SandboxHttpReply good = sb.http(
      "POST", "/scan/qr-demo-1",
      "name=%E4%B9%99%E5%85%AC%E5%8F%B8&tax_id=91340100test00001x&email=y%40z.cn&phone=&total_amount=66.6&note=",
      "application/x-www-form-urlencoded");
  ASSERT_EQ(good.status, 200) << good.body;
  EXPECT_NE(good.body.find("提交成功"), std::string::npos);
  Json requests = sb.control("GET", "/sandbox/requests")["requests"];
  // A count of one also shows that the refused submission before it was not stored.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["buyer"].value("name", ""), "乙公司");
  EXPECT_EQ(requests[0]["buyer"].value("tax_id", ""), "91340100TEST00001X");
  EXPECT_EQ(requests[0].value("total_amount", ""), "66.60");
  // Customer pages are not API calls.
  EXPECT_TRUE(sb.calls().empty());
}

TEST(SandboxService, FaultsHitOnlyTheirPrefixMethodAndCount) {
  SandboxProcess sb;
  auto login = sb.login();
  // Drops whatever the login left in the record, so the positions and the total checked at the end
  // start from zero.
  sb.clear_calls();
  // The explicit status wins over the one in the kind's name: http_500 answers 503 here. With a
  // count of 2, the first two matching calls are hit and the third gets 200, while the products
  // call in between neither fails nor uses up a hit.
  sb.add_fault("/api/client/subjects/", "http_500", 2, {{"method", "GET"}, {"status", 503}});
  auto get = [&](const std::string& path) {
    return sb.http("GET", path, "", "application/json", device_headers(login)).status;
  };
  EXPECT_EQ(get("/api/client/products/"), 200);
  EXPECT_EQ(get("/api/client/subjects/"), 503);
  EXPECT_EQ(get("/api/client/subjects/"), 503);
  EXPECT_EQ(get("/api/client/subjects/"), 200);
  sb.add_fault("/api/client/tax-regions/", "reset");
  SandboxHttpReply reset = sb.http("GET", "/api/client/tax-regions/", "", "application/json", device_headers(login));
  // A reset connection yields no HTTP reply, so the failure shows in the error text and not in a
  // status.
  EXPECT_FALSE(reset.error.empty());
  sb.add_fault("/api/", "non_json");
  SandboxHttpReply html = sb.http("GET", "/api/client/products/", "", "application/json", device_headers(login));
  EXPECT_EQ(html.status, 200);
  // This fault keeps status 200 and spoils only the body. json() then gives a discarded value and
  // does not throw, so callers must test for it.
  EXPECT_TRUE(html.json().is_discarded());
  // Every call was recorded, faulted ones too, in order.
  Json calls = sb.calls();
  // The six are one products call, three to subjects, one to tax-regions and one more to products.
  // Index 1 is therefore the first subjects call, which was answered by the fault and still
  // recorded.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[1].value("path", ""), "/api/client/subjects/");
  EXPECT_TRUE(calls[1].value("has_device_headers", false));
  EXPECT_LT(calls[0].value("seq", 0), calls[5].value("seq", 0));
  sb.clear_calls();
  EXPECT_TRUE(sb.calls().empty());
}

// Every POST endpoint, fed bodies of the wrong shape, refuses with a 4xx JSON
// reply (or accepts harmlessly) and the service keeps running.
TEST(SandboxService, MalformedBodiesOnEveryEndpointNeverCauseServerErrors) {
  SandboxProcess sb;
  auto login = sb.login();
  Headers h = device_headers(login);
  // The password change stands last because a successful one would invalidate the shared device
  // headers, and later device calls would stop at 401 without reaching their handlers.
  const std::vector<std::string> paths = {"/api/client/register/",
                                          "/api/client/login/",
                                          "/api/client/account/password/reset/request/",
                                          "/api/client/account/password/reset/confirm/",
                                          "/api/client/account/profile/",
                                          "/api/client/requests/approve/",
                                          "/api/client/requests/save/",
                                          "/api/client/tasks/reconcile/",
                                          "/api/client/tasks/task-1-x/save/",
                                          "/api/executor/tasks/task-1-x/complete/",
                                          "/api/executor/tasks/task-1-x/fail/",
                                          "/api/client/email-config/",
                                          "/api/client/subjects/subj-demo-1/update/",
                                          "/api/client/subjects/save/",
                                          "/api/client/subjects/set-default/",
                                          "/api/client/subjects/delete/",
                                          "/api/client/products/save/",
                                          "/api/client/products/delete/",
                                          "/api/client/qrcodes/save/",
                                          "/api/client/qrcodes/delete/",
                                          "/api/client/official-email/preflight/",
                                          "/api/client/official-email/uploads/authorize/",
                                          "/api/client/official-email/uploads/complete/",
                                          "/api/client/official-email/resend/prepare/",
                                          "/api/client/official-email/resend/uploads/authorize/",
                                          "/api/client/official-email/resend/uploads/complete/",
                                          "/api/client/manual-entry/ai/jobs/",
                                          "/api/client/manual-entry/tasks/create/",
                                          "/sandbox/requests",
                                          "/sandbox/tasks",
                                          "/sandbox/faults",
                                          "/sandbox/accounts/approve",
                                          "/sandbox/accounts/settings",
                                          "/storage/upload",
                                          "/api/client/account/password/change/"};
  const Json odd = Json::array({1, "x"});
  // A pool of field names from many endpoints. Each generated body carries all of them with the
  // same odd value, so a handler meets that value in whichever fields it reads.
  const std::vector<std::string> keys = {"username",
                                         "password",
                                         "password_confirm",
                                         "email",
                                         "phone",
                                         "code",
                                         "new_password",
                                         "new_password_confirm",
                                         "old_password",
                                         "buyer_name",
                                         "buyer_tax_id",
                                         "buyer_email",
                                         "buyer_phone",
                                         "total_amount",
                                         "note",
                                         "items",
                                         "local_operation_id",
                                         "request_id",
                                         "attempts",
                                         "task_ids",
                                         "invoice_number",
                                         "local_path",
                                         "file_name",
                                         "failure_reason",
                                         "need_manual",
                                         "logs",
                                         "provider",
                                         "email_address",
                                         "smtp_server",
                                         "smtp_port",
                                         "use_ssl",
                                         "bank_name",
                                         "bank_account",
                                         "name",
                                         "province",
                                         "tax_id",
                                         "public_id",
                                         "subject_id",
                                         "product_id",
                                         "qrcode_id",
                                         "search_keyword",
                                         "default_quantity",
                                         "default_unit_price",
                                         "invoice_subject_id",
                                         "default_product_id",
                                         "allow_buyer_email_blank",
                                         "task_id",
                                         "file_size",
                                         "sha256",
                                         "reservation_id",
                                         "key",
                                         "recipient",
                                         "delivery_type",
                                         "raw_text",
                                         "source",
                                         "ai_log_id",
                                         "buyer",
                                         "status",
                                         "created_at",
                                         "path_prefix",
                                         "kind",
                                         "count",
                                         "seconds",
                                         "body",
                                         "official_remaining_count",
                                         "ai_next_outcome"};
  // These bodies are wrong as a whole: empty, not an object, cut off, or not text. The NUL bytes
  // need the count constructor, since a string built from a literal would end at the first NUL.
  std::vector<std::string> bodies = {"{}", "[]", "null", "42", "\"text\"", "{\"a\":", std::string(3, '\0')};
  // These values are wrong field by field. 1e300 fits no integer type, and null differs from an
  // absent key, because value() uses its fallback only when the key is missing.
  for (const Json& value : {Json(odd), Json(Json::object({{"k", odd}})), Json(-1), Json(1e300), Json(true),
                            Json(nullptr), Json(std::string(3000, 'x'))}) {
    Json b = Json::object();
    for (const auto& k : keys) b[k] = value;
    bodies.push_back(b.dump());
  }
  for (const auto& path : paths) {
    for (const auto& body : bodies) {
      SandboxHttpReply r = sb.http("POST", path, body, "application/json", h);
      // Only the first 80 characters are shown: with 66 keys of 3000 characters each, the largest
      // body runs to about 200,000.
      SCOPED_TRACE(path + " <- " + body.substr(0, 80));
      // 200 is allowed because some endpoints can ignore unknown or odd fields. A 5xx, a redirect
      // or a call that got no valid reply fails.
      EXPECT_TRUE(r.status == 200 || (r.status >= 400 && r.status < 500)) << r.status << " " << r.body;
      if (r.status >= 400) {
        Json j = r.json();
        EXPECT_TRUE(j.is_object()) << r.body;
      }
    }
  }
  // The same device headers still work after the whole sweep, so the process is alive and no odd
  // body changed the password.
  EXPECT_EQ(sb.http("GET", "/api/client/account/profile/", "", "application/json", h).status, 200);
}

TEST(SandboxService, SigtermEndsAHeldLongPollAndTheProcess) {
  SandboxProcess sb;  // the service holds a poll for 25 s
  auto login = sb.login();
  // The request blocks until the service answers or goes away, so it runs on its own thread. Its
  // result is ignored, since the shutdown may cut it off.
  std::thread poll(
      [&] { sb.http("GET", "/api/client/notifications/wait/", "", "application/json", device_headers(login)); });
  // The stop must not come before the service has the poll in hand, or there would be nothing held
  // to interrupt and the test would prove nothing.
  EXPECT_FALSE(sb.wait_for_call("/api/client/notifications/wait/").is_null());
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(sb.stop(), 0);  // stop() kills after 10 s; a clean end comes well before
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // The thread uses sb and login by reference, so it has to end before they are destroyed, and
  // destroying an unjoined std::thread terminates the program. The checks since its start are
  // EXPECTs, which cannot return early past this line.
  poll.join();
}

TEST(SandboxService, ServesOverTlsWithTheGivenCertificate) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("kavori-sandbox-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The key is written without a passphrase (-nodes), so the service can load it unattended. The
  // test needs the openssl command on the machine.
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout '" +
                    (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  SandboxOptions options;
  options.extra_args = {"--tls-cert", (dir / "cert.pem").string(), "--tls-key", (dir / "key.pem").string()};
  {
    // The inner block ends the client and the sandbox before the directory holding their
    // certificate and key is removed.
    SandboxProcess sb(options);
    EXPECT_EQ(sb.base_url(), "https://127.0.0.1:" + std::to_string(sb.port()));
    httplib::SSLClient client("127.0.0.1", sb.port());
    // The certificate is self-signed, so verification would reject it. The test is about the
    // service speaking TLS with the given files, not about the trust chain.
    client.enable_server_certificate_verification(false);
    auto r = client.Get("/updates/latest.json");
    // The result is empty when the connection or handshake fails, so it has to be tested before it
    // is dereferenced.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(Json::parse(r->body).value("latest_version", ""), "0.2.46");
  }
  std::filesystem::remove_all(dir);
}

TEST(SandboxService, UnreadableStateIsRefusedAndLeftAsItWas) {
  auto dir = std::filesystem::temp_directory_path() / ("kavori-sandbox-bad-" + std::to_string(::getpid()));
  // The truncated state file is written in a block of its own, so the stream is flushed and closed
  // before the service tries to read it.
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "state.json") << "{\"format\": 1, \"accounts\": ["; }
  SandboxOptions options;
  options.state_dir = dir;
  try {
    SandboxProcess sb(options);
    // Reached only if the constructor returned, which means the service started. A refusal to
    // start arrives as an exception carrying the service's own error text.
    ADD_FAILURE() << "started on a broken state file";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("state file is unreadable"), std::string::npos) << e.what();
  }
  // The file must be identical to what was written: replacing it with a fresh state would destroy
  // data that someone might still repair by hand.
  std::ifstream in(dir / "state.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\"format\": 1, \"accounts\": [");
  std::filesystem::remove_all(dir);
}

TEST(SandboxService, StopsCleanlyOnSigterm) {
  SandboxProcess sb;
  // The idle counterpart to the held-poll test: with no request open, stop() must give 0 and leave
  // no running process.
  EXPECT_EQ(sb.stop(), 0);
  EXPECT_FALSE(sb.running());
}

}  // namespace
}  // namespace kavori::test
