/*
 * Turns one invoice task, held as JSON, into the values typed into the tax site's form and into
 * the entity and products to pick there. Both conversions build a TaskView over the task and send
 * its lines through the same form_line(), so the form and the product list agree in order and
 * defaults. Lookups go through first_text(), which takes the first source that holds a real value,
 * the flat member before the nested one. Apart from that, the code finds an invoice number in a
 * file name and settles which tax site the browser opens, reading and updating the store on the
 * way.
 */
#include "invoicing/task_mapping.hpp"

#include "core/decimal.hpp"
#include "core/formatting.hpp"
#include "core/text.hpp"
#include "store/client_store.hpp"

#include <optional>

namespace kavori {

namespace {

// Missing, null, "", 0, false and empty containers all mean "no value".
bool is_absent(const Json& v) {
  if (v.is_null() || v.is_discarded()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() == 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// The pointer leads into object, which must outlive it. A member that is there but empty gives
// null like a missing one, and that is what lets first_text() move on to its next source.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || is_absent(*it)) return nullptr;
  return &*it;
}

// Text of the first present member among (object, key) pairs, else fallback.
std::string first_text(std::initializer_list<std::pair<const Json*, std::string_view>> sources,
                       std::string_view fallback = "") {
  for (const auto& [object, key] : sources)
    if (object)
      if (const Json* v = member(*object, key)) return json_value_text(*v);
  return std::string(fallback);
}

// The lines of a task: the map members of items in order; a task without
// any gets one empty line, whose members all take their defaults.
std::vector<Json> task_lines(const Json& task) {
  std::vector<Json> lines;
  if (const Json* items = member(task, "items"); items && items->is_array())
    for (const auto& line : *items)
      if (line.is_object()) lines.push_back(line);
  if (lines.empty()) lines.push_back(Json::object());
  return lines;
}

// Holds the task by reference, so a view must not outlive the Json it was made from; buyer,
// subject and lines are its own copies. The constructor fills lines through task_lines(), so there
// is at least one.
struct TaskView {
  const Json& task;
  Json buyer;
  Json subject;
  std::vector<Json> lines;

  explicit TaskView(const Json& t)
      : task(t),
        buyer(json_object_member(t, "buyer")),
        subject(json_object_member(t, "invoice_subject")),
        lines(task_lines(t)) {}

  std::string subject_name() const { return first_text({{&task, "invoice_subject_name"}, {&subject, "name"}}); }

  // A lone line falls back on the task's total for its price and amount; in
  // a task of several lines that total belongs to all of them, so a line
  // lacking one of the two takes it from the other.
  RpaLine form_line(const Json& line) const {
    RpaLine l;
    l.project_name = first_text({{&line, "product_name"}});
    l.shousuo_guanjianci = first_text({{&line, "search_keyword"}}, l.project_name);
    l.guige_xinghao = first_text({{&line, "spec"}});
    l.danwei = first_text({{&line, "unit"}}, "项");
    // The raw quantity is kept beside the formatted one because the calculations below work from
    // it, not from the display text.
    const std::string quantity = first_text({{&line, "quantity"}}, "1");
    l.shuliang = format_rpa_quantity(quantity);
    l.danjia = first_text({{&line, "unit_price"}});
    l.jine = first_text({{&line, "amount"}});
    if (lines.size() == 1) {
      if (l.danjia.empty()) l.danjia = first_text({{&task, "total_amount"}});
      if (l.jine.empty()) l.jine = first_text({{&task, "total_amount"}});
    } else if (l.danjia.empty() && !l.jine.empty()) {
      // The empty argument stands for the value to be derived. When a line has neither price nor
      // amount, both stay empty.
      l.danjia = recalculate_invoice_line(quantity, "", l.jine).unit_price;
    } else if (l.jine.empty() && !l.danjia.empty()) {
      l.jine = recalculate_invoice_line(quantity, l.danjia, "").amount;
    }
    return l;
  }

  // The task's total; without one, the sum of the line amounts when every
  // line has one.
  std::string total(const std::vector<RpaLine>& form_lines) const {
    std::string given = first_text({{&task, "total_amount"}});
    if (!given.empty()) return given;
    Decimal sum;
    for (const auto& l : form_lines) {
      auto amount = Decimal::parse(l.jine);
      // One amount that cannot be read makes the whole total unknown; a sum of only some lines
      // would pass for the task's real total.
      if (!amount) return "";
      sum += *amount;
    }
    // Rounded once, after adding, so that rounding differences of single lines do not pile up.
    // Amounts of 10.10 and 20.25 give 30.35.
    return format_decimal_display(sum.round_to_cents());
  }
};

}  // namespace

Json RpaLine::to_json() const {
  Json j = Json::object();
  j["project_name"] = project_name;
  j["shousuo_guanjianci"] = shousuo_guanjianci;
  j["guige_xinghao"] = guige_xinghao;
  j["danwei"] = danwei;
  j["shuliang"] = shuliang;
  j["danjia"] = danjia;
  j["jine"] = jine;
  return j;
}

Json RpaFormData::to_json() const {
  Json j = Json::object();
  j["renwu_id"] = renwu_id;
  j["client_name"] = client_name;
  j["tax_id"] = tax_id;
  j["email"] = email;
  j["project_name"] = project_name;
  j["guige_xinghao"] = guige_xinghao;
  j["danwei"] = danwei;
  j["shuliang"] = shuliang;
  j["danjia"] = danjia;
  j["jine"] = jine;
  j["merchant_name"] = merchant_name;
  j["merchant_bank_name"] = merchant_bank_name;
  j["merchant_bank_account"] = merchant_bank_account;
  j["note"] = note;
  Json list = Json::array();
  for (const auto& l : lines) list.push_back(l.to_json());
  j["lines"] = std::move(list);
  j["total_amount"] = total_amount;
  return j;
}

Json MerchantConfig::to_json() const {
  Json list = Json::array();
  for (const auto& p : shangpin_list) {
    Json e = Json::object();
    e["shangpin_jiancheng"] = p.shangpin_jiancheng;
    e["shousuo_guanjianci"] = p.shousuo_guanjianci;
    e["guige_xinghao"] = p.guige_xinghao;
    e["danwei"] = p.danwei;
    list.push_back(std::move(e));
  }
  Json j = Json::object();
  j["shanghu_ming"] = shanghu_ming;
  j["shangpin_list"] = std::move(list);
  return j;
}

std::string format_rpa_quantity(std::string_view value) {
  std::string_view text = trim_view(value);
  // Text of blanks alone counts as empty too and gives "1".
  if (text.empty()) return "1";
  return format_quantity_display(text);
}

RpaFormData task_to_rpa_data(const Json& task) {
  TaskView t(task);
  RpaFormData d;
  // The order of the pairs is the precedence: the flat member first, the service's nested one only
  // when the flat one is absent.
  d.renwu_id = first_text({{&task, "task_id"}, {&task, "id"}});
  d.client_name = first_text({{&task, "buyer_name"}, {&t.buyer, "name"}});
  d.tax_id = first_text({{&task, "buyer_tax_id"}, {&t.buyer, "tax_id"}});
  d.email = first_text({{&task, "buyer_email"}, {&t.buyer, "email"}});
  for (const auto& line : t.lines) d.lines.push_back(t.form_line(line));
  // front() needs a line, and task_lines() provides one even for a task without items. The
  // reference stays valid because d.lines does not grow after this point.
  const RpaLine& first = d.lines.front();
  d.project_name = first.project_name;
  d.guige_xinghao = first.guige_xinghao;
  d.danwei = first.danwei;
  d.shuliang = first.shuliang;
  d.danjia = first.danjia;
  d.jine = first.jine;
  // Must come after the lines are built: without a total in the task it is summed from their
  // amounts.
  d.total_amount = t.total(d.lines);
  d.merchant_name = t.subject_name();
  d.merchant_bank_name = first_text({{&task, "invoice_subject_bank_name"}, {&t.subject, "bank_name"}});
  d.merchant_bank_account = first_text({{&task, "invoice_subject_bank_account"}, {&t.subject, "bank_account"}});
  d.note = json_text(task, "note");
  return d;
}

MerchantConfig task_to_merchant_config(const Json& task) {
  TaskView t(task);
  MerchantConfig c;
  c.shanghu_ming = t.subject_name();
  // One product for each line, in line order and without merging equal ones, so entry n here
  // belongs to form line n of task_to_rpa_data().
  for (const auto& line : t.lines) {
    const RpaLine l = t.form_line(line);
    c.shangpin_list.push_back(MerchantProduct{l.project_name, l.shousuo_guanjianci, l.guige_xinghao, l.danwei});
  }
  return c;
}

// The temporary Json lives until the call returns, which is long enough for the reference inside
// TaskView; the result holds copies only.
RpaFormData task_to_rpa_data(const TaskRecord& task) { return task_to_rpa_data(to_json(task)); }
MerchantConfig task_to_merchant_config(const TaskRecord& task) { return task_to_merchant_config(to_json(task)); }

// Both kinds of slash separate folders, so Windows paths work on any platform.
// "C:\out\12345678901234567890_20240501.pdf" gives the 20 digits: the date after them is a run of
// 8 and too short to count.
std::string invoice_number_from_path(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Base name without its (last) extension; a leading dot alone is no extension.
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  std::string last;
  std::size_t i = 0;
  while (i < name.size()) {
    if (name[i] < '0' || name[i] > '9') {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
    // A later run that is long enough replaces an earlier one, so the last one wins.
    if (i - start >= 10) last.assign(name.substr(start, i - start));
  }
  return last;
}

TaxConfig resolve_browser_tax_config(const ClientStore& store, std::string_view subject_id,
                                     const FetchRegions& fetch_regions) {
  TaxConfig saved = store.load_tax_config();
  // A saved URL settles the matter at once; subjects, region cache and service are not touched.
  if (!saved.tax_url.empty()) return saved;

  std::vector<SubjectRecord> subjects = store.list_cached_subjects();
  std::string wanted = trim(subject_id);
  if (wanted.empty()) wanted = trim(store.get_setting("default_subject_id"));
  const SubjectRecord* chosen = nullptr;
  if (!wanted.empty())
    for (const auto& s : subjects)
      if (s.id == wanted) {
        chosen = &s;
        break;
      }
  // Also reached when the wanted id matches no cached subject: an outdated id falls through to the
  // flagged subject instead of failing.
  if (!chosen)
    for (const auto& s : subjects)
      if (s.is_default) {
        chosen = &s;
        break;
      }
  if (!chosen && subjects.size() == 1) chosen = &subjects.front();

  std::string province = chosen ? trim(chosen->province) : std::string();
  // Covers both no chosen subject and a chosen one without a province.
  if (province.empty()) province = trim(saved.province);

  std::string url = store.get_cached_tax_url(province);
  // The service is asked only when there is a province to look up and the caller gave a way to
  // ask. The fetched regions go into the cache first, so the second lookup reads them from there.
  if (url.empty() && !province.empty() && fetch_regions) {
    store.sync_tax_regions(fetch_regions());
    url = store.get_cached_tax_url(province);
  }
  // Half a pair is returned but not saved. Once a pair with a URL is stored, the next call ends at
  // the first check.
  if (!province.empty() && !url.empty()) store.save_tax_config(province, url);
  return TaxConfig{province, url};
}

}  // namespace kavori
