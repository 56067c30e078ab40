// The simulated tax bureau invoicing site: page routes (one page script that
// renders every page), the page's own API under /tax-api/ and the control
// routes for tests and the demo under /tax-control/. State (login, active
// entity, switches, issued invoices) lives in one JSON file in state_dir.
#include "taxsite.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <boost/multiprecision/cpp_int.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

namespace kavori::sandbox {

// Generated at build time from sandbox/taxsite/www/.
std::string_view taxsite_asset(std::string_view name);

namespace {

namespace fs = std::filesystem;
using boost::multiprecision::cpp_int;
using Json = nlohmann::ordered_json;

// A member as text: missing or null gives "", numbers in their JSON spelling.
std::string json_text(const Json& object, const std::string& key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  // Booleans, arrays and objects come out as JSON text as well, so true reads as "true".
  return it->dump();
}

// Any other type, or a missing member, gives an empty array, so callers can loop over the result
// without a test of their own.
Json json_array_member(const Json& object, const std::string& key) {
  if (object.is_object() && object.contains(key) && object[key].is_array()) return object[key];
  return Json::array();
}

// The issue route compares the error with this text to answer 401 instead of 400, so both places
// must use the constant.
constexpr const char* SESSION_EXPIRED_MESSAGE = "登录状态已失效，请重新登录";

std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_json_file(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

Json parse_json_or_discarded(const std::string& text) { return Json::parse(text, nullptr, false); }

// Also serves as the list of known switch names: the control route refuses a name that is not
// here, and load lays the saved values over these. A new switch therefore has to be added here
// first. The server acts on the issue and PDF delays, issue_no_answer, session_expire_after and
// session_expire_on_result; the whole set also travels to the page with its state.
Json default_switches() {
  return Json{
      {"drawer_delay_ms", 0},          // the ticket-type drawer opens this late after the form
      {"drawer_ordinary", false},      // the drawer already shows 普通发票
      {"drawer_always", false},        // the drawer opens even after the ticket-type dialog
      {"dialog_keyboard_off", false},  // the dialog's select ignores the keyboard
      {"bank_prompt", false},          // the missing-bank-account prompt on the form
      {"bank_prompt_native", false},   // its checkbox is a plain native one (no site script)
      {"confirm_prompt", ""},          // text of a prompt shown after 发票开具 ("" = none)
      {"confirm_wrapper", true},       // the prompt sits in .invoice-makeout-confirm-dialog
      {"suggest_delay_ms", 0},         // project suggestions appear this late
      {"suggest_covered", false},      // a notice covers the first suggestion list of a form
      {"unit_prefill", ""},            // the site once replaces the first unit entered with this one
      {"validation_message", ""},      // a lasting page message after the unit price
      {"autofill_tax_id", false},      // the site fills in a known buyer's tax id
      {"tall_form", false},            // a tall block between the parties and the lines: scrolling
                                       // to the lines leaves the buyer fields out of view
      {"entry_split", false},          // the hall's blue-invoice tile text is split up
      {"frames", false},               // drawer and bank prompt come in frames
      {"download", "normal"},          // normal | none (the PDF never arrives) | double
      {"pdf_delay_ms", 0},             // the PDF response is this late
      {"issue_delay_ms", 0},           // the issue response is this late
      {"submit_ignored", false},       // "发票开具" does nothing at all
      {"issue_no_answer", false},      // the invoice is issued, the page gets a gateway time-out
      {"result_no_download", false},   // the success page lacks "发票下载PDF"
      {"trace_actions", false},        // the page reports each click, input and key press (/tax-control/trace)
      // The login is lost (each fires once, then reads as off again):
      {"session_expire_after", 0},         // once this many invoices were issued, at the next page the site shows
      {"session_expire_mid_form", false},  // while a form is being filled (when the project name is typed)
      {"session_expire_on_result", ""},    // on the success page: after_download | before_download
  };
}

// The first name is also the initial active_entity in load and in reset. The spellings have to
// agree, or find_entity_locked returns a seller without a tax id.
Json default_entities() {
  return Json::array({Json{{"name", "合肥星河信息科技有限公司"}, {"tax_id", "91340100MA2TDEMO01"}},
                      Json{{"name", "南京云帆商贸有限公司"}, {"tax_id", "91320100MA1XDEMO02"}}});
}

// The rate must be one or two digits and a percent sign, because rate_percent reads other text as
// 0. The aliases are only handed on to the page; issuing compares the name alone.
Json catalog_item(const char* name, std::vector<const char*> aliases, const char* rate) {
  Json list = Json::array();
  for (const char* a : aliases) list.push_back(a);
  return Json{{"name", name}, {"aliases", list}, {"rate", rate}};
}

// The tax-classified names the project cell offers, with the texts that find them.
Json default_catalog() {
  // Aliases may overlap on purpose of choice: 技术服务 leads to two entries, and 蔬菜 is one entry's
  // full name and another's alias. Issuing needs the exact name of the entry that was picked.
  return Json::array({
      catalog_item("*蔬菜*蔬菜", {"青菜", "白菜"}, "9%"),
      catalog_item("蔬菜", {}, "9%"),
      catalog_item("*蔬菜*冷冻蔬菜", {"蔬菜"}, "9%"),
      catalog_item("*水果*苹果", {"苹果", "水果"}, "9%"),
      catalog_item("*信息技术服务*技术服务费", {"信息技术服务费", "技术服务"}, "6%"),
      catalog_item("*信息技术服务*软件开发服务", {"软件开发", "技术服务"}, "6%"),
      catalog_item("*现代服务*咨询服务", {"咨询", "服务费"}, "6%"),
      catalog_item("现代服务", {"测试服务"}, "6%"),
      catalog_item("*纸制品*办公用纸", {"办公用纸", "打印纸"}, "13%"),
      catalog_item("*餐饮服务*餐费", {"餐饮服务", "餐费"}, "6%"),
  });
}

std::string now_local_text() {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // localtime_r fills the caller's own tm, so request threads do not share a static buffer.
  localtime_r(&t, &tm);
  std::ostringstream out;
  out << std::put_time(&tm, "%Y-%m-%d %H:%M:%S");
  return out.str();
}

// The same local time without separators, to the second, for use in a download's file name.
std::string stamp_compact() {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  std::ostringstream out;
  out << std::put_time(&tm, "%Y%m%d%H%M%S");
  return out.str();
}

// --- exact decimals for the recorded amounts ---
struct Dec {
  // Holds the digits without the decimal point; scale says how many of them are decimals. 12.50 is
  // value 1250 with scale 2.
  cpp_int value;
  int scale = 0;
};

std::optional<Dec> parse_dec(const std::string& text) {
  // Signs, exponents, thousands separators and a bare leading or trailing point do not match and
  // give nullopt. The limit of eight decimals keeps the scale of a product at 16 or less.
  static const std::regex pattern(R"(^(\d{1,15})(?:\.(\d{1,8}))?$)");
  std::smatch m;
  if (!std::regex_match(text, m, pattern)) return std::nullopt;
  std::string frac = m[2].matched ? m[2].str() : "";
  return Dec{cpp_int(m[1].str() + frac), static_cast<int>(frac.size())};
}

// Expects n to be zero or more. round_to_cents ensures that by choosing its branch on the scale
// before it subtracts.
cpp_int pow10(int n) {
  cpp_int r = 1;
  for (int i = 0; i < n; ++i) r *= 10;
  return r;
}

// Rounds half up in whole numbers and expects a value of zero or more. 12.345 arrives as 12345
// with scale 3: d is 10, q 1234 and r 5, and since twice r reaches d the result is 1235. With a
// scale below 2 the value is only widened, so 125 with scale 1 becomes 1250.
cpp_int round_to_cents(const cpp_int& value, int scale) {
  if (scale <= 2) return value * pow10(2 - scale);
  cpp_int d = pow10(scale - 2);
  cpp_int q = value / d, r = value % d;
  return r * 2 >= d ? q + 1 : q;
}

std::string cents_text(const cpp_int& cents) {
  // Three digits are the least that leave one before the point: 5 becomes "005" and then "0.05".
  std::string s = cents.str();
  while (s.size() < 3) s.insert(s.begin(), '0');
  return s.substr(0, s.size() - 2) + "." + s.substr(s.size() - 2);
}

// Text that does not fit the pattern counts as 0 percent, in which case the whole amount is net
// and the tax is zero.
int rate_percent(const std::string& rate) {
  static const std::regex pattern(R"(^(\d{1,2})%$)");
  std::smatch m;
  return std::regex_match(rate, m, pattern) ? std::stoi(m[1].str()) : 0;
}

// --- PDF ---
std::string pdf_escape(const std::string& text) {
  // Parentheses delimit a PDF string and the backslash escapes in it, so these three get a
  // backslash. Each byte outside printable ASCII becomes one '?', which makes three of them for a
  // typical Chinese character; that is why names go into the document info instead of the page
  // text.
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '(' || c == ')' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u >= 0x20 && u < 0x7f) {
      out += c;
    } else {
      out += '?';
    }
  }
  return out;
}

// UTF-8 text as a PDF text string in UTF-16BE hex, for the document info.
std::string pdf_utf16_hex(const std::string& text) {
  std::u32string points;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Stays in place for a byte that starts no complete sequence. With a length of 1 the loop
    // still advances, so broken text yields replacement characters and the loop ends.
    char32_t cp = 0xfffd;
    int len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < text.size()) {
      cp = ((c & 0x1f) << 6) | (text[i + 1] & 0x3f);
      len = 2;
    } else if ((c >> 4) == 14 && i + 2 < text.size()) {
      // The lead byte gives the top four bits and each following byte six more: E5 8F 91 combines
      // to U+53D1.
      cp = ((c & 0x0f) << 12) | ((text[i + 1] & 0x3f) << 6) | (text[i + 2] & 0x3f);
      len = 3;
    } else if ((c >> 3) == 30 && i + 3 < text.size()) {
      cp = ((c & 0x07) << 18) | ((text[i + 1] & 0x3f) << 12) | ((text[i + 2] & 0x3f) << 6) | (text[i + 3] & 0x3f);
      len = 4;
    }
    points.push_back(cp);
    i += len;
  }
  std::ostringstream out;
  // The leading FEFF tells PDF readers that the string is UTF-16BE. Fill and base persist on the
  // stream, but the width applies to one output only and is set again for each unit.
  out << "<FEFF" << std::uppercase << std::hex << std::setfill('0');
  for (char32_t cp : points) {
    // Code points above FFFF need two units. U+1F600 less 10000 is F600, whose upper bits give
    // D83D and whose lower ten bits give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out << std::setw(4) << (0xd800 + (cp >> 10)) << std::setw(4) << (0xdc00 + (cp & 0x3ff));
    } else {
      // The cast makes the stream print a number; it has no numeric output for char32_t.
      out << std::setw(4) << static_cast<unsigned>(cp);
    }
  }
  out << ">";
  return out.str();
}

// Builds a one-page document in memory: first the text lines, then the drawing commands, the
// numbered objects, and last the table of their byte positions. The visible page has the numbers
// and tax ids, while the title and subject of the document info carry the Chinese names.
std::string build_invoice_pdf(const Json& inv) {
  std::vector<std::string> lines = {
      "Electronic invoice (simulated by kavori-sandbox)",  "Invoice number: " + json_text(inv, "invoice_number"),
      "Issued at: " + json_text(inv, "issued_at"),         "Buyer tax id: " + json_text(inv, "buyer_tax_id"),
      "Seller tax id: " + json_text(inv, "seller_tax_id"),
  };
  int n = 0;
  for (const auto& line : json_array_member(inv, "lines"))
    lines.push_back("Line " + std::to_string(++n) + ": quantity " + json_text(line, "quantity") + "   unit price " +
                    json_text(line, "unit_price") + "   amount " + json_text(line, "amount") + "   tax rate " +
                    json_text(line, "tax_rate"));
  lines.push_back("Total amount: " + json_text(inv, "amount") + "   Total tax: " + json_text(inv, "tax_amount"));
  // Sets the font F1 at 13 points, starts near the top left and uses a line step of 18, by which
  // each T* moves down.
  std::string content = "BT /F1 13 Tf 40 370 Td 18 TL";
  for (const auto& line : lines) content += " (" + pdf_escape(line) + ") Tj T*";
  // The final newline is part of content, so /Length counts it and endstream begins on a line of
  // its own.
  content += " ET\n";

  // The position in this list is the object number, starting at 1. References such as "2 0 R", and
  // Root 1 and Info 6 in the trailer, rely on this order, so an object put in between means
  // renumbering them.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 420] /Resources << /Font << /F1 4 0 R >> >> "
      "/Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
      "<< /Title " + pdf_utf16_hex("发票 " + json_text(inv, "invoice_number")) + " /Subject " +
          pdf_utf16_hex("购买方 " + json_text(inv, "buyer_name") + " / 销售方 " + json_text(inv, "seller_name") +
                        " / 项目 " + json_text(inv, "project_name")) +
          " /Producer (kavori-sandbox tax site) >>",
  };
  // The comment line of bytes above 7F marks the file as binary for programs that would otherwise
  // treat it as text.
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so it is the position at which its "N 0 obj" line
    // begins. Anything later inserted into pdf ahead of it would make the table wrong.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  // Entry 0 is the head of the list of free objects, which the format requires. It is counted too,
  // so six objects give a size of 7.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char buf[24];
    // An entry must be exactly 20 bytes, because readers compute its place from the object number.
    // The blank before the newline makes up the twentieth.
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", off);
    pdf += buf;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R /Info 6 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// Keeps the whole site in one JSON value behind one mutex. Methods ending in _locked expect mutex_
// to be held already, whereas switch_on, switch_ms and page_html take it themselves and must not
// be called while it is held. Changes to state_ are made in memory and then written by
// save_locked.
class TaxSite {
 public:
  TaxSite(fs::path state_dir, std::string base_url) : dir_(std::move(state_dir)), base_url_(std::move(base_url)) {
    std::error_code ec;
    // With an error code instead of an exception, a directory that cannot be created does not stop
    // the construction.
    fs::create_directories(dir_, ec);
    file_ = dir_ / "taxsite.json";
    load();
  }

  void register_routes(httplib::Server& server);

 private:
  // Called by the constructor only, before any other thread can reach the object, so it takes no
  // lock. A missing or malformed file leaves state_ without members, and the seed below fills them
  // in.
  void load() {
    std::ifstream in(file_, std::ios::binary);
    if (in) {
      std::stringstream buf;
      buf << in.rdbuf();
      Json loaded = parse_json_or_discarded(buf.str());
      if (loaded.is_object()) state_ = loaded;
    }
    Json seed{{"logged_in", false},
              {"user_name", "王开票"},
              {"entities", default_entities()},
              {"active_entity", "合肥星河信息科技有限公司"},
              {"switches", default_switches()},
              {"bank_prompt_snoozed", false},
              {"catalog", default_catalog()},
              {"buyer_book", Json::object()},
              {"invoices", Json::array()},
              {"sequence", 0},
              {"issued_since_switch", 0},
              {"expire_armed", false}};
    if (!state_.is_object()) state_ = Json::object();
    // Only absent members are taken from the seed, so saved values win and a state file with fewer
    // members is completed. Later code reads these members without testing for them.
    for (auto& [key, value] : seed.items())
      if (!state_.contains(key)) state_[key] = value;
    // The loop above skips "switches" as soon as the file has it, so the switches are merged one
    // by one: defaults first, saved values on top. A switch the file does not know yet gets its
    // default this way.
    Json sw = default_switches();
    for (auto& [key, value] : state_["switches"].items()) sw[key] = value;
    state_["switches"] = sw;
    // Drawn once and then kept in the state file, so numbering continues after a restart. The
    // value lies between 1000000000 and 90999999900 and fits the eleven digits that
    // next_number_locked prints.
    if (!state_.contains("sequence_base")) {
      std::random_device rd;
      state_["sequence_base"] = static_cast<long long>(rd() % 900000000ULL) * 100 + 10000000000LL / 10;
    }
    save_locked();
  }

  // Writes a temporary file beside the real one and renames it into place, so a stop halfway
  // through writing leaves the former state file as it was.
  void save_locked() {
    fs::path tmp = file_;
    tmp += ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << dump_json_file(state_);
    }
    // The stream is closed by the end of the block above, so the text has been flushed before the
    // rename.
    std::error_code ec;
    fs::rename(tmp, file_, ec);
  }

  // The part of the state meant for the page. Invoices, the numbering and the expiry counters are
  // left out. Reading a const value with [] requires the member to exist, which load ensures.
  Json client_state_locked() const {
    return Json{{"logged_in", state_["logged_in"]}, {"user_name", state_["user_name"]},
                {"entities", state_["entities"]},   {"active_entity", state_["active_entity"]},
                {"switches", state_["switches"]},   {"bank_prompt_snoozed", state_["bank_prompt_snoozed"]},
                {"catalog", state_["catalog"]},     {"buyer_book", state_["buyer_book"]}};
  }

  Json find_entity_locked(const std::string& name) const {
    for (const auto& e : state_["entities"])
      if (json_text(e, "name") == name) return e;
    // An active entity that is not listed can be set through the control route; it still issues
    // invoices, with an empty tax id.
    return Json{{"name", name}, {"tax_id", ""}};
  }

  // Two digits of the year, seven fixed ones and eleven counted ones make 20, the length the PDF
  // route's pattern demands. Base 1000000000 and sequence 1 in 2026 give 26342000001000000001. The
  // new sequence is only in memory until the caller saves.
  std::string next_number_locked() {
    long long seq = state_["sequence"].get<long long>() + 1;
    state_["sequence"] = seq;
    long long value = state_["sequence_base"].get<long long>() + seq;
    auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d3420000%011lld", tm.tm_year % 100, value % 100000000000LL);
    return buf;
  }

  bool switch_on(const char* name) {
    std::lock_guard lock(mutex_);
    const Json& v = state_["switches"][name];
    // Control callers may store a switch as a boolean or as the text "1" or "true". Anything else
    // is off, including the number 1.
    return v.is_boolean() ? v.get<bool>() : v == "1" || v == "true";
  }
  // Takes numbers and numeric text. Negative values, unreadable text and other types mean no
  // delay.
  long long switch_ms(const char* name) {
    std::lock_guard lock(mutex_);
    const Json& v = state_["switches"][name];
    if (v.is_number()) return std::max<long long>(0, v.get<long long>());
    if (v.is_string()) {
      try {
        return std::max(0LL, std::stoll(v.get<std::string>()));
      } catch (...) {
        return 0;
      }
    }
    return 0;
  }

  // The session ends now when an earlier issue armed it.
  void apply_armed_expiry_locked() {
    // Called when the page asks for its session and at the start of an issue, so the invoice that
    // armed the expiry is still answered normally. The PDF route does not call it, which leaves
    // that invoice downloadable until the next of those requests.
    if (!state_["expire_armed"].get<bool>()) return;
    state_["expire_armed"] = false;
    state_["logged_in"] = false;
    save_locked();
  }
  void end_session_locked(const std::string& switch_name) {
    state_["logged_in"] = false;
    Json defaults = default_switches();
    // Putting the switch back to its default makes it fire once. The name can come from the page,
    // so it is checked first; an unknown or empty one ends the session and adds no member.
    if (defaults.contains(switch_name)) state_["switches"][switch_name] = defaults[switch_name];
    save_locked();
  }

  std::string page_html() {
    std::string html(taxsite_asset("index.html"));
    // Only the snapshot of the state is taken under the lock; the replacing below works on local
    // copies.
    std::string state;
    {
      std::lock_guard lock(mutex_);
      state = dump_json(client_state_locked());
    }
    // Keep the injected JSON from closing the script element.
    std::string safe;
    // In JSON text '<' occurs only inside strings, where the escape stands for the same character,
    // so the page reads an unchanged state.
    for (size_t i = 0; i < state.size(); ++i) {
      if (state[i] == '<')
        safe += "\\u003c";
      else
        safe += state[i];
    }
    const std::string marker = "/*STATE*/null";
    // Only the first occurrence is replaced. If the asset lacks the marker, the page goes out
    // without any state.
    auto pos = html.find(marker);
    if (pos != std::string::npos) html.replace(pos, marker.size(), safe);
    return html;
  }

  Json issue_locked(const Json& body, std::string& error);

  fs::path dir_;
  fs::path file_;
  std::string base_url_;
  // Guards state_, trace_ and the writing of the state file, as requests are handled on several
  // threads.
  std::mutex mutex_;
  Json state_;
  Json trace_ = Json::array();  // page actions reported while trace_actions is on (not saved)
};

void json_reply(httplib::Response& res, const Json& value, int status = 200) {
  res.status = status;
  // Answers reflect state that changes from one request to the next, so the browser must not reuse
  // an old one.
  res.set_header("Cache-Control", "no-store");
  res.set_content(dump_json(value), "application/json; charset=utf-8");
}

// Malformed text and JSON that is not an object both become an empty object. Routes then see
// missing members, and their own checks decide the answer.
Json parse_body(const httplib::Request& req) {
  Json body = parse_json_or_discarded(req.body);
  return body.is_object() ? body : Json::object();
}

bool loopback(const httplib::Request& req) {
  // The last form is an IPv4 loopback address as an IPv6 socket reports it.
  return req.remote_addr == "127.0.0.1" || req.remote_addr == "::1" || req.remote_addr == "::ffff:127.0.0.1";
}

// Numbers are accepted as well as text, so a quantity sent as 2 is handled like "2". Only ASCII
// blanks are stripped.
std::string trimmed(const Json& body, const char* key) {
  std::string s = json_text(body, key);
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The detail lines of an issue request: its "lines", else the one line given
// by the flat members (older pages).
Json request_lines(const Json& body) {
  Json lines = Json::array();
  for (const auto& line : json_array_member(body, "lines"))
    if (line.is_object()) lines.push_back(line);
  // Guarantees at least one element, which issue_locked relies on when it reads lines[0]. Entries
  // that are not objects were skipped above, so a list made up of those ends here too.
  if (lines.empty()) lines.push_back(body);
  return lines;
}

// One line checked against the catalogue, with the site's own amount and tax;
// null with error set when the line cannot be issued.
Json issue_line_locked(const Json& catalog, const Json& line, const std::string& at, cpp_int& total, cpp_int& total_tax,
                       std::string& error) {
  std::string project = trimmed(line, "project_name");
  std::string quantity = trimmed(line, "quantity");
  std::string price = trimmed(line, "unit_price");
  if (project.empty()) {
    error = at + "项目名称不能为空";
    return nullptr;
  }
  // The name must match exactly. If it occurs more than once the last entry's rate is used, and an
  // entry without a rate is treated as not found.
  std::string rate;
  for (const auto& item : catalog)
    if (json_text(item, "name") == project) rate = json_text(item, "rate");
  if (rate.empty()) {
    error = at + "项目名称须从商品和服务税收分类编码中选择";
    return nullptr;
  }
  auto q = parse_dec(quantity);
  auto p = parse_dec(price);
  if (!q || q->value == 0) {
    error = at + "数量须为大于0的数字";
    return nullptr;
  }
  if (!p || p->value == 0) {
    error = at + "单价须为大于0的数字";
    return nullptr;
  }
  // Multiplying adds the scales: 2.5 times 10.10 is 25 times 1010, or 25250 with scale 3, and
  // rounds to 2525 cents.
  cpp_int amount = round_to_cents(q->value * p->value, q->scale + p->scale);
  int pct = rate_percent(rate);
  // The price includes tax, so net is the amount times 100 / (100 + pct), rounded half up by
  // doubling both sides and adding the divisor. 10900 cents at 9% gives 2180109 / 218, so 10000
  // net and 900 tax.
  cpp_int net = (amount * 100 * 2 + (100 + pct)) / ((100 + pct) * 2);
  // The totals add up the rounded lines, so they agree with the amounts shown per line. Tax is the
  // difference from net, so the two always make up the amount.
  total += amount;
  total_tax += amount - net;
  return Json{{"project_name", project},
              {"spec", trimmed(line, "spec")},
              {"unit", trimmed(line, "unit")},
              {"quantity", quantity},
              {"unit_price", price},
              {"amount", cents_text(amount)},
              {"tax_rate", rate},
              {"tax_amount", cents_text(amount - net)}};
}

Json TaxSite::issue_locked(const Json& body, std::string& error) {
  // Has to come before the login check, so that an expiry armed by an earlier invoice refuses this
  // one.
  apply_armed_expiry_locked();
  if (!state_["logged_in"].get<bool>()) {
    error = SESSION_EXPIRED_MESSAGE;
    return nullptr;
  }
  std::string ticket = trimmed(body, "ticket_type");
  std::string buyer = trimmed(body, "buyer_name");
  std::string buyer_tax = trimmed(body, "buyer_tax_id");
  // The first rule that fails supplies the message. The caller passes error in empty, since any
  // text in it is taken as a refusal below.
  if (ticket != "普通发票" && ticket != "增值税专用发票")
    error = "请先选择票类";
  else if (buyer.empty())
    error = "购买方名称不能为空";
  else if (ticket == "增值税专用发票" && buyer_tax.empty())
    error = "开具专用发票须填写购买方纳税人识别号";
  if (!error.empty()) return nullptr;
  const Json requested = request_lines(body);
  Json lines = Json::array();
  cpp_int total = 0, total_tax = 0;
  for (size_t i = 0; i < requested.size(); ++i) {
    // A line number is put before the message only when there are several lines, so one line gives
    // the plain text.
    std::string at = requested.size() > 1 ? "第" + std::to_string(i + 1) + "行：" : "";
    Json line = issue_line_locked(state_["catalog"], requested[i], at, total, total_tax, error);
    // One bad line refuses the whole invoice. Nothing has been stored yet and no number has been
    // drawn, so a refusal leaves no gap in the numbering.
    if (line.is_null()) return nullptr;
    lines.push_back(std::move(line));
  }
  const Json& first = lines[0];
  // The seller is the entity active on the server, whatever the request says about it; only the
  // seller's bank details come from the body.
  Json seller = find_entity_locked(json_text(state_, "active_entity"));
  // The first line's members stay at the top for callers that know one line;
  // amount and tax_amount are the invoice's totals.
  Json invoice{{"invoice_number", next_number_locked()},
               {"issued_at", now_local_text()},
               {"ticket_type", ticket},
               {"buyer_name", buyer},
               {"buyer_tax_id", buyer_tax},
               {"seller_name", json_text(seller, "name")},
               {"seller_tax_id", json_text(seller, "tax_id")},
               {"seller_bank_name", trimmed(body, "seller_bank_name")},
               {"seller_bank_account", trimmed(body, "seller_bank_account")},
               {"project_name", first["project_name"]},
               {"spec", first["spec"]},
               {"unit", first["unit"]},
               {"quantity", first["quantity"]},
               {"unit_price", first["unit_price"]},
               {"amount", cents_text(total)},
               {"tax_rate", first["tax_rate"]},
               {"tax_amount", cents_text(total_tax)},
               {"lines", lines},
               {"page_amount", trimmed(body, "amount")},
               {"downloads", 0}};
  // Keeps the server's own amounts next to page_amount, the figure the page sent, so that a test
  // can compare the two.
  state_["invoices"].push_back(invoice);
  // Remembers the latest tax id for each buyer name. An invoice without one leaves the earlier
  // entry in place.
  if (!buyer_tax.empty()) state_["buyer_book"][buyer] = buyer_tax;
  const Json& limit = state_["switches"]["session_expire_after"];
  // Only a JSON number counts here; numeric text means 0, unlike in switch_ms.
  const long long expire_after = limit.is_number() ? limit.get<long long>() : 0;
  state_["issued_since_switch"] = state_["issued_since_switch"].get<long long>() + 1;
  // With the switch at 2, the first invoice raises the count to 1 and the second to 2, which arms
  // the expiry and turns the switch off. The login itself ends later, in
  // apply_armed_expiry_locked.
  if (expire_after > 0 && state_["issued_since_switch"].get<long long>() >= expire_after) {
    state_["expire_armed"] = true;
    state_["switches"]["session_expire_after"] = 0;
  }
  // A single save covers the number, the invoice, the buyer book and the expiry, so the file never
  // has one without the others.
  save_locked();
  return invoice;
}

// The handlers capture this, so the object must outlive the server. They take mutex_ themselves
// and call the _locked methods under it.
void TaxSite::register_routes(httplib::Server& server) {
  // --- pages ---
  server.Get("/", [this](const httplib::Request&, httplib::Response& res) {
    bool in;
    {
      std::lock_guard lock(mutex_);
      in = state_["logged_in"].get<bool>();
    }
    res.set_redirect(in ? "/portal/workbench" : "/login");
  });
  // Each page address gets the same document with a fresh copy of the state in it, so it must not
  // be cached.
  auto page = [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(page_html(), "text/html; charset=utf-8");
  };
  // The first path segment must be one of these words in full; /portal/workbench matches, /portals
  // does not.
  server.Get(R"(/(login|loginb|portal|invoice-business|blue-invoice-makeout|frames)(/.*)?)", page);

  // The pattern allows no slash, so a request can only name a single asset. An empty result from
  // the lookup is taken as not found.
  server.Get(R"(/static/([A-Za-z0-9_.-]+))", [](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    std::string_view body = taxsite_asset(name);
    if (body.empty()) {
      res.status = 404;
      return;
    }
    std::string type = "application/octet-stream";
    if (name.ends_with(".js"))
      type = "application/javascript; charset=utf-8";
    else if (name.ends_with(".css"))
      type = "text/css; charset=utf-8";
    else if (name.ends_with(".svg"))
      type = "image/svg+xml";
    res.set_content(std::string(body), type);
  });

  // --- the page's own API ---
  server.Get("/tax-api/state", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    json_reply(res, client_state_locked());
  });
  server.Post("/tax-api/login", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    // The login is one flag for the whole site, shared by all browsers that use it; there is no
    // session per visitor.
    state_["logged_in"] = true;
    save_locked();
    json_reply(res, Json{{"ok", true}});
  });
  server.Post("/tax-api/logout", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    state_["logged_in"] = false;
    save_locked();
    json_reply(res, Json{{"ok", true}});
  });
  // Asked by every page the site shows: a lost login becomes visible there.
  server.Get("/tax-api/session", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    // An armed expiry takes effect before the answer is built, so the page that asks is the first
    // to see the login gone.
    apply_armed_expiry_locked();
    json_reply(res, Json{{"logged_in", state_["logged_in"]}});
  });
  // The page's own end of the session, for the switches it carries out itself.
  server.Post("/tax-api/session/expire", [this](const httplib::Request& req, httplib::Response& res) {
    // Parsing needs no shared state and is done before the lock is taken.
    Json body = parse_body(req);
    std::lock_guard lock(mutex_);
    end_session_locked(json_text(body, "switch"));
    json_reply(res, Json{{"logged_in", false}});
  });
  server.Post("/tax-api/switch-entity", [this](const httplib::Request& req, httplib::Response& res) {
    Json body = parse_body(req);
    std::string name = json_text(body, "name");
    std::lock_guard lock(mutex_);
    // The page can only switch to a listed entity, and the name must match exactly; otherwise the
    // active one stays.
    for (const auto& e : state_["entities"]) {
      if (json_text(e, "name") == name) {
        state_["active_entity"] = name;
        save_locked();
        json_reply(res, Json{{"ok", true}, {"active_entity", name}});
        return;
      }
    }
    json_reply(res, Json{{"message", "没有可切换的该企业身份"}}, 400);
  });
  server.Post("/tax-api/trace", [this](const httplib::Request& req, httplib::Response& res) {
    Json body = parse_body(req);
    std::lock_guard lock(mutex_);
    // The trace_actions switch is not tested here: what the page sends is recorded in order of
    // arrival. A restart or a reset empties the list.
    trace_.push_back(Json{{"type", json_text(body, "type")}, {"target", json_text(body, "target")}});
    json_reply(res, Json{{"ok", true}});
  });
  server.Post("/tax-api/bank-prompt/snooze", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    // Holds across restarts, until a reset or the control route for the state sets it back.
    state_["bank_prompt_snoozed"] = true;
    save_locked();
    json_reply(res, Json{{"ok", true}});
  });
  server.Post("/tax-api/invoices", [this](const httplib::Request& req, httplib::Response& res) {
    // Sleeps before the lock is taken, so a slow answer delays this request without blocking the
    // others.
    if (long long ms = switch_ms("issue_delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    Json body = parse_body(req);
    std::string error;
    Json invoice;
    {
      std::lock_guard lock(mutex_);
      invoice = issue_locked(body, error);
    }
    // Runs after the lock is released, because switch_on takes it again. With issue_no_answer on,
    // the invoice is already stored when the 504 goes out, so a second attempt by the page issues
    // another invoice.
    if (invoice.is_null())
      json_reply(res, Json{{"message", error}}, error == SESSION_EXPIRED_MESSAGE ? 401 : 400);
    else if (switch_on("issue_no_answer"))
      json_reply(res, Json{{"message", "网关超时"}}, 504);  // read at issue time: no page reload needed
    else
      json_reply(res, invoice);
  });
  server.Get(R"(/tax-api/invoices/(\d{20})/pdf)", [this](const httplib::Request& req, httplib::Response& res) {
    std::string number = req.matches[1];
    // The login is checked after this delay, so a session that ends while the request waits leads
    // to a 401.
    if (long long ms = switch_ms("pdf_delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    Json invoice;
    {
      std::lock_guard lock(mutex_);
      if (!state_["logged_in"].get<bool>()) {
        json_reply(res, Json{{"message", SESSION_EXPIRED_MESSAGE}}, 401);
        return;
      }
      for (auto& inv : state_["invoices"]) {
        if (json_text(inv, "invoice_number") == number) {
          // Counted when the invoice is found, before the PDF is sent. The copy made next lets the
          // document be built without holding the lock.
          inv["downloads"] = inv.value("downloads", 0) + 1;
          invoice = inv;
          save_locked();
          // The PDF is served whole; the login is gone right after it.
          if (json_text(state_["switches"], "session_expire_on_result") == "after_download")
            end_session_locked("session_expire_on_result");
          break;
        }
      }
    }
    if (invoice.is_null()) {
      json_reply(res, Json{{"message", "发票不存在"}}, 404);
      return;
    }
    bool copy = req.has_param("copy");
    // A plain request gets a time stamp in the file name, one with a copy parameter gets the fixed
    // ending "_copy".
    std::string file = "dzfp_" + number + "_" + (copy ? std::string("copy") : stamp_compact()) + ".pdf";
    res.set_header("Content-Disposition", "attachment; filename=\"" + file + "\"");
    res.set_header("Cache-Control", "no-store");
    res.set_content(build_invoice_pdf(invoice), "application/pdf");
  });

  // --- control routes (loopback only) ---
  auto control = [](auto handler) {
    // Wraps a handler so that the address test runs first; a new control route has to be
    // registered through this wrapper to get it.
    return [handler](const httplib::Request& req, httplib::Response& res) {
      if (!loopback(req)) {
        json_reply(res, Json{{"message", "control routes answer loopback callers only"}}, 403);
        return;
      }
      handler(req, res);
    };
  };
  server.Get("/tax-control/invoices", control([this](const httplib::Request&, httplib::Response& res) {
               std::lock_guard lock(mutex_);
               json_reply(res, Json{{"invoices", state_["invoices"]}});
             }));
  server.Get("/tax-control/trace", control([this](const httplib::Request&, httplib::Response& res) {
               std::lock_guard lock(mutex_);
               json_reply(res, Json{{"actions", trace_}});
             }));
  server.Get("/tax-control/switches", control([this](const httplib::Request&, httplib::Response& res) {
               std::lock_guard lock(mutex_);
               json_reply(res, state_["switches"]);
             }));
  server.Post("/tax-control/switches", control([this](const httplib::Request& req, httplib::Response& res) {
                Json body = parse_body(req);
                std::lock_guard lock(mutex_);
                // Supplies both the accepted names and the value that a null in the request
                // restores.
                Json defaults = default_switches();
                for (auto& [key, value] : body.items()) {
                  if (!defaults.contains(key)) {
                    json_reply(res, Json{{"message", "unknown switch: " + key}}, 400);
                    return;
                  }
                  // Values are stored as sent, without a check of their type, which is why the
                  // readers of switches also cope with text.
                  state_["switches"][key] = value.is_null() ? defaults[key] : value;
                  // Setting this switch restarts its count and cancels an armed expiry, so the
                  // given number refers to invoices issued from now on.
                  if (key == "session_expire_after") {
                    state_["issued_since_switch"] = 0;
                    state_["expire_armed"] = false;
                  }
                }
                save_locked();
                json_reply(res, state_["switches"]);
              }));
  server.Get("/tax-control/state", control([this](const httplib::Request&, httplib::Response& res) {
               std::lock_guard lock(mutex_);
               json_reply(res, client_state_locked());
             }));
  server.Post("/tax-control/state", control([this](const httplib::Request& req, httplib::Response& res) {
                Json body = parse_body(req);
                std::lock_guard lock(mutex_);
                // Other members are ignored; switches and catalogue have routes of their own.
                // Values are taken over as sent, so an active entity need not be in the list.
                for (const char* key :
                     {"logged_in", "user_name", "entities", "active_entity", "bank_prompt_snoozed", "buyer_book"})
                  if (body.contains(key)) state_[key] = body[key];
                save_locked();
                json_reply(res, client_state_locked());
              }));
  server.Post("/tax-control/catalog", control([this](const httplib::Request& req, httplib::Response& res) {
                Json body = parse_body(req);
                std::lock_guard lock(mutex_);
                for (const auto& item : json_array_member(body, "items")) {
                  // Also skips entries that are not objects, since json_text gives "" for those,
                  // so the lines below can rely on an object.
                  if (json_text(item, "name").empty()) continue;
                  // A missing rate becomes 6%. A rate given as null or "" stays empty, and
                  // issue_line_locked then refuses the entry.
                  Json entry{{"name", json_text(item, "name")},
                             {"aliases", json_array_member(item, "aliases")},
                             {"rate", item.contains("rate") ? json_text(item, "rate") : std::string("6%")}};
                  bool replaced = false;
                  // An entry with the same name is replaced where it stands, which keeps the order
                  // of the catalogue; a new name goes to the end.
                  for (auto& existing : state_["catalog"]) {
                    if (json_text(existing, "name") == entry["name"]) {
                      existing = entry;
                      replaced = true;
                    }
                  }
                  if (!replaced) state_["catalog"].push_back(entry);
                }
                save_locked();
                json_reply(res, Json{{"catalog", state_["catalog"]}});
              }));
  // Back to defaults: switches, snooze, entity and invoices; logged_in as asked (default true).
  server.Post("/tax-control/reset", control([this](const httplib::Request& req, httplib::Response& res) {
                Json body = parse_body(req);
                std::lock_guard lock(mutex_);
                // The user name, the sequence and its base are not touched, so invoice numbers go
                // on counting after a reset instead of repeating. A fresh state file starts logged
                // out, whereas a reset logs in unless told otherwise.
                state_["switches"] = default_switches();
                state_["bank_prompt_snoozed"] = false;
                state_["entities"] = default_entities();
                state_["active_entity"] = "合肥星河信息科技有限公司";
                state_["catalog"] = default_catalog();
                state_["buyer_book"] = Json::object();
                state_["invoices"] = Json::array();
                trace_ = Json::array();
                state_["issued_since_switch"] = 0;
                state_["expire_armed"] = false;
                state_["logged_in"] = body.contains("logged_in") ? body["logged_in"].get<bool>() : true;
                save_locked();
                json_reply(res, client_state_locked());
              }));
}

}  // namespace

void register_taxsite_routes(httplib::Server& server, const std::filesystem::path& state_dir,
                             const std::string& tax_base_url) {
  // The routes hold the site for the life of the server.
  static std::vector<std::shared_ptr<TaxSite>> sites;
  // Guards the list when several servers are set up from different threads.
  static std::mutex sites_mutex;
  // Each call makes a site with its own state and mutex. Two sites on one state_dir would
  // overwrite each other's file, so each needs its own directory.
  auto site = std::make_shared<TaxSite>(state_dir, tax_base_url);
  site->register_routes(server);
  std::lock_guard lock(sites_mutex);
  // The handlers hold a bare pointer, and this static list is what keeps the site alive after the
  // function returns.
  sites.push_back(site);
}

}  // namespace kavori::sandbox
