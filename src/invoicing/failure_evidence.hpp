#pragma once
// What the tax-site tab showed when a task failed: a screenshot, the page's
// visible text, its URL and the run's log lines for the task. One folder per
// task under the data directory, in dated folders like the invoice PDFs, so
// the same retention clean-up removes them.
#include "browser/page.hpp"
#include "core/clock.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavori {

inline constexpr const char* FAILURE_EVIDENCE_DIR_NAME = "failure_evidence";
inline constexpr const char* EVIDENCE_SCREENSHOT_FILE = "screenshot.png";
inline constexpr const char* EVIDENCE_PAGE_TEXT_FILE = "page_text.txt";
inline constexpr const char* EVIDENCE_URL_FILE = "url.txt";
inline constexpr const char* EVIDENCE_LOG_FILE = "log.txt";

// data_dir/failure_evidence
std::filesystem::path failure_evidence_root(const std::filesystem::path& data_dir);
// data_dir/failure_evidence/YYYY-MM-DD/{task folder} for the clock's local
// date. The task id comes from the service: anything but letters, digits,
// '-' and '_' is written as hex, so the id can never leave its folder.
std::filesystem::path failure_evidence_dir(const std::filesystem::path& data_dir, std::string_view task_id,
                                           Clock& clock = default_clock());
std::string evidence_folder_name(std::string_view task_id);

// Writes the evidence into dir (created; an earlier attempt's files are
// replaced). Each part is taken on its own: a tab that no longer answers
// still leaves the URL it had and the log lines. Returns dir, or nothing when
// not even the log could be written.
std::optional<std::filesystem::path> save_failure_evidence(const browser::Page& page, const std::filesystem::path& dir,
                                                           const std::vector<std::string>& log_lines);

// The newest evidence folder of a task (latest date first), if any.
std::optional<std::filesystem::path> find_failure_evidence(const std::filesystem::path& data_dir,
                                                           std::string_view task_id);

struct FailureEvidence {
  std::filesystem::path dir;
  std::filesystem::path screenshot;  // empty when no screenshot was taken
  std::string url;
  std::string page_text;
  std::string log_text;
};
// What a folder holds; missing files read as empty.
FailureEvidence load_failure_evidence(const std::filesystem::path& dir);

}  // namespace kavori
