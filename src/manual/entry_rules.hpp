#pragma once
// Rules of the manual-entry form: product labels, the product proposed for a
// subject, product lines, line validation and the payload that creates the
// task. Reference records are JSON objects, either from the caches or from the
// service's bootstrap answer (both carry the same members).
#include "core/formatting.hpp"
#include "core/json.hpp"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kavori::manual {

// A rule refused the form; the text is shown to the merchant as it is.
class ManualEntryValidationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* MANUAL_SOURCE = "client_manual";
inline constexpr const char* AI_SOURCE = "client_ai";
inline constexpr const char* EMPTY_TOTAL = "0.00";

// The record's trimmed `id`, else its trimmed `public_id`.
std::string manual_entry_record_id(const Json& record);
// The trimmed `name` of a product, else its trimmed `product_name`.
std::string manual_entry_product_label(const Json& product);
// A flag of a record the way the service writes them: true, a non-zero
// number or a non-empty text.
bool manual_entry_flag(const Json& record, std::string_view key);

// The default product of the first QR code bound to the subject, else the
// first product's id; "" without products.
std::string manual_entry_default_product_for_subject(std::string_view subject_id, const Json& qrcodes,
                                                     const Json& products);

// A new line for the product. A positive product price sets the amount; else
// a positive `amount` (any JSON value, null for none) sets the price; else
// both stay empty for the merchant to fill in.
InvoiceLine manual_entry_line_from_product(const Json& product, const Json& amount = nullptr);

// The line the line editor saves: the product's id, label and keyword, the
// trimmed spec and unit ("项" when empty), and the line arithmetic's numbers.
InvoiceLine manual_entry_edited_line(const Json& product, const std::string& spec, const std::string& unit,
                                     const std::string& quantity, const std::string& unit_price,
                                     const std::string& amount);

// The lines as saved: normalised, at least one, every price and amount above 0.
NormalizedLines normalize_manual_entry_items(const std::vector<InvoiceLine>& lines);
// The total shown under the table: that of the normalised lines, "0.00" when
// they cannot be summed.
std::string manual_entry_total_text(const std::vector<InvoiceLine>& lines);

// What the form holds when it is saved.
struct ManualEntryForm {
  Json subject = nullptr;          // the selected subject record, null for none
  Json default_product = nullptr;  // the selected default product, null for none
  std::string buyer_name;
  std::string buyer_tax_id;
  std::string buyer_email;
  std::string note;
  std::vector<InvoiceLine> lines;
  std::string ai_job_id;  // set when the form was filled by recognition
};

// Checks the form in the order the merchant reads it and builds the payload
// of the task creation; throws ManualEntryValidationError with the first
// complaint.
Json build_manual_task_payload(const ManualEntryForm& form);

}  // namespace kavori::manual
