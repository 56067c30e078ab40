/*
 * Runs one invoice from wherever the tab stands to a stored PDF, in two phases split by the submit
 * click. Before the click, a page probe and the address decide which steps are still needed, and a
 * stop or a failure ends the run with nothing submitted. After it, the code waits for the success
 * page, collects the number and the PDF, and wraps failures in SubmittedFlowError with whatever
 * was learned. Flow carries the task's data, the log prefix and the stop signal through both
 * phases. Moving on to the next form comes last and cannot undo a finished invoice.
 */
#include "taxsite/flow_driver.hpp"

#include "browser/element.hpp"
#include "taxsite/download_invoice.hpp"
#include "taxsite/flow_bank_account_prompt.hpp"
#include "taxsite/flow_form.hpp"
#include "taxsite/flow_identity.hpp"
#include "taxsite/flow_navigation.hpp"
#include "taxsite/flow_ticket_type.hpp"
#include "taxsite/utils_rpa.hpp"

#include <cstdio>
#include <optional>
#include <regex>
#include <stdexcept>

namespace kavori::taxsite {

using namespace std::chrono_literals;
namespace by = browser::by;

// Each match overwrites the one before, so the last long run wins:
// "1234567890_24312000000012345678_20240501.pdf" gives "24312000000012345678", because the
// trailing eight digits are too short to match.
std::string invoice_number_in_file_name(const std::filesystem::path& path) {
  std::string stem = path.stem().string();
  static const std::regex run(R"(\d{10,})");
  std::string last;
  for (auto it = std::sregex_iterator(stem.begin(), stem.end(), run); it != std::sregex_iterator(); ++it)
    last = it->str();
  return last;
}

// A ticket drawer is accepted after a 0.8 second pause, but a bare form must be seen on successive
// polls for 1.5 seconds, since a drawer may still open over it. Any other answer restarts that
// count: a form seen at 0.0, gone at 0.6 and back at 0.9 is accepted from 2.4 seconds on.
bool wait_for_next_invoice_form_ready(browser::Page& page, double timeout_seconds) {
  Clock& clock = page.clock();
  const auto deadline = clock.now() + seconds_ms(timeout_seconds);
  bool settling = false;
  Clock::TimePoint form_since{};
  while (true) {
    Json answer = run_script(page, "next_form_probe", Json::array(), "");
    std::string probe = answer.is_string() ? answer.get<std::string>() : std::string();
    if (probe == "ticket_drawer" || probe == "ticket_drawer_mask") {
      sleep_seconds(clock, 0.8);
      return true;
    }
    if (probe == "invoice_form") {
      if (!settling) {
        settling = true;
        form_since = clock.now();
      }
      if (clock.now() - form_since >= 1500ms) return true;
    } else {
      settling = false;
    }
    if (clock.now() >= deadline) return false;
    sleep_seconds(clock, 0.3);
  }
}

// The result says whether the button was clicked, not whether the next form became ready; a
// timeout there is just logged.
bool click_continue_invoice_if_available(browser::Page& page, double timeout_seconds, const LogFn& log) {
  Clock& clock = page.clock();
  const auto deadline = clock.now() + seconds_ms(timeout_seconds);
  std::optional<browser::Element> button;
  while (true) {
    button = page.find(by::contains_text("继续开票"), 300ms);
    if (button) break;
    if (clock.now() >= deadline) return false;
    sleep_seconds(clock, 0.2);
    // Checked again after the pause so that an expired deadline does not cost another 300 ms
    // search.
    if (clock.now() >= deadline) return false;
  }
  try {
    button->click();
  } catch (const std::exception&) {
    button->click_by_script();
  }
  if (log) log("已点击继续开票，等待下一张开票页面就绪...");
  bool ready = wait_for_next_invoice_form_ready(page, 6.0);
  if (log) log(ready ? "下一张开票页面已就绪" : "等待下一张开票页面就绪超时，将继续后续流程");
  return true;
}

namespace {

// The number of a success page that the flow could not finish with; only
// where the page shows the label, so no other long digit run is taken.
std::string number_on_success_page(browser::Page& page) {
  // Runs while another failure is being reported, so its own exceptions become an empty number and
  // the first reason is kept.
  try {
    if (!page.find(by::contains_text("数电发票号码"), std::chrono::milliseconds(0))) return "";
    return get_invoice_number(page).value_or("");
  } catch (const std::exception&) {
    return "";
  }
}

// Holds references to the arguments of run_tax_site_flow, so it must not outlive that call.
struct Flow {
  browser::Page& page;
  const Json& form_data;
  const Json& merchant_config;
  const LogFn& log_fn;
  const StopSignal* stop;
  const std::function<void()>& before_submit;
  std::string label;
  std::string form_failure;  // the form step's reason, when it gave one

  void log(const std::string& line) const {
    if (log_fn) log_fn("[" + label + "] " + line);
  }
  bool stop_requested() const { return stop && stop->is_set(); }
  void check_stop() const {
    if (stop_requested()) throw StopError();
  }

  // The ticket type is settled before the bank prompt is looked for. Without check_bank_prompt,
  // the wait for a ready form inside that handler is skipped as well.
  bool prepare_form(bool check_bank_prompt) {
    if (!ensure_ordinary_invoice_ticket_type(page, 3.0)) {
      log("未能完成票类选择：请选择普通发票并点击确定");
      return false;
    }
    if (check_bank_prompt && !handle_missing_bank_account_prompt(page, 20.0, 3.0)) {
      log("未能处理银行账号提示弹窗");
      return false;
    }
    return true;
  }

  // The form step's lines reach the log once it has finished, returned or raised.
  bool fill_with_log() {
    std::vector<std::string> lines;
    auto forward = [&] {
      for (const auto& line : lines) {
        std::string t = normalize_text(line);
        if (!t.empty()) log(t);
      }
    };
    bool ok = false;
    {
      ProgressCapture capture;
      try {
        ok = fill_invoice_form(
            page, form_data, merchant_config, [this] { return stop_requested(); }, &form_failure, before_submit);
      } catch (...) {
        // Copied and forwarded before the rethrow, so a stop or a failed submit click still leaves
        // the form step's lines in the log.
        lines = capture.lines();
        forward();
        throw;
      }
      lines = capture.lines();
    }
    forward();
    return ok;
  }

  // Polls for the download button and, between looks, for a confirmation prompt. A matched and
  // clicked prompt opens a new 30 second window: clicked at 25 seconds, with the 3 second pause,
  // the wait runs until about 58. A prompt that matches no keyword, or has no button to click,
  // ends the wait with an exception.
  void wait_for_success_page() {
    Clock& clock = page.clock();
    auto window_end = clock.now() + 30000ms;
    while (true) {
      if (page.find(by::contains_text("发票下载PDF"), 500ms)) return;
      Json look = check_invoice_submit_confirm_prompt(page);
      std::string status = json_text(look, "status");
      std::string text = json_text(look, "text");
      if (status == "matched") {
        if (!look.value("clicked", false)) throw std::runtime_error("检测到开具确认提示弹窗但未找到确定按钮: " + text);
        log("检测到开具确认提示弹窗，已点击确定，等待3秒后继续等待发票下载PDF按钮...");
        sleep_seconds(clock, 3.0);
        window_end = clock.now() + 30000ms;
        continue;
      }
      if (status == "unmatched") throw std::runtime_error("检测到未配置关键词的开具提示弹窗: " + text);
      sleep_seconds(clock, 0.2);
      if (clock.now() >= window_end) throw std::runtime_error("等待发票下载按钮超时");
    }
  }
};

// Steps 2 to 4 of the flow: where the tab stands, then only the steps still needed.
bool route_to_filled_form(Flow& flow, const std::string& target, bool check_bank_account_prompt) {
  // Each branch is the tail of the longest chain at the bottom, and && stops at the first step
  // that fails. The form page is tested first, so a tab already there does no identity check or
  // navigation.
  browser::Page& page = flow.page;
  const std::string url = page.url();
  Json probe_answer = run_script(page, "blue_page_probe", Json::array(), "NOT_FOUND");
  const bool blue_page = probe_answer.is_string() && probe_answer.get<std::string>() == "BLUE_INVOICE_PAGE";
  flow.check_stop();

  auto contains = [&](const char* part) { return url.find(part) != std::string::npos; };
  if (blue_page || contains("invoice-makeout"))
    return flow.prepare_form(check_bank_account_prompt) && flow.fill_with_log();
  if (contains("invoice-business"))
    return navigate_to_invoice_form(page) && flow.prepare_form(check_bank_account_prompt) && flow.fill_with_log();
  if (contains("loginb"))
    return ensure_correct_identity(page, target) && navigate_to_invoice_form(page) &&
           flow.prepare_form(check_bank_account_prompt) && flow.fill_with_log();
  return ensure_correct_identity(page, target) && enter_invoice_business(page) && navigate_to_invoice_form(page) &&
         flow.prepare_form(check_bank_account_prompt) && flow.fill_with_log();
}

}  // namespace

FlowResult run_tax_site_flow(browser::Page& page, const Json& form_data, const Json& merchant_config,
                             const std::filesystem::path& pdf_dir, const LogFn& log, const StopSignal* stop,
                             bool check_bank_account_prompt, const std::function<void()>& before_submit) {
  Flow flow{page, form_data, merchant_config, log, stop, before_submit, json_text(form_data, "client_name"), {}};
  Clock& clock = page.clock();
  const std::string target = json_text(merchant_config, "shanghu_ming");

  bool ok;
  {
    // Until "发票开具" is clicked a stop cuts every wait and pause short, so
    // the run ends within a poll instead of after the step in progress.
    std::optional<PauseInterrupt> interrupt;
    if (stop) interrupt.emplace(*stop);
    try {
      ok = route_to_filled_form(flow, target, check_bank_account_prompt);
    } catch (const PauseInterrupted&) {
      throw StopError();
    }
  }
  if (!ok)
    throw std::runtime_error(flow.form_failure.empty() ? std::string("发票表单填写失败")
                                                       : "发票表单填写失败：" + flow.form_failure);
  // "发票开具" has been clicked: the invoice may exist on the site now. A stop
  // no longer interrupts (the flow finishes and the runner stops after it),
  // and every failure from here on says the invoice may have been issued.
  std::string number;
  std::optional<std::filesystem::path> pdf;
  try {
    flow.log("表单填写完成，等待发票下载按钮...");
    flow.wait_for_success_page();

    flow.log("已检测到发票下载PDF按钮，开始获取发票号码...");
    // A number missing from the page is not yet a failure; the PDF's file name is tried after the
    // download.
    number = get_invoice_number(page).value_or("");

    flow.log("开始下载发票 PDF...");
    const auto started = clock.now();
    pdf = download_invoice_pdf(page, pdf_dir);
    if (!pdf) throw std::runtime_error("发票文件下载失败");
    if (number.empty()) number = invoice_number_in_file_name(*pdf);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(clock.now() - started).count());
    flow.log("发票 PDF 已稳定落地：" + pdf->filename().string() + "，下载确认用时 " + seconds + " 秒");
  } catch (const std::exception& e) {
    // The number can still be empty here, for instance when the wait for the download button timed
    // out, so the page is asked once more. The result also carries the PDF path if the download
    // had finished.
    if (number.empty()) number = number_on_success_page(page);
    throw SubmittedFlowError(e.what(), FlowResult{number, pdf ? pdf->string() : std::string()});
  } catch (...) {
    throw SubmittedFlowError("未知错误", FlowResult{number, pdf ? pdf->string() : std::string()});
  }
  // A stop seen here returns a normal result, because the invoice is issued and its PDF stored;
  // throwing would lose both for the caller.
  if (flow.stop_requested()) {
    flow.log("已收到停止请求：本张发票已开具，不再点击继续开票");
    return FlowResult{number, pdf->string()};
  }

  flow.log("准备点击继续开票...");
  // The invoice is complete by now, so a failed click is logged and the result is returned all the
  // same.
  try {
    click_continue_invoice_if_available(page, 1.5, [&flow](const std::string& line) { flow.log(line); });
  } catch (const std::exception& e) {
    flow.log(std::string("未能自动点击继续开票: ") + e.what());
  }
  return FlowResult{number, pdf->string()};
}

}  // namespace kavori::taxsite
