/*
 * Writes, finds and reads back the evidence of a failed task. Saving and finding share the same
 * escaped folder name, so an id leads back to its folder under whichever date it was filed. The
 * log file anchors the scheme: a save that cannot write it reports nothing, and the search accepts
 * a dated folder only when the log is there. URL, page text and screenshot are optional extras
 * that may be missing.
 */
#include "invoicing/failure_evidence.hpp"

#include <QByteArray>
#include <QDate>
#include <QDateTime>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kavori {
namespace {

namespace fs = std::filesystem;

// A file that could not be opened leaves the stream failed, so the write does nothing and the
// result is false.
bool write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// DevTools returns the image as base64 text inside the answer. An answer without "data" yields an
// empty string, which the caller takes as no screenshot.
std::string screenshot_png(const browser::Page& page) {
  const Json answer = page.send("Page.captureScreenshot", Json{{"format", "png"}});
  const std::string data = answer.is_object() ? answer.value("data", std::string()) : std::string();
  const QByteArray png = QByteArray::fromBase64(QByteArray::fromStdString(data));
  return png.toStdString();
}

}  // namespace

fs::path failure_evidence_root(const fs::path& data_dir) { return data_dir / FAILURE_EVIDENCE_DIR_NAME; }

// "a/b" becomes "a%2fb": '/' is 0x2f, so the high half gives '2' and the low half 'f'. The loop
// variable is unsigned because a negative char would index outside the hex table. '%' is itself
// escaped as "%25", so two different ids cannot produce the same name, and the lone "%" stands for
// the empty id alone.
std::string evidence_folder_name(std::string_view task_id) {
  static const char* hex = "0123456789abcdef";
  std::string name;
  for (unsigned char c : task_id) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += hex[c >> 4];
      name += hex[c & 15];
    }
  }
  // "." and ".." are made of dots only, which are escaped above; an empty id
  // still needs a folder of its own.
  return name.empty() ? std::string("%") : name;
}

fs::path failure_evidence_dir(const fs::path& data_dir, std::string_view task_id, Clock& clock) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  const QDate today = QDateTime::fromMSecsSinceEpoch(ms).date();  // local date, as the PDF folders
  return failure_evidence_root(data_dir) / today.toString(QStringLiteral("yyyy-MM-dd")).toStdString() /
         evidence_folder_name(task_id);
}

std::optional<fs::path> save_failure_evidence(const browser::Page& page, const fs::path& dir,
                                              const std::vector<std::string>& log_lines) {
  // Errors from creating the folder and removing old files are not checked here; an unusable
  // folder shows up when the log is written. The old log is absent from the removal list because
  // writing truncates it.
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (const char* name : {EVIDENCE_SCREENSHOT_FILE, EVIDENCE_PAGE_TEXT_FILE, EVIDENCE_URL_FILE})
    fs::remove(dir / name, ec);  // nothing of an earlier attempt may pass for this one's

  std::string log;
  for (const std::string& line : log_lines) log += line + "\n";
  if (!write_file(dir / EVIDENCE_LOG_FILE, log)) return std::nullopt;

  // The tab may be gone or hung: whatever part answers is kept.
  try {
    write_file(dir / EVIDENCE_URL_FILE, page.url() + "\n");
  } catch (const std::exception&) {
  }
  try {
    // A page without a body yet gives an empty string instead of a script error.
    const Json text = page.evaluate("document.body ? document.body.innerText : ''");
    write_file(dir / EVIDENCE_PAGE_TEXT_FILE, text.is_string() ? text.get<std::string>() : std::string());
  } catch (const std::exception&) {
  }
  try {
    const std::string png = screenshot_png(page);
    if (!png.empty()) write_file(dir / EVIDENCE_SCREENSHOT_FILE, png);
  } catch (const std::exception&) {
  }
  return dir;
}

// A missing root sets ec, so the loop is skipped and the result is nothing. The paths differ only
// in their last part, which makes sorting whole paths the same as sorting by folder name; the
// reverse walk then meets the newest date first.
std::optional<fs::path> find_failure_evidence(const fs::path& data_dir, std::string_view task_id) {
  const fs::path root = failure_evidence_root(data_dir);
  const std::string folder = evidence_folder_name(task_id);
  std::error_code ec;
  std::vector<fs::path> days;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->is_directory(ec)) days.push_back(it->path());
  // Date folders are named YYYY-MM-DD: the newest sorts last.
  std::sort(days.begin(), days.end());
  for (auto day = days.rbegin(); day != days.rend(); ++day) {
    const fs::path dir = *day / folder;
    if (fs::is_regular_file(dir / EVIDENCE_LOG_FILE, ec)) return dir;
  }
  return std::nullopt;
}

FailureEvidence load_failure_evidence(const fs::path& dir) {
  FailureEvidence evidence;
  evidence.dir = dir;
  std::error_code ec;
  if (fs::is_regular_file(dir / EVIDENCE_SCREENSHOT_FILE, ec)) evidence.screenshot = dir / EVIDENCE_SCREENSHOT_FILE;
  // Saving adds a line break after the URL; it is stripped again below so callers get the bare
  // address.
  evidence.url = read_file(dir / EVIDENCE_URL_FILE);
  while (!evidence.url.empty() && (evidence.url.back() == '\n' || evidence.url.back() == '\r')) evidence.url.pop_back();
  evidence.page_text = read_file(dir / EVIDENCE_PAGE_TEXT_FILE);
  evidence.log_text = read_file(dir / EVIDENCE_LOG_FILE);
  return evidence;
}

}  // namespace kavori
