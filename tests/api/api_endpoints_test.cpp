// Every endpoint operation against a recording loopback server: method,
// path with query, body members in order, the reply member read and its
// default when the member is missing or of the wrong type.
#include "api/merchant_client_api.hpp"
#include "local_server.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace kavori;
using kavori::testing::LocalServer;

namespace {

// Turns an optional reply member into plain Json, with null for "nothing", so that endpoints
// returning an optional fit the same table as the others. An empty optional and one holding null
// look the same afterwards.
Json opt(const std::optional<Json>& value) { return value ? *value : Json(); }

// One row of the table: the call to make, the request the server must see and the result for two
// replies. EveryEndpointAsTheServerSeesIt runs each row twice, first with reply and then with {}.
struct EndpointCase {
  std::string name;
  // Wraps an operation so that its result is Json whatever its own return type. Operations without
  // a result return a null Json. The client is passed as const, so an operation used here must be
  // a const member.
  std::function<Json(const MerchantClientApi&)> call;
  std::string method;
  // Path and query exactly as they arrive, still percent-encoded, so the encoding of ids and
  // search words is tested along with the address.
  std::string target;
  std::optional<Json> body;  // nullopt: no body
  std::string reply;
  Json expected;
  Json expected_when_missing;  // result for the reply {}
};

// One invoice line used by the review, task and manual entry payloads. The quantity and amounts
// are strings: the test expects them to go out as "50.00", not as a number that could lose its
// zeros.
const Json ITEMS = Json::parse(
    R"([{"product_id":"p1","product_name":"技术服务费","search_keyword":"*服务*A","spec":"","unit":"项","quantity":"2","unit_price":"50.00","amount":"100.00"}])");

// The fields shared by saving and approving a request. They are assigned one by one in the order
// in which the body is expected; callers add further members after them.
Json review_payload() {
  Json p = Json::object();
  p["buyer_name"] = "杭州某某科技有限公司";
  p["buyer_tax_id"] = "91330100MA2XXXXXX1";
  p["buyer_email"] = "buyer@example.cn";
  p["buyer_phone"] = "13800000000";
  p["total_amount"] = "100.00";
  p["note"] = "备注";
  p["items"] = ITEMS;
  return p;
}

// The review fields plus the three that only the approve call carries. attempts is a number and
// must arrive without quotes.
Json approval_payload() {
  Json p = review_payload();
  p["local_operation_id"] = "0b6f1d9e-2c57-4c1e-9a43-6f0d8e7a1b22";
  p["request_id"] = "r-1";
  p["attempts"] = 2;
  return p;
}

// Builds an object from its members, left to right; a repeated name would keep the last value.
// Starting from Json::object() fixes the type, so the result is an object even for an empty list.
Json obj(std::initializer_list<std::pair<const char*, Json>> members) {
  Json o = Json::object();
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}

// Builds the whole table. The payloads are locals that the calls need after this function has
// returned, so the lambdas using them capture by value with [=]; a capture by reference would
// dangle by the time the test runs the row. Those without captures build their arguments inside or
// call with literals.
std::vector<EndpointCase> endpoint_cases() {
  // The three kinds of default: list operations fall back to an empty array, operations that
  // return an object to an empty object, and optional results or calls without a result to null.
  const Json arr = Json::array();
  const Json empty = Json::object();
  const Json none;  // absent / nothing
  Json save_request_payload = review_payload();
  // Saving sends the review fields and the request id, without the operation id and the attempt
  // count that approval adds.
  save_request_payload["request_id"] = "r-1";
  Json task_edit = obj({{"buyer_name", "甲"},
                        {"buyer_tax_id", "X"},
                        {"buyer_email", "a@b.cn"},
                        {"total_amount", "100.00"},
                        {"note", "改"},
                        {"items", ITEMS}});
  Json subject = obj({{"name", "主体"},
                      {"province", "浙江"},
                      {"bank_name", "工商银行"},
                      {"bank_account", "6222"},
                      {"tax_id", "9133"},
                      {"contact_name", "张三"},
                      {"contact_phone", "138"},
                      {"public_id", "s-9"}});
  // The flags are real booleans while the default quantity and price are strings. The body is
  // compared as text, so a change of type would be caught.
  Json product = obj({{"name", "咨询费"},
                      {"search_keyword", "*服务*咨询"},
                      {"spec", ""},
                      {"unit", "次"},
                      {"default_quantity", "1"},
                      {"default_unit_price", "200.00"},
                      {"allow_quantity_edit", true},
                      {"allow_price_edit", false},
                      {"allow_amount_edit", false}});
  Json qrcode = obj({{"name", "前台"},
                     {"invoice_subject_id", "s-1"},
                     {"default_product_id", "p-1"},
                     {"allow_buyer_email_blank", true},
                     {"public_id", "q-1"}});
  // The official provider needs no server settings, yet the blank fields are expected in the body:
  // the client passes the payload on without dropping empty members.
  Json email_config =
      obj({{"provider", "official"}, {"email_address", ""}, {"smtp_server", ""}, {"smtp_port", ""}, {"use_ssl", true}});
  // Used for the first upload and for the resend upload, which take the same fields at different
  // addresses. The hash is 64 repeated characters, the length of a SHA-256 in hexadecimal.
  Json grant_payload = obj({{"task_id", "t-1"},
                            {"file_name", "invoice.pdf"},
                            {"file_size", 12345},
                            {"sha256", std::string(64, 'a')},
                            {"reservation_id", "reservation-task-1"}});
  Json resend = obj({{"task_id", "t-1"}, {"recipient", "new@example.cn"}, {"delivery_type", "resend_changed"}});
  Json resend_complete = obj({{"task_id", "t-1"},
                              {"key", "k-1"},
                              {"recipient", "new@example.cn"},
                              {"reservation_id", "res-2"},
                              {"delivery_type", "resend_changed"}});
  // ai_log_id carries "j-1", the same id as the AI job in the rows for manual entry. An empty
  // buyer_tax_id and note are sent as they are.
  Json manual_task = obj({{"invoice_subject_id", "s-1"},
                          {"default_product_id", "p-1"},
                          {"buyer_name", "乙"},
                          {"buyer_tax_id", ""},
                          {"buyer_email", "c@d.cn"},
                          {"total_amount", "88.00"},
                          {"items", ITEMS},
                          {"source", "client_ai"},
                          {"note", ""},
                          {"ai_log_id", "j-1"}});
  // This reply and the next ones are returned whole by their operations, not cut down to one
  // member, so the same value serves as reply and as expected result.
  Json preflight = Json::parse(
      R"({"reservation_id":"reservation-task-1","reserved_count":1,"quota":{"remaining_count":4,"pending_delivery_count":0}})");
  Json events = Json::parse(
      R"({"events":[{"event_id":"1-0","task_id":"t-1","status":"success"}],"latest_event_id":"1-0","need_reconcile":false})");
  Json update_info = Json::parse(R"({"latest_version":"0.2.47","force_update":false,"size":1024})");
  // The list and the single config come from the same address. fetch_email_configs returns the
  // whole reply, fetch_email_config just its config member, where null means that there is none.
  Json email_configs = Json::parse(R"({"configs":[{"provider":"qq","is_active":true}],"config":null})");
  Json bootstrap = Json::parse(R"({"subjects":[],"products":[],"qrcodes":[],"ai_policy":{"remaining_quota":5}})");

  // The values follow the fields of EndpointCase: name, call, method, target, body, reply, result,
  // result for {}. Several rows reply with a member of the wrong type, such as "oops" for a list
  // or {} for tasks, and expect the same empty array as for a missing member.
  return {
      // -- Account --
      {"register",
       [](auto& a) {
         // The empty phone must be sent, not left out. The server's {"ok":true} is not handed to
         // the caller, so the expected result is null for both replies.
         a.register_account(obj({{"username", "shop"},
                                 {"password", "p@ss w0rd"},
                                 {"password_confirm", "p@ss w0rd"},
                                 {"phone", ""},
                                 {"email", "shop@example.cn"}}));
         return Json();
       },
       "POST", "/api/client/register/",
       obj({{"username", "shop"},
            {"password", "p@ss w0rd"},
            {"password_confirm", "p@ss w0rd"},
            {"phone", ""},
            {"email", "shop@example.cn"}}),
       R"({"ok":true})", none, none},
      {"login",
       [](auto& a) {
         // The two last arguments become device_name and version in the body, next to the username
         // and password.
         auto r = a.login("商户", "secret", "FRONT-PC 客户端", "0.2.46");
         // login returns a struct, flattened here for the comparison. The username is read from
         // inside the reply's account object: {"account":{"username":"商户甲"}} gives "商户甲". Missing
         // members give empty strings and no exception, so an empty token is what a caller has to
         // look for.
         return obj({{"device_id", r.device_id}, {"device_token", r.device_token}, {"account", r.account_username}});
       },
       "POST", "/api/client/login/",
       obj({{"username", "商户"}, {"password", "secret"}, {"device_name", "FRONT-PC 客户端"}, {"version", "0.2.46"}}),
       R"({"device_id":"d-1","device_token":"tk-1","account":{"username":"商户甲"}})",
       obj({{"device_id", "d-1"}, {"device_token", "tk-1"}, {"account", "商户甲"}}),
       obj({{"device_id", ""}, {"device_token", ""}, {"account", ""}})},
      {"change_password",
       [](auto& a) {
         // The payload goes out unchanged, with the members in this order. The reply is not read.
         a.change_password(
             obj({{"old_password", "a"}, {"new_password", "bbbbbbbb"}, {"new_password_confirm", "bbbbbbbb"}}));
         return Json();
       },
       "POST", "/api/client/account/password/change/",
       obj({{"old_password", "a"}, {"new_password", "bbbbbbbb"}, {"new_password_confirm", "bbbbbbbb"}}), "{}", none,
       none},
      {"request_password_reset_code",
       [](auto& a) {
         // The operation takes the bare address and wraps it as {"email": ...} itself.
         a.request_password_reset_code("shop@example.cn");
         return Json();
       },
       "POST", "/api/client/account/password/reset/request/", obj({{"email", "shop@example.cn"}}), "{}", none, none},
      {"confirm_password_reset_code",
       [](auto& a) {
         // Unlike the call before it, this takes a ready payload, laid out like the result of the
         // password reset form.
         a.confirm_password_reset_code(obj({{"email", "shop@example.cn"},
                                            {"code", "123456"},
                                            {"new_password", "newpass12"},
                                            {"new_password_confirm", "newpass12"}}));
         return Json();
       },
       "POST", "/api/client/account/password/reset/confirm/",
       obj({{"email", "shop@example.cn"},
            {"code", "123456"},
            {"new_password", "newpass12"},
            {"new_password_confirm", "newpass12"}}),
       "{}", none, none},

      // -- Requests and tasks --
      {"pending_requests", [](auto& a) { return a.pending_requests().requests; }, "GET",
       "/api/client/requests/pending/", std::nullopt, R"({"requests":[{"id":"r-1"}]})",
       Json::parse(R"([{"id":"r-1"}])"), arr},
      {"pending_requests subject", [](auto& a) { return a.pending_requests("s 1&2").requests; }, "GET",
       "/api/client/requests/pending/?subject_id=s+1%262", std::nullopt, R"({"requests":"oops"})", arr, arr},
      {"wait_notifications", [](auto& a) { return a.wait_notifications(); }, "GET", "/api/client/notifications/wait/",
       std::nullopt, R"({"requests":[{"id":"r-2"}]})", Json::parse(R"([{"id":"r-2"}])"), arr},
      {"wait_notifications subject", [](auto& a) { return a.wait_notifications("s-1"); }, "GET",
       "/api/client/notifications/wait/?subject_id=s-1", std::nullopt, R"({"requests":[]})", arr, arr},
      {"approve_request", [](auto& a) { return opt(a.approve_request(approval_payload())); }, "POST",
       "/api/client/requests/approve/", approval_payload(), R"({"task":{"task_id":"t-1","status":"pending"}})",
       Json::parse(R"({"task_id":"t-1","status":"pending"})"), none},
      {"save_request", [=](auto& a) { return opt(a.save_request(save_request_payload)); }, "POST",
       "/api/client/requests/save/", save_request_payload, R"({"request":{"id":"r-1"}})",
       Json::parse(R"({"id":"r-1"})"), none},
      {"pull_tasks default", [](auto& a) { return a.pull_tasks(); }, "GET", "/api/client/tasks/pull/?days=30",
       std::nullopt, R"({"tasks":[{"task_id":"t-1"}]})", Json::parse(R"([{"task_id":"t-1"}])"), arr},
      {"pull_tasks days subject", [](auto& a) { return a.pull_tasks(7, "s-1"); }, "GET",
       "/api/client/tasks/pull/?days=7&subject_id=s-1", std::nullopt, R"({"tasks":{}})", arr, arr},
      {"pull_waiting_tasks", [](auto& a) { return a.pull_waiting_tasks(); }, "GET",
       "/api/client/tasks/pull/?status=waiting", std::nullopt, R"({"tasks":[]})", arr, arr},
      {"pull_waiting_tasks subject", [](auto& a) { return a.pull_waiting_tasks("s-1"); }, "GET",
       "/api/client/tasks/pull/?status=waiting&subject_id=s-1", std::nullopt, R"({"tasks":[{"task_id":"t-2"}]})",
       Json::parse(R"([{"task_id":"t-2"}])"), arr},
      {"task_events", [](auto& a) { return a.task_events(); }, "GET", "/api/client/tasks/events/", std::nullopt,
       events.dump(), events, empty},
      {"task_events cursor", [](auto& a) { return a.task_events("12-3"); }, "GET",
       "/api/client/tasks/events/?last_event_id=12-3", std::nullopt, "{}", empty, empty},
      {"reconcile_tasks",
       [](auto& a) {
         // The ids are sent as an array under task_ids in the order given. The answer may hold
         // fewer tasks than were asked for: here two ids go out and one task comes back.
         return a.reconcile_tasks({"t-1", "t-2"});
       },
       "POST", "/api/client/tasks/reconcile/", obj({{"task_ids", Json::array({"t-1", "t-2"})}}),
       R"({"tasks":[{"task_id":"t-1"}]})", Json::parse(R"([{"task_id":"t-1"}])"), arr},
      {"save_task", [=](auto& a) { return a.save_task("t-1", task_edit); }, "POST", "/api/client/tasks/t-1/save/",
       task_edit, R"({"ok":true})", Json::parse(R"({"ok":true})"), empty},
      {"save_task id encoded", [=](auto& a) { return a.save_task("../t 1", task_edit); }, "POST",
       "/api/client/tasks/..%2Ft%201/save/", task_edit, R"({"ok":false,"error":"x"})",
       Json::parse(R"({"ok":false,"error":"x"})"), empty},

      // -- Profile and update information --
      {"fetch_account_profile", [](auto& a) { return a.fetch_account_profile(); }, "GET",
       "/api/client/account/profile/", std::nullopt, R"({"profile":{"username":"u","phone":"1","email":"e"}})",
       Json::parse(R"({"username":"u","phone":"1","email":"e"})"), empty},
      {"save_account_profile",
       [](auto& a) {
         // Reading and saving the profile share one address and differ by the method. Both return
         // the profile member of the reply, not the whole reply.
         return a.save_account_profile(obj({{"phone", "13900000000"}, {"email", ""}}));
       },
       "POST", "/api/client/account/profile/", obj({{"phone", "13900000000"}, {"email", ""}}),
       R"({"profile":{"username":"u"}})", Json::parse(R"({"username":"u"})"), empty},
      {"latest_version", [](auto& a) { return a.latest_version(); }, "GET", "/updates/latest.json", std::nullopt,
       update_info.dump(), update_info, empty},

      // -- Reference data --
      {"fetch_tax_regions", [](auto& a) { return a.fetch_tax_regions(); }, "GET", "/api/client/tax-regions/",
       std::nullopt, R"({"regions":[{"province":"浙江","tax_url":"u"}]})",
       Json::parse(R"([{"province":"浙江","tax_url":"u"}])"), arr},
      {"fetch_sidebar_announcements", [](auto& a) { return a.fetch_sidebar_announcements(); }, "GET",
       "/api/client/sidebar-announcements/", std::nullopt, R"({"announcements":[{"id":"a1"}]})",
       Json::parse(R"([{"id":"a1"}])"), arr},
      {"fetch_email_configs", [](auto& a) { return a.fetch_email_configs(); }, "GET", "/api/client/email-config/",
       std::nullopt, email_configs.dump(), email_configs, empty},
      {"fetch_email_config", [](auto& a) { return opt(a.fetch_email_config()); }, "GET", "/api/client/email-config/",
       std::nullopt, R"({"config":{"provider":"163"}})", Json::parse(R"({"provider":"163"})"), none},
      {"fetch_email_config null", [](auto& a) { return opt(a.fetch_email_config()); }, "GET",
       "/api/client/email-config/", std::nullopt, R"({"config":null})", none, none},
      {"save_email_config", [=](auto& a) { return opt(a.save_email_config(email_config)); }, "POST",
       "/api/client/email-config/", email_config, R"({"config":{"provider":"official"}})",
       Json::parse(R"({"provider":"official"})"), none},
      {"fetch_subjects", [](auto& a) { return a.fetch_subjects(); }, "GET", "/api/client/subjects/", std::nullopt,
       R"({"subjects":[{"public_id":"s-1","is_default":true}]})",
       Json::parse(R"([{"public_id":"s-1","is_default":true}])"), arr},
      {"update_subject",
       [](auto& a) {
         // The id goes into the path and the two bank values into the body, so the id must not
         // turn up among the body members.
         a.update_subject("s-1", "工商银行杭州分行", "6222 0000");
         return Json();
       },
       "POST", "/api/client/subjects/s-1/update/",
       obj({{"bank_name", "工商银行杭州分行"}, {"bank_account", "6222 0000"}}), "{}", none, none},
      {"update_subject id encoded",
       [](auto& a) {
         // Unencoded, the "/" would add a path segment and the "?" would start a query. They
         // arrive as %2F and %3F, and the slash before update/ is still the client's own. Empty
         // bank values are sent as empty strings.
         a.update_subject("s/1?x", "", "");
         return Json();
       },
       "POST", "/api/client/subjects/s%2F1%3Fx/update/", obj({{"bank_name", ""}, {"bank_account", ""}}), "{}", none,
       none},
      {"save_subject", [=](auto& a) { return opt(a.save_subject(subject)); }, "POST", "/api/client/subjects/save/",
       subject, R"({"subject":{"public_id":"s-9"}})", Json::parse(R"({"public_id":"s-9"})"), none},
      {"set_default_subject",
       [](auto& a) {
         // Here the id travels in the body and the path is fixed, so it needs no path encoding.
         a.set_default_subject("s-2");
         return Json();
       },
       "POST", "/api/client/subjects/set-default/", obj({{"subject_id", "s-2"}}), "{}", none, none},
      {"delete_subject",
       [](auto& a) {
         // Deleting a subject uses the member name subject_id, as setting the default does.
         a.delete_subject("s-3");
         return Json();
       },
       "POST", "/api/client/subjects/delete/", obj({{"subject_id", "s-3"}}), "{}", none, none},
      {"fetch_products", [](auto& a) { return a.fetch_products(); }, "GET", "/api/client/products/", std::nullopt,
       R"({"products":[{"public_id":"p-1"}]})", Json::parse(R"([{"public_id":"p-1"}])"), arr},
      {"save_product", [=](auto& a) { return opt(a.save_product(product)); }, "POST", "/api/client/products/save/",
       product, R"({"product":{"public_id":"p-2"}})", Json::parse(R"({"public_id":"p-2"})"), none},
      {"delete_product",
       [](auto& a) {
         // The body member is product_id, although the lists and saved records name the same id
         // public_id.
         a.delete_product("p-2");
         return Json();
       },
       "POST", "/api/client/products/delete/", obj({{"product_id", "p-2"}}), "{}", none, none},
      {"fetch_qrcodes", [](auto& a) { return a.fetch_qrcodes(); }, "GET", "/api/client/qrcodes/", std::nullopt,
       R"({"qrcodes":[{"public_id":"q-1","scan_url":"https://x/q/1"}]})",
       Json::parse(R"([{"public_id":"q-1","scan_url":"https://x/q/1"}])"), arr},
      {"save_qrcode", [=](auto& a) { return opt(a.save_qrcode(qrcode)); }, "POST", "/api/client/qrcodes/save/", qrcode,
       R"({"qrcode":{"public_id":"q-1"}})", Json::parse(R"({"public_id":"q-1"})"), none},
      {"delete_qrcode",
       [](auto& a) {
         // The same pattern with qrcode_id: the member is named after the kind of record to
         // delete.
         a.delete_qrcode("q-1");
         return Json();
       },
       "POST", "/api/client/qrcodes/delete/", obj({{"qrcode_id", "q-1"}}), "{}", none, none},
      {"fetch_email_presets", [](auto& a) { return a.fetch_email_presets(); }, "GET", "/api/client/email-presets/",
       std::nullopt, R"({"presets":{"qq":{"smtp_server":"smtp.qq.com"}}})",
       Json::parse(R"({"qq":{"smtp_server":"smtp.qq.com"}})"), empty},
      {"fetch_prompt_notices", [](auto& a) { return a.fetch_prompt_notices(); }, "GET", "/api/client/prompt-notices/",
       std::nullopt, R"({"notices":[{"title":"n"}]})", Json::parse(R"([{"title":"n"}])"), arr},

      // -- Official e-mail --
      {"official_email_quota", [](auto& a) { return a.official_email_quota(); }, "GET",
       "/api/client/official-email/quota/", std::nullopt, R"({"quota":{"remaining_count":9,"pdf_max_bytes":5242880}})",
       Json::parse(R"({"remaining_count":9,"pdf_max_bytes":5242880})"), empty},
      {"official_email_preflight", [](auto& a) { return a.official_email_preflight({"task-1"}); }, "POST",
       "/api/client/official-email/preflight/", obj({{"task_ids", Json::array({"task-1"})}}), preflight.dump(),
       preflight, empty},
      {"authorize_official_email_upload", [=](auto& a) { return a.authorize_official_email_upload(grant_payload); },
       "POST", "/api/client/official-email/uploads/authorize/", grant_payload,
       R"({"upload":{"key":"k-1","upload_url":"https://up.example/","upload_token":"tok"}})",
       Json::parse(R"({"key":"k-1","upload_url":"https://up.example/","upload_token":"tok"})"), empty},
      {"complete_official_email_upload", [](auto& a) { return a.complete_official_email_upload("t-1", "k-1"); }, "POST",
       "/api/client/official-email/uploads/complete/", obj({{"task_id", "t-1"}, {"key", "k-1"}}),
       R"({"ok":true,"quota":{"remaining_count":3}})", Json::parse(R"({"ok":true,"quota":{"remaining_count":3}})"),
       empty},
      {"prepare_official_email_resend", [=](auto& a) { return a.prepare_official_email_resend(resend); }, "POST",
       "/api/client/official-email/resend/prepare/", resend, R"({"status":"upload_required","reservation_id":"res-2"})",
       Json::parse(R"({"status":"upload_required","reservation_id":"res-2"})"), empty},
      {"authorize_official_email_resend_upload",
       [=](auto& a) { return a.authorize_official_email_resend_upload(grant_payload); }, "POST",
       "/api/client/official-email/resend/uploads/authorize/", grant_payload, R"({"upload":{"key":"k-2"}})",
       Json::parse(R"({"key":"k-2"})"), empty},
      {"complete_official_email_resend_upload",
       [=](auto& a) { return a.complete_official_email_resend_upload(resend_complete); }, "POST",
       "/api/client/official-email/resend/uploads/complete/", resend_complete, R"({"status":"queued"})",
       Json::parse(R"({"status":"queued"})"), empty},

      // -- Manual entry --
      {"manual_entry_bootstrap", [](auto& a) { return a.manual_entry_bootstrap(); }, "GET",
       "/api/client/manual-entry/bootstrap/", std::nullopt, bootstrap.dump(), bootstrap, empty},
      {"manual_entry_buyer_search empty", [](auto& a) { return a.manual_entry_buyer_search(""); }, "GET",
       "/api/client/manual-entry/buyers/search/?q=", std::nullopt, R"({"results":[]})", arr, arr},
      {"manual_entry_buyer_search", [](auto& a) { return a.manual_entry_buyer_search("杭州 科技"); }, "GET",
       "/api/client/manual-entry/buyers/search/?q=%E6%9D%AD%E5%B7%9E+%E7%A7%91%E6%8A%80", std::nullopt,
       R"({"results":[{"name":"杭州科技","tax_id":"9133","emails":["a@b.cn"]}]})",
       Json::parse(R"([{"name":"杭州科技","tax_id":"9133","emails":["a@b.cn"]}])"), arr},
      {"manual_entry_ai_job_create", [](auto& a) { return a.manual_entry_ai_job_create("开票：乙公司 88元"); }, "POST",
       "/api/client/manual-entry/ai/jobs/", obj({{"raw_text", "开票：乙公司 88元"}}), R"({"job_id":"j-1"})",
       Json::parse(R"({"job_id":"j-1"})"), empty},
      {"manual_entry_ai_job_detail", [](auto& a) { return a.manual_entry_ai_job_detail("j-1"); }, "GET",
       "/api/client/manual-entry/ai/jobs/j-1/", std::nullopt, R"({"job":{"status":"succeeded","result":{}}})",
       Json::parse(R"({"job":{"status":"succeeded","result":{}}})"), empty},
      {"manual_entry_ai_job_detail id encoded", [](auto& a) { return a.manual_entry_ai_job_detail(".."); }, "GET",
       "/api/client/manual-entry/ai/jobs/%2E%2E/", std::nullopt, "{}", empty, empty},
      {"manual_entry_task_create", [=](auto& a) { return opt(a.manual_entry_task_create(manual_task)); }, "POST",
       "/api/client/manual-entry/tasks/create/", manual_task, R"({"task":{"task_id":"t-5"}})",
       Json::parse(R"({"task_id":"t-5"})"), none},
  };
}

}  // namespace

// Walks the table with one server and one client. Each row is called twice: the first reply is a
// full one and the request is checked in detail, the second is {} and just the result is checked.
// A new endpoint needs a new row in endpoint_cases and no code here.
TEST(ApiEndpoints, EveryEndpointAsTheServerSeesIt) {
  LocalServer server;
  // The base address ends in a slash on purpose: the targets below would show a double slash if
  // the client joined the parts carelessly.
  MerchantClientApi api(server.base_url() + "/", "dev-1", "tok-1", "0.2.46");
  for (const auto& c : endpoint_cases()) {
    SCOPED_TRACE(c.name);
    // The second call of the previous row has been recorded too, so the record must be emptied, or
    // the count below would not be 1.
    server.clear();
    server.reply(200, c.reply);
    Json result;
    // A failed ASSERT leaves the whole test, so the rows after it are not run; a failed EXPECT
    // lets the loop go on. The trace above tells which row it was.
    ASSERT_NO_THROW(result = c.call(api));
    EXPECT_EQ(result, c.expected);
    auto seen = server.seen();
    // Exactly one request per call: a silent retry or an extra request would fail here. The check
    // must come before the uses of seen[0], which would read past the end of an empty list.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, c.target);
    // The body is compared as text, so the order of the members and the way numbers are written
    // count as well. A row without a body expects an empty string, not {} or null.
    EXPECT_EQ(seen[0].body, c.body ? dump_json(*c.body) : std::string());
    // This and the next three hold for every row, the GET calls without a body included.
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("X-Device-ID"), "dev-1");
    EXPECT_EQ(seen[0].header("X-Device-Token"), "tok-1");
    EXPECT_EQ(seen[0].header("X-Client-Version"), "0.2.46");

    // An empty object is still a good answer with status 200. Operations must return their default
    // for it and not throw. The request is the same as before and is not looked at again.
    server.reply(200, "{}");
    ASSERT_NO_THROW(result = c.call(api));
    EXPECT_EQ(result, c.expected_when_missing) << "reply {}";
  }
}

// The pending list keeps its answer: each request's text there, in order,
// or none when the text alone cannot tell which request a text is.
TEST(ApiEndpoints, PendingRequestsKeepEachRequestsText) {
  LocalServer server;
  MerchantClientApi api(server.base_url(), "d", "t", "v");
  // requests is what the parser makes of the reply. texts holds the characters of each request as
  // the server wrote them, which a parsed value could not give back: blanks and the like would be
  // lost.
  struct Case {
    std::string reply;
    Json requests;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {R"({"requests":[{"id":"r-1"},{"id":"r-2","n":[1,{"a":"]"}]}]})",
       Json::parse(R"([{"id":"r-1"},{"id":"r-2","n":[1,{"a":"]"}]}])"),
       {R"({"id":"r-1"})", R"({"id":"r-2","n":[1,{"a":"]"}]})"}},
      {"{\"ok\":true, \"requests\": [ {\"id\" : \"r-1\"}\n]}", Json::parse(R"([{"id":"r-1"}])"), {R"({"id" : "r-1"})"}},
      // The parser keeps the later list: no text is told.
      {R"({"requests":[{"id":"r-1"}],"requests":[{"id":"r-2"}]})", Json::parse(R"([{"id":"r-2"}])"), {}},
      {R"({"req\u0075ests":[{"id":"r-1"}]})", Json::parse(R"([{"id":"r-1"}])"), {}},
      {R"({"requests":"oops"})", Json::array(), {}},
  };
  for (const auto& c : cases) {
    server.reply(200, c.reply);
    const PendingRequests listed = api.pending_requests();
    // The parsed list is still delivered when no texts can be told, so a caller must be ready for
    // requests with an empty texts().
    EXPECT_EQ(listed.requests, c.requests) << c.reply;
    // The reply is kept character for character, not dumped again from the parsed value.
    EXPECT_EQ(listed.answer, c.reply);
    std::vector<std::string> texts;
    // Copied into strings so that the comparison is by content and a failure prints the texts.
    for (const WrittenJson& t : listed.texts()) texts.emplace_back(t.text());
    EXPECT_EQ(texts, c.texts) << c.reply;
  }
}

// Five account calls through one client, compared as one list, so a missing, extra or reordered
// request shows up as a difference. Bodies and results are left to the table above.
TEST(ApiEndpoints, AccountCallsInTheirOrder) {
  LocalServer server;
  MerchantClientApi api(server.base_url(), "d", "t", "v");
  api.fetch_account_profile();
  api.save_account_profile(obj({{"phone", ""}, {"email", "x@y.cn"}}));
  api.change_password(obj({{"old_password", "a"}, {"new_password", "b"}, {"new_password_confirm", "b"}}));
  api.request_password_reset_code("x@y.cn");
  // The payload has no new password. That is enough here, since only the method and the path are
  // compared.
  api.confirm_password_reset_code(obj({{"email", "x@y.cn"}, {"code", "1"}}));
  std::vector<std::pair<std::string, std::string>> calls;
  // The record keeps the requests in the order of arrival. The calls above wait for their replies
  // one after another, so this is also the order in which they were made.
  for (const auto& s : server.seen()) calls.emplace_back(s.method, s.path);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"GET", "/api/client/account/profile/"},
      {"POST", "/api/client/account/profile/"},
      {"POST", "/api/client/account/password/change/"},
      {"POST", "/api/client/account/password/reset/request/"},
      {"POST", "/api/client/account/password/reset/confirm/"},
  };
  EXPECT_EQ(calls, expected);
}

// Covers clients used before a device is registered. A header whose value the client does not have
// must be absent, which is why has_header is asked and not whether the value is empty.
TEST(ApiEndpoints, LoginAndResetClientsSendOnlyWhatTheyHave) {
  LocalServer server;
  server.reply(200, R"({"device_id":"d","device_token":"t"})");
  // The version is given twice: to the constructor, which puts it in the header checked below, and
  // to login, which puts it in the body. The device id and token are empty, as the server hands
  // them out in the answer to this very call.
  MerchantClientApi(server.base_url(), "", "", "0.2.46").login("u", "p", "PC 客户端", "0.2.46");
  // Taken before the next call, because last() would then give the reset request instead.
  auto login = server.last();
  EXPECT_EQ(login.header("X-Client-Version"), "0.2.46");
  EXPECT_FALSE(login.has_header("X-Device-ID"));
  // Built from the address alone, this client has no version either, so the reset request must
  // carry none of the three client headers.
  MerchantClientApi(server.base_url()).request_password_reset_code("a@b.cn");
  auto reset = server.last();
  EXPECT_FALSE(reset.has_header("X-Client-Version"));
  EXPECT_FALSE(reset.has_header("X-Device-ID"));
  EXPECT_FALSE(reset.has_header("X-Device-Token"));
}
