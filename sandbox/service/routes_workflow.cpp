// Invoice requests, the long poll, approvals, tasks, task events and the
// executor's result reports.
#include "sandbox.hpp"

#include <algorithm>
#include <set>

namespace kavori::sandbox {

namespace {

// The statuses create_task_locked accepts; another value is refused with 400.
const std::set<std::string> TASK_STATUSES = {"pending",     "running",   "success", "failed",
                                             "need_manual", "cancelled", "locked"};
// Statuses of a task that has not ended. The waiting pull, the task save route and the finished_at
// of a new task all decide by this set, so a status added to TASK_STATUSES has to be placed in or
// out of it deliberately.
const std::set<std::string> WAITING_STATUSES = {"pending", "running", "locked"};
// A reply that reaches this size leaves the cursor at the last event sent, so the client gets the
// rest with its next call.
constexpr std::size_t EVENTS_PER_REPLY = 200;
// Beyond this the oldest event is dropped, and a client whose cursor lies before the dropped one
// is told to reconcile.
constexpr std::size_t EVENTS_KEPT = 5000;

// {"ok": false, "error": ...} with status 200: the refusal Part of a result
// endpoint's own answer, as opposed to a malformed call.
void refuse(httplib::Response& res, const std::string& error) {
  res.status = 200;
  res.set_content(dump(Json{{"ok", false}, {"error", error}, {"message", error}}), "application/json; charset=utf-8");
}

// The type check comes first so that a boolean, list or object gets its own message, while a
// missing or null value passes on and ends in the caller's message. Text made of blanks counts as
// empty after trimming.
std::string required_text(const Json& body, const char* key, const std::string& message) {
  if (body.contains(key) && !body[key].is_null() && !body[key].is_string() && !body[key].is_number())
    fail(400, std::string(key) + " 必须是文本。");
  std::string value = trim(text_of(body, key));
  if (value.empty()) fail(400, message);
  return value;
}

// Takes the same types as required_text but lets an empty result through. The limit is compared
// with utf8_length rather than the byte size, so Chinese text is not cut short by its longer
// encoding.
std::string optional_text(const Json& body, const char* key, std::size_t max_chars = 500) {
  if (body.contains(key) && !body[key].is_null() && !body[key].is_string() && !body[key].is_number())
    fail(400, std::string(key) + " 必须是文本。");
  std::string value = trim(text_of(body, key));
  if (utf8_length(value) > max_chars) fail(400, std::string(key) + " 过长。");
  return value;
}

// Turns the amount into whole cents and writes it back with cents_text, so amounts that pass
// through here are stored in one form whatever the client typed. An amount of 0 cents or less is
// refused. The code after the first check relies on fail not returning, since it reads the parsed
// value.
std::string amount_text(const Json& body, const char* key, const char* label) {
  std::string raw = trim(text_of(body, key));
  auto cents = parse_amount_cents(raw);
  if (!cents) fail(400, std::string(label) + "格式不正确: " + raw);
  if (*cents <= 0) fail(400, std::string(label) + "必须大于 0。");
  return cents_text(*cents);
}

// Invoice lines as the client sends them; every member kept as text.
Json normalise_items(const Json& body, bool required) {
  // A missing list and a null one mean the same: no lines. The calls in create_request_locked,
  // create_task_locked and the two save routes pass false for required and so get an empty list
  // back.
  if (!body.contains("items") || body["items"].is_null()) {
    if (required) fail(400, "请至少添加一条商品明细。");
    return Json::array();
  }
  if (!body["items"].is_array()) fail(400, "items 必须是列表。");
  Json out = Json::array();
  for (const auto& item : body["items"]) {
    if (!item.is_object()) fail(400, "商品明细必须是对象。");
    Json line = Json::object();
    // Only these eight keys are copied, so other members sent by the client are dropped, and each
    // stored line has all eight keys even when the client left some out. The checks below depend
    // on that when they read the line instead of the item.
    for (const char* key :
         {"product_id", "product_name", "search_keyword", "spec", "unit", "quantity", "unit_price", "amount"}) {
      if (item.contains(key) && !item[key].is_null() && !item[key].is_string() && !item[key].is_number())
        fail(400, std::string("商品明细的 ") + key + " 必须是文本。");
      line[key] = text_of(item, key);
    }
    if (trim(text_of(line, "product_name")).empty()) fail(400, "商品明细缺少商品名称。");
    if (line["unit"].get<std::string>().empty()) line["unit"] = "项";
    // A blank number is allowed and stays blank; only text that is present has to be a decimal.
    for (const char* key : {"quantity", "unit_price", "amount"}) {
      std::string v = trim(text_of(line, key));
      if (!v.empty() && !is_decimal_text(v)) fail(400, std::string("商品明细的 ") + key + " 不是有效数字: " + v);
    }
    out.push_back(line);
  }
  // Catches a list that was sent but has no entries, which the test for a missing list lets
  // through.
  if (required && out.empty()) fail(400, "请至少添加一条商品明细。");
  return out;
}

// Returns the number before the dash, or -1 when there is none: "17-0" gives 17, "17" without a
// dash also gives 17, and "-5" has an empty head and gives -1. The events route treats -1 as an
// unknown cursor.
long long event_seq_of(const std::string& event_id) {
  // "N-M": N orders the events.
  std::string head = event_id.substr(0, event_id.find('-'));
  // At most 15 digits are let through, which always fit a long long, so stoll cannot throw for
  // being out of range.
  if (head.empty() || head.size() > 15 || !std::all_of(head.begin(), head.end(), ::isdigit)) return -1;
  return std::stoll(head);
}

int parse_days(const std::string& text) {
  // The limit of four characters keeps stoi within int range before the real range is checked:
  // "9999" is converted and then refused as above 3650, while "0030" is accepted as 30. A sign or
  // a decimal point fails the digit test.
  if (text.empty() || text.size() > 4 || !std::all_of(text.begin(), text.end(), ::isdigit))
    fail(400, "days 必须是 1 到 3650 的整数。");
  int days = std::stoi(text);
  if (days < 1 || days > 3650) fail(400, "days 必须是 1 到 3650 的整数。");
  return days;
}

}  // namespace

// ------------------------------------------------------- shared workflow --

Json Sandbox::create_request_locked(const std::string& username, const Json& input) {
  std::string qrcode_id = trim(text_of(input, "qrcode_id"));
  Json* qr = nullptr;
  // Without an id the user's first QR code in the list is taken. With an id, a code that belongs
  // to another user gets the same 404 as one that does not exist.
  if (qrcode_id.empty()) {
    for (auto& q : state_["qrcodes"])
      if (text_of(q, "username") == username) {
        qr = &q;
        break;
      }
    if (!qr) fail(400, "缺少 qrcode_id。");
  } else {
    qr = find_in("qrcodes", "public_id", qrcode_id);
    if (!qr || text_of(*qr, "username") != username) fail(404, "该开票二维码不存在或已删除。", "not_found");
  }
  Json buyer_in = input.value("buyer", Json::object());
  if (!buyer_in.is_object()) fail(400, "buyer 必须是对象。");
  std::string name = trim(text_of(buyer_in, "name"));
  if (name.empty()) fail(400, "请填写发票抬头。");
  if (utf8_length(name) > 100) fail(400, "发票抬头过长。");
  std::string tax_id = trim(text_of(buyer_in, "tax_id"));
  // Upper-casing before the check lets a buyer type the letters in lower case. The cast to
  // unsigned char is needed because toupper is undefined for negative values, which the bytes of
  // non-ASCII text can be.
  for (char& c : tax_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (tax_id.empty()) fail(400, "请填写纳税人识别号。");
  if (!is_tax_id(tax_id)) fail(400, "纳税人识别号应为 15 到 20 位数字或大写字母。");
  Normalised email = normalize_email(text_of(buyer_in, "email"));
  if (!email.error.empty()) fail(400, email.error);
  // A malformed address was already refused above, so an empty value here means that none was
  // given. That is accepted only when the QR code has allow_buyer_email_blank set.
  if (email.value.empty() && !flag_of(*qr, "allow_buyer_email_blank")) fail(400, "请填写接收发票的邮箱。");
  Normalised phone = normalize_phone(text_of(buyer_in, "phone"));
  if (!phone.error.empty()) fail(400, phone.error);
  Json probe = input;
  std::string total = amount_text(probe, "total_amount", "开票金额");
  std::string note = optional_text(input, "note", 200);

  std::string subject_id = trim(text_of(input, "subject_id"));
  if (subject_id.empty()) subject_id = text_of(*qr, "invoice_subject_id");
  if (!find_in("subjects", "public_id", subject_id)) fail(400, "开票主体不存在。");

  Json items = normalise_items(input, false);
  // Without lines from the buyer, the QR code's default product becomes a single line with
  // quantity 1 and the whole total as both unit price and amount: a total of 300 gives 1 x 300. If
  // that product is not found, the request is stored with no lines.
  if (items.empty()) {
    Json* product = find_in("products", "public_id", text_of(*qr, "default_product_id"));
    if (product) {
      items.push_back({{"product_id", text_of(*product, "public_id")},
                       {"product_name", text_of(*product, "name")},
                       {"search_keyword", text_of(*product, "search_keyword")},
                       {"spec", text_of(*product, "spec")},
                       {"unit", text_of(*product, "unit").empty() ? "项" : text_of(*product, "unit")},
                       {"quantity", "1"},
                       {"unit_price", total},
                       {"amount", total}});
    }
  }
  std::string now = now_iso();
  // The same number goes into the id and into seq. The long poll compares seq with a device's
  // poll_seq to tell new requests from old ones, so it has to keep growing.
  long long seq = next_seq("request");
  Json request = {{"id", "req-" + std::to_string(seq) + "-" + random_hex(3)},
                  {"seq", seq},
                  {"username", username},
                  {"status", "pending"},
                  {"qrcode_id", text_of(*qr, "public_id")},
                  {"invoice_subject_id", subject_id},
                  {"buyer", {{"name", name}, {"tax_id", tax_id}, {"email", email.value}, {"phone", phone.value}}},
                  {"total_amount", total},
                  {"note", note},
                  {"items", items},
                  {"created_at", now},
                  {"updated_at", now}};
  state_["requests"].push_back(request);
  // Buyers typed before are offered by the manual-entry search.
  bool known = false;
  // Entries are matched by user and exact name. A known buyer gets the latest tax id, while a new
  // address is added to the list of emails unless it is already there, so older addresses stay on
  // offer.
  for (auto& b : state_["known_buyers"]) {
    if (text_of(b, "username") == username && text_of(b, "name") == name) {
      known = true;
      b["tax_id"] = tax_id;
      if (!email.value.empty()) {
        auto& emails = b["emails"];
        if (std::find(emails.begin(), emails.end(), Json(email.value)) == emails.end()) emails.push_back(email.value);
      }
    }
  }
  if (!known)
    state_["known_buyers"].push_back({{"username", username},
                                      {"name", name},
                                      {"tax_id", tax_id},
                                      {"emails", email.value.empty() ? Json::array() : Json::array({email.value})}});
  return request_view(request);
}

// Shared way to add a task; the approve route calls it with mutex_ held and saves afterwards. It
// must not lock by itself, as mutex_ is not recursive, and it does not save. Fields are checked
// again here because an approval may replace the values that were checked when the request was
// made.
Json Sandbox::create_task_locked(const std::string& username, const Json& fields) {
  std::string subject_id = trim(text_of(fields, "invoice_subject_id"));
  if (subject_id.empty()) {
    // The loop does not stop at the first match, so if several subjects are marked as default the
    // last one in the list is used. With no default the id stays empty and the lookup below has to
    // refuse it.
    for (const auto& s : state_["subjects"])
      if (text_of(s, "username") == username && flag_of(s, "is_default")) subject_id = text_of(s, "public_id");
  }
  Json* subject = find_in("subjects", "public_id", subject_id);
  if (!subject || text_of(*subject, "username") != username) fail(400, "开票主体不存在。");
  std::string buyer_name = required_text(fields, "buyer_name", "请填写购方名称。");
  std::string buyer_tax_id = optional_text(fields, "buyer_tax_id", 40);
  Normalised email = normalize_email(text_of(fields, "buyer_email"));
  if (!email.error.empty()) fail(400, email.error);
  std::string total = amount_text(fields, "total_amount", "开票金额");
  Json items = normalise_items(fields, false);
  std::string status = trim(text_of(fields, "status"));
  if (status.empty()) status = "pending";
  if (!TASK_STATUSES.count(status)) fail(400, "未知的任务状态: " + status);
  std::string now = now_iso();
  std::string created_at = trim(text_of(fields, "created_at"));
  // The caller may give its own creation time, for instance for an older task. It must parse,
  // because the pull route compares it with a cutoff and leaves out tasks whose time it cannot
  // read.
  if (created_at.empty())
    created_at = now;
  else if (!parse_iso(created_at))
    fail(400, "created_at 不是有效时间。");
  long long seq = next_seq("task");
  // The subject's details are copied into the task, so a later change to the subject does not
  // alter what this task holds. finished_at starts empty for pending, running and locked and is
  // set to the current time for a status that has ended, even when created_at lies in the past.
  Json task = {{"task_id", "task-" + std::to_string(seq) + "-" + random_hex(3)},
               {"seq", seq},
               {"username", username},
               {"request_id", text_of(fields, "request_id")},
               {"status", status},
               {"buyer_name", buyer_name},
               {"buyer_tax_id", buyer_tax_id},
               {"buyer_email", email.value},
               {"total_amount", total},
               {"note", optional_text(fields, "note", 200)},
               {"items", items},
               {"invoice_subject",
                {{"id", subject_id},
                 {"public_id", subject_id},
                 {"name", text_of(*subject, "name")},
                 {"tax_id", text_of(*subject, "tax_id")},
                 {"province", text_of(*subject, "province")},
                 {"bank_name", text_of(*subject, "bank_name")},
                 {"bank_account", text_of(*subject, "bank_account")}}},
               {"invoice_subject_id", subject_id},
               {"invoice_number", text_of(fields, "invoice_number")},
               {"local_pdf_path", ""},
               {"file_name", ""},
               {"failure_reason", ""},
               {"source", text_of(fields, "source")},
               {"created_at", created_at},
               {"finished_at", WAITING_STATUSES.count(status) ? "" : now},
               {"updated_at", now}};
  state_["tasks"].push_back(task);
  // The new task is announced as an event with its starting status. The local copy is passed,
  // which stays valid however the stored list grows.
  add_event_locked(task);
  return task_view(task);
}

// Appends a copy of the task's present status and result fields to the event list. Callers must
// therefore set those fields first; a later change to the task does not reach an event already
// added. The caller holds mutex_ and saves.
void Sandbox::add_event_locked(const Json& task) {
  long long seq = next_seq("event");
  state_["events"].push_back({{"event_id", std::to_string(seq) + "-0"},
                              {"seq", seq},
                              {"username", text_of(task, "username")},
                              {"task_id", text_of(task, "task_id")},
                              {"status", text_of(task, "status")},
                              {"updated_at", text_of(task, "updated_at")},
                              {"finished_at", text_of(task, "finished_at")},
                              {"invoice_number", text_of(task, "invoice_number")},
                              {"failure_reason", text_of(task, "failure_reason")}});
  auto& events = state_["events"];
  // Each call adds one event, so removing one is enough to hold the limit: 5001 entries go back to
  // 5000. The number of the removed event is noted before the erase, and the events route uses it
  // to tell whether a client has missed something.
  if (events.size() > EVENTS_KEPT) {
    state_["events_trimmed_through"] = events[0].value("seq", 0LL);
    events.erase(events.begin());
  }
}

// ------------------------------------------------------------------ routes --

void Sandbox::register_workflow_routes(httplib::Server& server) {
  route(server, "GET", "/api/client/requests/pending/", Auth::device,
        [this](const httplib::Request& req, httplib::Response& res, CallContext& ctx) {
          std::string subject = trim(req.get_param_value("subject_id"));
          std::lock_guard<std::mutex> lock(mutex_);
          Json out = Json::array();
          // Lists pending requests whether or not the long poll has handed them out. A device that
          // lost a long poll reply can find its requests again here.
          for (const auto& r : state_["requests"]) {
            if (text_of(r, "username") != ctx.username || text_of(r, "status") != "pending") continue;
            if (!subject.empty() && text_of(r, "invoice_subject_id") != subject) continue;
            out.push_back(request_view(r));
          }
          std::reverse(out.begin(), out.end());  // newest first
          ok(res, {{"requests", out}});
        });

  route(server, "GET", "/api/client/notifications/wait/", Auth::device,
        [this](const httplib::Request& req, httplib::Response& res, CallContext& ctx) {
          std::string subject = trim(req.get_param_value("subject_id"));
          // A unique_lock is needed because wait_for releases mutex_ while it sleeps; otherwise
          // one waiting device would block the other routes for the whole poll.
          std::unique_lock<std::mutex> lock(mutex_);
          // New for this device: submitted after its login and not yet handed to it.
          auto fresh = [&]() {
            Json out = Json::array();
            // The device is looked up on each run, since the state may change while the lock is
            // released during the wait. A device that is gone simply gets no requests.
            Json* device = find_in("devices", "device_id", ctx.device_id);
            if (!device) return out;
            // Requests numbered up to and including poll_seq are old for this device: with
            // poll_seq 7, request 7 is skipped and request 8 is offered.
            long long since = (*device).value("poll_seq", 0LL);
            const Json delivered = (*device).value("delivered", Json::array());
            for (const auto& r : state_["requests"]) {
              if (r.value("seq", 0LL) <= since || text_of(r, "username") != ctx.username) continue;
              if (text_of(r, "status") != "pending") continue;
              if (!subject.empty() && text_of(r, "invoice_subject_id") != subject) continue;
              if (std::find(delivered.begin(), delivered.end(), r["id"]) != delivered.end()) continue;
              out.push_back(r);
            }
            return out;
          };
          Json found;
          // The condition is tested once before sleeping, so a request that is already waiting is
          // answered at once. After that it is tested on each wake-up with the lock held. A
          // timeout or a shutdown ends the wait, and the answer is then an empty list unless
          // something was found.
          changed_.wait_for(lock, std::chrono::seconds(config_.long_poll_seconds), [&] {
            found = fresh();
            return stopping_.load() || !found.empty();
          });
          if (found.empty()) found = fresh();
          Json views = Json::array();
          for (const auto& r : found) views.push_back(request_view(r));
          if (!found.empty()) {
            Json* device = find_in("devices", "device_id", ctx.device_id);
            if (device) {
              // The delivered list is rebuilt rather than just extended. Ids whose request is no
              // longer pending or no longer exists are dropped, which keeps the list from growing
              // for as long as the device lives; fresh skips such requests by their status anyway.
              Json kept = Json::array();
              for (const auto& id : (*device).value("delivered", Json::array())) {
                Json* r = find_in("requests", "id", id.get<std::string>());
                if (r && text_of(*r, "status") == "pending") kept.push_back(id);
              }
              for (const auto& r : found) kept.push_back(r["id"]);
              (*device)["delivered"] = kept;
            }
            // Saved before the reply is written, so the record of what was handed out is already
            // updated when the client reads the answer.
            save_locked();
          }
          ok(res, {{"requests", views}});
        });

  route(server, "POST", "/api/client/requests/approve/", Auth::device,
        [this](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
          const Json& b = ctx.body;
          // The client picks this id once per approval and sends it again on a retry. It is what
          // makes a repeated call return the first task instead of creating a second one.
          std::string op = required_text(b, "local_operation_id", "缺少 local_operation_id。");
          if (op.size() > 64) fail(400, "local_operation_id 过长。");
          std::string request_id = required_text(b, "request_id", "缺少 request_id。");
          std::lock_guard<std::mutex> lock(mutex_);
          // The user name is part of the key, so two users may choose the same operation id
          // without meeting each other's approvals.
          std::string key = ctx.username + "/" + op;
          if (state_["approvals"].contains(key)) {
            // The same approval again: answer with the task it created.
            std::string task_id = state_["approvals"][key].value("task_id", "");
            // If the recorded task no longer exists, the call goes on as a normal approval, and
            // the status of the request decides below.
            Json* t = find_in("tasks", "task_id", task_id);
            if (t) {
              ok(res, {{"task", task_view(*t)}, {"duplicate", true}});
              return;
            }
          }
          Json* r = find_owned("requests", "id", request_id, ctx.username, "开票申请不存在。");
          // A second approval under a different operation id ends here, since the first one has
          // already moved the request out of pending.
          if (text_of(*r, "status") != "pending") fail(409, "该开票申请已审核，不能重复审核。", "conflict");
          // A member present in the body replaces the request's own value, even if it is null; the
          // others come from the request. The contains tests are required, because reading a
          // missing key from a const Json object is undefined.
          Json fields = {{"invoice_subject_id", text_of(*r, "invoice_subject_id")},
                         {"request_id", request_id},
                         {"buyer_name", b.contains("buyer_name") ? b["buyer_name"] : (*r)["buyer"]["name"]},
                         {"buyer_tax_id", b.contains("buyer_tax_id") ? b["buyer_tax_id"] : (*r)["buyer"]["tax_id"]},
                         {"buyer_email", b.contains("buyer_email") ? b["buyer_email"] : (*r)["buyer"]["email"]},
                         {"total_amount", b.contains("total_amount") ? b["total_amount"] : (*r)["total_amount"]},
                         {"note", b.contains("note") ? b["note"] : (*r)["note"]},
                         {"items", b.contains("items") ? b["items"] : (*r)["items"]},
                         {"source", "client_review"}};
          // Runs before the request is touched. If a replaced value is refused, for example a
          // blank buyer_name, the request stays pending and no approval is recorded, so the client
          // can correct it and use the same operation id.
          Json task = create_task_locked(ctx.username, fields);
          r = find_in("requests", "id", request_id);  // the task list grew; find the request again
          (*r)["status"] = "approved";
          (*r)["task_id"] = task["task_id"];
          (*r)["updated_at"] = now_iso();
          state_["approvals"][key] = {{"task_id", task["task_id"]},
                                      {"request_id", request_id},
                                      {"attempts", b.value("attempts", Json(0))},
                                      {"at", now_iso()}};
          // One save covers the new task, its event, the approved request and the approval record,
          // which belong together.
          save_locked();
          ok(res, {{"task", task}});
        });

  route(server, "POST", "/api/client/requests/save/", Auth::device,
        [this](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
          const Json& b = ctx.body;
          std::string request_id = required_text(b, "request_id", "缺少 request_id。");
          // The body is checked before mutex_ is taken, so a malformed call does not hold up other
          // routes.
          std::string name = required_text(b, "buyer_name", "请填写购方名称。");
          std::string tax_id = optional_text(b, "buyer_tax_id", 40);
          Normalised email = normalize_email(text_of(b, "buyer_email"));
          if (!email.error.empty()) fail(400, email.error);
          Normalised phone = normalize_phone(text_of(b, "buyer_phone"));
          if (!phone.error.empty()) fail(400, phone.error);
          std::string total = amount_text(b, "total_amount", "开票金额");
          std::string note = optional_text(b, "note", 200);
          Json items = normalise_items(b, false);
          std::lock_guard<std::mutex> lock(mutex_);
          Json* r = find_owned("requests", "id", request_id, ctx.username, "开票申请不存在。");
          // An approved request is closed to edits because its task holds its own copy of the
          // values; a change here would not reach the task.
          if (text_of(*r, "status") != "pending") fail(409, "该开票申请已审核，不能再修改。", "conflict");
          (*r)["buyer"] = {{"name", name}, {"tax_id", tax_id}, {"email", email.value}, {"phone", phone.value}};
          (*r)["total_amount"] = total;
          (*r)["note"] = note;
          (*r)["items"] = items;
          (*r)["updated_at"] = now_iso();
          save_locked();
          ok(res, {{"request", request_view(*r)}});
        });

  route(server, "GET", "/api/client/tasks/pull/", Auth::device,
        [this](const httplib::Request& req, httplib::Response& res, CallContext& ctx) {
          std::string subject = trim(req.get_param_value("subject_id"));
          std::string status = trim(req.get_param_value("status"));
          if (!status.empty() && status != "waiting") fail(400, "status 只支持 waiting。");
          int days = 0;
          // A waiting pull ignores days and lists unfinished tasks of any age. Otherwise the
          // period is 30 days unless given, so days=7 keeps tasks created within the last 168
          // hours.
          if (status.empty()) days = req.has_param("days") ? parse_days(trim(req.get_param_value("days"))) : 30;
          auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24) * days;
          std::lock_guard<std::mutex> lock(mutex_);
          Json out = Json::array();
          for (const auto& t : state_["tasks"]) {
            if (text_of(t, "username") != ctx.username) continue;
            if (!subject.empty() && text_of(t, "invoice_subject_id") != subject) continue;
            if (status == "waiting") {
              if (!WAITING_STATUSES.count(text_of(t, "status"))) continue;
            } else {
              auto created = parse_iso(text_of(t, "created_at"));
              if (!created || *created < cutoff) continue;
            }
            out.push_back(task_view(t));
          }
          ok(res, {{"tasks", out}});
        });

  route(server, "GET", "/api/client/tasks/events/", Auth::device,
        [this](const httplib::Request& req, httplib::Response& res, CallContext& ctx) {
          std::string last = trim(req.get_param_value("last_event_id"));
          std::lock_guard<std::mutex> lock(mutex_);
          // Number of the newest event of any user. Events share one counter across users, which
          // is why the cursor can move past numbers this user never sees.
          long long latest = state_["counters"].value("event", 0LL);
          long long trimmed = state_.value("events_trimmed_through", 0LL);
          Json events = Json::array();
          bool need_reconcile = false;
          long long cursor = latest;
          if (last.empty()) {
            // A client without a cursor starts from now and reconciles what it holds.
            need_reconcile = true;
          } else {
            long long from = event_seq_of(last);
            if (from < 0 || from > latest) {
              need_reconcile = true;  // a cursor this service never issued
            } else {
              // A cursor equal to the trimmed number has lost nothing: with events dropped through
              // 120, a client at 120 continues with 121, while one at 119 never saw 120 and must
              // reconcile. It still receives the events that are left.
              if (from < trimmed) need_reconcile = true;  // events were lost in between
              cursor = from;
              for (const auto& e : state_["events"]) {
                if (e.value("seq", 0LL) <= from || text_of(e, "username") != ctx.username) continue;
                Json v = e;
                v.erase("seq");
                v.erase("username");
                events.push_back(v);
                // Follows the last event put in the reply, so that if the loop stops at the limit
                // the next call resumes right after it.
                cursor = e.value("seq", 0LL);
                if (events.size() >= EVENTS_PER_REPLY) break;
              }
              // The list was read to its end, so the cursor may jump to the newest number. From
              // cursor 40 with own events 42 and 45 and the newest at 50, the client gets two
              // events and cursor 50, and the next call does not search 46 to 50 again.
              if (events.size() < EVENTS_PER_REPLY) cursor = latest;
            }
          }
          Json reply = {{"events", events},
                        {"latest_event_id", cursor > 0 ? std::to_string(cursor) + "-0" : std::string()},
                        {"need_reconcile", need_reconcile}};
          ok(res, reply);
        });

  route(server, "POST", "/api/client/tasks/reconcile/", Auth::device,
        [this](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
          // Without task_ids this is a null value, which the list check below refuses. Binding the
          // temporary to a const reference keeps it alive until the handler ends.
          const Json& ids = ctx.body.contains("task_ids") ? ctx.body["task_ids"] : Json();
          if (!ids.is_array()) fail(400, "task_ids 必须是列表。");
          if (ids.size() > 1000) fail(400, "task_ids 过多。");
          std::lock_guard<std::mutex> lock(mutex_);
          Json out = Json::array();
          std::set<std::string> seen;
          for (const auto& id : ids) {
            if (!id.is_string()) fail(400, "task_ids 必须是文本列表。");
            std::string tid = id.get<std::string>();
            // An id sent twice is answered once.
            if (!seen.insert(tid).second) continue;
            Json* t = find_in("tasks", "task_id", tid);
            // Unknown ids and tasks of other users are left out without an error, so the client
            // has to notice them by their absence from the reply.
            if (t && text_of(*t, "username") == ctx.username) out.push_back(task_view(*t));
          }
          ok(res, {{"tasks", out}});
        });

  route(server, "POST", R"(/api/client/tasks/([^/]+)/save/)", Auth::device,
        [this](const httplib::Request& req, httplib::Response& res, CallContext& ctx) {
          const Json& b = ctx.body;
          std::string name = required_text(b, "buyer_name", "请填写购方名称。");
          std::string tax_id = optional_text(b, "buyer_tax_id", 40);
          Normalised email = normalize_email(text_of(b, "buyer_email"));
          if (!email.error.empty()) fail(400, email.error);
          std::string total = amount_text(b, "total_amount", "开票金额");
          std::string note = optional_text(b, "note", 200);
          Json items = normalise_items(b, false);
          std::lock_guard<std::mutex> lock(mutex_);
          Json* t = find_owned("tasks", "task_id", req.matches[1].str(), ctx.username, "任务不存在。");
          // A task that has ended is refused in the reply body with status 200 and ok false, so
          // the client must look at ok. Nothing has been changed at this point.
          if (!WAITING_STATUSES.count(text_of(*t, "status"))) {
            refuse(res, "任务已结束，不能修改。");
            return;
          }
          (*t)["buyer_name"] = name;
          (*t)["buyer_tax_id"] = tax_id;
          (*t)["buyer_email"] = email.value;
          (*t)["total_amount"] = total;
          (*t)["note"] = note;
          (*t)["items"] = items;
          (*t)["updated_at"] = now_iso();
          (*t)["save_count"] = (*t).value("save_count", 0) + 1;
          // The status stays as it was and no event is added, so an edit shows up in pull and
          // reconcile but not in the event feed.
          save_locked();
          ok(res, {{"task", task_view(*t)}});
        });

  route(server, "POST", R"(/api/executor/tasks/([^/]+)/complete/)", Auth::device,
        [this](const httplib::Request& req, httplib::Response& res, CallContext& ctx) {
          const Json& b = ctx.body;
          std::string number = required_text(b, "invoice_number", "缺少发票号码。");
          if (number.size() > 40) fail(400, "发票号码过长。");
          std::string local_path = optional_text(b, "local_path", 1000);
          std::string file_name = optional_text(b, "file_name", 255);
          if (b.contains("logs") && !b["logs"].is_array()) fail(400, "logs 必须是列表。");
          std::lock_guard<std::mutex> lock(mutex_);
          Json* t = find_owned("tasks", "task_id", req.matches[1].str(), ctx.username, "任务不存在。");
          // Read before the changes below. The count of reports that follows goes up for repeated
          // and refused reports too, which is why each branch saves before it answers.
          std::string status = text_of(*t, "status");
          (*t)["complete_count"] = (*t).value("complete_count", 0) + 1;
          if (status == "success") {
            // A repeated report of the same result is accepted as one.
            if (text_of(*t, "invoice_number") == number) {
              save_locked();
              ok(res, {{"task", task_view(*t)}});
            } else {
              save_locked();
              refuse(res, "任务已开票成功，发票号码为 " + text_of(*t, "invoice_number") + "。");
            }
            return;
          }
          if (status == "cancelled") {
            save_locked();
            refuse(res, "任务已取消，不能上报开票成功。");
            return;
          }
          // Success is accepted from the other statuses, including failed and need_manual, so a
          // later success replaces an earlier failure and clears its reason.
          std::string now = now_iso();
          (*t)["status"] = "success";
          (*t)["invoice_number"] = number;
          (*t)["local_pdf_path"] = local_path;
          (*t)["file_name"] = file_name;
          (*t)["failure_reason"] = "";
          (*t)["finished_at"] = now;
          (*t)["updated_at"] = now;
          (*t)["logs"] = b.value("logs", Json::array());
          // Must follow the assignments above, because the event copies status, number and times
          // from the task.
          add_event_locked(*t);
          save_locked();
          ok(res, {{"task", task_view(*t)}});
        });

  route(server, "POST", R"(/api/executor/tasks/([^/]+)/fail/)", Auth::device,
        [this](const httplib::Request& req, httplib::Response& res, CallContext& ctx) {
          const Json& b = ctx.body;
          std::string reason = optional_text(b, "failure_reason", 1000);
          // Filling in a fixed reason also lets a repeated report without a reason match the
          // stored one further down.
          if (reason.empty()) reason = "开票客户端上报开票失败";
          if (b.contains("need_manual") && !b["need_manual"].is_boolean()) fail(400, "need_manual 必须是布尔值。");
          if (b.contains("logs") && !b["logs"].is_array()) fail(400, "logs 必须是列表。");
          std::string target = flag_of(b, "need_manual") ? "need_manual" : "failed";
          std::lock_guard<std::mutex> lock(mutex_);
          Json* t = find_owned("tasks", "task_id", req.matches[1].str(), ctx.username, "任务不存在。");
          std::string status = text_of(*t, "status");
          (*t)["fail_count"] = (*t).value("fail_count", 0) + 1;
          // A success is final here: a failure report that arrives late cannot undo it, while the
          // complete route may turn a failure into a success.
          if (status == "success") {
            save_locked();
            refuse(res, "任务已开票成功，不能标记失败。");
            return;
          }
          // A retry with the same outcome and reason is answered without a new event. A different
          // reason, or a move from failed to need_manual, counts as news and is recorded below.
          if (status == target && text_of(*t, "failure_reason") == reason) {
            save_locked();
            ok(res, {{"task", task_view(*t)}});
            return;
          }
          std::string now = now_iso();
          (*t)["status"] = target;
          (*t)["failure_reason"] = reason;
          (*t)["finished_at"] = now;
          (*t)["updated_at"] = now;
          (*t)["logs"] = b.value("logs", Json::array());
          // Added after the new status and reason are in place and before the save, so the task
          // and its event are stored together.
          add_event_locked(*t);
          save_locked();
          ok(res, {{"task", task_view(*t)}});
        });
}

}  // namespace kavori::sandbox
