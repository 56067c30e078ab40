#pragma once
// Issues one invoice task on the tax site in the working tab: routes from
// wherever the tab stands to the blue-invoice form, prepares, fills and
// submits it, waits for the success page, reads the number, downloads the PDF
// and clicks "继续开票" so the tab already shows the next form.
#include "browser/page.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace kavori::taxsite {

using LogFn = std::function<void(const std::string&)>;

struct FlowResult {
  std::string invoice_number;  // never empty on success
  std::string pdf_path;        // absolute path of the stored PDF
};

// Any failure after "发票开具" was clicked, a stop included: the invoice may
// exist on the site. Carries what the flow learned before it failed (a number
// read from the page, a PDF that landed), each empty when unknown.
class SubmittedFlowError : public std::runtime_error {
 public:
  SubmittedFlowError(const std::string& reason, FlowResult learned)
      : std::runtime_error(reason), learned_(std::move(learned)) {}
  const FlowResult& learned() const { return learned_; }

 private:
  FlowResult learned_;
};

// form_data and merchant_config are the maps built from the task
// (task_to_rpa_data(task).to_json(), task_to_merchant_config(task).to_json()).
// Every log line is prefixed "[{client_name}] ". Failures throw
// std::runtime_error with the merchant-facing reason; a stop throws StopError;
// after the submit click every failure is a SubmittedFlowError.
// before_submit runs right before the submit click.
FlowResult run_tax_site_flow(browser::Page& page, const Json& form_data, const Json& merchant_config,
                             const std::filesystem::path& pdf_dir, const LogFn& log = {},
                             const StopSignal* stop = nullptr, bool check_bank_account_prompt = false,
                             const std::function<void()>& before_submit = {});

bool click_continue_invoice_if_available(browser::Page& page, double timeout_seconds = 1.5, const LogFn& log = {});
bool wait_for_next_invoice_form_ready(browser::Page& page, double timeout_seconds = 6.0);

// The last run of 10 or more digits in a file's base name ("" when none).
std::string invoice_number_in_file_name(const std::filesystem::path& path);

}  // namespace kavori::taxsite
