/*
 * Turns reference records and editor input into product lines, and the finished form into the
 * payload that creates the task. Record members are read as trimmed text, some with a fallback
 * key, so records of differing shape take the same path. Line numbers come from the shared invoice
 * arithmetic; prices and amounts may stay empty while editing, because positivity is checked only
 * when build_manual_task_payload has the lines normalised. Complaints are thrown, and the first
 * one ends the build.
 */
#include "manual/entry_rules.hpp"

#include "core/decimal.hpp"
#include "core/text.hpp"

namespace kavori::manual {
namespace {

std::string trimmed(const Json& record, std::string_view key) { return trim(json_text(record, key)); }

// Text that does not parse arrives as nullopt and counts as not positive, like zero.
bool is_positive(const std::optional<Decimal>& d) { return d && d->is_positive(); }

}  // namespace

std::string manual_entry_record_id(const Json& record) {
  std::string id = trimmed(record, "id");
  return id.empty() ? trimmed(record, "public_id") : id;
}

std::string manual_entry_product_label(const Json& product) {
  std::string name = trimmed(product, "name");
  return name.empty() ? trimmed(product, "product_name") : name;
}

bool manual_entry_flag(const Json& record, std::string_view key) {
  if (!record.is_object()) return false;
  auto it = record.find(key);
  if (it == record.end()) return false;
  const Json& v = *it;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  // Text is tested for being non-empty, not parsed, so "0" counts as set.
  if (v.is_string()) return !v.get<std::string>().empty();
  return false;
}

std::string manual_entry_default_product_for_subject(std::string_view subject_id, const Json& qrcodes,
                                                     const Json& products) {
  const std::string wanted = trim(subject_id);
  if (qrcodes.is_array()) {
    for (const Json& q : qrcodes) {
      if (!q.is_object() || trimmed(q, "invoice_subject_id") != wanted) continue;
      std::string product_id = trimmed(q, "default_product_id");
      // A bound QR code without a default product is passed over: if the subject's first code
      // names none and its second names "7", the answer is "7".
      if (!product_id.empty()) return product_id;
    }
  }
  if (products.is_array()) {
    for (const Json& p : products)
      if (p.is_object()) return manual_entry_record_id(p);
  }
  return "";
}

InvoiceLine manual_entry_line_from_product(const Json& product, const Json& amount) {
  InvoiceLine line;
  line.product_id = manual_entry_record_id(product);
  if (line.product_id.empty()) line.product_id = trimmed(product, "product_id");

  std::string quantity = trimmed(product, "default_quantity");
  if (quantity.empty()) quantity = trimmed(product, "quantity");
  if (quantity.empty()) quantity = "1";

  std::string price_text = trimmed(product, "unit_price");
  if (price_text.empty()) price_text = trimmed(product, "default_unit_price");
  const std::optional<Decimal> price = Decimal::parse(price_text);
  const std::optional<Decimal> given_amount = Decimal::parse(json_value_text(amount));

  // The product's price wins over a given amount: quantity 2, price 50 and amount 80 drop the 80
  // and compute from 2 and 50.
  if (is_positive(price)) {
    const LineAmounts a = recalculate_invoice_line(quantity, price_text, "");
    line.quantity = a.quantity;
    line.unit_price = a.unit_price;
    line.amount = a.amount;
  } else if (is_positive(given_amount)) {
    // The price is passed empty so that it is derived from the amount; a product price of 0 is
    // replaced this way too.
    const LineAmounts a = recalculate_invoice_line(quantity, "", json_value_text(amount));
    line.quantity = a.quantity;
    line.unit_price = a.unit_price;
    line.amount = a.amount;
  } else {
    // Neither number is usable, so price and amount stay unset, and saving refuses the line until
    // they are filled in.
    line.quantity = format_quantity_display(quantity);
  }
  line.product_name = manual_entry_product_label(product);
  line.search_keyword = trimmed(product, "search_keyword");
  line.spec = trimmed(product, "spec");
  line.unit = trimmed(product, "unit");
  if (line.unit.empty()) line.unit = "项";
  return line;
}

InvoiceLine manual_entry_edited_line(const Json& product, const std::string& spec, const std::string& unit,
                                     const std::string& quantity, const std::string& unit_price,
                                     const std::string& amount) {
  // Spec, unit and numbers come from the typed text, so the product's own defaults play no part
  // here.
  const LineAmounts a = recalculate_invoice_line(quantity, unit_price, amount);
  InvoiceLine line;
  line.product_id = manual_entry_record_id(product);
  line.product_name = manual_entry_product_label(product);
  line.search_keyword = trimmed(product, "search_keyword");
  line.spec = trim(spec);
  line.unit = trim(unit);
  if (line.unit.empty()) line.unit = "项";
  line.quantity = a.quantity;
  line.unit_price = a.unit_price;
  line.amount = a.amount;
  return line;
}

NormalizedLines normalize_manual_entry_items(const std::vector<InvoiceLine>& lines) {
  NormalizedLines normalized = normalize_task_edit_items(lines);
  // Tested after normalising, so the check covers what would be sent rather than the rows of the
  // table.
  if (normalized.items.empty()) throw ManualEntryValidationError("请至少添加一条商品明细。");
  for (const InvoiceLine& line : normalized.items) {
    if (!is_positive(Decimal::parse(line.unit_price))) throw ManualEntryValidationError("商品明细单价必须大于 0。");
    if (!is_positive(Decimal::parse(line.amount))) throw ManualEntryValidationError("商品明细金额必须大于 0。");
  }
  return normalized;
}

std::string manual_entry_total_text(const std::vector<InvoiceLine>& lines) {
  try {
    // Skips the above-zero checks of normalize_manual_entry_items, since a total is also shown for
    // a form still being filled in; a standard exception from the normalisation becomes "0.00".
    return normalize_task_edit_items(lines).total;
  } catch (const std::exception&) {
    return EMPTY_TOTAL;
  }
}

Json build_manual_task_payload(const ManualEntryForm& form) {
  if (!form.subject.is_object()) throw ManualEntryValidationError("请选择开票主体。");
  if (!form.default_product.is_object()) throw ManualEntryValidationError("请选择默认商品。");
  const std::string buyer_name = trim(form.buyer_name);
  if (buyer_name.empty()) throw ManualEntryValidationError("请填写购方名称。");
  const std::string tax_id = trim(form.buyer_tax_id);
  if (tax_id.empty()) throw ManualEntryValidationError("请填写纳税人识别号。");
  const NormalizedLines normalized = normalize_manual_entry_items(form.lines);

  const std::string ai_job_id = trim(form.ai_job_id);
  // Total and items come from the same normalised lines, so they belong together; e-mail and note
  // may be empty.
  Json payload = {
      {"invoice_subject_id", manual_entry_record_id(form.subject)},
      {"default_product_id", manual_entry_record_id(form.default_product)},
      {"buyer_name", buyer_name},
      {"buyer_tax_id", tax_id},
      {"buyer_email", trim(form.buyer_email)},
      {"total_amount", normalized.total},
      {"items", normalized.items_json()},
      {"source", ai_job_id.empty() ? MANUAL_SOURCE : AI_SOURCE},
      {"note", trim(form.note)},
  };
  // Present only together with AI_SOURCE: both depend on the trimmed id, so a blank id counts as
  // manual entry.
  if (!ai_job_id.empty()) payload["ai_log_id"] = ai_job_id;
  return payload;
}

}  // namespace kavori::manual
