/*
 * Keeps the retention setting within 1 to the largest int and deletes files that have outlived it.
 * Both public clean-ups run the same walk and differ only in the predicate that says which files
 * count. The walk deletes files first and collects folders on the way; the folders are tried
 * afterwards, when it is known which ones ended up empty. File system errors are taken as error
 * codes, so one bad entry does not end the clean-up.
 */
#include "history/pdf_retention.hpp"

#include "core/clock.hpp"
#include "core/text.hpp"
#include "store/client_store.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <vector>

namespace kavori::history {
namespace {

namespace fs = std::filesystem;

// Case-insensitive, as the file system of the merchant's machine is.
bool has_pdf_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  // The lambda takes unsigned char because tolower is undefined for negative char values, which
  // bytes of a non-ASCII name can have.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".pdf";
}

// Counts path elements. A folder has one more than its parent, which is all the sort in
// cleanup_old_files needs.
long depth_of(const fs::path& path) { return std::distance(path.begin(), path.end()); }

// Declared here because the two public clean-ups call it before its definition; both unnamed
// namespace blocks are the same namespace within this source.
PdfCleanupResult cleanup_old_files(const fs::path& root, int retention_days, std::chrono::system_clock::time_point now,
                                   bool (*counts)(const fs::path&));

bool any_file(const fs::path&) { return true; }

}  // namespace

int parse_retention_days(std::string_view value, int default_days) {
  const std::string text = trim(value);
  if (text.empty()) return std::max(default_days, 1);
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars takes a minus sign but no plus. A lone "+" leaves nothing to parse and ends in the
  // default.
  if (*first == '+') ++first;  // "+30" reads as 30, as an integer parse allows
  long long days = 0;
  const auto [end, ec] = std::from_chars(first, last, days);
  // On overflow from_chars still moves past all the digits, so end == last means the whole text
  // was a number. A huge positive one gives the largest int, a huge negative one gives 1.
  if (ec == std::errc::result_out_of_range && end == last) return text[0] == '-' ? 1 : std::numeric_limits<int>::max();
  // Also catches trailing text: "30 days" stops after "30", so end is not last and the default
  // applies.
  if (ec != std::errc() || end != last) return std::max(default_days, 1);
  if (days < 1) return 1;
  return static_cast<int>(std::min<long long>(days, std::numeric_limits<int>::max()));
}

int read_retention_days(const ClientStore& store) {
  return parse_retention_days(store.get_setting(HISTORY_PDF_RETENTION_KEY, std::to_string(DEFAULT_PDF_RETENTION_DAYS)));
}

void save_retention_days(const ClientStore& store, int days) {
  store.set_setting(HISTORY_PDF_RETENTION_KEY, std::to_string(std::max(days, 1)));
}

PdfCleanupResult cleanup_old_invoice_pdfs(const fs::path& root, int retention_days,
                                          std::chrono::system_clock::time_point now) {
  return cleanup_old_files(root, retention_days, now, has_pdf_extension);
}

PdfCleanupResult cleanup_old_failure_evidence(const fs::path& root, int retention_days,
                                              std::chrono::system_clock::time_point now) {
  return cleanup_old_files(root, retention_days, now, any_file);
}

namespace {

PdfCleanupResult cleanup_old_files(const fs::path& root, int retention_days, std::chrono::system_clock::time_point now,
                                   bool (*counts)(const fs::path&)) {
  PdfCleanupResult result;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return result;
  // In seconds: a retention of many thousand years must not overflow.
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  const long long cutoff =
      duration_cast<seconds>(now.time_since_epoch()).count() - 86400LL * std::max(retention_days, 1);

  // Folders are only noted during the walk, since removing them there would pull them out from
  // under the iterator.
  std::vector<fs::path> dirs;
  const auto options = fs::directory_options::skip_permission_denied;
  // If a step fails, the loop ends early, and the folders found so far are still handled below.
  for (auto it = fs::recursive_directory_iterator(root, options, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code entry_ec;
    if (entry.is_directory(entry_ec)) {
      // A linked folder is not walked (the iterator does not follow it), so
      // it is not ours to remove either.
      if (!entry.is_symlink(entry_ec)) dirs.push_back(entry.path());
      continue;
    }
    // The type and time checks follow a link to a file, but remove takes away the link itself and
    // not its target.
    if (!entry.is_regular_file(entry_ec) || !counts(entry.path())) continue;
    const auto written = fs::last_write_time(entry.path(), entry_ec);
    if (entry_ec) continue;
    // A file written exactly at the cutoff stays. With a retention of 30 the cutoff is 2,592,000
    // seconds before now.
    if (duration_cast<seconds>(std::chrono::file_clock::to_sys(written).time_since_epoch()).count() >= cutoff) continue;
    if (fs::remove(entry.path(), entry_ec) && !entry_ec) ++result.deleted_files;
  }

  // Deepest first, so a date folder that only held emptied folders goes too.
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const fs::path& a, const fs::path& b) { return depth_of(a) > depth_of(b); });
  for (const fs::path& dir : dirs) {
    std::error_code dir_ec;
    // Checked at this moment, not during the walk: once root/a/b is gone, root/a may have become
    // empty. A folder that was already empty before the run goes too.
    if (!fs::is_empty(dir, dir_ec) || dir_ec) continue;
    if (fs::remove(dir, dir_ec) && !dir_ec) ++result.deleted_dirs;
  }
  return result;
}

}  // namespace

PdfCleanupResult cleanup_old_invoice_pdfs(const fs::path& root, int retention_days) {
  return cleanup_old_invoice_pdfs(root, retention_days, default_clock().wall_now());
}

std::string cleanup_log_line(int retention_days, const PdfCleanupResult& result) {
  return "已自动清理 " + std::to_string(retention_days) + " 天前的历史发票文件：删除文件 " +
         std::to_string(result.deleted_files) + " 个，删除空文件夹 " + std::to_string(result.deleted_dirs) + " 个";
}

std::string evidence_cleanup_log_line(int retention_days, const PdfCleanupResult& result) {
  return "已自动清理 " + std::to_string(retention_days) + " 天前的失败截图：删除文件 " +
         std::to_string(result.deleted_files) + " 个，删除空文件夹 " + std::to_string(result.deleted_dirs) + " 个";
}

std::string retention_saved_text(int days) {
  return "已设置为自动删除 " + std::to_string(days) + " 天前的历史发票文件。";
}

}  // namespace kavori::history
