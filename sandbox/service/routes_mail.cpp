// The official e-mail channel: quota, reservations, upload grants, the
// object-storage upload itself, completion and re-sending.
#include "sandbox.hpp"

#include <fstream>
#include <regex>

namespace kavori::sandbox {

namespace {

// Sets expires_at when a grant is made: one made at 10:00 expires at 10:30. Only the upload itself
// checks it, so a file uploaded in time can still be completed later.
constexpr int GRANT_MINUTES = 30;

// Reads a trimmed text member and fails with 400 when it does not fit. Numbers are accepted as
// well as text, and null is let through to the emptiness check. An empty missing message makes the
// member optional.
std::string text_field(const Json& body, const char* key, const std::string& missing) {
  if (body.contains(key) && !body[key].is_null() && !body[key].is_string() && !body[key].is_number())
    fail(400, std::string(key) + " 必须是文本。");
  std::string v = trim(text_of(body, key));
  if (v.empty() && !missing.empty()) fail(400, missing);
  // The limit counts bytes after trimming, not characters. Chinese characters mostly take three
  // bytes in UTF-8, so about 166 of them fit.
  if (v.size() > 500) fail(400, std::string(key) + " 过长。");
  return v;
}

// Accepts a bare file name and returns it unchanged. Both kinds of slash are refused on every
// platform. The name is only recorded in the grant; the file on disk is named after its hash.
std::string safe_file_name(const std::string& name) {
  if (name.empty() || name.size() > 255 || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name == "." || name == "..")
    fail(400, "文件名不正确。");
  return name;
}

}  // namespace

// Registers the mail flow. Preflight or resend/prepare takes quota and opens a reservation,
// authorize issues a grant for one PDF, the storage route accepts the file, and a complete route
// queues the mail. A grant moves from granted to uploaded to completed, and the later steps rely
// on that order.
void Sandbox::register_mail_routes(httplib::Server& server) {
  route(server, "GET", "/api/client/official-email/quota/", Auth::device,
        [this](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
          std::lock_guard<std::mutex> lock(mutex_);
          ok(res, {{"quota", quota_view(account_locked(ctx.username))}});
        });

  route(server, "POST", "/api/client/official-email/preflight/", Auth::device,
        [this](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
          // Both branches yield a value of its own, which the reference keeps alive. A missing
          // member becomes null and is refused by the array check.
          const Json& ids = ctx.body.contains("task_ids") ? ctx.body["task_ids"] : Json();
          if (!ids.is_array() || ids.empty()) fail(400, "task_ids 必须是非空列表。");
          if (ids.size() > 100) fail(400, "task_ids 过多。");
          std::lock_guard<std::mutex> lock(mutex_);
          Json& a = account_locked(ctx.username);
          Json task_ids = Json::array();
          // The whole list is checked before any quota is taken, so one bad task refuses the call
          // and leaves the account unchanged.
          for (const auto& id : ids) {
            if (!id.is_string()) fail(400, "task_ids 必须是文本列表。");
            Json* t = find_owned("tasks", "task_id", id.get<std::string>(), ctx.username,
                                 "任务不存在: " + id.get<std::string>());
            if (text_of(*t, "buyer_email").empty()) fail(400, "任务没有购方邮箱，无法代发: " + id.get<std::string>());
            task_ids.push_back(id);
          }
          // A repeated preflight for the same single task reuses its open reservation.
          if (task_ids.size() == 1) {
            // Without this search, a client that repeats its preflight would pay twice for one
            // mail. Only an open issue reservation of the same account with exactly this task
            // matches; the quota is not touched. Lists of two or more tasks get a new reservation
            // each time.
            for (const auto& r : state_["reservations"]) {
              if (text_of(r, "username") == ctx.username && text_of(r, "status") == "reserved" &&
                  text_of(r, "kind") == "issue" && r["task_ids"] == task_ids) {
                ok(res,
                   {{"reservation_id", r["reservation_id"]}, {"reserved_count", r["count"]}, {"quota", quota_view(a)}});
                return;
              }
            }
          }
          int count = static_cast<int>(task_ids.size());
          int remaining = a.value("official_remaining_count", 0);
          // All or nothing: with 3 mails left and 5 tasks, nothing is reserved.
          if (remaining < count)
            fail(400,
                 "官方邮件代发额度不足：剩余 " + std::to_string(remaining) + " 封，需要 " + std::to_string(count) +
                     " 封。",
                 "quota_exhausted");
          // The quota is charged here, when it is reserved, not when the mail is queued. With 5
          // left and 2 tasks, 3 remain.
          a["official_remaining_count"] = remaining - count;
          std::string id = "res-" + random_hex(8);
          // count is the number of mails paid for, and used grows as they are queued. The
          // reservation is closed when used reaches count.
          state_["reservations"].push_back({{"reservation_id", id},
                                            {"username", ctx.username},
                                            {"kind", "issue"},
                                            {"task_ids", task_ids},
                                            {"count", count},
                                            {"used", 0},
                                            {"status", "reserved"},
                                            {"created_at", now_iso()}});
          save_locked();
          ok(res, {{"reservation_id", id}, {"reserved_count", count}, {"quota", quota_view(a)}});
        });

  // Grants one upload of one PDF for a task under a reservation.
  auto authorize = [this](CallContext& ctx, httplib::Response& res, const std::string& kind) {
    // Serves both authorize routes, which differ only in the kind stored in the grant.
    const Json& b = ctx.body;
    std::string task_id = text_field(b, "task_id", "缺少 task_id。");
    std::string file_name = safe_file_name(text_field(b, "file_name", "缺少 file_name。"));
    if (!b.contains("file_size") || !b["file_size"].is_number_integer()) fail(400, "file_size 必须是整数。");
    long long size = b["file_size"].get<long long>();
    // Lower-cased before the pattern check, so a client may send upper-case digits, and the grant
    // holds the form that the upload compares with.
    std::string sha = lower_ascii(text_field(b, "sha256", "缺少 sha256。"));
    // Static, so the pattern is compiled once and not for each request.
    static const std::regex sha_re("^[0-9a-f]{64}$");
    if (!std::regex_match(sha, sha_re)) fail(400, "sha256 必须是 64 位十六进制。");
    std::string reservation_id = text_field(b, "reservation_id", "缺少 reservation_id。");
    std::lock_guard<std::mutex> lock(mutex_);
    Json& a = account_locked(ctx.username);
    if (size <= 0) fail(400, "PDF文件为空。");
    // A size equal to the limit passes. An account without its own limit gets 10 * 1024 * 1024,
    // which is 10485760 bytes.
    if (size > a.value("pdf_max_bytes", 10 * 1024 * 1024))
      fail(400, "PDF文件超过大小限制（" + std::to_string(a.value("pdf_max_bytes", 0)) + " 字节）。", "too_large");
    // Called for its ownership check alone; the task itself is not needed here.
    find_owned("tasks", "task_id", task_id, ctx.username, "任务不存在。");
    Json* r = find_in("reservations", "reservation_id", reservation_id);
    // A reservation of another account gets the same answer as one that does not exist, so the
    // reply does not give away which it was.
    if (!r || text_of(*r, "username") != ctx.username) fail(400, "额度预占不存在。", "bad_reservation");
    bool covers = false;
    // One reservation can cover several tasks, so the task must be somewhere in its list.
    for (const auto& id : (*r)["task_ids"]) covers |= id == task_id;
    if (!covers) fail(400, "额度预占不包含该任务。", "bad_reservation");
    // A used reservation still gets a new grant (a client that restarted
    // mid-step asks again); completing it charges and mails nothing more.
    std::string token = random_hex(24);
    // The random part gives each grant its own key, even when the same task is authorized again.
    // The later steps find the grant by this key.
    std::string key = "invoices/" + ctx.username + "/" + task_id + "/" + random_hex(6) + ".pdf";
    // Only the hash of the token is stored. The token itself leaves in the reply below and cannot
    // be read back from the state.
    state_["grants"].push_back(
        {{"key", key},
         {"token_sha256", sha256_hex(token)},
         {"username", ctx.username},
         {"kind", kind},
         {"task_id", task_id},
         {"reservation_id", reservation_id},
         {"file_name", file_name},
         {"file_size", size},
         {"sha256", sha},
         {"status", "granted"},
         {"created_at", now_iso()},
         {"expires_at", iso_from(std::chrono::system_clock::now() + std::chrono::minutes(GRANT_MINUTES))}});
    save_locked();
    ok(res, {{"upload",
              {{"key", key}, {"upload_url", config_.service_base_url + "/storage/upload"}, {"upload_token", token}}}});
  };

  route(
      server, "POST", "/api/client/official-email/uploads/authorize/", Auth::device,
      [authorize](const httplib::Request&, httplib::Response& res, CallContext& ctx) { authorize(ctx, res, "issue"); });
  route(server, "POST", "/api/client/official-email/resend/uploads/authorize/", Auth::device,
        [authorize](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
          authorize(ctx, res, "resend");
        });

  // Object storage: a multipart form with token, key and file.
  route(server, "POST", "/storage/upload", Auth::none,
        [this](const httplib::Request& req, httplib::Response& res, CallContext&) {
          // Answers in the storage's own form, a plain error member with an HTTP status. It
          // returns nothing, which is why the checks below can return its call and leave the
          // handler.
          auto storage_error = [&](int status, const std::string& message) {
            res.status = status;
            res.set_content(dump(Json{{"error", message}}), "application/json");
          };
          if (!req.is_multipart_form_data()) return storage_error(400, "multipart form expected");
          if (!req.has_file("token") || !req.has_file("key") || !req.has_file("file"))
            return storage_error(400, "token, key and file are required");
          std::string token = req.get_file_value("token").content;
          std::string key = req.get_file_value("key").content;
          auto file = req.get_file_value("file");
          std::lock_guard<std::mutex> lock(mutex_);
          Json* g = find_in("grants", "key", key);
          // An unknown key and a wrong token give the same answer. The sent token is hashed first,
          // because the grant holds only a hash, and the comparison takes the same time wherever
          // the two differ.
          if (!g || !constant_time_equal(sha256_hex(token), text_of(*g, "token_sha256")))
            return storage_error(401, "bad token");
          auto expires = parse_iso(text_of(*g, "expires_at"));
          // A time that cannot be parsed counts as expired.
          if (!expires || *expires < std::chrono::system_clock::now()) return storage_error(401, "expired token");
          // A grant takes one file. After the first success its status is no longer granted, and a
          // repeated upload gets 409.
          if (text_of(*g, "status") != "granted") return storage_error(409, "file exists");
          // The cheap size check comes before the hash. The cast keeps the comparison between two
          // signed numbers.
          if (static_cast<long long>(file.content.size()) != (*g).value("file_size", 0LL))
            return storage_error(400, "file size does not match the grant");
          std::string sha = sha256_hex(file.content);
          if (sha != text_of(*g, "sha256")) return storage_error(400, "sha256 does not match the grant");
          std::filesystem::path dir = config_.state_dir / "storage";
          std::filesystem::create_directories(dir);
          // Named after the content, so the same PDF uploaded for two tasks is one file, rewritten
          // with the same bytes. The client's file name takes no part in the path.
          std::string stored = sha + ".pdf";
          // Binary mode matters on Windows, where text mode would change line-end bytes and the
          // file would no longer match its hash.
          std::ofstream out(dir / stored, std::ios::binary | std::ios::trunc);
          out.write(file.content.data(), static_cast<std::streamsize>(file.content.size()));
          out.close();
          (*g)["status"] = "uploaded";
          (*g)["uploaded_at"] = now_iso();
          // This record is what resend/prepare looks for by task and account, to send again
          // without a new upload.
          state_["objects"].push_back({{"key", key},
                                       {"task_id", (*g)["task_id"]},
                                       {"username", (*g)["username"]},
                                       {"file", stored},
                                       {"file_name", file.filename},
                                       {"content_type", file.content_type},
                                       {"size", file.content.size()},
                                       {"sha256", sha},
                                       {"uploaded_at", now_iso()}});
          save_locked();
          res.set_content(dump(Json{{"key", key}, {"hash", sha}}), "application/json");
        });

  // Queues one mail of the uploaded PDF (once per key) and charges the reservation.
  auto queue_delivery_locked = [this](Json& account, Json& grant, const std::string& recipient,
                                      const std::string& delivery_type) {
    const std::string reservation_id = text_of(grant, "reservation_id");
    // Set before the duplicate check, so the grant is completed even when no mail is added. The
    // caller holds mutex_ and saves afterwards.
    grant["status"] = "completed";
    // One mail per reservation and task. If a client restarted and uploaded under a second grant
    // of the same reservation, completing that grant ends here without a charge.
    for (const auto& d : state_["deliveries"])
      if (text_of(d, "reservation_id") == reservation_id && d["task_id"] == grant["task_id"]) return;
    Json* r = find_in("reservations", "reservation_id", reservation_id);
    if (r) {
      (*r)["used"] = (*r).value("used", 0) + 1;
      // With count 3, the first two mails leave the reservation open and the third closes it.
      if ((*r).value("used", 0) >= (*r).value("count", 1)) (*r)["status"] = "used";
    }
    // Only the pending count rises. The remaining quota was already lowered when the reservation
    // was made, so lowering it here would charge twice.
    account["official_pending_delivery_count"] = account.value("official_pending_delivery_count", 0) + 1;
    state_["deliveries"].push_back({{"delivery_id", "mail-" + random_hex(6)},
                                    {"username", text_of(grant, "username")},
                                    {"task_id", grant["task_id"]},
                                    {"key", grant["key"]},
                                    {"reservation_id", reservation_id},
                                    {"recipient", recipient},
                                    {"delivery_type", delivery_type},
                                    {"status", "queued"},
                                    {"queued_at", now_iso()}});
  };

  route(server, "POST", "/api/client/official-email/uploads/complete/", Auth::device,
        [this, queue_delivery_locked](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
          std::string task_id = text_field(ctx.body, "task_id", "缺少 task_id。");
          std::string key = text_field(ctx.body, "key", "缺少 key。");
          std::lock_guard<std::mutex> lock(mutex_);
          Json& a = account_locked(ctx.username);
          Json* g = find_in("grants", "key", key);
          // A wrong key, another account's grant and a grant for another task all get the same
          // 404.
          if (!g || text_of(*g, "username") != ctx.username || text_of(*g, "task_id") != task_id)
            fail(404, "上传授权不存在。", "not_found");
          if (text_of(*g, "status") == "granted") fail(400, "PDF尚未上传到对象存储。", "not_uploaded");
          // Only an uploaded grant queues a mail. A completed one skips this block and goes
          // straight to the answer.
          if (text_of(*g, "status") == "uploaded") {
            Json* t = find_in("tasks", "task_id", task_id);
            // The address is read from the task now, not remembered from the preflight, so a
            // change made in between takes effect.
            std::string recipient = t ? text_of(*t, "buyer_email") : std::string();
            queue_delivery_locked(a, *g, recipient, "original");
            save_locked();
          }
          // A repeated completion is answered the same way and charges nothing more.
          ok(res, {{"status", "queued"}, {"quota", quota_view(a)}});
        });

  route(server, "POST", "/api/client/official-email/resend/prepare/", Auth::device,
        [this](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
          const Json& b = ctx.body;
          std::string task_id = text_field(b, "task_id", "缺少 task_id。");
          Normalised recipient = normalize_email(text_of(b, "recipient"));
          // An empty result is refused as well as an error, because a resend needs an address.
          if (!recipient.error.empty() || recipient.value.empty()) fail(400, "收件邮箱不正确。");
          std::string type = text_field(b, "delivery_type", "缺少 delivery_type。");
          if (type != "resend_original" && type != "resend_changed")
            fail(400, "delivery_type 必须是 resend_original 或 resend_changed。");
          std::lock_guard<std::mutex> lock(mutex_);
          Json& a = account_locked(ctx.username);
          Json* t = find_owned("tasks", "task_id", task_id, ctx.username, "任务不存在。");
          if (text_of(*t, "status") != "success") fail(400, "只有开票成功的任务才能补发邮件。");
          int remaining = a.value("official_remaining_count", 0);
          if (remaining < 1) fail(400, "官方邮件代发额度不足。", "quota_exhausted");
          // Taken before the search for a stored PDF, so both outcomes below have paid for their
          // mail.
          a["official_remaining_count"] = remaining - 1;
          std::string reservation_id = "res-" + random_hex(8);
          state_["reservations"].push_back({{"reservation_id", reservation_id},
                                            {"username", ctx.username},
                                            {"kind", "resend"},
                                            {"task_ids", Json::array({task_id})},
                                            {"count", 1},
                                            {"used", 0},
                                            {"status", "reserved"},
                                            {"created_at", now_iso()}});
          // The stored PDF of this task, when the storage still holds it.
          const Json* object = nullptr;
          // The loop does not stop at the first match, so the last one wins. Objects are appended,
          // which makes that the newest upload of the task.
          for (const auto& o : state_["objects"])
            if (text_of(o, "task_id") == task_id && text_of(o, "username") == ctx.username) object = &o;
          std::string status = "upload_required";
          if (object) {
            // back() is the reservation added above; mutex_ has been held since, so nothing else
            // can have been added after it.
            Json* r = &state_["reservations"].back();
            (*r)["used"] = 1;
            (*r)["status"] = "used";
            // Does the same bookkeeping as queue_delivery_locked, which cannot be used here
            // because a stored PDF needs no new grant.
            a["official_pending_delivery_count"] = a.value("official_pending_delivery_count", 0) + 1;
            state_["deliveries"].push_back({{"delivery_id", "mail-" + random_hex(6)},
                                            {"username", ctx.username},
                                            {"task_id", task_id},
                                            {"key", (*object)["key"]},
                                            {"reservation_id", reservation_id},
                                            {"recipient", recipient.value},
                                            {"delivery_type", type},
                                            {"status", "queued"},
                                            {"queued_at", now_iso()}});
            status = "queued";
          }
          save_locked();
          // With upload_required the reservation stays open, and the client passes its id to the
          // resend authorize and complete routes.
          ok(res, {{"status", status}, {"reservation_id", reservation_id}, {"quota", quota_view(a)}});
        });

  route(server, "POST", "/api/client/official-email/resend/uploads/complete/", Auth::device,
        [this, queue_delivery_locked](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
          const Json& b = ctx.body;
          std::string task_id = text_field(b, "task_id", "缺少 task_id。");
          std::string key = text_field(b, "key", "缺少 key。");
          // The recipient and the delivery type are sent again here, because the reservation made
          // by prepare does not hold them.
          Normalised recipient = normalize_email(text_of(b, "recipient"));
          if (!recipient.error.empty() || recipient.value.empty()) fail(400, "收件邮箱不正确。");
          std::string reservation_id = text_field(b, "reservation_id", "缺少 reservation_id。");
          std::string type = text_field(b, "delivery_type", "缺少 delivery_type。");
          if (type != "resend_original" && type != "resend_changed")
            fail(400, "delivery_type 必须是 resend_original 或 resend_changed。");
          std::lock_guard<std::mutex> lock(mutex_);
          Json& a = account_locked(ctx.username);
          Json* g = find_in("grants", "key", key);
          // Unlike the completion of an original mail, the client also names the reservation, and
          // it must be the one the grant was issued under.
          if (!g || text_of(*g, "username") != ctx.username || text_of(*g, "task_id") != task_id ||
              text_of(*g, "reservation_id") != reservation_id)
            fail(404, "上传授权不存在。", "not_found");
          if (text_of(*g, "status") == "granted") fail(400, "PDF尚未上传到对象存储。", "not_uploaded");
          // As above, a repeated completion finds the status completed, queues nothing and gets
          // the same answer.
          if (text_of(*g, "status") == "uploaded") {
            queue_delivery_locked(a, *g, recipient.value, type);
            save_locked();
          }
          ok(res, {{"status", "queued"}, {"quota", quota_view(a)}});
        });
}

}  // namespace kavori::sandbox
