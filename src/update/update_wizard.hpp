#pragma once
// The update wizard's work without its window: the command line, the texts,
// the six steps and the worker that fetches, downloads, verifies, waits for
// the client and applies, reporting through events that the window drains.
#include "core/clock.hpp"
#include "core/ui_event_queue.hpp"
#include "update/update_client.hpp"

#include <array>
#include <optional>
#include <ostream>

namespace kavori::update {

inline constexpr const char* WINDOW_TITLE = "Kavori客户端更新";
inline constexpr const char* SUCCESS_MESSAGE = "更新完成。请关闭更新程序，然后重新打开Kavori客户端。";
inline constexpr const char* NO_UPDATE_MESSAGE = "当前已是最新版本。请关闭更新程序，然后重新打开Kavori客户端。";
inline constexpr const char* FAILURE_MESSAGE = "更新失败。请检查网络后点击“重新尝试”，或关闭更新程序后稍后再试。";
inline constexpr const char* STEP_DOING = "进行中";
inline constexpr const char* STEP_DONE = "完成";
inline constexpr std::array<const char*, 6> WIZARD_STEPS = {"获取更新信息",   "下载更新文件", "校验文件完整性",
                                                            "等待客户端退出", "替换程序文件", "更新完成"};

// Event kinds from the worker to the window.
inline constexpr const char* WIZARD_STATUS = "status";    // {message, progress (number or null)}
inline constexpr const char* WIZARD_DETAIL = "detail";    // text
inline constexpr const char* WIZARD_STEP = "step";        // {index, text}
inline constexpr const char* WIZARD_SUCCESS = "success";  // message
inline constexpr const char* WIZARD_FAILURE = "failure";  // message

// None after a usage error (written to err; the program then exits with 2).
std::optional<WizardOptions> parse_wizard_command_line(const std::vector<std::string>& arguments, std::ostream& out,
                                                       std::ostream& err);

// "{n}. {name}" or, with a state, "{n}. {name}：{state}" (index from 0).
std::string step_label(std::size_t index, const char* state = nullptr);

// One run of the update from the metadata fetch to the apply.
void run_update_wizard(const WizardOptions& options, UiEventQueue& events, Clock& clock = default_clock());

}  // namespace kavori::update
