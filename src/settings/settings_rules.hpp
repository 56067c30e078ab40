#pragma once
// What the settings pages show and send, decided without widgets: navigation
// order, table rows, dialog starting values, the payloads of the subject,
// product and QR code dialogs with their required-field checks, and the
// e-mail provider rules (presets, per-provider profiles, the form's config).
#include "core/json.hpp"
#include "mail/email_sender.hpp"
#include "store/client_store.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavori::settings {

struct PageItem {
  const char* key;
  const char* label;
};
// Navigation order; the profile page is always last.
inline constexpr std::array<PageItem, 5> settings_nav_items = {{
    {"basic", "基础设置"},
    {"products", "商品设置"},
    {"qrcodes", "二维码设置"},
    {"sync", "同步与设备"},
    {"profile", "资料/密码"},
}};

// A dialog's outcome: the payload to send, or the warning text to show.
struct FormCheck {
  Json payload = Json::object();
  std::string warning;
  bool ok() const { return warning.empty(); }
};

// ---- subjects ----------------------------------------------------------------

bool is_default_subject(const SubjectRecord& subject, std::string_view default_subject_id);
// "{name}（{province}）"
std::string subject_radio_label(const SubjectRecord& subject);
// Texts of the subject table's row, in column order.
std::vector<std::string> subject_row(const SubjectRecord& subject, bool is_default);

struct SubjectFields {
  std::string name, province, bank_name, bank_account, tax_id, contact_name, contact_phone;
};
SubjectFields subject_fields_of(const SubjectRecord& subject);
// Trimmed fields plus public_id when editing; the first empty required field
// ("主体名称", "省份", "开户银行", "银行账号") gives "{label}不能为空".
FormCheck build_subject_payload(const SubjectFields& fields, const std::string& record_id);

// ---- products ------------------------------------------------------------------

struct ProductFields {
  std::string name, search_keyword, spec, unit, default_quantity, default_unit_price;
  bool allow_quantity_edit = true, allow_price_edit = true, allow_amount_edit = true;
};
// Starting values of the product dialog; nullptr for a new product.
ProductFields product_fields_of(const ProductRecord* record);
std::vector<std::string> product_row(const ProductRecord& product);
FormCheck build_product_payload(const ProductFields& fields, const std::string& record_id);

// ---- QR codes -----------------------------------------------------------------

std::vector<std::string> qrcode_row(const QrcodeRecord& qrcode);
// Index of the wanted name among names, else 0 (the first entry).
int initial_choice(const std::vector<std::string>& names, const std::string& wanted);
// The id of the entry with that name; the later one wins when two share it.
template <typename Record>
std::string id_for_name(const std::vector<Record>& records, const std::string& name) {
  std::string id;
  for (const Record& r : records)
    if (r.name == name) id = r.id;
  return id;
}
struct QrcodeFields {
  std::string name, subject_name, product_name;
  bool allow_buyer_email_blank = false;
};
FormCheck build_qrcode_payload(const QrcodeFields& fields, const std::string& record_id,
                               const std::vector<SubjectRecord>& subjects, const std::vector<ProductRecord>& products);
// "{name}.png"
std::string qrcode_png_name(const QrcodeRecord& qrcode);
// The chosen path with ".png" added when it has no extension.
std::string with_png_extension(const std::string& path);

// ---- e-mail ---------------------------------------------------------------------

// The drop-down's entries, in order.
inline constexpr std::array<const char*, 5> email_provider_choices = {"官方邮件代发", "126", "163", "qq", "自定义"};
inline constexpr const char* CUSTOM_EMAIL_PROVIDER = "自定义";

struct SmtpPreset {
  const char* choice;
  const char* server;
  int port;
};
// Each provider's published SSL SMTP host.
inline constexpr std::array<SmtpPreset, 3> smtp_presets = {{
    {"126", "smtp.126.com", 465},
    {"163", "smtp.163.com", 465},
    {"qq", "smtp.qq.com", 465},
}};
std::optional<SmtpPreset> smtp_preset(std::string_view choice);

bool is_official_choice(std::string_view choice);
// `official` for the official channel, else the choice trimmed.
std::string provider_of_choice(std::string_view choice);
// The drop-down text of a stored provider ("" counts as official).
std::string choice_of_provider(std::string_view provider);

// The four fields as they should look after choosing a provider.
struct EmailFormState {
  bool change = true;  // false: leave the form as it is (empty choice)
  bool enabled = true;
  std::string server, port, address, password;
};
EmailFormState email_form_for_choice(const ClientStore& store, std::string_view choice);

// The values on screen.
struct EmailForm {
  std::string choice, address, password, server, port;
};
EmailConfigRecord email_config_from_form(const EmailForm& form);
EmailConfigSave email_save_from_form(const EmailForm& form);
// Sends the test message with the form's values; a port that is no number
// (or any other failure to make the call) gives "检测异常: {error}".
SendResult send_form_test_email(const EmailConfigRecord& config, const std::string& recipient,
                                const SmtpOptions& options = {});
// "官方邮件代发可用，剩余 {remaining_count} 封。"
std::string official_quota_text(const Json& quota);

}  // namespace kavori::settings
