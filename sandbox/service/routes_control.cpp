// Control routes for tests and the demo (loopback only, no device), and the
// customer's scan page.
#include "sandbox.hpp"

#include <fstream>
#include <set>
#include <sstream>

namespace kavori::sandbox {

namespace {

// Sends the JSON text with an explicit charset, so the Chinese messages in it are read as UTF-8. A
// caller that gives no status answers 200.
void reply(httplib::Response& res, const Json& body, int status = 200) {
  res.status = status;
  res.set_content(dump(body), "application/json; charset=utf-8");
}

// Replaces the characters that have a meaning in HTML text or in quoted attributes; other bytes,
// including those of multi-byte UTF-8 characters, pass through unchanged. Each input character is
// handled once, so text that is already escaped gets its ampersands escaped again. Apply it once
// to each value.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Wraps a body in the shared HTML frame. The title is escaped here, so callers pass it raw; the
// body is inserted as it is, so callers must escape every value they put into it.
std::string page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
         html_escape(title) +
         "</title><style>body{font-family:'Microsoft YaHei UI','Noto Sans CJK SC',sans-serif;"
         "max-width:480px;margin:24px auto;padding:0 16px;color:#1f2933}h1{font-size:20px}"
         "label{display:block;margin:12px 0 4px}input,textarea{width:100%;box-sizing:border-box;padding:8px;"
         "border:1px solid #c3cad3;border-radius:4px;font-size:15px}button{margin-top:18px;width:100%;padding:10px;"
         "background:#1f6feb;color:#fff;border:0;border-radius:4px;font-size:16px}.hint{color:#6b7785;font-size:13px}"
         ".error{color:#c62828}</style></head><body>" +
         body + "</body></html>";
}

}  // namespace

// Registers the handlers and returns; they run later, each for one request. Handlers that read or
// change state_ hold mutex_ while they do so, and those that change it save before they release
// the lock. The call log and the fault list have their own mutexes.
void Sandbox::register_control_routes(httplib::Server& server) {
  // Wraps route() so that the loopback check runs before the handler. The inner lambda holds its
  // own copy of the handler, because it outlives this call; server is captured by reference and
  // used only while routes are being registered.
  auto control = [this, &server](const std::string& method, const std::string& pattern, Handler handler) {
    route(server, method, pattern, Auth::none,
          [handler](const httplib::Request& req, httplib::Response& res, CallContext& ctx) {
            if (!is_loopback(req)) fail(403, "控制接口只允许本机访问。", "forbidden");
            handler(req, res, ctx);
          });
  };

  // "copies": that many equal records in one call (large stores for measurements).
  auto copies_of = [](const Json& body) {
    // The LL suffix matters: the return type of the lambda is deduced, so this return must have
    // the same type as the one at the end.
    if (!body.contains("copies")) return 1LL;
    const Json& c = body["copies"];
    // The type is tested first, because reading a non-numeric value as a number would throw. A
    // fraction such as 2.0 is refused too, since it is not stored as an integer.
    if (!c.is_number_integer() || c.get<long long>() < 1 || c.get<long long>() > 20000)
      fail(400, "copies 必须是 1 到 20000 的整数。");
    return c.get<long long>();
  };

  control("POST", "/sandbox/requests",
          [this, copies_of](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
            std::string username = trim(text_of(ctx.body, "account"));
            // A blank account name selects the demo account.
            if (username.empty()) username = "demo";
            // Read before the lock is taken and before anything is created, so a bad number leaves
            // the state as it was.
            const long long copies = copies_of(ctx.body);
            Json created;
            {
              std::lock_guard<std::mutex> lock(mutex_);
              if (!find_in("accounts", "username", username)) fail(404, "账号不存在: " + username, "not_found");
              // Only the last record is kept for the answer: with copies = 3 the reply shows the
              // third one. The single save after the loop covers the whole batch.
              for (long long n = 0; n < copies; ++n) created = create_request_locked(username, ctx.body);
              save_locked();
            }
            // Waiters are woken after the block above has released mutex_, so a woken thread does
            // not run straight into a lock that is still held here.
            changed_.notify_all();
            reply(res, created);
          });

  control("GET", "/sandbox/requests", [this](const httplib::Request&, httplib::Response& res, CallContext&) {
    // The lock is held until the answer is built, so the list shows one consistent moment of the
    // state.
    std::lock_guard<std::mutex> lock(mutex_);
    Json out = Json::array();
    for (const auto& r : state_["requests"]) out.push_back(request_view(r));
    reply(res, {{"requests", out}});
  });

  control("GET", "/sandbox/tasks", [this](const httplib::Request&, httplib::Response& res, CallContext&) {
    std::lock_guard<std::mutex> lock(mutex_);
    Json out = Json::array();
    for (const auto& t : state_["tasks"]) {
      // Starts from the usual task view and adds the owner and the call counters. A counter that
      // the task does not have yet is shown as 0.
      Json v = task_view(t);
      v["account"] = text_of(t, "username");
      v["complete_count"] = t.value("complete_count", 0);
      v["fail_count"] = t.value("fail_count", 0);
      v["save_count"] = t.value("save_count", 0);
      out.push_back(v);
    }
    reply(res, {{"tasks", out}});
  });

  control("POST", "/sandbox/tasks",
          [this, copies_of](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
            std::string username = trim(text_of(ctx.body, "account"));
            if (username.empty()) username = "demo";
            std::lock_guard<std::mutex> lock(mutex_);
            if (!find_in("accounts", "username", username)) fail(404, "账号不存在: " + username, "not_found");
            // Evaluated under the lock this time, but still before the first task is created. If
            // it fails, the lock guard releases mutex_ as the exception leaves the handler.
            const long long copies = copies_of(ctx.body);
            Json task;
            // As with requests, the reply carries the last task created, and one save follows the
            // loop.
            for (long long n = 0; n < copies; ++n) task = create_task_locked(username, ctx.body);
            save_locked();
            reply(res, {{"task", task}});
          });

  // A change made elsewhere (the service's web pages, another computer).
  control("POST", R"(/sandbox/tasks/([^/]+)/status)",
          [this](const httplib::Request& req, httplib::Response& res, CallContext& ctx) {
            // The accepted states. The check against this set comes before the lock and the
            // lookup, so an unknown state is reported even when the task does not exist either.
            static const std::set<std::string> statuses = {"pending",     "running",   "success", "failed",
                                                           "need_manual", "cancelled", "locked"};
            std::string status = trim(text_of(ctx.body, "status"));
            if (!statuses.count(status)) fail(400, "未知的任务状态: " + status);
            std::lock_guard<std::mutex> lock(mutex_);
            Json* t = find_in("tasks", "task_id", req.matches[1].str());
            if (!t) fail(404, "任务不存在。", "not_found");
            // Taken once, so that updated_at and finished_at are identical when a task is
            // finished.
            std::string now = now_iso();
            (*t)["status"] = status;
            (*t)["updated_at"] = now;
            // The other four states, success, failed, need_manual and cancelled, count as
            // finished. Setting failed stamps finished_at; setting the same task back to pending
            // clears it again.
            bool finished = status != "pending" && status != "running" && status != "locked";
            (*t)["finished_at"] = finished ? now : "";
            // An absent member leaves the stored value alone, while a member sent as an empty
            // string overwrites it. The same holds for failure_reason.
            if (ctx.body.contains("invoice_number")) (*t)["invoice_number"] = text_of(ctx.body, "invoice_number");
            if (ctx.body.contains("failure_reason")) (*t)["failure_reason"] = text_of(ctx.body, "failure_reason");
            // Must follow the changes above, because the event is made from the task as it stands
            // now.
            add_event_locked(*t);
            save_locked();
            reply(res, {{"task", task_view(*t)}});
          });

  // Forgets the retained task events, as a service does when it trims its log.
  control("POST", "/sandbox/events/trim", [this](const httplib::Request&, httplib::Response& res, CallContext&) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The counter is read but not reset, so numbering goes on after a trim. With the counter at
    // 42, the list becomes empty and events_trimmed_through becomes 42.
    long long latest = state_["counters"].value("event", 0LL);
    state_["events"] = Json::array();
    state_["events_trimmed_through"] = latest;
    save_locked();
    reply(res, {{"ok", true}, {"trimmed_through", latest}});
  });

  control("GET", "/sandbox/events", [this](const httplib::Request&, httplib::Response& res, CallContext&) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply(res, {{"events", state_["events"]}});
  });

  control("GET", "/sandbox/calls", [this](const httplib::Request&, httplib::Response& res, CallContext&) {
    // The call log is guarded by calls_mutex_, not by mutex_, so reading it does not wait for work
    // on the state.
    std::lock_guard<std::mutex> lock(calls_mutex_);
    reply(res, {{"calls", calls_}});
  });

  control("DELETE", "/sandbox/calls", [this](const httplib::Request&, httplib::Response& res, CallContext&) {
    std::lock_guard<std::mutex> lock(calls_mutex_);
    // Assigns an empty array rather than null, so the GET route keeps answering with a list.
    calls_ = Json::array();
    reply(res, {{"ok", true}});
  });

  // Builds the whole fault in a local object and checks it there. It joins the shared list only at
  // the end, so a refused request leaves the list unchanged.
  control("POST", "/sandbox/faults", [this](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
    Fault f;
    f.path_prefix = trim(text_of(ctx.body, "path_prefix"));
    if (f.path_prefix.empty() || f.path_prefix[0] != '/') fail(400, "path_prefix 必须以 / 开头。");
    // rfind with position 0 tests only the start of the text: /sandbox/tasks is refused, while a
    // path with /sandbox/ further along is not.
    if (f.path_prefix.rfind("/sandbox/", 0) == 0) fail(400, "控制接口不能注入故障。");
    f.kind = trim(text_of(ctx.body, "kind"));
    if (f.kind.empty()) f.kind = "http_500";
    if (f.kind != "http_500" && f.kind != "stall" && f.kind != "non_json" && f.kind != "reset" && f.kind != "json" &&
        f.kind != "delay")
      fail(400, "kind 必须是 http_500、stall、non_json、reset、json 或 delay。");
    f.method = trim(text_of(ctx.body, "method"));
    const Json& b = ctx.body;
    // Each optional member replaces the default of Fault only when it is present.
    if (b.contains("count")) {
      // The range is checked on the long long value, before the conversion to int below. A count
      // of 3000000000 is therefore refused instead of being cut down, and the upper limit of
      // 2000000000 still fits a 32-bit int.
      if (!b["count"].is_number_integer() || b["count"].get<long long>() < 1 ||
          b["count"].get<long long>() > 2000000000LL)
        fail(400, "count 必须是正整数。");
      f.remaining = b["count"].get<int>();
    }
    if (b.contains("status")) {
      if (!b["status"].is_number_integer() || b["status"].get<int>() < 200 || b["status"].get<int>() > 599)
        fail(400, "status 必须是 200 到 599 的整数。");
      f.status = b["status"].get<int>();
    }
    if (b.contains("seconds")) {
      // Whole numbers and fractions are both accepted, and so are the limits 0 and 600 themselves.
      if (!b["seconds"].is_number() || b["seconds"].get<double>() < 0 || b["seconds"].get<double>() > 600)
        fail(400, "seconds 必须在 0 到 600 之间。");
      f.seconds = b["seconds"].get<double>();
    }
    f.message = text_of(b, "message");
    if (f.kind == "json") {
      // The body is the answer to be sent and may be any JSON value, so only its presence is
      // checked.
      if (!b.contains("body")) fail(400, "kind 为 json 时需要 body。");
      f.body = b["body"];
      // A json fault answers 200 unless the request chose a status; a given 422 was stored above
      // and stays.
      if (!b.contains("status")) f.status = 200;
    }
    std::lock_guard<std::mutex> lock(faults_mutex_);
    faults_.push_back(f);
    // Counts list entries, not uses: one fault with count 5 adds one to pending_faults.
    reply(res, {{"ok", true}, {"pending_faults", faults_.size()}});
  });

  // Lets every call held by a "delay" fault go on now.
  control("POST", "/sandbox/faults/release", [this](const httplib::Request&, httplib::Response& res, CallContext&) {
    {
      // The number changes under the mutex that goes with stall_cv_, so a thread that is just
      // about to wait cannot miss it between its test and its sleep. Because it only counts up,
      // there is no flag to reset afterwards.
      std::lock_guard<std::mutex> lock(stall_mutex_);
      ++release_generation_;
    }
    stall_cv_.notify_all();
    reply(res, {{"ok", true}});
  });

  control("GET", "/sandbox/faults", [this](const httplib::Request&, httplib::Response& res, CallContext&) {
    std::lock_guard<std::mutex> lock(faults_mutex_);
    Json out = Json::array();
    // Lists what identifies a fault and how many uses remain; status, seconds, message and body
    // are left out.
    for (const auto& f : faults_)
      out.push_back(
          {{"path_prefix", f.path_prefix}, {"method", f.method}, {"kind", f.kind}, {"remaining", f.remaining}});
    reply(res, {{"faults", out}});
  });

  control("DELETE", "/sandbox/faults", [this](const httplib::Request&, httplib::Response& res, CallContext&) {
    std::lock_guard<std::mutex> lock(faults_mutex_);
    // Removes the listed faults only. It does not touch release_generation_ or wake stall_cv_, so
    // calls already held need the release route.
    faults_.clear();
    reply(res, {{"ok", true}});
  });

  control("GET", "/sandbox/mail", [this](const httplib::Request&, httplib::Response& res, CallContext&) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply(res, {{"mail", state_["mail"]}, {"deliveries", state_["deliveries"]}});
  });

  control("GET", "/sandbox/uploads", [this](const httplib::Request&, httplib::Response& res, CallContext&) {
    std::lock_guard<std::mutex> lock(mutex_);
    Json grants = Json::array();
    for (const auto& g : state_["grants"]) {
      // Works on a copy, so that erasing the token hash from the answer does not erase it from the
      // stored grant, where the upload check needs it.
      Json v = g;
      v.erase("token_sha256");
      grants.push_back(v);
    }
    reply(res, {{"objects", state_["objects"]}, {"grants", grants}, {"reservations", state_["reservations"]}});
  });

  // The stored copies of uploaded PDFs expire, so a resend needs a new upload.
  control("DELETE", "/sandbox/uploads", [this](const httplib::Request&, httplib::Response& res, CallContext&) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Files are named after their content hash, so several objects can share one file. The first
    // removal deletes it and the later ones find nothing, which the error_code overload accepts
    // without throwing.
    for (const auto& o : state_["objects"]) {
      std::error_code ec;
      std::filesystem::remove(config_.state_dir / "storage" / text_of(o, "file"), ec);
    }
    // With no objects left, resend/prepare finds no stored PDF and answers upload_required. Grants
    // and reservations are kept.
    state_["objects"] = Json::array();
    save_locked();
    reply(res, {{"ok", true}});
  });

  control(
      "POST", "/sandbox/official-email/deliver", [this](const httplib::Request&, httplib::Response& res, CallContext&) {
        std::lock_guard<std::mutex> lock(mutex_);
        int delivered = 0;
        for (auto& d : state_["deliveries"]) {
          // Skips mails that were sent earlier, so a second call with nothing new in the queue
          // reports 0 delivered.
          if (text_of(d, "status") != "queued") continue;
          d["status"] = "sent";
          d["sent_at"] = now_iso();
          Json* a = find_in("accounts", "username", text_of(d, "username"));
          // The pending count was raised when the mail was queued and is lowered here. The max
          // keeps it from going below zero if a test has set it to 0 in the meantime.
          if (a)
            (*a)["official_pending_delivery_count"] = std::max(0, (*a).value("official_pending_delivery_count", 0) - 1);
          ++delivered;
        }
        save_locked();
        reply(res, {{"ok", true}, {"delivered", delivered}});
      });

  control(
      "POST", "/sandbox/accounts/approve", [this](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
        // There is no fallback to the demo account here: a blank name is looked up as it is.
        std::string username = trim(text_of(ctx.body, "username"));
        std::lock_guard<std::mutex> lock(mutex_);
        Json* a = find_in("accounts", "username", username);
        if (!a) fail(404, "账号不存在: " + username, "not_found");
        (*a)["status"] = "active";
        // The quota is optional, and a value that is not an integer is ignored rather than
        // refused.
        if (ctx.body.contains("official_remaining_count") && ctx.body["official_remaining_count"].is_number_integer())
          (*a)["official_remaining_count"] = ctx.body["official_remaining_count"];
        save_locked();
        reply(res, {{"ok", true}, {"username", username}});
      });

  // Quotas and the AI reader's behaviour for the next jobs.
  control("POST", "/sandbox/accounts/settings",
          [this](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
            std::string username = trim(text_of(ctx.body, "username"));
            if (username.empty()) username = "demo";
            std::lock_guard<std::mutex> lock(mutex_);
            Json* a = find_in("accounts", "username", username);
            if (!a) fail(404, "账号不存在: " + username, "not_found");
            // Only these members can be set by this route. Those missing from the body keep their
            // values, and the integer test must come before the value is read as a number.
            for (const char* key : {"official_remaining_count", "official_pending_delivery_count", "pdf_max_bytes",
                                    "ai_total_quota", "ai_used_count"}) {
              if (!ctx.body.contains(key)) continue;
              if (!ctx.body[key].is_number_integer() || ctx.body[key].get<long long>() < 0)
                fail(400, std::string(key) + " 必须是非负整数。");
              (*a)[key] = ctx.body[key];
            }
            if (ctx.body.contains("ai_next_outcome")) {
              std::string outcome = text_of(ctx.body, "ai_next_outcome");
              // An empty text is allowed and removes an outcome that was set before.
              if (outcome != "busy" && outcome != "failed" && outcome != "slow" && outcome != "")
                fail(400, "ai_next_outcome 必须是 busy、failed、slow 或空。");
              (*a)["ai_next_outcome"] = outcome;
            }
            save_locked();
            reply(res, {{"ok", true}, {"quota", quota_view(*a)}, {"ai_policy", ai_policy_view(*a)}});
          });

  // The version document of the update host (what latest_version answers),
  // filled by kavori-publish --latest; a test changes single members here
  // (null removes one).
  control("GET", "/sandbox/updates/latest", [this](const httplib::Request&, httplib::Response& res, CallContext&) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply(res, read_latest_locked());
  });
  control("POST", "/sandbox/updates/latest", [this](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
    // Needed before the loop below: items() also walks an array, and would then give its indexes
    // as member names.
    if (!ctx.body.is_object()) fail(400, "请求体必须是 JSON 对象。");
    std::lock_guard<std::mutex> lock(mutex_);
    // Reading, merging and writing happen under one lock, so two changes at the same time cannot
    // lose each other's members.
    Json latest = read_latest_locked();
    // Merges the top level only. A document with a = 1 and b = 2, changed by b = null and c = 3,
    // ends up with a = 1 and c = 3; a nested object is replaced as a whole.
    for (const auto& [key, value] : ctx.body.items()) {
      if (value.is_null()) {
        latest.erase(key);
      } else {
        latest[key] = value;
      }
    }
    write_latest_locked(latest);
    reply(res, latest);
  });

  // The page an announcement links to.
  control("GET", R"(/sandbox/notices/([^/]+))",
          [this](const httplib::Request& req, httplib::Response& res, CallContext&) {
            std::lock_guard<std::mutex> lock(mutex_);
            Json* a = find_in("announcements", "id", req.matches[1].str());
            if (!a) fail(404, "公告不存在。", "not_found");
            std::string title = text_of(*a, "title");
            // The title goes to page() raw, which escapes it, but is escaped here for the heading,
            // because the body is taken as HTML.
            res.set_content(
                page(title, "<h1>" + html_escape(title) + "</h1><p class=\"hint\">发布时间：" +
                                html_escape(text_of(*a, "published_at")) + "</p><p>这是模拟服务的公告页面。</p>"),
                "text/html; charset=utf-8");
          });

  // The customer's side: the page a scanned QR code opens.
  route(server, "GET", R"(/scan/([^/]+))", Auth::none,
        [this](const httplib::Request& req, httplib::Response& res, CallContext&) {
          std::string id = req.matches[1].str();
          Json view;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            Json* q = find_in("qrcodes", "public_id", id);
            if (!q) {
              // A browser shows this answer, so it is an HTML page rather than a JSON error.
              res.status = 404;
              res.set_content(page("二维码无效", "<h1>二维码无效</h1><p>该开票二维码不存在或已删除。</p>"),
                              "text/html; charset=utf-8");
              return;
            }
            // The view is built under the lock; the page is then put together from it after the
            // lock is released.
            view = qrcode_view(*q);
          }
          // Changes the label only. The e-mail input has no required attribute in either case, so
          // the browser lets a blank address through to the POST handler.
          std::string email_hint = flag_of(view, "allow_buyer_email_blank") ? "（可留空）" : " *";
          std::string body =
              "<h1>申请开具发票</h1><p class=\"hint\">开票方：" + html_escape(text_of(view, "invoice_subject_name")) +
              "</p>" + "<form method=\"post\" action=\"/scan/" + html_escape(id) + "\">" +
              "<label for=\"name\">发票抬头（单位名称） *</label><input id=\"name\" name=\"name\" required>"
              "<label for=\"tax_id\">纳税人识别号 *</label><input id=\"tax_id\" name=\"tax_id\" required>"
              "<label for=\"email\">接收邮箱" +
              email_hint +
              "</label><input id=\"email\" name=\"email\" type=\"email\">"
              "<label for=\"phone\">手机号</label><input id=\"phone\" name=\"phone\">"
              "<label for=\"total_amount\">开票金额（元） *</label>"
              "<input id=\"total_amount\" name=\"total_amount\" inputmode=\"decimal\" required>"
              "<label for=\"note\">备注</label><textarea id=\"note\" name=\"note\" rows=\"2\"></textarea>"
              "<button type=\"submit\">提交开票申请</button></form>";
          res.set_content(page("申请开具发票", body), "text/html; charset=utf-8");
        });

  route(server, "POST", R"(/scan/([^/]+))", Auth::none,
        [this](const httplib::Request& req, httplib::Response& res, CallContext&) {
          std::string id = req.matches[1].str();
          // Gives the form fields the shape of the JSON body that create_request_locked also gets
          // from the control route. The amount stays the text the customer typed, and a field
          // missing from the form becomes an empty text.
          Json input = {{"qrcode_id", id},
                        {"buyer",
                         {{"name", req.get_param_value("name")},
                          {"tax_id", req.get_param_value("tax_id")},
                          {"email", req.get_param_value("email")},
                          {"phone", req.get_param_value("phone")}}},
                        {"total_amount", req.get_param_value("total_amount")},
                        {"note", req.get_param_value("note")}};
          try {
            {
              std::lock_guard<std::mutex> lock(mutex_);
              Json* q = find_in("qrcodes", "public_id", id);
              if (!q) fail(404, "该开票二维码不存在或已删除。", "not_found");
              // The request belongs to the account that owns the QR code; the form has no say in
              // it.
              create_request_locked(text_of(*q, "username"), input);
              save_locked();
            }
            changed_.notify_all();
            res.set_content(
                page("提交成功", "<h1>提交成功</h1><p>开票申请已提交，商家审核后将把发票发送到您的邮箱。</p>"),
                "text/html; charset=utf-8");
          } catch (const ApiError& e) {
            // Errors from the lookup and from creating the request end here, so the customer sees
            // a page with the reason and a link back to the form. The lock is already released,
            // and no save was made.
            res.status = e.status;
            res.set_content(page("提交失败", "<h1>提交失败</h1><p class=\"error\">" + html_escape(e.message) +
                                                 "</p><p><a href=\"/scan/" + html_escape(id) + "\">返回修改</a></p>"),
                            "text/html; charset=utf-8");
          }
        });
}

}  // namespace kavori::sandbox
