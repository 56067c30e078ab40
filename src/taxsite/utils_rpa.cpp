/*
 * Shared groundwork for the page flows: pauses, progress lines, script calls and value comparison.
 * Scripts are looked up by name, wrapped together with the common helpers and run in the page or a
 * frame, with failures turned into a fallback value. Progress lines go to the innermost capture on
 * the current thread, or to stderr when there is none.
 */
#include "taxsite/utils_rpa.hpp"

#include "core/text.hpp"

#include <iostream>
#include <mutex>
#include <random>
#include <regex>

namespace kavori::taxsite {

std::string_view embedded_script(std::string_view name);  // generated from scripts/

namespace {
// One pointer per thread, so a capture collects only lines reported on the thread that created it.
thread_local ProgressCapture* active_capture = nullptr;
}

// Adding 0.5 before the cast rounds to the nearest millisecond for non-negative input: 0.0126 s
// becomes 13.1 and is cut to 13.
Millis seconds_ms(double seconds) { return Millis(static_cast<long long>(seconds * 1000.0 + 0.5)); }

void sleep_seconds(Clock& clock, double seconds) {
  if (seconds > 0) clock.sleep_for(seconds_ms(seconds));
}

void human_delay(Clock& clock, double min_seconds, double max_seconds) {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  double lo = std::min(min_seconds, max_seconds), hi = std::max(min_seconds, max_seconds);
  double seconds;
  {
    std::lock_guard lock(mutex);
    // The distribution excludes its upper bound, so nextafter moves the bound one step up to let
    // hi itself be drawn. The lock covers only the shared engine; the sleep comes after it, so
    // threads do not wait out each other's pauses.
    seconds = lo == hi ? lo : std::uniform_real_distribution<double>(lo, std::nextafter(hi, hi + 1))(engine);
  }
  sleep_seconds(clock, seconds);
}

void human_delay(double min_seconds, double max_seconds) { human_delay(default_clock(), min_seconds, max_seconds); }

void progress(const std::string& line) {
  if (active_capture) {
    active_capture->lines_.push_back(line);
    return;
  }
  static std::mutex console;
  std::lock_guard lock(console);
  std::cerr << line << std::endl;
}

// Captures nest: each remembers the one before it and puts it back on destruction, so they must
// end in reverse order on the thread that made them.
ProgressCapture::ProgressCapture() : previous_(active_capture) { active_capture = this; }
ProgressCapture::~ProgressCapture() { active_capture = previous_; }

// The script body must be an expression that evaluates to a function. The wrapper puts the helpers
// in its scope and passes on this and the arguments. An unknown name gives an empty string, which
// callers can test for.
std::string page_script(std::string_view name) {
  std::string file(name);
  file += ".js";
  std::string_view body = embedded_script(file);
  if (body.empty()) return {};
  std::string helpers(embedded_script("helpers.js"));
  return "function (...args) {\n" + helpers + "\nreturn (" + std::string(body) + "\n).apply(this, args);\n}";
}

Json run_script(browser::Page& page, std::string_view name, const Json& args, const Json& fallback,
                const std::string& frame_id) {
  std::string script = page_script(name);
  if (script.empty()) return fallback;
  try {
    // A single value that is not an array is wrapped as the only argument; a null result is
    // replaced by the fallback too.
    Json result = page.call(script, args.is_array() ? args : Json::array({args}), frame_id);
    return result.is_null() ? fallback : result;
  } catch (const std::exception&) {
    return fallback;
  }
}

bool run_script_bool(browser::Page& page, std::string_view name, const Json& args, const std::string& frame_id) {
  Json r = run_script(page, name, args, false, frame_id);
  return r.is_boolean() && r.get<bool>();
}

std::optional<browser::Element> run_script_element(browser::Page& page, std::string_view name, const Json& args) {
  std::string script = page_script(name);
  if (script.empty()) return std::nullopt;
  try {
    return page.call_for_element(script, args.is_array() ? args : Json::array({args}));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> page_and_frames(browser::Page& page) {
  // The empty id for the page comes first, so callers that stop at the first hit prefer the page
  // to its frames.
  std::vector<std::string> out{""};
  try {
    for (const auto& frame : page.frames()) out.push_back(frame.id);
  } catch (const std::exception&) {
    // the page alone
  }
  return out;
}

// The three bytes are the UTF-8 ideographic space; it becomes a plain space first so that the
// ASCII trim can remove it at the ends.
std::string normalize_text(std::string_view text) { return trim_ascii(replace_all(text, "\xE3\x80\x80", " ")); }

namespace {
// A finite decimal number as (digits without leading zeros, scale) normalised.
bool parse_decimal(const std::string& text, std::string& sign, std::string& int_part, std::string& frac) {
  static const std::regex pattern(R"(^([+-]?)(\d*)(?:\.(\d*))?$)");
  std::smatch m;
  if (!std::regex_match(text, m, pattern)) return false;
  if (m[2].length() == 0 && m[3].length() == 0) return false;
  sign = m[1].str() == "-" ? "-" : "";
  int_part = m[2].str();
  frac = m[3].matched ? m[3].str() : "";
  // For all zeros the search finds nothing, and min turns that into the full length, so "000"
  // becomes empty.
  int_part.erase(0, std::min(int_part.find_first_not_of('0'), int_part.size()));
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  // Zero loses its sign, so "-0.00" equals "0".
  if (int_part.empty() && frac.empty()) sign.clear();
  return true;
}
}  // namespace

// Compares digits as text, so no floating-point rounding enters: "0100.50" and "100.5" both reduce
// to 100 and 5. An empty expected value matches anything, and if either side is not a plain
// decimal, such as "1,000", the trimmed texts must be identical.
bool decimal_equal(std::string_view actual, std::string_view expected) {
  std::string a = normalize_text(actual), e = normalize_text(expected);
  if (e.empty()) return true;
  std::string sa, ia, fa, se, ie, fe;
  if (parse_decimal(a, sa, ia, fa) && parse_decimal(e, se, ie, fe)) return sa == se && ia == ie && fa == fe;
  return a == e;
}

}  // namespace kavori::taxsite
