#pragma once
// Shared pieces of the tax-site steps: the human-paced pause, the progress
// output, the page scripts and the stop error.
#include "browser/element.hpp"
#include "browser/page.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kavori::taxsite {

// Raised when the merchant asked the run to stop; its text is the reason stored on the task.
inline constexpr const char* STOP_MESSAGE = "用户手动停止";
class StopError : public std::runtime_error {
 public:
  StopError() : std::runtime_error(STOP_MESSAGE) {}
};

// Sleeps a duration drawn uniformly from [min_seconds, max_seconds] on the clock.
void human_delay(Clock& clock, double min_seconds = 1.0, double max_seconds = 2.5);
void human_delay(double min_seconds = 1.0, double max_seconds = 2.5);  // default_clock()
// A fixed wait on the clock.
void sleep_seconds(Clock& clock, double seconds);
Millis seconds_ms(double seconds);

// Progress lines of the page steps. They go to the diagnostic console unless
// a ProgressCapture is active on the calling thread.
void progress(const std::string& line);
class ProgressCapture {
 public:
  ProgressCapture();
  ~ProgressCapture();
  ProgressCapture(const ProgressCapture&) = delete;
  ProgressCapture& operator=(const ProgressCapture&) = delete;
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  friend void progress(const std::string& line);
  std::vector<std::string> lines_;
  ProgressCapture* previous_;
};

// The text of one embedded page script (scripts/<name>.js), wrapped so that it
// runs with the shared helpers; empty for an unknown name.
std::string page_script(std::string_view name);
// Runs a page script with JSON arguments in the page (or a frame). Any error
// and a null result give the fallback.
Json run_script(browser::Page& page, std::string_view name, const Json& args = Json::array(),
                const Json& fallback = nullptr, const std::string& frame_id = {});
bool run_script_bool(browser::Page& page, std::string_view name, const Json& args = Json::array(),
                     const std::string& frame_id = {});
// A page script (in the page itself) that answers with an element; none on
// any error or another answer.
std::optional<browser::Element> run_script_element(browser::Page& page, std::string_view name,
                                                   const Json& args = Json::array());
// "" (the page itself) followed by the ids of its frames; the page alone when listing fails.
std::vector<std::string> page_and_frames(browser::Page& page);

// Ideographic spaces become plain spaces, then trimmed.
std::string normalize_text(std::string_view text);
// Decimal equality of an actual and an expected text (empty expected always equal).
bool decimal_equal(std::string_view actual, std::string_view expected);

}  // namespace kavori::taxsite
