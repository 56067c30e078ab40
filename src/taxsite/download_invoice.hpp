#pragma once
// The success page: the invoice number, the buyer's name and the PDF, saved
// through an isolated staging folder under a name the system chose.
#include "browser/page.hpp"
#include "core/clock.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace kavori::taxsite {

// Absolute path of the stored PDF, or nothing. Only a failure to create the
// final directory raises.
std::optional<std::filesystem::path> download_invoice_pdf(browser::Page& page,
                                                          const std::filesystem::path& download_dir);
std::optional<std::string> get_invoice_number(browser::Page& page);
std::optional<std::string> get_buyer_name(browser::Page& page);

// ".download_inbox" beside dated folders (YYYY-MM-DD), else inside the directory.
std::filesystem::path download_staging_dir(const std::filesystem::path& final_dir);
// "{buyer}_{number}.pdf" with characters unsafe in file names removed.
std::string invoice_pdf_file_name(const std::string& buyer_name, const std::string& invoice_number);
// Non-empty, existing, ".pdf", size > 0 and unchanged after 0.05 s.
bool is_stable_pdf(Clock& clock, const std::filesystem::path& path);
// Waits (0.5 s between passes) for the PDF: the final path, the expected
// staging path, or exactly one new PDF in staging. Throws std::runtime_error
// when several new PDFs appear; nothing at the timeout.
std::optional<std::filesystem::path> wait_for_invoice_pdf(Clock& clock, const std::filesystem::path& staging_dir,
                                                          const std::filesystem::path& final_path,
                                                          const std::set<std::filesystem::path>& snapshot,
                                                          double timeout_seconds);

}  // namespace kavori::taxsite
