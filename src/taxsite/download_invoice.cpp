/*
 * Reads the invoice number and buyer name from the page, then downloads the PDF and stores it
 * under a name built from both. download_invoice_pdf needs the number before it clicks anything,
 * and it insists on a staging folder without earlier downloads, so that whatever PDF turns up
 * there belongs to this click. wait_for_invoice_pdf watches that folder and moves the file to its
 * final place. Both readers go from the most specific source, the element beside the label, to
 * looser searches of the page's texts. Standard exceptions after the final folder exists end as a
 * progress message and an empty result.
 */
#include "taxsite/download_invoice.hpp"

#include "browser/browser.hpp"
#include "browser/element.hpp"
#include "browser/errors.hpp"
#include "taxsite/utils_rpa.hpp"

#include <algorithm>
#include <regex>
#include <stdexcept>

namespace kavori::taxsite {

using namespace std::chrono_literals;
namespace by = browser::by;
namespace fs = std::filesystem;

namespace {

std::string digits_only(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

// Returns at least one piece and keeps empty ones: "a::b" cut at ":" gives "a", "" and "b". The
// separator must not be empty, or the loop would never advance.
std::vector<std::string> split(const std::string& text, const std::string& sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(sep, start);
    out.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + sep.size();
  }
  return out;
}

// ":" then "：": the second piece of the first separator whose piece passes the test.
template <class Test>
std::optional<std::string> separator_rule(const std::string& text, Test test) {
  for (const std::string sep : {":", "："}) {
    if (text.find(sep) == std::string::npos) continue;
    auto pieces = split(text, sep);
    // Text after a second separator is dropped: "A:x:y" tests only "x". If that piece fails, the
    // full-width colon still gets its turn.
    std::string piece = pieces.size() > 1 ? normalize_text(pieces[1]) : std::string();
    if (auto r = test(piece)) return r;
  }
  return std::nullopt;
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for the negative values that
  // UTF-8 bytes can have as plain char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool has_pdf_ending(const fs::path& p) { return lower(p.filename().string()).ends_with(".pdf"); }

// Every element's text, descendants included, in document order.
std::vector<std::string> all_element_texts(browser::Page& page) {
  std::vector<std::string> out;
  Json texts = run_script(page, "all_texts", Json::array(), Json::array());
  for (const auto& t : json_array_member(Json{{"t", texts}}, "t"))
    if (t.is_string()) out.push_back(t.get<std::string>());
  return out;
}

// A CJK ideograph, 2 to 50 characters.
bool usable_name(const std::string& s) {
  size_t count = 0;
  bool cjk = false;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the character, so the count is in characters and not
    // bytes: "张三" is 6 bytes but 2 characters and passes, "张" is too short, and "AB" has no
    // ideograph.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    if (len == 3 && i + 2 < s.size()) {
      // Joins the payload bits of the three bytes. The range tested below lies wholly within
      // three-byte characters, so other lengths need no decoding.
      unsigned cp = ((c & 0x0f) << 12) | ((s[i + 1] & 0x3f) << 6) | (s[i + 2] & 0x3f);
      if (cp >= 0x4e00 && cp <= 0x9fff) cjk = true;
    }
    i += len;
    ++count;
  }
  return cjk && count >= 2 && count <= 50;
}

// Keeps the first word, so text that follows the value on the same line is dropped: "某某公司 税号"
// gives "某某公司". A piece that begins with a space gives an empty token.
std::string token(const std::string& piece) {
  std::string t = piece;
  if (t.find(' ') != std::string::npos) t = t.substr(0, t.find_first_of(" \t\r\n\f\v"));
  auto nl = t.find('\n');
  if (nl != std::string::npos) t = t.substr(0, nl);
  return t;
}

std::string file_size_names(const std::vector<fs::path>& files) {
  std::string out;
  for (size_t i = 0; i < files.size(); ++i) out += (i ? ", " : "") + files[i].filename().string();
  return out;
}

}  // namespace

// "/inv/2025-01-31" gives "/inv/.download_inbox", shared by all dated folders beside it, while
// "/inv" gives "/inv/.download_inbox" inside itself.
fs::path download_staging_dir(const fs::path& final_dir) {
  fs::path dir = fs::absolute(final_dir);
  static const std::regex dated(R"(^\d{4}-\d{2}-\d{2}$)");
  std::string base = dir.filename().string();
  // A path with a trailing separator has an empty file name, so the folder's real name is taken
  // from one level up before the date test.
  if (base.empty()) base = dir.parent_path().filename().string(), dir = dir.parent_path();
  if (std::regex_match(base, dated)) return dir.parent_path() / ".download_inbox";
  return dir / ".download_inbox";
}

std::string invoice_pdf_file_name(const std::string& buyer_name, const std::string& invoice_number) {
  std::string buyer;
  for (char c : buyer_name)
    if (std::string("<>:\"/\\|?*").find(c) == std::string::npos) buyer += c;
  // Normalized after the removal, and tested for empty only then: a name made up of removed
  // characters alone also becomes "unknown_buyer".
  buyer = normalize_text(buyer);
  if (buyer.empty()) buyer = "unknown_buyer";
  return buyer + "_" + invoice_number + ".pdf";
}

bool is_stable_pdf(Clock& clock, const fs::path& path) {
  std::error_code ec;
  // The cheap tests come first, so a missing file or one with another ending costs no sleep. The
  // ending is compared without regard to case.
  if (path.empty() || !has_pdf_ending(path) || !fs::is_regular_file(path, ec)) return false;
  auto size = fs::file_size(path, ec);
  if (ec || size == 0) return false;
  clock.sleep_for(50ms);
  auto again = fs::file_size(path, ec);
  // Judges by size alone and does not open the file; a size that grew within the 50 ms means it is
  // still being written.
  return !ec && fs::exists(path, ec) && again == size;
}

namespace {
void move_replacing(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // An error here is ignored because the rename, or the copy after it, fails in turn if the folder
  // is missing.
  fs::create_directories(to.parent_path(), ec);
  fs::rename(from, to, ec);
  // A rename cannot cross file systems, hence the copy. The source is removed only after the copy
  // succeeded, and both calls throw on failure, so the PDF is not lost.
  if (ec) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::remove(from);
  }
}
}  // namespace

std::optional<fs::path> wait_for_invoice_pdf(Clock& clock, const fs::path& staging_dir, const fs::path& final_path,
                                             const std::set<fs::path>& snapshot, double timeout_seconds) {
  const auto deadline = clock.now() + seconds_ms(timeout_seconds);
  const fs::path expected_staging = staging_dir / final_path.filename();
  while (true) {
    // The deadline is tested at the end of a pass, so even a timeout of 0 looks once.
    if (is_stable_pdf(clock, final_path)) return final_path;
    if (is_stable_pdf(clock, expected_staging)) {
      move_replacing(expected_staging, final_path);
      return final_path;
    }
    // Rebuilt on each pass, so a file that was still growing last time is judged afresh.
    std::vector<fs::path> candidates;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(staging_dir, ec)) {
      // The snapshot holds absolute paths; a relative one here would never match it and old files
      // would look new.
      fs::path p = fs::absolute(entry.path());
      if (!entry.is_regular_file(ec) || snapshot.count(p) || !has_pdf_ending(p)) continue;
      if (is_stable_pdf(clock, p)) candidates.push_back(p);
    }
    if (candidates.size() == 1) {
      move_replacing(candidates[0], final_path);
      return final_path;
    }
    if (candidates.size() > 1) {
      // Directory order is unspecified; sorting keeps the message the same for the same files.
      std::sort(candidates.begin(), candidates.end());
      throw std::runtime_error("multiple PDFs appeared in isolated staging directory: " + file_size_names(candidates));
    }
    if (clock.now() >= deadline) return std::nullopt;
    sleep_seconds(clock, 0.5);
  }
}

std::optional<std::string> get_invoice_number(browser::Page& page) {
  try {
    auto ten_digits = [](const std::string& piece) -> std::optional<std::string> {
      // Counts digits whatever stands between them: "2512 3456 7890" becomes "251234567890", 12
      // digits, and is accepted, while a piece with nine is refused.
      std::string d = digits_only(piece);
      if (d.size() >= 10) return d;
      return std::nullopt;
    };
    // Each label has its own try, so an element that fails to read costs only that label and not
    // the later searches.
    for (auto& label : page.find_all(by::contains_text("数电发票号码"), 0ms)) {
      try {
        if (auto sibling = label.next_sibling()) {
          std::string t = normalize_text(sibling->text());
          if (!t.empty() && digits_only(t).size() >= 10) return t;
        }
        if (auto parent = label.parent()) {
          std::string t = normalize_text(parent->text());
          if (t.find("数电发票号码") != std::string::npos)
            if (auto r = separator_rule(t, ten_digits)) return r;
        }
      } catch (const std::exception&) {
        // the next label
      }
    }
    // Read once and used again by the pattern search at the end, which sees the same state of the
    // page.
    auto texts = all_element_texts(page);
    for (const auto& raw : texts) {
      std::string t = normalize_text(raw);
      if (t.find("数电发票号码") == std::string::npos) continue;
      if (auto r = separator_rule(t, ten_digits)) return r;
    }
    Json scripted = run_script(page, "invoice_number", Json::array(), "");
    if (scripted.is_string() && !scripted.get<std::string>().empty()) return scripted.get<std::string>();
    // Last resort for texts where no colon leads to the number. It needs 20 digits in a row, and
    // from a longer run it takes the first 20.
    static const std::regex twenty(R"(\d{20})");
    for (const auto& raw : texts) {
      if (normalize_text(raw).find("数电发票号码") == std::string::npos) continue;
      std::smatch m;
      if (std::regex_search(raw, m, twenty)) return m.str();
    }
  } catch (const std::exception& e) {
    progress(std::string("读取发票号码失败: ") + e.what());
  }
  return std::nullopt;
}

std::optional<std::string> get_buyer_name(browser::Page& page) {
  try {
    auto usable_token = [](const std::string& piece) -> std::optional<std::string> {
      // Cut to the first word before the test, so a name followed by other fields is not refused
      // for its length.
      std::string t = token(piece);
      if (usable_name(t)) return t;
      return std::nullopt;
    };
    for (auto& label : page.find_all(by::contains_text("购方名称"), 0ms)) {
      try {
        if (auto sibling = label.next_sibling()) {
          std::string t = normalize_text(sibling->text());
          // The sibling's whole text must pass as a name; it is not cut to its first word here.
          if (usable_name(t)) return t;
        }
        if (auto parent = label.parent()) {
          std::string t = normalize_text(parent->text());
          if (t.find("购方名称") != std::string::npos) {
            auto any =
                separator_rule(t, [](const std::string& piece) -> std::optional<std::string> { return token(piece); });
            if (any) return any;
          }
        }
      } catch (const std::exception&) {
        // the next label
      }
    }
    auto texts = all_element_texts(page);
    for (const auto& raw : texts) {
      std::string t = normalize_text(raw);
      if (t.find("购方名称") == std::string::npos) continue;
      if (auto r = separator_rule(t, usable_token)) return r;
    }
    Json scripted = run_script(page, "buyer_name", Json::array(), "");
    if (scripted.is_string() && !scripted.get<std::string>().empty()) return scripted.get<std::string>();
    for (const auto& raw : texts) {
      std::string t = normalize_text(raw);
      // Skips UTF-8 continuation bytes to count characters. This search accepts the shorter label
      // "名称", so the window of 6 to 99 keeps out bare labels and large containers: "名称：张三" has 5
      // and is passed over, "名称：张三丰" has 6 and is tried.
      size_t chars = 0;
      for (unsigned char c : t)
        if ((c & 0xc0) != 0x80) ++chars;
      if (t.find("名称") == std::string::npos || chars < 6 || chars > 99) continue;
      if (auto r = separator_rule(t, usable_token)) return r;
    }
  } catch (const std::exception& e) {
    progress(std::string("读取购方名称失败: ") + e.what());
  }
  return std::nullopt;
}

std::optional<fs::path> download_invoice_pdf(browser::Page& page, const fs::path& download_dir) {
  Clock& clock = page.clock();
  const fs::path final_dir = fs::absolute(download_dir);
  fs::create_directories(final_dir);  // the one failure that raises
  try {
    auto button = page.find(by::contains_text("发票下载PDF"), 3000ms);
    if (!button) {
      progress("未找到发票下载PDF按钮");
      return std::nullopt;
    }
    // A missing buyer does not stop the download; the file name then starts with "unknown_buyer".
    std::string buyer = get_buyer_name(page).value_or("");
    auto number = get_invoice_number(page);
    if (!number || number->empty()) {
      progress("未读到发票号码，不下载无法确认的文件");
      return std::nullopt;
    }
    const std::string file_name = invoice_pdf_file_name(buyer, *number);
    const fs::path final_path = final_dir / file_name;
    // A repeated call for an invoice already stored returns here without clicking.
    if (is_stable_pdf(clock, final_path)) return final_path;

    const fs::path staging = download_staging_dir(final_dir);
    fs::create_directories(staging);
    // wait_for_invoice_pdf takes the expected name in staging without consulting the snapshot, and
    // an unfinished .crdownload could turn into a PDF during the wait. Either could pass for this
    // invoice, so the download is refused.
    std::vector<fs::path> leftovers;
    for (const auto& entry : fs::directory_iterator(staging)) {
      std::string name = lower(entry.path().filename().string());
      if (entry.is_regular_file() && (name.ends_with(".pdf") || name.ends_with(".crdownload")))
        leftovers.push_back(entry.path());
    }
    if (!leftovers.empty()) {
      std::sort(leftovers.begin(), leftovers.end());
      throw std::runtime_error("download staging directory is not empty: " + file_size_names(leftovers));
    }

    page.set_download_directory(staging);
    if (auto link = page.browser_link()) browser::Browser(link).set_download_directory(staging);
    fs::path actual = page.download_directory().value_or(staging);
    // Compared in normal form, so "a/./b" equals "a/b". A mismatch has to surface before the
    // click, otherwise the PDF would land in a folder nobody watches.
    if (fs::absolute(actual).lexically_normal() != fs::absolute(staging).lexically_normal())
      throw std::runtime_error("download directory mismatch: expected " + staging.string() + ", got " +
                               actual.string());

    // Must be taken before the click, or a quick download would count as an old file.
    std::set<fs::path> snapshot;
    for (const auto& entry : fs::directory_iterator(staging))
      if (entry.is_regular_file()) snapshot.insert(fs::absolute(entry.path()));
    // Without naming support the browser picks the name, and the wait finds the file as the only
    // new PDF.
    if (page.supports_download_naming()) page.set_next_download_name(file_name);
    try {
      button->click();
    } catch (const browser::ElementActionError&) {
      throw std::runtime_error("invoice PDF download button is not clickable");
    }
    // Waits up to about 30 seconds; several new PDFs make it throw, which the catch below reports
    // like the other failures.
    auto path = wait_for_invoice_pdf(clock, staging, final_path, snapshot, 30.0);
    if (!path) progress("等待发票 PDF 下载超时");
    return path;
  } catch (const std::exception& e) {
    progress(std::string("发票 PDF 下载失败: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace kavori::taxsite
