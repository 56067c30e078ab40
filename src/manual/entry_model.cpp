/*
 * Keeps the subject, default product, product lines and buyer suggestions of the form in step with
 * the reference lists. Choices are stored as trimmed text and resolved to records when read, so
 * names and labels are accepted only once apply_lists has filled the lists. The subject proposes
 * the product, and the product gives the first line. Buyer answers are matched against the last
 * query begun, and payload hands the resolved records, lines and remembered job id to the rules
 * for checking.
 */
#include "manual/entry_model.hpp"

#include "core/text.hpp"

#include <algorithm>

namespace kavori::manual {
namespace {

Json array_or_empty(const Json& list) { return list.is_array() ? list : Json::array(); }

// The first record of the list for which key_of gives key (null if none).
template <class KeyOf>
Json find_record(const Json& list, const std::string& key, KeyOf key_of) {
  // A record without a name yields an empty key, so an empty choice must stop here or it would
  // match such a record.
  if (key.empty()) return nullptr;
  for (const Json& r : list)
    if (r.is_object() && key_of(r) == key) return r;
  return nullptr;
}

std::string subject_name_of(const Json& s) { return trim(json_text(s, "name")); }

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

void ManualEntryModel::apply_lists(const Json& subjects, const Json& products, const Json& qrcodes) {
  subjects_ = array_or_empty(subjects);
  products_ = array_or_empty(products);
  qrcodes_ = array_or_empty(qrcodes);
  subject_names_.clear();
  product_labels_.clear();
  for (const Json& s : subjects_) {
    const std::string name = s.is_object() ? subject_name_of(s) : std::string();
    // Records sharing a name appear once, and a look-up by that name then finds the first of them.
    if (!name.empty() && !contains(subject_names_, name)) subject_names_.push_back(name);
  }
  for (const Json& p : products_) {
    const std::string label = p.is_object() ? manual_entry_product_label(p) : std::string();
    if (!label.empty() && !contains(product_labels_, label)) product_labels_.push_back(label);
  }
  // A choice whose record is gone counts as no choice.
  if (!contains(subject_names_, subject_name_)) subject_name_.clear();
  if (!contains(product_labels_, product_label_)) product_label_.clear();

  if (subject_name_.empty() && !subject_names_.empty()) {
    subject_name_ = subject_names_.front();
    // The front name is only the fallback: the first named record flagged is_default overrides it.
    for (const Json& s : subjects_) {
      if (s.is_object() && manual_entry_flag(s, "is_default") && !subject_name_of(s).empty()) {
        subject_name_ = subject_name_of(s);
        break;
      }
    }
  }
  if (product_label_.empty() && !product_labels_.empty()) {
    // Must come after the subject is settled, since the proposal is looked up by the subject's id.
    const std::string proposed =
        manual_entry_default_product_for_subject(manual_entry_record_id(selected_subject()), qrcodes_, products_);
    const Json product = find_record(products_, proposed, manual_entry_record_id);
    const std::string label = product.is_null() ? std::string() : manual_entry_product_label(product);
    // A QR code can propose an id that is absent from products_, or a product without a label.
    // Both give a label that is not in the list, and the first label is taken.
    product_label_ = contains(product_labels_, label) ? label : product_labels_.front();
  }
  // Existing lines survive a refresh of the lists, even when the choices changed.
  if (lines_.empty()) reset_lines_to_default();
}

Json ManualEntryModel::selected_subject() const { return find_record(subjects_, subject_name_, subject_name_of); }

Json ManualEntryModel::selected_default_product() const { return product_by_label(product_label_); }

Json ManualEntryModel::product_by_label(const std::string& label) const {
  return find_record(products_, trim(label), manual_entry_product_label);
}

void ManualEntryModel::choose_subject(const std::string& name) {
  const std::string wanted = trim(name);
  if (!contains(subject_names_, wanted)) return;
  subject_name_ = wanted;
  const std::string proposed =
      manual_entry_default_product_for_subject(manual_entry_record_id(selected_subject()), qrcodes_, products_);
  const Json product = find_record(products_, proposed, manual_entry_record_id);
  // An unmatched proposal leaves product_label_ as it was, but the lines are still rebuilt below,
  // edits included.
  if (!product.is_null() && contains(product_labels_, manual_entry_product_label(product)))
    product_label_ = manual_entry_product_label(product);
  reset_lines_to_default();
}

void ManualEntryModel::choose_default_product(const std::string& label) {
  const std::string wanted = trim(label);
  if (!contains(product_labels_, wanted)) return;
  product_label_ = wanted;
  // With two or more lines the existing ones stay and the new product serves later additions; a
  // lone line is replaced even if it was edited.
  if (lines_.size() <= 1) reset_lines_to_default();
}

void ManualEntryModel::reset_lines_to_default() {
  lines_.clear();
  const Json product = selected_default_product();
  if (!product.is_null()) lines_.push_back(manual_entry_line_from_product(product));
}

bool ManualEntryModel::add_line() {
  const Json product = selected_default_product();
  if (product.is_null()) return false;
  lines_.push_back(manual_entry_line_from_product(product));
  return true;
}

void ManualEntryModel::remove_line(std::size_t index) {
  if (index < lines_.size()) lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(index));
}

void ManualEntryModel::replace_line(std::size_t index, InvoiceLine line) {
  if (index < lines_.size()) lines_[index] = std::move(line);
}

std::optional<std::string> ManualEntryModel::begin_buyer_search(const std::string& typed) {
  const std::string query = trim(typed);
  // Returning early leaves latest_query_ alone: after "Acme", typing "A" starts nothing, and the
  // pending answer for "Acme" is then refused because "A" does not start with it.
  if (utf8_length(query) < BUYER_SEARCH_MIN_CHARS) return std::nullopt;
  latest_query_ = query;
  return query;
}

bool ManualEntryModel::accept_buyer_answer(const std::string& query, const std::string& typed, const Json& buyers) {
  // With "Acme" as the latest query, typed "Acme L" still takes its answer, while typed "Acm" or a
  // newer query drops it. A dropped answer leaves the earlier suggestions in place.
  if (query != latest_query_ || !starts_with(trim(typed), query)) return false;
  suggestions_ = Json::array();
  // Anything but an array, such as the null of a failed look-up, leaves the list empty and still
  // counts as accepted.
  if (buyers.is_array())
    for (const Json& b : buyers)
      if (b.is_object() && !trim(json_text(b, "name")).empty()) suggestions_.push_back(b);
  return true;
}

std::vector<std::string> ManualEntryModel::suggestion_names() const {
  std::vector<std::string> names;
  for (const Json& b : suggestions_) names.push_back(trim(json_text(b, "name")));
  return names;
}

Json ManualEntryModel::suggestion_for(const std::string& name) const {
  return find_record(suggestions_, trim(name), [](const Json& b) { return trim(json_text(b, "name")); });
}

std::vector<std::string> ManualEntryModel::suggestion_emails(const Json& buyer) {
  std::vector<std::string> emails;
  for (const Json& e : json_array_member(buyer, "emails")) {
    const std::string text = trim(json_value_text(e));
    if (!text.empty() && !contains(emails, text)) emails.push_back(text);
  }
  return emails;
}

AiRecognizedFields ManualEntryModel::apply_ai_result(const std::string& job_id, const Json& result) {
  const Json normalized = normalize_ai_result(result);
  // The id outlives later changes to lines and choices, until clear() or another result replaces
  // it, so payload keeps passing it on.
  ai_job_id_ = job_id;
  lines_ = manual_entry_items_from_ai_result(normalized, selected_default_product());
  return ai_recognized_fields(normalized);
}

Json ManualEntryModel::payload(const std::string& buyer_name, const std::string& buyer_tax_id,
                               const std::string& buyer_email, const std::string& note) const {
  ManualEntryForm form;
  form.subject = selected_subject();
  form.default_product = selected_default_product();
  form.buyer_name = buyer_name;
  form.buyer_tax_id = buyer_tax_id;
  form.buyer_email = buyer_email;
  form.note = note;
  form.lines = lines_;
  form.ai_job_id = ai_job_id_;
  return build_manual_task_payload(form);
}

void ManualEntryModel::clear() {
  ai_job_id_.clear();
  suggestions_ = Json::array();
  reset_lines_to_default();
}

}  // namespace kavori::manual
