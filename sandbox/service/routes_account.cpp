// Registration, login, password change and reset, account profile.
#include "sandbox.hpp"

#include <regex>

namespace kavori::sandbox {

namespace {

// The checks rely on fail() not returning, so the first broken rule decides the message. An empty
// password is tested first to get its own text instead of "too short". Limits are 8 and 128 as
// counted by utf8_length, both included.
void check_new_password(const std::string& password, const std::string& confirm) {
  if (password.empty()) fail(400, "请输入新密码。");
  if (utf8_length(password) < 8) fail(400, "密码长度不能少于 8 位。");
  if (utf8_length(password) > 128) fail(400, "密码长度不能超过 128 位。");
  if (password != confirm) fail(400, "两次输入的密码不一致。");
}

// Builds the reply from three named members, so the password hash and the other account data stay
// out of it.
Json profile_of(const Json& account) {
  return {{"username", text_of(account, "username")},
          {"phone", text_of(account, "phone")},
          {"email", text_of(account, "email")}};
}

// The text of the reset mail names the 10 minutes as a literal, so the two must be changed
// together.
constexpr int RESET_CODE_MINUTES = 10;
// The fifth wrong try retires the code.
constexpr int RESET_CODE_MAX_ATTEMPTS = 5;

}  // namespace

// The handlers share a pattern: check the input and do the password hashing without the lock, then
// take mutex_, change state_, call save_locked() and reply. Input errors leave through fail()
// before anything is changed. Routes with Auth::device take the account from ctx.username, never
// from the request body.
void Sandbox::register_account_routes(httplib::Server& server) {
  route(server, "POST", "/api/client/register/", Auth::none,
        [this](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
          const Json& b = ctx.body;
          std::string username = trim(text_of(b, "username"));
          std::string password = text_of(b, "password");
          // The whole name must match, so inner spaces and non-ASCII letters are refused; spaces
          // around it were trimmed before.
          static const std::regex name_re(R"(^[A-Za-z0-9_.@-]{3,32}$)");
          if (username.empty()) fail(400, "请输入登录账号。");
          if (!std::regex_match(username, name_re)) fail(400, "登录账号需为 3 到 32 位字母、数字或 _ . @ -。");
          // Tested here as well so that an empty field is called the login password;
          // check_new_password would speak of a new one.
          if (password.empty()) fail(400, "请输入登录密码。");
          check_new_password(password, text_of(b, "password_confirm"));
          Normalised phone = normalize_phone(text_of(b, "phone"));
          if (!phone.error.empty()) fail(400, phone.error);
          Normalised email = normalize_email(text_of(b, "email"));
          if (!email.error.empty()) fail(400, email.error);
          // Either one may be blank, but not both. The reset route finds accounts by e-mail only,
          // so an account with just a phone number gets no code there.
          if (phone.value.empty() && email.value.empty())
            fail(400, "手机号和邮箱至少填写一个，用于账号审核和密码找回。");
          // Hashed before the lock is taken, so other requests do not wait for it.
          std::string hash = hash_password(password);
          std::lock_guard<std::mutex> lock(mutex_);
          // The search and the insertion happen under one lock, so two simultaneous registrations
          // of a name cannot both succeed. Case is ignored: "Shop1" blocks "shop1", though the
          // name is stored as typed.
          for (const auto& a : state_["accounts"]) {
            if (lower_ascii(text_of(a, "username")) == lower_ascii(username)) fail(409, "该账号已存在。", "conflict");
          }
          // A new account cannot log in yet, since login accepts the status "active" alone.
          // password_epoch counts password changes and is copied into each device record at login.
          state_["accounts"].push_back({{"username", username},
                                        {"password_hash", hash},
                                        {"status", "pending_review"},
                                        {"phone", phone.value},
                                        {"email", email.value},
                                        {"password_epoch", 0},
                                        {"created_at", now_iso()},
                                        {"email_configs", Json::array()},
                                        {"active_email_provider", ""},
                                        {"official_remaining_count", 0},
                                        {"official_pending_delivery_count", 0},
                                        {"pdf_max_bytes", 10 * 1024 * 1024},
                                        {"ai_total_quota", 5},
                                        {"ai_used_count", 0}});
          save_locked();
          ok(res, {{"status", "pending_review"}, {"message", "账号已提交，等待管理员审核后即可登录。"}});
        });

  route(server, "POST", "/api/client/login/", Auth::none,
        [this](const httplib::Request& req, httplib::Response& res, CallContext& ctx) {
          const Json& b = ctx.body;
          std::string username = trim(text_of(b, "username"));
          std::string password = text_of(b, "password");
          if (username.empty() || password.empty()) fail(400, "请输入账号和密码。");
          // The hash is copied out under a short lock so that the password check can run without
          // it; an unknown account leaves it empty.
          std::string hash;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            Json* a = find_in("accounts", "username", username);
            if (a) hash = text_of(*a, "password_hash");
          }
          // Same answer for an unknown account and a wrong password.
          if (hash.empty() || !verify_password(password, hash)) fail(401, "账号或密码错误。", "bad_credentials");
          std::lock_guard<std::mutex> lock(mutex_);
          // The account is looked up afresh, because state_ may have changed while the lock was
          // released and a pointer from the first lookup may no longer be valid.
          Json& a = account_locked(username);
          std::string status = text_of(a, "status");
          // The status is looked at only after the password has proved right, so others cannot
          // learn it from the answer.
          if (status == "pending_review") fail(403, "账号正在审核中，审核通过后即可登录。", "pending_review");
          if (status != "active") fail(403, "账号已停用。", "account_disabled");
          std::string device_id = "dev-" + random_uuid();
          // The state keeps just the SHA-256 of the token. The plain token goes out in this reply
          // and cannot be read back later.
          std::string token = random_hex(32);
          long long max_seq = 0;
          // A new device starts at the highest request number present: with 3, 7 and 5 it gets 7,
          // with no requests 0.
          for (const auto& r : state_["requests"]) max_seq = std::max(max_seq, r.value("seq", 0LL));
          // The copied password_epoch ties the device to the password it logged in with: once the
          // account's number is raised, the two differ.
          state_["devices"].push_back({{"device_id", device_id},
                                       {"token_sha256", sha256_hex(token)},
                                       {"username", username},
                                       {"device_name", text_of(b, "device_name")},
                                       {"version", text_of(b, "version")},
                                       {"client_version_header", req.get_header_value("X-Client-Version")},
                                       {"password_epoch", a.value("password_epoch", 0)},
                                       {"poll_seq", max_seq},
                                       {"created_at", now_iso()}});
          save_locked();
          ok(res,
             {{"device_id", device_id},
              {"device_token", token},
              {"account", {{"username", username}, {"phone", text_of(a, "phone")}, {"email", text_of(a, "email")}}}});
        });

  route(server, "POST", "/api/client/account/password/change/", Auth::device,
        [this](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
          const Json& b = ctx.body;
          std::string old_password = text_of(b, "old_password");
          std::string new_password = text_of(b, "new_password");
          if (old_password.empty()) fail(400, "请输入当前密码。");
          check_new_password(new_password, text_of(b, "new_password_confirm"));
          std::string hash;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            // As in login, only a copy of the hash leaves the lock; the account is fetched again
            // before it is written.
            hash = text_of(account_locked(ctx.username), "password_hash");
          }
          if (!verify_password(old_password, hash)) fail(400, "当前密码不正确。", "bad_credentials");
          // Comparing the plain texts is enough, because the old password has just been checked
          // against the stored hash.
          if (old_password == new_password) fail(400, "新密码不能与当前密码相同。");
          std::string new_hash = hash_password(new_password);
          std::lock_guard<std::mutex> lock(mutex_);
          Json& a = account_locked(ctx.username);
          a["password_hash"] = new_hash;
          // Every device signed in before, this one included, must log in again.
          a["password_epoch"] = a.value("password_epoch", 0) + 1;
          a["password_changed_at"] = now_iso();
          save_locked();
          ok(res, {{"message", "密码已修改，请使用新密码重新登录。"}});
        });

  // Nothing is stored or mailed unless an active account has the address. The plain code goes into
  // the mail, while the reset entry holds its hash for the confirm step.
  route(server, "POST", "/api/client/account/password/reset/request/", Auth::none,
        [this](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
          Normalised email = normalize_email(text_of(ctx.body, "email"));
          if (!email.error.empty()) fail(400, email.error);
          if (email.value.empty()) fail(400, "请输入注册邮箱。");
          std::lock_guard<std::mutex> lock(mutex_);
          Json* account = nullptr;
          // The loop does not stop at a match, so if several active accounts share the address,
          // the last one in the list gets the code.
          for (auto& a : state_["accounts"]) {
            if (text_of(a, "email") == email.value && text_of(a, "status") == "active") account = &a;
          }
          if (account) {
            std::string code = random_digits(6);
            std::string now = now_iso();
            auto& codes = state_["reset_codes"];
            // Leaves at most one unused code per address, the one added next.
            for (auto& c : codes) {
              if (text_of(c, "email") == email.value) c["used"] = true;  // an older code no longer works
            }
            codes.push_back(
                {{"email", email.value},
                 {"username", text_of(*account, "username")},
                 {"code_sha256", sha256_hex(code)},
                 {"created_at", now},
                 {"expires_at", iso_from(std::chrono::system_clock::now() + std::chrono::minutes(RESET_CODE_MINUTES))},
                 {"attempts", 0},
                 {"used", false}});
            Json mail = {{"kind", "password_reset"},
                         {"to", email.value},
                         {"username", text_of(*account, "username")},
                         {"subject", "找回密码验证码"},
                         {"code", code},
                         {"text", "您的验证码是 " + code + "，10分钟内有效。"},
                         {"sent_at", now}};
            state_["mail"].push_back(mail);
            // The code is saved before the mail log is written, so a logged mail never runs ahead
            // of the state that can confirm its code.
            save_locked();
            write_mail_log(mail);
          }
          // The same answer whether or not the address belongs to an account.
          ok(res, {{"message", "如果该邮箱已绑定可用账号，验证码将发送到邮箱。"}});
        });

  // Trades a mailed code for a new password. The entry found by e-mail names the account, so the
  // request does not have to.
  route(server, "POST", "/api/client/account/password/reset/confirm/", Auth::none,
        [this](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
          const Json& b = ctx.body;
          Normalised email = normalize_email(text_of(b, "email"));
          if (!email.error.empty()) fail(400, email.error);
          if (email.value.empty()) fail(400, "请输入注册邮箱。");
          std::string code = trim(text_of(b, "code"));
          if (code.empty()) fail(400, "请输入验证码。");
          std::string new_password = text_of(b, "new_password");
          // Checked before the code is looked at, so a password that breaks the rules uses up no
          // attempt.
          check_new_password(new_password, text_of(b, "new_password_confirm"));
          std::string new_hash = hash_password(new_password);
          std::lock_guard<std::mutex> lock(mutex_);
          Json* entry = nullptr;
          // Picks the last unused entry of the address, which is the newest because entries are
          // appended.
          for (auto& c : state_["reset_codes"]) {
            if (text_of(c, "email") == email.value && !flag_of(c, "used")) entry = &c;
          }
          // An expiry time that is missing or cannot be read counts as expired.
          auto expired = [](const Json& c) {
            auto t = parse_iso(text_of(c, "expires_at"));
            return !t || *t < std::chrono::system_clock::now();
          };
          // A code that was never requested, is used up or is too old gets the same answer.
          if (!entry || expired(*entry)) fail(400, "验证码无效或已过期，请重新获取。", "bad_code");
          // The digests are compared instead of the codes, since the plain code is not in the
          // entry.
          if (!constant_time_equal(sha256_hex(code), text_of(*entry, "code_sha256"))) {
            int attempts = (*entry).value("attempts", 0) + 1;
            (*entry)["attempts"] = attempts;
            // Four wrong tries leave the code usable. The fifth still answers "incorrect", but
            // from then on even the right code is refused as invalid.
            if (attempts >= RESET_CODE_MAX_ATTEMPTS) (*entry)["used"] = true;
            // Must come before fail(), which leaves the handler; otherwise the raised count would
            // not be saved.
            save_locked();
            fail(400, "验证码不正确。", "bad_code");
          }
          (*entry)["used"] = true;
          // The code was marked as used just before, so it works once; that mark, the new hash and
          // the epoch are saved together below.
          Json& a = account_locked(text_of(*entry, "username"));
          a["password_hash"] = new_hash;
          // The same step as in a password change: devices that logged in with the old password
          // hold a lower number, for example 0 against 1, and have to log in again.
          a["password_epoch"] = a.value("password_epoch", 0) + 1;
          a["password_changed_at"] = now_iso();
          save_locked();
          ok(res, {{"message", "密码已重置，请使用新密码登录。"}});
        });

  route(server, "GET", "/api/client/account/profile/", Auth::device,
        [this](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
          std::lock_guard<std::mutex> lock(mutex_);
          ok(res, {{"profile", profile_of(account_locked(ctx.username))}});
        });

  // Replaces both contact fields at once: a blank one overwrites the stored value, so a client
  // must send the phone number along even when only the e-mail changes.
  route(server, "POST", "/api/client/account/profile/", Auth::device,
        [this](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
          Normalised phone = normalize_phone(text_of(ctx.body, "phone"));
          if (!phone.error.empty()) fail(400, phone.error);
          Normalised email = normalize_email(text_of(ctx.body, "email"));
          if (!email.error.empty()) fail(400, email.error);
          if (phone.value.empty() && email.value.empty())
            fail(400, "手机号和邮箱至少填写一个，用于账号审核和密码找回。");
          std::lock_guard<std::mutex> lock(mutex_);
          Json& a = account_locked(ctx.username);
          a["phone"] = phone.value;
          // Stored in normalised form, because the reset route compares it exactly with its own
          // normalised input.
          a["email"] = email.value;
          save_locked();
          // Returns the values as stored, which may differ from what was typed.
          ok(res, {{"profile", profile_of(a)}});
        });
}

}  // namespace kavori::sandbox
