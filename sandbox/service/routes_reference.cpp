// Reference data (tax regions, announcements, e-mail configuration, invoice
// subjects, products, QR codes) and the update host.
#include "qr_png.hpp"
#include "sandbox.hpp"

#include <fstream>
#include <regex>
#include <sstream>

namespace kavori::sandbox {

namespace {

// Returns the trimmed text of one body key or fails the request. Strings, numbers and null pass
// the type check; booleans, arrays and objects do not. The length is measured after trimming and
// through utf8_length, so surrounding blanks do not count. contains() has to come first, since
// operator[] on a const Json must not be used with a missing key.
std::string field(const Json& body, const char* key, std::size_t max_chars = 100) {
  if (body.contains(key) && !body[key].is_null() && !body[key].is_string() && !body[key].is_number())
    fail(400, std::string(key) + " 必须是文本。");
  std::string value = trim(text_of(body, key));
  if (utf8_length(value) > max_chars) fail(400, std::string(key) + " 过长。");
  return value;
}

// Both spellings lead to one stored provider, "official", so they share a single configuration
// entry.
bool is_official(const std::string& provider) { return provider == "official" || provider == "官方邮件代发"; }

}  // namespace

// The save handlers share a pattern: read and check the body first, take mutex_, find or append
// the record, copy the values in, save, and reply with a view of the record. Because body checks
// run before state_ is touched, a refused request leaves no half-written record. Records refer to
// each other by public_id, so deleting a subject or product also has to deal with the QR codes
// that name it. Pointers and references into state_ are valid only under the lock and until their
// array is replaced or grown.
void Sandbox::register_reference_routes(httplib::Server& server) {
  // ---- tax regions, announcements, notices --------------------------------
  route(server, "GET", "/api/client/tax-regions/", Auth::device,
        [this](const httplib::Request&, httplib::Response& res, CallContext&) {
          std::lock_guard<std::mutex> lock(mutex_);
          Json out = Json::array();
          // Regions are shared by all users, so there is no user filter. A region without an
          // "enabled" flag is listed.
          for (const auto& r : state_["tax_regions"])
            if (flag_of(r, "enabled", true)) out.push_back(region_view(r));
          ok(res, {{"regions", out}});
        });

  route(server, "GET", "/api/client/sidebar-announcements/", Auth::device,
        [this](const httplib::Request&, httplib::Response& res, CallContext&) {
          std::lock_guard<std::mutex> lock(mutex_);
          Json out = Json::array();
          for (const auto& a : state_["announcements"]) {
            std::string id = text_of(a, "id");
            // The id is sent under two keys with the same value. The stored path is appended to
            // the base URL as it stands, so the two must already join correctly; no slash is
            // added.
            out.push_back({{"id", id},
                           {"public_id", id},
                           {"title", text_of(a, "title")},
                           {"url", config_.service_base_url + text_of(a, "path")},
                           {"is_pinned", flag_of(a, "is_pinned")},
                           {"pin_order", a.value("pin_order", 0)},
                           {"active_until", text_of(a, "active_until")},
                           {"published_at", text_of(a, "published_at")}});
          }
          ok(res, {{"announcements", out}});
        });

  route(server, "GET", "/api/client/prompt-notices/", Auth::device,
        [](const httplib::Request&, httplib::Response& res, CallContext&) {
          // The reply is constant, so the handler captures nothing and takes no lock. The nested
          // braces build an array with one object in it.
          ok(res, {{"notices", Json::array({{{"id", "notice-1"},
                                             {"title", "开票前请确认购方信息"},
                                             {"content", "请核对发票抬头和纳税人识别号。"}}})}});
        });

  route(server, "GET", "/api/client/email-presets/", Auth::device,
        [](const httplib::Request&, httplib::Response& res, CallContext&) {
          // Ports are strings here, as in the stored e-mail configuration, so a client can send a
          // preset back unchanged.
          Json presets = {{"126", {{"smtp_server", "smtp.126.com"}, {"smtp_port", "465"}, {"use_ssl", true}}},
                          {"163", {{"smtp_server", "smtp.163.com"}, {"smtp_port", "465"}, {"use_ssl", true}}},
                          {"qq", {{"smtp_server", "smtp.qq.com"}, {"smtp_port", "465"}, {"use_ssl", true}}}};
          ok(res, {{"presets", presets}});
        });

  // ---- e-mail configuration (never holds a mailbox password) --------------
  route(server, "GET", "/api/client/email-config/", Auth::device,
        [this](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
          std::lock_guard<std::mutex> lock(mutex_);
          Json& a = account_locked(ctx.username);
          std::string active = text_of(a, "active_email_provider");
          Json configs = Json::array();
          // Stays null when no stored configuration matches the active provider, so the reply then
          // holds "config": null.
          Json current = nullptr;
          for (const auto& c : a["email_configs"]) {
            // is_active is worked out on a copy for each reply and is not stored; the account's
            // active_email_provider is the single source for it.
            Json v = c;
            v["is_active"] = text_of(c, "provider") == active;
            if (text_of(c, "provider") == active) current = c;
            configs.push_back(v);
          }
          ok(res, {{"configs", configs}, {"config", current}});
        });

  route(server, "POST", "/api/client/email-config/", Auth::device,
        [this](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
          const Json& b = ctx.body;
          std::string provider = field(b, "provider", 40);
          if (provider.empty()) fail(400, "请选择邮箱服务商。");
          Json config;
          // The official provider has no mailbox of its own, so address, server and port are
          // stored blank, whatever the body says about them.
          if (is_official(provider)) {
            config = {{"provider", "official"},
                      {"email_address", ""},
                      {"smtp_server", ""},
                      {"smtp_port", ""},
                      {"use_ssl", true}};
          } else {
            Normalised email = normalize_email(text_of(b, "email_address"));
            if (!email.error.empty()) fail(400, email.error);
            // A blank address is tested separately from the error that normalize_email reports,
            // which gives it a message of its own.
            if (email.value.empty()) fail(400, "请填写邮箱地址。");
            std::string host = field(b, "smtp_server", 253);
            // Letters, digits, dots and hyphens are allowed, with a letter or digit at both ends.
            // "smtp.qq.com" passes; "smtp.qq.com:465" fails on the colon and "smtp." on its last
            // dot. Being static, the pattern is compiled once.
            static const std::regex host_re(R"(^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$)");
            if (host.empty()) fail(400, "请填写SMTP服务器。");
            if (!std::regex_match(host, host_re)) fail(400, "SMTP服务器地址不正确。");
            std::string port = field(b, "smtp_port", 5);
            // The port is optional and stays "" when left out.
            if (!port.empty()) {
              static const std::regex port_re(R"(^\d{1,5}$)");
              // The pattern runs before stoi, which therefore sees one to five digits and can
              // neither throw nor overflow. "0" and "65536" are refused by the range test.
              if (!std::regex_match(port, port_re) || std::stoi(port) < 1 || std::stoi(port) > 65535)
                fail(400, "SMTP端口不正确。");
            }
            // Unlike the optional flags of products and QR codes, an explicit null is refused
            // here. A missing key means true.
            if (b.contains("use_ssl") && !b["use_ssl"].is_boolean()) fail(400, "use_ssl 必须是布尔值。");
            config = {{"provider", provider},
                      {"email_address", email.value},
                      {"smtp_server", host},
                      {"smtp_port", port},
                      {"use_ssl", flag_of(b, "use_ssl", true)}};
          }
          config["updated_at"] = now_iso();
          std::lock_guard<std::mutex> lock(mutex_);
          Json& a = account_locked(ctx.username);
          Json& list = a["email_configs"];
          bool replaced = false;
          // Keeps one entry per provider: saving "qq" twice replaces the first entry, while saving
          // "qq" and then "163" leaves two.
          for (auto& c : list)
            if (text_of(c, "provider") == text_of(config, "provider")) {
              c = config;
              replaced = true;
            }
          if (!replaced) list.push_back(config);
          // Saving a configuration also makes it the active one. The value is taken from config,
          // not from the request, so that "official" is stored in its one spelling.
          a["active_email_provider"] = config["provider"];
          save_locked();
          ok(res, {{"config", config}});
        });

  // ---- invoice subjects ---------------------------------------------------
  route(server, "GET", "/api/client/subjects/", Auth::device,
        [this](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
          std::lock_guard<std::mutex> lock(mutex_);
          Json out = Json::array();
          for (const auto& s : state_["subjects"])
            if (text_of(s, "username") == ctx.username) out.push_back(subject_view(s));
          ok(res, {{"subjects", out}});
        });

  route(server, "POST", R"(/api/client/subjects/([^/]+)/update/)", Auth::device,
        [this](const httplib::Request& req, httplib::Response& res, CallContext& ctx) {
          // Both bank fields are overwritten on each call, even when the body names only one; the
          // rest of the subject is left alone apart from updated_at.
          std::string bank_name = field(ctx.body, "bank_name");
          std::string bank_account = field(ctx.body, "bank_account", 40);
          std::lock_guard<std::mutex> lock(mutex_);
          Json* s = find_owned("subjects", "public_id", req.matches[1].str(), ctx.username, "开票主体不存在。");
          (*s)["bank_name"] = bank_name;
          (*s)["bank_account"] = bank_account;
          (*s)["updated_at"] = now_iso();
          save_locked();
          ok(res, {{"subject", subject_view(*s)}});
        });

  route(server, "POST", "/api/client/subjects/save/", Auth::device,
        [this](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
          const Json& b = ctx.body;
          std::string name = field(b, "name");
          std::string province = field(b, "province", 20);
          std::string tax_id = field(b, "tax_id", 20);
          // Upper-casing comes before the check, so lower-case input is accepted. The cast to
          // unsigned char is needed because toupper is undefined for negative char values.
          for (char& c : tax_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          if (name.empty()) fail(400, "主体名称不能为空");
          if (province.empty()) fail(400, "省份不能为空");
          // The tax ID is optional for a subject; only a non-empty one has to have the right form.
          if (!tax_id.empty() && !is_tax_id(tax_id)) fail(400, "纳税人识别号应为 15 到 20 位数字或大写字母。");
          // Every field is read and checked while this object is built, ahead of the lock and of
          // any change to the stored subject.
          Json values = {{"name", name},
                         {"province", province},
                         {"bank_name", field(b, "bank_name")},
                         {"bank_account", field(b, "bank_account", 40)},
                         {"tax_id", tax_id},
                         {"contact_name", field(b, "contact_name", 40)},
                         {"contact_phone", field(b, "contact_phone", 40)}};
          std::string id = field(b, "public_id", 64);
          std::lock_guard<std::mutex> lock(mutex_);
          Json* s = nullptr;
          // A public_id means edit and must belong to the caller; without one a new subject is
          // created.
          if (!id.empty()) {
            s = find_owned("subjects", "public_id", id, ctx.username, "开票主体不存在。");
          } else {
            // Has to be worked out before the push_back below, or the new subject would count
            // itself. The user's first subject becomes the default; later ones do not.
            bool has_any = false;
            for (const auto& o : state_["subjects"]) has_any |= text_of(o, "username") == ctx.username;
            state_["subjects"].push_back({{"public_id", next_id("subj")},
                                          {"username", ctx.username},
                                          {"is_default", !has_any},
                                          {"created_at", now_iso()}});
            // Points into the array, so nothing may be appended to subjects between here and the
            // last use of s.
            s = &state_["subjects"].back();
          }
          // Copies key by key instead of replacing the record, so public_id, username, is_default
          // and created_at survive an edit.
          for (auto it = values.begin(); it != values.end(); ++it) (*s)[it.key()] = *it;
          (*s)["updated_at"] = now_iso();
          save_locked();
          ok(res, {{"subject", subject_view(*s)}});
        });

  route(server, "POST", "/api/client/subjects/set-default/", Auth::device,
        [this](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
          std::string id = field(ctx.body, "subject_id", 64);
          if (id.empty()) fail(400, "缺少 subject_id。");
          std::lock_guard<std::mutex> lock(mutex_);
          // Called only for its check; the returned pointer is not needed. An unknown id stops
          // here, before any flag has changed.
          find_owned("subjects", "public_id", id, ctx.username, "开票主体不存在。");
          // Rewrites the flag on each of the caller's subjects, which clears the old default in
          // the same pass. With s1 as default and s2 requested, s1 becomes false and s2 true.
          for (auto& o : state_["subjects"])
            if (text_of(o, "username") == ctx.username) o["is_default"] = text_of(o, "public_id") == id;
          save_locked();
          ok(res);
        });

  route(server, "POST", "/api/client/subjects/delete/", Auth::device,
        [this](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
          std::string id = field(ctx.body, "subject_id", 64);
          if (id.empty()) fail(400, "缺少 subject_id。");
          std::lock_guard<std::mutex> lock(mutex_);
          Json* s = find_owned("subjects", "public_id", id, ctx.username, "开票主体不存在。");
          // Must be read now: replacing the subjects array below invalidates s.
          bool was_default = flag_of(*s, "is_default");
          Json kept = Json::array();
          // Filters by id alone, which relies on public_id being unique across users; ownership
          // was settled by find_owned above.
          for (const auto& o : state_["subjects"])
            if (text_of(o, "public_id") != id) kept.push_back(o);
          state_["subjects"] = kept;
          Json qrs = Json::array();
          int removed_qrcodes = 0;
          // QR codes go with their subject, since one cannot be saved without a valid subject. The
          // count is returned to the client.
          for (const auto& q : state_["qrcodes"]) {
            if (text_of(q, "invoice_subject_id") == id)
              ++removed_qrcodes;
            else
              qrs.push_back(q);
          }
          state_["qrcodes"] = qrs;
          // If the default was deleted, the user's first remaining subject takes over. With none
          // left the loop changes nothing, and the next subject created becomes the default.
          if (was_default) {
            for (auto& o : state_["subjects"])
              if (text_of(o, "username") == ctx.username) {
                o["is_default"] = true;
                break;
              }
          }
          save_locked();
          ok(res, {{"deleted_qrcodes", removed_qrcodes}});
        });

  // ---- products -----------------------------------------------------------
  route(server, "GET", "/api/client/products/", Auth::device,
        [this](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
          std::lock_guard<std::mutex> lock(mutex_);
          Json out = Json::array();
          for (const auto& p : state_["products"])
            if (text_of(p, "username") == ctx.username) out.push_back(product_view(p));
          ok(res, {{"products", out}});
        });

  route(server, "POST", "/api/client/products/save/", Auth::device,
        [this](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
          const Json& b = ctx.body;
          std::string name = field(b, "name");
          std::string keyword = field(b, "search_keyword");
          if (name.empty()) fail(400, "商品名称不能为空");
          if (keyword.empty()) fail(400, "税局搜索关键词不能为空");
          std::string qty = field(b, "default_quantity", 20);
          std::string price = field(b, "default_unit_price", 20);
          if (!qty.empty() && !is_decimal_text(qty)) fail(400, "默认数量格式不正确: " + qty);
          if (!price.empty() && !is_decimal_text(price)) fail(400, "默认单价格式不正确: " + price);
          // A missing or null flag is accepted; any other value that is not a boolean is refused
          // by name.
          for (const char* key : {"allow_quantity_edit", "allow_price_edit", "allow_amount_edit"})
            if (b.contains(key) && !b[key].is_boolean() && !b[key].is_null())
              fail(400, std::string(key) + " 必须是布尔值。");
          // Quantity and price stay text. Left blank, they become "1" and "0.00", so a saved
          // product has both values filled.
          Json values = {{"name", name},
                         {"search_keyword", keyword},
                         {"spec", field(b, "spec")},
                         {"unit", field(b, "unit", 20)},
                         {"default_quantity", qty.empty() ? "1" : qty},
                         {"default_unit_price", price.empty() ? "0.00" : price},
                         {"allow_quantity_edit", flag_of(b, "allow_quantity_edit")},
                         {"allow_price_edit", flag_of(b, "allow_price_edit")},
                         {"allow_amount_edit", flag_of(b, "allow_amount_edit")}};
          std::string id = field(b, "public_id", 64);
          std::lock_guard<std::mutex> lock(mutex_);
          Json* p = nullptr;
          // The same choice as for subjects: an id edits the caller's own product, no id appends a
          // new one.
          if (!id.empty()) {
            p = find_owned("products", "public_id", id, ctx.username, "商品不存在。");
          } else {
            state_["products"].push_back(
                {{"public_id", next_id("prod")}, {"username", ctx.username}, {"created_at", now_iso()}});
            p = &state_["products"].back();
          }
          // Only the keys in values are overwritten, so an edited product keeps its id, owner and
          // creation time.
          for (auto it = values.begin(); it != values.end(); ++it) (*p)[it.key()] = *it;
          (*p)["updated_at"] = now_iso();
          save_locked();
          ok(res, {{"product", product_view(*p)}});
        });

  route(server, "POST", "/api/client/products/delete/", Auth::device,
        [this](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
          std::string id = field(ctx.body, "product_id", 64);
          if (id.empty()) fail(400, "缺少 product_id。");
          std::lock_guard<std::mutex> lock(mutex_);
          // Stops the request before anything is removed if the product is not the caller's.
          find_owned("products", "public_id", id, ctx.username, "商品不存在。");
          Json kept = Json::array();
          for (const auto& o : state_["products"])
            if (text_of(o, "public_id") != id) kept.push_back(o);
          state_["products"] = kept;
          // QR codes that used the product are kept and only lose the reference, because the
          // default product is optional for them. Deleting a subject removes its codes instead.
          for (auto& q : state_["qrcodes"])
            if (text_of(q, "default_product_id") == id) q["default_product_id"] = "";
          save_locked();
          ok(res);
        });

  // ---- QR codes -----------------------------------------------------------
  route(server, "GET", "/api/client/qrcodes/", Auth::device,
        [this](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
          std::lock_guard<std::mutex> lock(mutex_);
          Json out = Json::array();
          for (const auto& q : state_["qrcodes"])
            if (text_of(q, "username") == ctx.username) out.push_back(qrcode_view(q));
          ok(res, {{"qrcodes", out}});
        });

  route(server, "POST", "/api/client/qrcodes/save/", Auth::device,
        [this](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
          const Json& b = ctx.body;
          std::string name = field(b, "name");
          if (name.empty()) fail(400, "二维码名称不能为空");
          std::string subject_id = field(b, "invoice_subject_id", 64);
          std::string product_id = field(b, "default_product_id", 64);
          if (b.contains("allow_buyer_email_blank") && !b["allow_buyer_email_blank"].is_boolean() &&
              !b["allow_buyer_email_blank"].is_null())
            fail(400, "allow_buyer_email_blank 必须是布尔值。");
          std::string id = field(b, "public_id", 64);
          std::lock_guard<std::mutex> lock(mutex_);
          // The lookup can give null, so s is tested before it is read. A blank id, an unknown one
          // and another user's subject all end in the same message.
          Json* s = find_in("subjects", "public_id", subject_id);
          if (subject_id.empty() || !s || text_of(*s, "username") != ctx.username) fail(400, "请选择有效的开票主体。");
          // A blank product id means no default product; a filled one must name a product of the
          // caller.
          if (!product_id.empty()) {
            Json* p = find_in("products", "public_id", product_id);
            if (!p || text_of(*p, "username") != ctx.username) fail(400, "默认商品不存在。");
          }
          // Both references are checked by now, so a new record is appended only once it can be
          // completed.
          Json* q = nullptr;
          if (!id.empty()) {
            q = find_owned("qrcodes", "public_id", id, ctx.username, "二维码不存在。");
          } else {
            state_["qrcodes"].push_back(
                {{"public_id", next_id("qr")}, {"username", ctx.username}, {"created_at", now_iso()}});
            q = &state_["qrcodes"].back();
          }
          (*q)["name"] = name;
          (*q)["invoice_subject_id"] = subject_id;
          (*q)["default_product_id"] = product_id;
          (*q)["allow_buyer_email_blank"] = flag_of(b, "allow_buyer_email_blank");
          (*q)["updated_at"] = now_iso();
          save_locked();
          ok(res, {{"qrcode", qrcode_view(*q)}});
        });

  route(server, "POST", "/api/client/qrcodes/delete/", Auth::device,
        [this](const httplib::Request&, httplib::Response& res, CallContext& ctx) {
          std::string id = field(ctx.body, "qrcode_id", 64);
          if (id.empty()) fail(400, "缺少 qrcode_id。");
          std::lock_guard<std::mutex> lock(mutex_);
          // Only the ownership check matters here. The record is removed by rebuilding the array
          // without its id.
          find_owned("qrcodes", "public_id", id, ctx.username, "二维码不存在。");
          Json kept = Json::array();
          for (const auto& o : state_["qrcodes"])
            if (text_of(o, "public_id") != id) kept.push_back(o);
          state_["qrcodes"] = kept;
          save_locked();
          ok(res);
        });

  route(server, "GET", R"(/api/client/qrcodes/([^/]+)/download/)", Auth::device,
        [this](const httplib::Request& req, httplib::Response& res, CallContext& ctx) {
          std::string url;
          {
            // The lock covers only the lookup. The URL is copied out, so the PNG is drawn without
            // holding up other requests, and q is not used after this block.
            std::lock_guard<std::mutex> lock(mutex_);
            Json* q = find_owned("qrcodes", "public_id", req.matches[1].str(), ctx.username, "二维码不存在。");
            url = text_of(qrcode_view(*q), "scan_url");
          }
          res.set_content(qr_png(url), "image/png");
          res.set_header("Content-Disposition", "attachment; filename=\"qrcode.png\"");
        });

  // ---- the update host: documents and files kept under DIR/updates --------
  route(server, "GET", R"(/updates/(.+))", Auth::none,
        [this](const httplib::Request& req, httplib::Response& res, CallContext&) {
          // The pattern (.+) also takes slashes, so files in subfolders of "updates" can be
          // requested.
          std::string rel = req.matches[1].str();
          std::filesystem::path p(rel);
          // An absolute path has to be refused before the join, because operator/ of
          // std::filesystem drops the left side when the right side is absolute. A request for
          // "/updates//x" gives rel "/x" and ends here.
          if (p.is_absolute() || rel.find('\\') != std::string::npos) fail(404, "文件不存在。", "not_found");
          // Checks the path part by part: "v1/app.json" passes, "v1/../x" does not. A trailing
          // slash yields an empty last part and is refused as well.
          for (const auto& part : p)
            if (part == ".." || part == "." || part.empty()) fail(404, "文件不存在。", "not_found");
          std::filesystem::path file = config_.state_dir / "updates" / p;
          std::error_code ec;
          // The overload with an error code returns false instead of throwing when the file cannot
          // be examined. Folders also give 404, since they are not regular files.
          if (!std::filesystem::is_regular_file(file, ec)) fail(404, "文件不存在: " + rel, "not_found");
          // Binary mode keeps the bytes as stored, with no line-end translation on Windows. The
          // whole file is then read into memory before it is sent.
          std::ifstream in(file, std::ios::binary);
          std::stringstream ss;
          ss << in.rdbuf();
          // The comparison is case-sensitive, so "a.JSON" is sent as octet-stream.
          std::string type =
              file.extension() == ".json" ? "application/json; charset=utf-8" : "application/octet-stream";
          res.set_content(ss.str(), type);
        });
}

}  // namespace kavori::sandbox
