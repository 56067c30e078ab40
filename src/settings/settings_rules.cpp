/*
 * Converts settings records into table rows and form fields, and form fields back into JSON
 * payloads or mail settings. The payload builders fill in the whole payload even when a check
 * fails and report the first failure as a warning, so the warning has to be looked at before the
 * payload is used. The mail functions translate between the provider as shown and as stored, and
 * all settle what counts as the official one through the same two constants. Nothing is kept
 * between calls.
 */
#include "settings/settings_rules.hpp"

#include "core/formatting.hpp"
#include "core/text.hpp"

#include <charconv>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>

namespace kavori::settings {

namespace {
const char* yes_no(int flag) { return flag ? "是" : "否"; }
}  // namespace

// A record counts by its own flag or by its id. Without the test for an empty id, a record that
// has none would match an empty default id.
bool is_default_subject(const SubjectRecord& subject, std::string_view default_subject_id) {
  return subject.is_default != 0 || (!subject.id.empty() && subject.id == default_subject_id);
}

std::string subject_radio_label(const SubjectRecord& subject) { return subject.name + "（" + subject.province + "）"; }

// The cells go by position, so their order is the column order. The first one follows the argument
// and not the record's own flag, which lets a caller pass the result of is_default_subject.
std::vector<std::string> subject_row(const SubjectRecord& s, bool is_default) {
  return {is_default ? "是" : "否", s.name,         s.tax_id,       s.province, s.bank_name,
          s.bank_account,           s.contact_name, s.contact_phone};
}

SubjectFields subject_fields_of(const SubjectRecord& s) {
  // Filled by position: the order must follow the members of SubjectFields, and swapping two texts
  // would still compile.
  return {s.name, s.province, s.bank_name, s.bank_account, s.tax_id, s.contact_name, s.contact_phone};
}

FormCheck build_subject_payload(const SubjectFields& f, const std::string& record_id) {
  FormCheck check;
  check.payload = Json{{"name", trim(f.name)},
                       {"province", trim(f.province)},
                       {"bank_name", trim(f.bank_name)},
                       {"bank_account", trim(f.bank_account)},
                       {"tax_id", trim(f.tax_id)},
                       {"contact_name", trim(f.contact_name)},
                       {"contact_phone", trim(f.contact_phone)}};
  // Without a record id the member is left out, not sent empty.
  if (!record_id.empty()) check.payload["public_id"] = record_id;
  // The table's order decides which warning shows: with province and bank name both blank, it is
  // the one for the province. Tax id and contact may stay empty.
  const std::pair<const char*, const char*> required[] = {
      {"name", "主体名称"}, {"province", "省份"}, {"bank_name", "开户银行"}, {"bank_account", "银行账号"}};
  for (const auto& [key, label] : required) {
    // The payload holds trimmed text, so a field of blanks alone fails too.
    if (check.payload[key].get<std::string>().empty()) {
      check.warning = std::string(label) + "不能为空";
      break;
    }
  }
  return check;
}

// A null record stands for a product not yet stored: unit, quantity and price get starting values,
// and the other fields keep the defaults of ProductFields.
ProductFields product_fields_of(const ProductRecord* p) {
  ProductFields f;
  if (!p) {
    f.unit = "项";
    f.default_quantity = "1";
    f.default_unit_price = "0";
    return f;
  }
  f.name = p->name;
  f.search_keyword = p->search_keyword;
  f.spec = p->spec;
  // Trimmed only for the test: a unit that is not blank reaches the form with its spaces, and
  // build_product_payload trims it later.
  f.unit = trim(p->unit).empty() ? "项" : p->unit;
  f.default_quantity = format_quantity_display(p->default_quantity);
  f.default_unit_price = format_decimal_display(p->default_unit_price);
  f.allow_quantity_edit = p->allow_quantity_edit != 0;
  f.allow_price_edit = p->allow_price_edit != 0;
  f.allow_amount_edit = p->allow_amount_edit != 0;
  return f;
}

std::vector<std::string> product_row(const ProductRecord& p) {
  return {p.name,
          p.search_keyword,
          p.spec,
          p.unit,
          format_quantity_display(p.default_quantity),
          format_decimal_display(p.default_unit_price),
          yes_no(p.allow_quantity_edit),
          yes_no(p.allow_price_edit),
          yes_no(p.allow_amount_edit)};
}

FormCheck build_product_payload(const ProductFields& f, const std::string& record_id) {
  FormCheck check;
  check.payload = Json{{"name", trim(f.name)},
                       {"search_keyword", trim(f.search_keyword)},
                       {"spec", trim(f.spec)},
                       {"unit", trim(f.unit)},
                       {"default_quantity", trim(f.default_quantity)},
                       {"default_unit_price", trim(f.default_unit_price)},
                       {"allow_quantity_edit", f.allow_quantity_edit},
                       {"allow_price_edit", f.allow_price_edit},
                       {"allow_amount_edit", f.allow_amount_edit}};
  if (!record_id.empty()) check.payload["public_id"] = record_id;
  // One warning at a time, the name first. Unit, quantity and price are passed on unchecked.
  if (check.payload["name"].get<std::string>().empty())
    check.warning = "商品名称不能为空";
  else if (check.payload["search_keyword"].get<std::string>().empty())
    check.warning = "税局搜索关键词不能为空";
  return check;
}

std::vector<std::string> qrcode_row(const QrcodeRecord& q) {
  return {q.name, q.invoice_subject_name, q.default_product_name, q.allow_buyer_email_blank ? "允许" : "必须填写",
          q.scan_url};
}

// Falls back to 0 when the name is not found, even for an empty list, so the result does not prove
// a match. Among equal names the first one wins.
int initial_choice(const std::vector<std::string>& names, const std::string& wanted) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == wanted) return static_cast<int>(i);
  return 0;
}

FormCheck build_qrcode_payload(const QrcodeFields& f, const std::string& record_id,
                               const std::vector<SubjectRecord>& subjects, const std::vector<ProductRecord>& products) {
  FormCheck check;
  // The form holds the subject and the product by name while the payload carries ids, which is why
  // both record lists are needed here.
  check.payload = Json{{"name", trim(f.name)},
                       {"invoice_subject_id", id_for_name(subjects, f.subject_name)},
                       {"default_product_id", id_for_name(products, f.product_name)},
                       {"allow_buyer_email_blank", f.allow_buyer_email_blank}};
  if (!record_id.empty()) check.payload["public_id"] = record_id;
  if (check.payload["name"].get<std::string>().empty()) check.warning = "二维码名称不能为空";
  return check;
}

std::string qrcode_png_name(const QrcodeRecord& q) { return q.name + ".png"; }

std::string with_png_extension(const std::string& path) {
  // Any extension counts, not just .png: "code" becomes "code.png", while "code.jpg" stays as it
  // is.
  return std::filesystem::path(path).has_extension() ? path : path + ".png";
}

// The choice must match a preset exactly; without a match email_form_for_choice falls back on the
// server and port of the stored profile.
std::optional<SmtpPreset> smtp_preset(std::string_view choice) {
  for (const SmtpPreset& p : smtp_presets)
    if (choice == p.choice) return p;
  return std::nullopt;
}

// Accepts the shown label as well as the stored value, so it can be asked about text from either
// side.
bool is_official_choice(std::string_view choice) {
  const std::string c = trim(choice);
  return c == OFFICIAL_EMAIL_PROVIDER_LABEL || c == OFFICIAL_EMAIL_PROVIDER;
}

std::string provider_of_choice(std::string_view choice) {
  return is_official_choice(choice) ? std::string(OFFICIAL_EMAIL_PROVIDER) : trim(choice);
}

// The way back from provider_of_choice. An empty provider also shows as the official one, so a
// configuration without a provider gets a label.
std::string choice_of_provider(std::string_view provider) {
  const std::string p = trim(provider);
  return p.empty() || p == OFFICIAL_EMAIL_PROVIDER ? std::string(OFFICIAL_EMAIL_PROVIDER_LABEL) : p;
}

// Three outcomes: a blank choice asks for no change to the form, the official provider disables it
// without reading the store, and any other choice fills it from the profile saved under that
// choice.
EmailFormState email_form_for_choice(const ClientStore& store, std::string_view choice) {
  EmailFormState state;
  const std::string c(choice);
  if (trim(c).empty()) {
    state.change = false;
    return state;
  }
  if (is_official_choice(c)) {
    state.enabled = false;
    return state;
  }
  const EmailConfigRecord profile = store.load_email_profile(c);
  state.address = profile.email_address;
  state.password = profile.email_password;
  // A preset's server and port take the place of the saved ones; address and password come from
  // the profile either way.
  if (auto preset = smtp_preset(c)) {
    state.server = preset->server;
    state.port = std::to_string(preset->port);
  } else {
    // Custom and unknown providers keep their own server and port.
    state.server = profile.email_smtp_server;
    state.port = profile.email_smtp_port;
  }
  return state;
}

// The password is the one text kept as typed, since blanks may be part of it. SSL is set on
// whatever the form holds.
EmailConfigRecord email_config_from_form(const EmailForm& form) {
  return {.email_provider = provider_of_choice(form.choice),
          .email_address = trim(form.address),
          .email_password = form.password,
          .email_smtp_server = trim(form.server),
          .email_smtp_port = trim(form.port),
          .email_use_ssl = "1"};
}

EmailConfigSave email_save_from_form(const EmailForm& form) {
  const std::string provider = provider_of_choice(form.choice);
  // Returns early so that an address, password or server still in the form does not go along with
  // the official provider.
  if (provider == OFFICIAL_EMAIL_PROVIDER) return {.provider = provider, .use_ssl = true};
  return {.provider = provider,
          .email = trim(form.address),
          .password = form.password,
          .smtp_server = trim(form.server),
          .smtp_port = trim(form.port),
          .use_ssl = true};
}

// Failures thrown as standard exceptions, a bad port among them, come back as an unsuccessful
// result with the reason in its text, so callers have one way to handle them.
SendResult send_form_test_email(const EmailConfigRecord& config, const std::string& recipient,
                                const SmtpOptions& options) {
  try {
    const std::string port_text = trim(config.email_smtp_port);
    int port = DEFAULT_SMTP_PORT;
    // An empty port keeps the default and is no error.
    if (!port_text.empty()) {
      const char* end = port_text.data() + port_text.size();
      auto [ptr, ec] = std::from_chars(port_text.data(), end, port);
      // Both tests are needed: "465x" parses as 465 without an error but stops before the end,
      // while a number too large for int is reported through ec.
      if (ec != std::errc() || ptr != end) throw std::invalid_argument("端口不是整数: " + port_text);
    }
    return send_test_email(trim(recipient),
                           {.smtp_server = config.email_smtp_server,
                            .smtp_port = port,
                            .sender_email = config.email_address,
                            .sender_password = config.email_password,
                            .use_ssl = true},
                           options);
  } catch (const std::exception& e) {
    return {false, std::string("检测异常: ") + e.what()};
  }
}

// The count may come as an integer, a fraction or a text: 12, 12.7 and "12" all give 12. A missing
// count, a null or a text that does not start with a number gives 0.
std::string official_quota_text(const Json& quota) {
  long long remaining = 0;
  if (quota.is_object() && quota.contains("remaining_count")) {
    const Json& v = quota["remaining_count"];
    if (v.is_number_integer())
      remaining = v.get<long long>();
    else if (v.is_number())
      remaining = static_cast<long long>(v.get<double>());
    else if (v.is_string())
      remaining = std::atoll(v.get<std::string>().c_str());
  }
  return "官方邮件代发可用，剩余 " + std::to_string(remaining) + " 封。";
}

}  // namespace kavori::settings
