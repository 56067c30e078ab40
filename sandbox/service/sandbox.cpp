/*
 * Holds the shared core of a simulated merchant service: the request pipeline, the JSON state
 * document and its file, and the views that shape records for replies. A request passes through
 * the wrapper built by route, which records the call, applies a planned fault, checks the body and
 * the device, and then runs the handler; refusals thrown on the way become JSON errors there.
 * State lives in state_ under mutex_, while the call log, the faults, the held calls and the mail
 * log have mutexes of their own. Handlers look records up with find_in or find_owned, change them
 * in place and persist them with save_locked, holding mutex_ throughout.
 */
#include "sandbox.hpp"

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace kavori::sandbox {

namespace fs = std::filesystem;

// Leaves the handler by throwing, so any lock_guard on the way is released. ApiError does not
// derive from std::exception, which is why route catches it separately; thrown outside a routed
// call it would not meet that handler.
void fail(int status, const std::string& message, const std::string& code) { throw ApiError{status, message, code}; }

// Members of body are assigned over out, so a body that carries its own "ok" replaces the true set
// here. The body must be an object or null: null has nothing to iterate and gives just {"ok":
// true}, while a plain number or string has no keys and it.key() throws.
void ok(httplib::Response& res, Json body) {
  Json out = {{"ok", true}};
  for (auto it = body.begin(); it != body.end(); ++it) out[it.key()] = *it;
  res.status = 200;
  res.set_content(dump(out), "application/json; charset=utf-8");
}

namespace {

void reply_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(dump(body), "application/json; charset=utf-8");
}

void reply_error(httplib::Response& res, const ApiError& e) {
  reply_json(res, e.status, Json{{"ok", false}, {"message", e.message}, {"error", e.code}});
}

// Members whose values never go into the call log.
bool is_secret_member(const std::string& key) {
  // Matches anywhere in the name, so "new_password" and "device_token" are caught, and so is a
  // harmless "token_count".
  return key.find("password") != std::string::npos || key.find("token") != std::string::npos;
}

// Returns a masked copy and leaves the input alone, since route still hands the parsed body to the
// handler. Objects and arrays are walked recursively, so a secret nested in a list of objects is
// found too.
Json mask_secrets(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      // A secret member is replaced whole, even if it holds an object or array. Null is kept as
      // null, so the log still shows whether the client sent a value or an explicit null.
      if (is_secret_member(it.key()) && !it->is_null())
        out[it.key()] = "******";
      else
        out[it.key()] = mask_secrets(*it);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(mask_secrets(v));
    return out;
  }
  return value;
}

// Takes the query from the request target as received, before percent-decoding: a target of
// "/a?x=%20" gives "x=%20". Without a question mark the result is empty.
std::string raw_query(const httplib::Request& req) {
  auto pos = req.target.find('?');
  return pos == std::string::npos ? std::string() : req.target.substr(pos + 1);
}

}  // namespace

Sandbox::Sandbox(SandboxConfig config) : config_(std::move(config)) { load_or_seed(); }

// stopping_ is set before either mutex is taken. Locking and releasing each mutex makes stop wait
// for a thread that has already tested its wait condition but is not yet asleep; without that, the
// notification could fall into the gap and the thread would sleep until its timeout.
void Sandbox::stop() {
  stopping_ = true;
  { std::lock_guard<std::mutex> lock(mutex_); }
  changed_.notify_all();
  { std::lock_guard<std::mutex> lock(stall_mutex_); }
  stall_cv_.notify_all();
}

// rfind with position 0 tests only the start of the string, so the whole 127 block counts as
// loopback. Of the IPv4-mapped IPv6 forms only the one spelled out here is accepted.
bool Sandbox::is_loopback(const httplib::Request& req) {
  const std::string& a = req.remote_addr;
  return a.rfind("127.", 0) == 0 || a == "::1" || a == "::ffff:127.0.0.1";
}

// ---------------------------------------------------------------- routing --

void Sandbox::route(httplib::Server& server, const std::string& method, const std::string& pattern, Auth auth,
                    Handler handler) {
  // The lambda captures this, so the Sandbox must outlive the server that holds the route. handler
  // and auth are captured by value because route's own arguments are gone when a request arrives.
  auto wrapped = [this, auth, handler](const httplib::Request& req, httplib::Response& res) {
    CallContext ctx;
    Json parsed;
    bool body_ok = true;
    // Form bodies are not JSON and skip the parser. Their handlers read req.params or req.files,
    // and ctx.body stays an empty object.
    bool form = req.is_multipart_form_data() ||
                req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0;
    if (!req.body.empty() && !form) {
      // A parse failure is only remembered here. The refusal comes later, so that a malformed call
      // is still recorded and can still meet a fault.
      parsed = parse_or_discarded(req.body);
      body_ok = !parsed.is_discarded();
    }
    Json body_for_log;
    if (form && !req.is_multipart_form_data()) {
      Json fields = Json::object();
      for (const auto& [k, v] : req.params) fields[k] = is_secret_member(k) ? Json("******") : Json(v);
      body_for_log = fields;
    } else if (req.is_multipart_form_data()) {
      Json parts = Json::object();
      for (const auto& [name, part] : req.files) {
        // A part with a filename is logged by name, type, size and hash instead of its content,
        // which keeps uploads out of the log yet lets a test compare the bytes. Parts without a
        // filename are ordinary fields and are logged as text.
        if (!part.filename.empty())
          parts[name] = Json{{"filename", part.filename},
                             {"content_type", part.content_type},
                             {"size", part.content.size()},
                             {"sha256", sha256_hex(part.content)}};
        else
          parts[name] = is_secret_member(name) ? Json("******") : Json(part.content);
      }
      body_for_log = parts;
    } else if (req.body.empty()) {
      body_for_log = nullptr;
    } else if (body_ok) {
      body_for_log = mask_secrets(parsed);
    } else {
      // Text that did not parse is logged raw, cut to its first 2000 bytes.
      body_for_log = req.body.substr(0, 2000);
    }
    // Recording comes before the fault, the body check and the login check, so calls that end in
    // an error are in the log as well.
    record_call(req, body_for_log);
    // True means the fault has already filled in the response and the handler must not run. A
    // "delay" fault returns false after its wait, and the call goes on as usual.
    if (apply_fault(req, res)) return;
    try {
      if (!body_ok) fail(400, "请求内容不是有效的 JSON。", "invalid_json");
      if (!req.body.empty() && !form) {
        // Valid JSON is not enough: a body of [] or 5 is refused here, so handlers can rely on
        // ctx.body being an object. An empty body passes and leaves it as {}.
        if (!parsed.is_object()) fail(400, "请求内容必须是 JSON 对象。", "invalid_json");
        ctx.body = parsed;
      }
      // Runs after the body checks, so a call with both a broken body and a bad login gets the
      // 400. authenticate has released mutex_ when it returns, so the handler can lock it again;
      // std::mutex is not recursive.
      if (auth == Auth::device) authenticate(req, ctx);
      handler(req, res, ctx);
    } catch (const ApiError& e) {
      reply_error(res, e);
    } catch (const std::exception& e) {
      // The exception text goes to stderr only; the client gets a generic 500.
      std::cerr << "kavori-sandbox: error in " << req.method << " " << req.path << ": " << e.what() << std::endl;
      reply_error(res, ApiError{500, "服务内部错误。", "internal_error"});
    }
  };
  if (method == "GET")
    server.Get(pattern, wrapped);
  else if (method == "POST")
    server.Post(pattern, wrapped);
  else if (method == "DELETE")
    server.Delete(pattern, wrapped);
  else if (method == "PUT")
    server.Put(pattern, wrapped);
}

// Records a call only if its path starts with one of the service prefixes, so stray requests such
// as a browser's icon lookup stay out of the log. The body is parsed here because the wrapper in
// route never ran for this request.
void Sandbox::record_unrouted(const httplib::Request& req) {
  for (const char* prefix : {"/api/", "/updates/", "/storage/"}) {
    if (req.path.rfind(prefix, 0) == 0) {
      Json body = parse_or_discarded(req.body);
      record_call(req, req.body.empty()      ? Json(nullptr)
                       : body.is_discarded() ? Json(req.body.substr(0, 2000))
                                             : mask_secrets(body));
      return;
    }
  }
}

void Sandbox::record_call(const httplib::Request& req, const Json& body_for_log) {
  // Only the traffic of the simulated service is recorded, not the control routes.
  if (req.path.rfind("/sandbox/", 0) == 0 || req.path.rfind("/scan/", 0) == 0) return;
  Json params = Json::object();
  for (const auto& [k, v] : req.params) {
    // req.params is a multimap, and the first value of a repeated name wins: "a=1&a=2" is logged
    // as a = 1 here, while the raw "query" member keeps both.
    if (!params.contains(k)) params[k] = v;
  }
  Json headers = Json::object();
  for (const char* name : {"Content-Type", "X-Client-Version", "X-Device-ID"}) {
    if (req.has_header(name)) headers[name] = req.get_header_value(name);
  }
  // The token header is noted only as present or absent; its value is not copied into the entry.
  bool has_id = req.has_header("X-Device-ID");
  bool has_token = req.has_header("X-Device-Token");
  // The sequence number is taken and the entry appended under one lock, so the order of calls_
  // agrees with seq when requests arrive in parallel. This lock is separate from mutex_, so
  // logging does not wait for work on the state.
  std::lock_guard<std::mutex> lock(calls_mutex_);
  Json call = {{"seq", ++call_seq_},
               {"at", now_iso()},
               {"method", req.method},
               {"path", req.path},
               {"query", raw_query(req)},
               {"params", params},
               {"has_device_headers", has_id && has_token},
               {"has_device_id", has_id},
               {"has_device_token", has_token},
               {"device_id", has_id ? req.get_header_value("X-Device-ID") : std::string()},
               {"client_version",
                req.has_header("X-Client-Version") ? Json(req.get_header_value("X-Client-Version")) : Json(nullptr)},
               {"headers", headers},
               {"body", body_for_log},
               {"body_has_unicode_escapes", req.body.find("\\u") != std::string::npos}};
  calls_.push_back(std::move(call));
  // Caps the log at 5000 entries by dropping the oldest. seq keeps counting: after 5001 calls on a
  // fresh log, the first entry left has seq 2.
  if (calls_.size() > 5000) calls_.erase(calls_.begin());
}

// Uses the first fault in the queue whose path prefix and method fit the request, and spends one
// of its uses. With two matching faults, the second takes effect only once the first is used up
// and removed. Returns true when the response is already complete.
bool Sandbox::apply_fault(const httplib::Request& req, httplib::Response& res) {
  Fault fault;
  {
    std::lock_guard<std::mutex> lock(faults_mutex_);
    auto it = faults_.begin();
    for (; it != faults_.end(); ++it) {
      if (req.path.rfind(it->path_prefix, 0) == 0 && (it->method.empty() || it->method == req.method)) break;
    }
    if (it == faults_.end()) return false;
    // Copied because the entry may be erased on the next line, and because the wait below must not
    // hold faults_mutex_, or one stalled call would block the fault lookup of every other request.
    fault = *it;
    // remaining counts this use: 2 becomes 1 and the fault stays, 1 becomes 0 and it goes. A fault
    // queued with 0 or less still fires once.
    if (--it->remaining <= 0) faults_.erase(it);
  }
  if (fault.kind == "delay") {
    // Held until released or the time is up, then answered as usual.
    std::unique_lock<std::mutex> lock(stall_mutex_);
    // The generation is read under stall_mutex_ and compared with later values, so a release frees
    // the calls held at that moment but not those that start waiting afterwards. A plain flag
    // would need resetting and could let later calls through.
    const long long generation = release_generation_;
    // The predicate form guards against spurious wakeups. Fractions of a second count, down to
    // whole milliseconds: 0.5 waits 500 ms.
    stall_cv_.wait_for(lock, std::chrono::milliseconds(static_cast<long long>(fault.seconds * 1000)),
                       [&] { return stopping_.load() || release_generation_ != generation; });
    return false;
  }
  if (fault.kind == "json") {
    reply_json(res, fault.status, fault.body);
  } else if (fault.kind == "http_500") {
    reply_json(res, fault.status,
               Json{{"message", fault.message.empty() ? "模拟服务故障" : fault.message}, {"error", "simulated_fault"}});
  } else if (fault.kind == "non_json") {
    // 500 is the default status of a Fault, so here it is read as "not set" and becomes 200: a
    // success status with an HTML body. Any other status is sent as given.
    res.status = fault.status == 500 ? 200 : fault.status;
    res.set_content("<html><body>gateway says hello</body></html>", "text/html; charset=utf-8");
  } else if (fault.kind == "stall") {
    std::unique_lock<std::mutex> lock(stall_mutex_);
    // Unlike "delay", a stall ignores release_generation_: only shutdown or the timeout ends it,
    // and then the call gets the 504 and its handler never runs.
    stall_cv_.wait_for(lock, std::chrono::milliseconds(static_cast<long long>(fault.seconds * 1000)),
                       [this] { return stopping_.load(); });
    reply_json(res, 504, Json{{"message", "模拟响应超时"}, {"error", "simulated_stall"}});
  } else {  // reset: headers promise a body that never comes, then the connection drops
    res.status = 200;
    res.set_content_provider(1024, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
  }
  return true;
}

// Checks the device headers against the stored device and its account, then fills ctx. Each
// refusal has its own code, so the client can tell a revoked device from a changed password. Takes
// mutex_ itself, so the caller must not hold it.
void Sandbox::authenticate(const httplib::Request& req, CallContext& ctx) {
  std::string id = trim(req.get_header_value("X-Device-ID"));
  std::string token = trim(req.get_header_value("X-Device-Token"));
  if (id.empty() || token.empty()) fail(401, "设备未登录，请重新登录。", "device_required");
  std::lock_guard<std::mutex> lock(mutex_);
  Json* device = find_in("devices", "device_id", id);
  // Only the hash of the token is stored, so the one received is hashed before comparing. An
  // unknown device and a wrong token share one answer, and the comparison does not end early at
  // the first differing character.
  if (!device || !constant_time_equal(sha256_hex(token), text_of(*device, "token_sha256")))
    fail(401, "设备凭证无效，请重新登录。", "device_invalid");
  if (flag_of(*device, "revoked")) fail(401, "设备已退出登录，请重新登录。", "device_revoked");
  std::string username = text_of(*device, "username");
  Json* account = find_in("accounts", "username", username);
  if (!account) fail(401, "账号不存在，请重新登录。", "device_invalid");
  // The device record carries the account's password_epoch as a login stamp. Once the account
  // moves from 0 to 1, a device still at 0 is refused until it logs in again. A missing epoch
  // counts as 0 on either side.
  if ((*account).value("password_epoch", 0) != (*device).value("password_epoch", 0))
    fail(401, "账号密码已修改，请重新登录。(password_changed)", "password_changed");
  if (text_of(*account, "status") != "active") fail(403, "账号已停用。", "account_disabled");
  (*device)["last_seen_at"] = now_iso();
  // The version and last_seen_at change in memory only; they reach the disk with the next
  // save_locked.
  if (req.has_header("X-Client-Version")) (*device)["version"] = req.get_header_value("X-Client-Version");
  ctx.username = username;
  ctx.device_id = id;
}

// ------------------------------------------------------------------ state --

Json* Sandbox::find_in(const char* collection, const char* key, const std::string& value) {
  // Linear scan that returns the first match, or null. The caller must hold mutex_ for as long as
  // it uses the pointer, and must not add to or erase from the same collection meanwhile, since
  // the array may move its elements. A collection that does not exist yet is created as null by
  // the indexing and simply yields no match.
  auto& list = state_[collection];
  for (auto& item : list) {
    if (text_of(item, key) == value) return &item;
  }
  return nullptr;
}

// Only the first record with the key is considered. Giving a foreign record the same 404 as a
// missing one keeps the caller from learning that the id exists.
Json* Sandbox::find_owned(const char* collection, const char* key, const std::string& value,
                          const std::string& username, const std::string& not_found) {
  Json* item = find_in(collection, key, value);
  if (!item || text_of(*item, "username") != username) fail(404, not_found, "not_found");
  return item;
}

// Looks the account up again because authenticate dropped its lock: the account may have gone
// before the handler took mutex_. The reference has the same lifetime limits as a find_in pointer.
Json& Sandbox::account_locked(const std::string& username) {
  Json* account = find_in("accounts", "username", username);
  if (!account) fail(401, "账号不存在，请重新登录。", "device_invalid");
  return *account;
}

// Each name has its own counter, and the first call for a new name returns 1. The new value is
// stored in state_, so it survives a restart only once save_locked has run.
long long Sandbox::next_seq(const std::string& name) {
  long long n = state_["counters"].value(name, 0LL) + 1;
  state_["counters"][name] = n;
  return n;
}

// The prefix doubles as the counter name, so the third id for "x" starts with "x-3-". The counter
// keeps ids with one prefix distinct; the random tail makes them hard to predict from their
// neighbours.
std::string Sandbox::next_id(const std::string& prefix) {
  long long n = next_seq(prefix);
  return prefix + "-" + std::to_string(n) + "-" + random_hex(3);
}

// Runs from the constructor, before another thread can reach the object, so it calls the _locked
// functions without taking mutex_. The directory is created first because both the seed and the
// update document are written into it.
void Sandbox::load_or_seed() {
  fs::create_directories(config_.state_dir);
  fs::path file = config_.state_dir / "state.json";
  if (fs::exists(file)) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    state_ = parse_or_discarded(ss.str());
    // An unreadable file or another format number stops construction instead of falling back to
    // seed, which would overwrite the existing state with demo data.
    if (!state_.is_object() || state_.value("format", 0) != 1) {
      throw std::runtime_error("state file is unreadable: " + file.string());
    }
  } else {
    seed();
  }
  // Documents of the update host live beside the state as plain files.
  fs::create_directories(config_.state_dir / "updates");
  // Written only when absent, so an edited update document survives a restart. The version in it
  // is therefore the one configured when the file was first created.
  if (!fs::exists(latest_path())) {
    write_latest_locked({{"latest_version", config_.version},
                         {"minimum_supported_version", "0.1.0"},
                         {"force_update", false},
                         {"size", 0},
                         {"download_url", ""},
                         {"release_notes_url", ""},
                         {"manifest_url", ""},
                         {"routes_url", ""},
                         {"full_manifest_url", ""},
                         {"support_url", ""},
                         {"package_type", ""},
                         {"sha256", ""},
                         {"message", "当前已是最新版本。"}});
  }
}

fs::path Sandbox::latest_path() const { return config_.state_dir / "updates" / "latest.json"; }

// Reads the file on each call, so a change made on disk shows up without a restart. A missing or
// broken file yields an empty object, and callers must expect absent members.
Json Sandbox::read_latest_locked() const {
  std::ifstream in(latest_path(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  Json latest = parse_or_discarded(ss.str());
  return latest.is_object() ? latest : Json::object();
}

void Sandbox::write_latest_locked(const Json& latest) const {
  // Written under a temporary name and then renamed, so a reader of latest.json does not find it
  // half written. The inner block closes the stream before the rename.
  const fs::path tmp = latest_path().string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << latest.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  }
  fs::rename(tmp, latest_path());
}

// Writes the whole document to a temporary file beside the target and renames it over state.json,
// so an interrupted write leaves the previous file in place. The caller must hold mutex_, which
// also keeps two saves from sharing the temporary file.
void Sandbox::save_locked() {
  fs::path file = config_.state_dir / "state.json";
  fs::path tmp = config_.state_dir / "state.json.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    // The replace handler turns invalid UTF-8 into the replacement character; with the default
    // handler, one bad byte in client text would make dump throw and block every later save.
    out << state_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    // Flushing pushes buffered data out now, so a full disk shows in the stream state before the
    // rename and not in the destructor, where it would go unnoticed.
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, file);
}

void Sandbox::seed() {
  std::string now = now_iso();
  // Starts from an empty document and creates the collections up front. Those searched by find_in
  // are arrays of records; counters is an object because next_seq reads it by name, which would
  // throw on an array.
  state_ = Json::object();
  state_["format"] = 1;
  state_["created_at"] = now;
  state_["counters"] = Json::object();
  state_["accounts"] = Json::array();
  state_["devices"] = Json::array();
  state_["subjects"] = Json::array();
  state_["products"] = Json::array();
  state_["qrcodes"] = Json::array();
  state_["tax_regions"] = Json::array();
  state_["announcements"] = Json::array();
  state_["requests"] = Json::array();
  state_["tasks"] = Json::array();
  state_["events"] = Json::array();
  state_["approvals"] = Json::object();
  state_["reservations"] = Json::array();
  state_["grants"] = Json::array();
  state_["objects"] = Json::array();
  state_["deliveries"] = Json::array();
  state_["reset_codes"] = Json::array();
  state_["mail"] = Json::array();
  state_["ai_jobs"] = Json::array();
  state_["known_buyers"] = Json::array();

  // The password is stored as a hash. The size limit works out to 10485760 bytes, the same value
  // quota_view falls back to.
  state_["accounts"].push_back({{"username", "demo"},
                                {"password_hash", hash_password("kavori-demo")},
                                {"status", "active"},
                                {"phone", "13800138000"},
                                {"email", "demo@kavori-sandbox.cn"},
                                {"password_epoch", 0},
                                {"created_at", now},
                                {"email_configs", Json::array()},
                                {"active_email_provider", ""},
                                {"official_remaining_count", 50},
                                {"official_pending_delivery_count", 0},
                                {"pdf_max_bytes", 10 * 1024 * 1024},
                                {"ai_total_quota", 20},
                                {"ai_used_count", 0}});

  // Seeded records use fixed ids that do not come from next_id, so the links between them can be
  // written out below and the counters still start at 1.
  state_["subjects"].push_back({{"public_id", "subj-demo-1"},
                                {"username", "demo"},
                                {"name", "合肥星河信息科技有限公司"},
                                {"tax_id", "91340100MA2TDEMO01"},
                                {"province", "安徽"},
                                {"bank_name", "中国工商银行合肥高新区支行"},
                                {"bank_account", "1302010109000123456"},
                                {"contact_name", "张经理"},
                                {"contact_phone", "13800138000"},
                                {"is_default", true},
                                {"created_at", now}});
  state_["subjects"].push_back({{"public_id", "subj-demo-2"},
                                {"username", "demo"},
                                {"name", "南京云帆商贸有限公司"},
                                {"tax_id", "91320100MA1XDEMO02"},
                                {"province", "江苏"},
                                {"bank_name", ""},
                                {"bank_account", ""},
                                {"contact_name", "李店长"},
                                {"contact_phone", "13900139000"},
                                {"is_default", false},
                                {"created_at", now}});

  // The three flags are, in order, the permission to edit quantity, price and amount. Quantity and
  // price are strings, so "120.00" keeps its decimals.
  auto product = [&](const char* id, const char* name, const char* keyword, const char* spec, const char* unit,
                     const char* qty, const char* price, bool q, bool p, bool a) {
    state_["products"].push_back({{"public_id", id},
                                  {"username", "demo"},
                                  {"name", name},
                                  {"search_keyword", keyword},
                                  {"spec", spec},
                                  {"unit", unit},
                                  {"default_quantity", qty},
                                  {"default_unit_price", price},
                                  {"allow_quantity_edit", q},
                                  {"allow_price_edit", p},
                                  {"allow_amount_edit", a},
                                  {"created_at", now}});
  };
  product("prod-demo-1", "信息技术服务费", "*信息技术服务*技术服务费", "", "项", "1", "0.00", false, true, true);
  product("prod-demo-2", "办公用纸", "*纸制品*办公用纸", "A4 70g", "箱", "1", "120.00", true, false, false);
  product("prod-demo-3", "餐饮服务", "*餐饮服务*餐费", "", "次", "1", "0.00", false, true, true);

  // The subject and product ids must match records seeded above, since qrcode_view looks up the
  // names through them.
  state_["qrcodes"].push_back({{"public_id", "qr-demo-1"},
                               {"username", "demo"},
                               {"name", "前台开票码"},
                               {"invoice_subject_id", "subj-demo-1"},
                               {"default_product_id", "prod-demo-1"},
                               {"allow_buyer_email_blank", false},
                               {"created_at", now}});
  state_["qrcodes"].push_back({{"public_id", "qr-demo-2"},
                               {"username", "demo"},
                               {"name", "南京门店开票码"},
                               {"invoice_subject_id", "subj-demo-2"},
                               {"default_product_id", "prod-demo-2"},
                               {"allow_buyer_email_blank", true},
                               {"created_at", now}});

  for (const char* province : {"安徽", "江苏", "上海"})
    state_["tax_regions"].push_back({{"province", province}, {"tax_path", "/"}, {"enabled", true}});
  // The one region seeded as disabled, so both states of the flag occur in the demo data.
  state_["tax_regions"].push_back({{"province", "北京"}, {"tax_path", "/"}, {"enabled", false}});

  state_["announcements"].push_back({{"id", "ann-demo-1"},
                                     {"title", "春节期间开票服务安排"},
                                     {"path", "/sandbox/notices/ann-demo-1"},
                                     {"is_pinned", true},
                                     {"pin_order", 1},
                                     {"active_until", ""},
                                     {"published_at", now}});
  state_["announcements"].push_back(
      {{"id", "ann-demo-2"},
       {"title", "官方邮件代发额度使用说明"},
       {"path", "/sandbox/notices/ann-demo-2"},
       {"is_pinned", false},
       {"pin_order", 0},
       {"active_until", iso_from(std::chrono::system_clock::now() + std::chrono::hours(24 * 365))},
       {"published_at", now}});

  state_["known_buyers"].push_back({{"username", "demo"},
                                    {"name", "安徽测试科技有限公司"},
                                    {"tax_id", "91340100TEST00001X"},
                                    {"emails", Json::array({"finance@ahtest.cn", "invoice@ahtest.cn"})}});
  state_["known_buyers"].push_back({{"username", "demo"},
                                    {"name", "上海示例贸易有限公司"},
                                    {"tax_id", "91310000SAMPLE0002"},
                                    {"emails", Json::array({"ap@sample-trade.cn"})}});
  // Saves at once, so the next start loads this file and does not seed again.
  save_locked();
}

// ------------------------------------------------------------------ views --

Json Sandbox::subject_view(const Json& s) const {
  // Copies a chosen set of fields, so the owner and creation time stay out of replies. The id is
  // sent under both names, public_id and id.
  return {{"public_id", text_of(s, "public_id")},
          {"id", text_of(s, "public_id")},
          {"name", text_of(s, "name")},
          {"tax_id", text_of(s, "tax_id")},
          {"province", text_of(s, "province")},
          {"bank_name", text_of(s, "bank_name")},
          {"bank_account", text_of(s, "bank_account")},
          {"contact_name", text_of(s, "contact_name")},
          {"contact_phone", text_of(s, "contact_phone")},
          {"is_default", flag_of(s, "is_default")}};
}

Json Sandbox::subject_brief(const std::string& subject_id) {
  Json* s = find_in("subjects", "public_id", subject_id);
  // A subject that is no longer in the state gives an empty name and not an error, so a request
  // that refers to it can still be shown.
  if (!s) return {{"id", subject_id}, {"public_id", subject_id}, {"name", ""}};
  return {{"id", subject_id}, {"public_id", subject_id}, {"name", text_of(*s, "name")}};
}

Json Sandbox::product_view(const Json& p) const {
  return {{"public_id", text_of(p, "public_id")},
          {"id", text_of(p, "public_id")},
          {"name", text_of(p, "name")},
          {"search_keyword", text_of(p, "search_keyword")},
          {"spec", text_of(p, "spec")},
          {"unit", text_of(p, "unit")},
          {"default_quantity", text_of(p, "default_quantity")},
          {"default_unit_price", text_of(p, "default_unit_price")},
          {"allow_quantity_edit", flag_of(p, "allow_quantity_edit")},
          {"allow_price_edit", flag_of(p, "allow_price_edit")},
          {"allow_amount_edit", flag_of(p, "allow_amount_edit")}};
}

// Resolves the linked names at view time, so a renamed subject or product shows its current name.
// Uses find_in, so the caller must hold mutex_.
Json Sandbox::qrcode_view(const Json& q) {
  std::string sid = text_of(q, "invoice_subject_id");
  std::string pid = text_of(q, "default_product_id");
  Json* s = find_in("subjects", "public_id", sid);
  // An empty product id means no default product; skipping the search also keeps it from matching
  // a record whose own id is empty.
  Json* p = pid.empty() ? nullptr : find_in("products", "public_id", pid);
  std::string id = text_of(q, "public_id");
  return {{"public_id", id},
          {"id", id},
          {"name", text_of(q, "name")},
          {"invoice_subject_id", sid},
          {"invoice_subject_name", s ? text_of(*s, "name") : std::string()},
          {"default_product_id", pid},
          {"default_product_name", p ? text_of(*p, "name") : std::string()},
          {"allow_buyer_email_blank", flag_of(q, "allow_buyer_email_blank")},
          {"scan_url", config_.service_base_url + "/scan/" + id}};
}

// The subject name is looked up afresh for each view, whereas buyer and items come from the
// request record itself, with an empty object and an empty array when absent. Needs mutex_ held
// because of that lookup.
Json Sandbox::request_view(const Json& r) {
  Json subject = subject_brief(text_of(r, "invoice_subject_id"));
  return {{"id", text_of(r, "id")},
          {"status", text_of(r, "status")},
          {"buyer", r.value("buyer", Json::object())},
          {"account", {{"username", text_of(r, "username")}}},
          {"invoice_subject", subject},
          {"qrcode_id", text_of(r, "qrcode_id")},
          {"total_amount", text_of(r, "total_amount")},
          {"note", text_of(r, "note")},
          {"items", r.value("items", Json::array())},
          {"created_at", text_of(r, "created_at")},
          {"updated_at", text_of(r, "updated_at")}};
}

// Sends the full set of keys whatever the record holds: a missing items becomes an empty array,
// another missing key an empty string. A key that is present is copied as it is, even when null.
Json Sandbox::task_view(const Json& t) const {
  Json out = Json::object();
  for (const char* key : {"task_id", "request_id", "status", "buyer_name", "buyer_tax_id", "buyer_email",
                          "total_amount", "note", "items", "invoice_subject", "invoice_number", "local_pdf_path",
                          "file_name", "failure_reason", "source", "created_at", "finished_at", "updated_at"}) {
    if (t.contains(key))
      out[key] = t[key];
    else
      out[key] = std::string(key) == "items" ? Json::array() : Json("");
  }
  return out;
}

Json Sandbox::region_view(const Json& r) const {
  // The record holds only a path; the base comes from the configuration on each view, so a stored
  // state stays valid when the service starts on another port.
  return {{"province", text_of(r, "province")}, {"tax_url", config_.tax_base_url + text_of(r, "tax_path")}};
}

Json Sandbox::quota_view(const Json& a) const {
  return {{"remaining_count", a.value("official_remaining_count", 0)},
          {"pending_delivery_count", a.value("official_pending_delivery_count", 0)},
          {"pdf_max_bytes", a.value("pdf_max_bytes", 10 * 1024 * 1024)}};
}

Json Sandbox::ai_policy_view(const Json& a) const {
  int total = a.value("ai_total_quota", 0);
  int used = a.value("ai_used_count", 0);
  // Clamped at zero: a total of 20 with 25 used reports 0 remaining, not -5.
  return {{"total_quota", total}, {"used_count", used}, {"remaining_quota", std::max(0, total - used)}};
}

// Uses its own mutex and touches no state_, so it can be called with or without mutex_ held. The
// lock covers both outputs, which keeps entries from parallel calls from mixing and in the same
// order on stderr and in the file.
void Sandbox::write_mail_log(const Json& entry) {
  std::lock_guard<std::mutex> lock(mail_log_mutex_);
  std::string line = "[" + text_of(entry, "sent_at") + "] to=" + text_of(entry, "to") +
                     " subject=" + text_of(entry, "subject") + " | " + text_of(entry, "text");
  std::cerr << "kavori-sandbox mail: " << line << std::endl;
  std::ofstream out(config_.state_dir / "mail.log", std::ios::app | std::ios::binary);
  out << line << "\n";
}

// ------------------------------------------------------------ registration --

void Sandbox::register_routes(httplib::Server& server) {
  register_account_routes(server);
  register_workflow_routes(server);
  register_reference_routes(server);
  register_mail_routes(server);
  register_manual_routes(server);
  register_control_routes(server);
}

}  // namespace kavori::sandbox
