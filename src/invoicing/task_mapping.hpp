#pragma once
// From an invoice task to the two maps the tax-site steps consume: the form
// data typed into the invoice form and the merchant config (which entity to
// act as, which product to pick). Also the tax-site URL the browser opens.
#include "core/json.hpp"

#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kavori {

class ClientStore;
struct TaskRecord;
struct TaxConfig;

// One detail row of the invoice form.
struct RpaLine {
  std::string project_name;        // typed into the project cell
  std::string shousuo_guanjianci;  // exact suggestion to pick (tax-classified name)
  std::string guige_xinghao;
  std::string danwei;
  std::string shuliang;
  std::string danjia;
  std::string jine;

  Json to_json() const;
  friend bool operator==(const RpaLine&, const RpaLine&) = default;
};

// Values typed into the invoice form; the keys are the tax-site steps' own.
// The flat line members repeat the first line.
struct RpaFormData {
  std::string renwu_id;
  std::string client_name;
  std::string tax_id;
  std::string email;
  std::string project_name;
  std::string guige_xinghao;
  std::string danwei;
  std::string shuliang;
  std::string danjia;
  std::string jine;
  std::string merchant_name;
  std::string merchant_bank_name;
  std::string merchant_bank_account;
  std::string note;
  std::vector<RpaLine> lines;  // every line in order, at least one
  std::string total_amount;    // what the form's total must come to ("" when unknown)

  Json to_json() const;  // the keys in the order above
  friend bool operator==(const RpaFormData&, const RpaFormData&) = default;
};

struct MerchantProduct {
  std::string shangpin_jiancheng;  // product name typed into the project cell
  std::string shousuo_guanjianci;  // exact suggestion to pick (tax-classified name)
  std::string guige_xinghao;
  std::string danwei;
  friend bool operator==(const MerchantProduct&, const MerchantProduct&) = default;
};

struct MerchantConfig {
  std::string shanghu_ming;  // the invoicing entity to switch to
  std::vector<MerchantProduct> shangpin_list;

  Json to_json() const;
  friend bool operator==(const MerchantConfig&, const MerchantConfig&) = default;
};

// Accept the flat task record of the store as well as the service's nested
// shape (id, buyer{name,tax_id,email}, invoice_subject{name,bank_name,
// bank_account}); flat members win. Every line of items becomes a form line
// (a task without lines gets one line of defaults) and a merchant product.
// Missing, null, empty-text, zero and false members count as absent.
RpaFormData task_to_rpa_data(const Json& task);
RpaFormData task_to_rpa_data(const TaskRecord& task);
MerchantConfig task_to_merchant_config(const Json& task);
MerchantConfig task_to_merchant_config(const TaskRecord& task);

// Quantity text for the form: "" gives "1"; a number without trailing zeros
// and without exponent ("100.00" -> "100", "0.1250" -> "0.125"); other text
// unchanged (trimmed).
std::string format_rpa_quantity(std::string_view value);
// Held to exactly Json, so that text arguments are not ambiguous.
template <class T>
requires std::same_as<T, Json> std::string format_rpa_quantity(const T& value) {
  return format_rpa_quantity(std::string_view(json_value_text(value)));
}

// The last run of 10 or more digits in the file's base name without
// extension; "" when there is none.
std::string invoice_number_from_path(std::string_view path_utf8);

// The tax site to open: the saved configuration when it has a URL; else the
// province of the chosen subject (subject_id, else the default subject
// setting, else the subject flagged default, else the only one) or the saved
// province, with its URL from the region cache, refreshed once through
// fetch_regions when the cache lacks it. A complete pair is saved. Errors of
// fetch_regions propagate.
using FetchRegions = std::function<Json()>;
TaxConfig resolve_browser_tax_config(const ClientStore& store, std::string_view subject_id = "",
                                     const FetchRegions& fetch_regions = {});

}  // namespace kavori
