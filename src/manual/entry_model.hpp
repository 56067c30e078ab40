#pragma once
// The state of the manual-entry form apart from its text fields: the
// reference lists, the chosen subject and default product, the product lines,
// the buyer suggestions of the latest look-up and the last AI job. The
// section's widgets show it and hand every choice to it.
#include "core/formatting.hpp"
#include "core/json.hpp"
#include "manual/ai_recognition.hpp"
#include "manual/entry_rules.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kavori::manual {

// Typed buyer names shorter than this start no look-up.
inline constexpr std::size_t BUYER_SEARCH_MIN_CHARS = 2;

class ManualEntryModel {
 public:
  // -- reference lists --------------------------------------------------------
  // Takes the lists over; picks a subject, a default product and a first line
  // where none is there yet.
  void apply_lists(const Json& subjects, const Json& products, const Json& qrcodes);
  const std::vector<std::string>& subject_names() const { return subject_names_; }
  const std::vector<std::string>& product_labels() const { return product_labels_; }
  const Json& subjects() const { return subjects_; }
  const Json& products() const { return products_; }
  const Json& qrcodes() const { return qrcodes_; }

  // -- choices ----------------------------------------------------------------
  // The subject's proposed product (else the current one) becomes the default
  // product, and the lines become one line of it.
  void choose_subject(const std::string& name);
  // With at most one line, that line becomes one of the new product.
  void choose_default_product(const std::string& label);
  const std::string& subject_name() const { return subject_name_; }
  const std::string& default_product_label() const { return product_label_; }
  // The selected records (null when none).
  Json selected_subject() const;
  Json selected_default_product() const;
  // The product of a label (null when unknown).
  Json product_by_label(const std::string& label) const;

  // -- lines ------------------------------------------------------------------
  const std::vector<InvoiceLine>& lines() const { return lines_; }
  // False without a default product.
  bool add_line();
  void remove_line(std::size_t index);
  void replace_line(std::size_t index, InvoiceLine line);
  std::string total_text() const { return manual_entry_total_text(lines_); }

  // -- buyer look-up ----------------------------------------------------------
  // The query to send for the typed name (remembered as the latest), or none
  // when the name is too short.
  std::optional<std::string> begin_buyer_search(const std::string& typed);
  // Keeps the answer when it still answers the latest query and the typed
  // name still starts with it; false when it was dropped.
  bool accept_buyer_answer(const std::string& query, const std::string& typed, const Json& buyers);
  const std::string& latest_buyer_query() const { return latest_query_; }
  std::vector<std::string> suggestion_names() const;
  // The suggestion whose trimmed name equals the trimmed text (null if none).
  Json suggestion_for(const std::string& name) const;
  // Its non-empty e-mail addresses.
  static std::vector<std::string> suggestion_emails(const Json& buyer);

  // -- AI recognition -----------------------------------------------------------
  // Remembers the job and replaces the lines; returns the recognised fields.
  AiRecognizedFields apply_ai_result(const std::string& job_id, const Json& result);
  const std::string& ai_job_id() const { return ai_job_id_; }

  // -- saving -----------------------------------------------------------------
  // The whole form with the text fields; throws ManualEntryValidationError.
  Json payload(const std::string& buyer_name, const std::string& buyer_tax_id, const std::string& buyer_email,
               const std::string& note) const;
  // Forgets the AI job and the suggestions; one line of the default product
  // (none without one). Subject and default product stay.
  void clear();

 private:
  void reset_lines_to_default();

  Json subjects_ = Json::array(), products_ = Json::array(), qrcodes_ = Json::array();
  std::vector<std::string> subject_names_, product_labels_;
  std::string subject_name_, product_label_;
  std::vector<InvoiceLine> lines_;
  std::string latest_query_;
  Json suggestions_ = Json::array();
  std::string ai_job_id_;
};

}  // namespace kavori::manual
