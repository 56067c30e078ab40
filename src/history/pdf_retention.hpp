#pragma once
// How long invoice PDFs stay on disk: the retention setting, and the clean-up
// that deletes older PDFs under the invoice folder and the folders it empties.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace kavori {
class ClientStore;
}

namespace kavori::history {

inline constexpr const char* HISTORY_PDF_RETENTION_KEY = "history_pdf_retention_days";
inline constexpr int DEFAULT_PDF_RETENTION_DAYS = 180;

// The trimmed text as a whole number; the default when it is empty or no
// whole number, and at least 1 ("0" and negatives give 1).
int parse_retention_days(std::string_view value, int default_days = DEFAULT_PDF_RETENTION_DAYS);
int read_retention_days(const ClientStore& store);
// Stores the days (at least 1) as decimal text.
void save_retention_days(const ClientStore& store, int days);

struct PdfCleanupResult {
  int deleted_files = 0;
  int deleted_dirs = 0;
};

// Deletes every ".pdf" under root last modified before now minus the
// retention, then every folder under root (never root itself) left empty,
// deepest first. What cannot be read or deleted is skipped; a missing root
// gives 0 and 0.
PdfCleanupResult cleanup_old_invoice_pdfs(const std::filesystem::path& root, int retention_days,
                                          std::chrono::system_clock::time_point now);
PdfCleanupResult cleanup_old_invoice_pdfs(const std::filesystem::path& root, int retention_days);
// The same rule for the failure evidence folders: every file under root
// older than the retention, then the folders left empty.
PdfCleanupResult cleanup_old_failure_evidence(const std::filesystem::path& root, int retention_days,
                                              std::chrono::system_clock::time_point now);

// The log line of the start-up clean-up.
std::string cleanup_log_line(int retention_days, const PdfCleanupResult& result);
std::string evidence_cleanup_log_line(int retention_days, const PdfCleanupResult& result);
// What the retention dialog confirms.
std::string retention_saved_text(int days);

}  // namespace kavori::history
