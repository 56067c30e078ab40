// Manual entry: bootstrap, buyer search, AI recognition jobs, task creation.
#include "ai_reader.hpp"
#include "sandbox.hpp"

#include <algorithm>

namespace kavori::sandbox {

namespace {

// The limit is compared with utf8_length of the trimmed text, so 5000 passes and 5001 is refused.
// The error text in the job route repeats the number and has to change with it.
constexpr std::size_t MAX_AI_TEXT = 5000;
// Caps only the reply of the buyer search; matching and merging still run over all of the caller's
// records.
constexpr std::size_t MAX_SUGGESTIONS = 10;

}  // namespace

// Each handler checks what it can from the request alone, then takes mutex_ before touching
// state_, and calls save_locked before replying when stored data must persist. The AI flow spans
// two routes: the POST stores a job as "running", and polling the GET moves it to its final
// status. The lambdas capture this, so the Sandbox has to outlive the server's use of them. The
// code after fail() relies on it not returning.
void Sandbox::register_manual_routes(httplib::Server& server) {
  route(server, "GET", "/api/client/manual-entry/bootstrap/", Auth::device,
        [this](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
          // One lock covers all three loops and the account lookup, so the lists and the quota in
          // the reply describe the same moment.
          std::lock_guard<std::mutex> lock(mutex_);
          Json subjects = Json::array(), products = Json::array(), qrcodes = Json::array();
          for (const auto& s : state_["subjects"])
            if (text_of(s, "username") == ctx.username) subjects.push_back(subject_view(s));
          for (const auto& p : state_["products"])
            if (text_of(p, "username") == ctx.username) products.push_back(product_view(p));
          for (const auto& q : state_["qrcodes"])
            if (text_of(q, "username") == ctx.username) qrcodes.push_back(qrcode_view(q));
          ok(res, {{"subjects", subjects},
                   {"products", products},
                   {"qrcodes", qrcodes},
                   {"ai_policy", ai_policy_view(account_locked(ctx.username))}});
        });

  route(server, "GET", "/api/client/manual-entry/buyers/search/", Auth::device,
        [this](const httplib::Request& req, httplib::Response& res, CallContext& ctx) {
          if (!req.has_param("q")) fail(400, "缺少查询参数 q。");
          std::string q = lower_ascii(trim(req.get_param_value("q")));
          Json results = Json::array();
          // An empty query would match every name, because find("") returns 0, so it gets an empty
          // list instead. The limit of 200 counts bytes, which is about 66 Chinese characters in
          // UTF-8.
          if (q.empty() || q.size() > 200) {
            ok(res, {{"results", results}});
            return;
          }
          std::lock_guard<std::mutex> lock(mutex_);
          std::vector<Json> found;
          // Merges by exact name, although the match against q ignores ASCII case. A known buyer
          // "Acme" with no tax ID and mail a, followed by a task for "Acme" with tax ID T and mail
          // b, gives one entry with T and [a, b].
          auto add = [&](const std::string& name, const std::string& tax_id, const Json& emails) {
            if (name.empty() || lower_ascii(name).find(q) == std::string::npos) return;
            for (auto& f : found) {
              if (f["name"] == name) {
                // Only a blank tax ID is filled in; the first non-empty one found stays.
                if (f["tax_id"].get<std::string>().empty()) f["tax_id"] = tax_id;
                for (const auto& e : emails)
                  if (std::find(f["emails"].begin(), f["emails"].end(), e) == f["emails"].end())
                    f["emails"].push_back(e);
                return;
              }
            }
            found.push_back({{"name", name}, {"tax_id", tax_id}, {"emails", emails}});
          };
          // Known buyers go in before tasks, so they lead the list and their tax IDs take
          // precedence over those found in tasks.
          for (const auto& b : state_["known_buyers"])
            if (text_of(b, "username") == ctx.username)
              add(text_of(b, "name"), text_of(b, "tax_id"), b.value("emails", Json::array()));
          for (const auto& t : state_["tasks"]) {
            if (text_of(t, "username") != ctx.username) continue;
            std::string email = text_of(t, "buyer_email");
            // A blank address must become an empty list, or "" would be merged into the
            // suggestions as if it were an e-mail.
            add(text_of(t, "buyer_name"), text_of(t, "buyer_tax_id"),
                email.empty() ? Json::array() : Json::array({email}));
          }
          // Cutting the list here, after merging, lets late tasks still add tax IDs and addresses
          // to entries near the top.
          for (std::size_t i = 0; i < found.size() && i < MAX_SUGGESTIONS; ++i) results.push_back(found[i]);
          ok(res, {{"results", results}});
        });

  route(server, "POST", "/api/client/manual-entry/ai/jobs/", Auth::device,
        [this](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
          if (ctx.body.contains("raw_text") && !ctx.body["raw_text"].is_string()) fail(400, "raw_text 必须是文本。");
          std::string text = trim(text_of(ctx.body, "raw_text"));
          if (text.empty()) fail(400, "请先粘贴需要AI识别的开票信息。");
          if (utf8_length(text) > MAX_AI_TEXT) fail(400, "识别文本过长，请控制在 5000 字以内。");
          std::lock_guard<std::mutex> lock(mutex_);
          Json& a = account_locked(ctx.username);
          int total = a.value("ai_total_quota", 0), used = a.value("ai_used_count", 0);
          // The check and the increment share one lock, so two requests cannot both spend the last
          // use. With a total of 3 and 2 used, this call passes and stores 3; the next one fails.
          if (used >= total) fail(400, "AI识别次数已用完。", "quota_exhausted");
          // The use is charged when the job is created; polling does not give it back if the job
          // ends as busy or failed.
          a["ai_used_count"] = used + 1;
          // Behaviour on demand: a marker in the text, or the control route's next outcome.
          std::string outcome = text_of(a, "ai_next_outcome");
          // Clearing the preset makes it apply to one job only, and it is consumed even when a
          // marker below overrides it.
          a["ai_next_outcome"] = "";
          // Later tests overwrite earlier ones, so a text with several markers resolves as slow
          // before failed before busy.
          if (text.find("#busy") != std::string::npos) outcome = "busy";
          if (text.find("#failed") != std::string::npos) outcome = "failed";
          if (text.find("#slow") != std::string::npos) outcome = "slow";
          std::string job_id = "ai-" + random_hex(8);
          // No worker is started here. The stored outcome is acted on when the client polls, and
          // polls starts at 0 for the slow case.
          state_["ai_jobs"].push_back({{"job_id", job_id},
                                       {"username", ctx.username},
                                       {"raw_text", text},
                                       {"outcome", outcome},
                                       {"polls", 0},
                                       {"status", "running"},
                                       {"created_at", now_iso()}});
          save_locked();
          ok(res, {{"job_id", job_id}, {"ai_policy", ai_policy_view(a)}});
        });

  route(server, "GET", R"(/api/client/manual-entry/ai/jobs/([^/]+)/)", Auth::device,
        [this](const httplib::Request& req, httplib::Response& res, CallContext& ctx) {
          std::lock_guard<std::mutex> lock(mutex_);
          // The pointer leads into state_, so the writes below change the stored job and are valid
          // only while the lock is held.
          Json* job = find_owned("ai_jobs", "job_id", req.matches[1].str(), ctx.username, "识别任务不存在。");
          int polls = (*job).value("polls", 0) + 1;
          (*job)["polls"] = polls;
          std::string status = text_of(*job, "status");
          // A job is settled once. After it leaves "running", further polls return the stored
          // status and result without reading the text again.
          if (status == "running") {
            std::string outcome = text_of(*job, "outcome");
            // Any outcome other than busy, failed or slow is read on the first poll. A slow job
            // stays "running" for polls 1 and 2 and is read on poll 3.
            if (outcome == "busy") {
              (*job)["status"] = "busy";
              (*job)["error_message"] = "AI识别服务繁忙，请稍后再试";
            } else if (outcome == "failed") {
              (*job)["status"] = "failed";
              (*job)["error_message"] = "未能从文本中识别出开票信息";
            } else if (outcome != "slow" || polls >= 3) {
              Json result = read_invoice_text(text_of(*job, "raw_text"));
              // One of the three values is enough to succeed; the job fails only when buyer name,
              // tax ID and total are all blank.
              if (text_of(result, "buyer_name").empty() && text_of(result, "buyer_tax_id").empty() &&
                  text_of(result, "total_amount").empty()) {
                (*job)["status"] = "failed";
                (*job)["error_message"] = "未能从文本中识别出开票信息";
              } else {
                (*job)["status"] = "succeeded";
                (*job)["result"] = result;
              }
            }
            (*job)["updated_at"] = now_iso();
            save_locked();
          }
          // The reply has the same four keys in each status: result falls back to an empty object
          // while there is nothing to show.
          Json view = {{"job_id", (*job)["job_id"]},
                       {"status", (*job)["status"]},
                       {"result", (*job).value("result", Json::object())},
                       {"error_message", text_of(*job, "error_message")}};
          ok(res, {{"job", view}});
        });

  route(server, "POST", "/api/client/manual-entry/tasks/create/", Auth::device,
        [this](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
          const Json& b = ctx.body;
          std::string source = trim(text_of(b, "source"));
          if (source != "client_ai" && source != "client_manual")
            fail(400, "source 必须是 client_ai 或 client_manual。");
          if (trim(text_of(b, "invoice_subject_id")).empty()) fail(400, "请选择开票主体。");
          if (trim(text_of(b, "buyer_tax_id")).empty()) fail(400, "请填写纳税人识别号。");
          if (!b.contains("items") || !b["items"].is_array() || b["items"].empty())
            fail(400, "请至少添加一条商品明细。");
          // Amounts are added as whole cents, which keeps the comparison with the total exact.
          long long sum = 0;
          for (const auto& item : b["items"]) {
            if (!item.is_object()) fail(400, "商品明细必须是对象。");
            std::string price = trim(text_of(item, "unit_price"));
            auto amount = parse_amount_cents(text_of(item, "amount"));
            // The price is judged as text: "0.00" has no digit from 1 to 9 and is refused, while
            // "0.01" passes.
            if (!is_decimal_text(price) || price.find_first_of("123456789") == std::string::npos)
              fail(400, "商品明细单价必须大于 0。");
            if (!amount || *amount <= 0) fail(400, "商品明细金额必须大于 0。");
            sum += *amount;
          }
          auto total = parse_amount_cents(text_of(b, "total_amount"));
          // Items of 10.00 and 5.50 add up to 1550 cents, so total_amount must also parse to 1550;
          // there is no tolerance.
          if (!total || *total != sum) fail(400, "合计金额与商品明细金额之和不一致。");
          std::lock_guard<std::mutex> lock(mutex_);
          std::string product_id = trim(text_of(b, "default_product_id"));
          if (!product_id.empty()) {
            // find_in does not take a user name, so ownership is compared here. A missing product
            // and another user's product give the same message.
            Json* p = find_in("products", "public_id", product_id);
            if (!p || text_of(*p, "username") != ctx.username) fail(400, "默认商品不存在。");
          }
          std::string ai_log_id = trim(text_of(b, "ai_log_id"));
          if (source == "client_ai") {
            Json* job = find_in("ai_jobs", "job_id", ai_log_id);
            if (!job || text_of(*job, "username") != ctx.username) fail(400, "AI识别记录不存在。");
          }
          // Works on a copy because b is const. Status, creation time and invoice number are
          // dropped so that the client cannot set them.
          Json fields = b;
          fields.erase("status");
          fields.erase("created_at");
          fields.erase("invoice_number");
          Json task = create_task_locked(ctx.username, fields);
          if (!ai_log_id.empty()) {
            // task is a separate Json value, so the trimmed job id is written to the stored entry,
            // and before save_locked so that it is persisted.
            Json* t = find_in("tasks", "task_id", text_of(task, "task_id"));
            if (t) (*t)["ai_log_id"] = ai_log_id;
          }
          save_locked();
          ok(res, {{"task", task}});
        });
}

}  // namespace kavori::sandbox
