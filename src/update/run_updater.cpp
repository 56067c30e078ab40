/*
 * Applies one prepared update from the command line. It parses the options, waits for the given
 * process to end, passes the staging directory to apply_update_from_staging and finally starts a
 * program if one was named. A failure in any step before that last one ends the run with a nonzero
 * status.
 */
#include "update/run_updater.hpp"

#include "core/process.hpp"
#include "update/command_line.hpp"
#include "update/updater_core.hpp"

namespace kavori::update {

namespace {

// Empty text is accepted and leaves pid as the caller set it. Comparing the consumed length
// rejects trailing characters: "12ab" parses as 12 but uses 2 of 4. Overflow is reported as false
// through the exception.
bool parse_pid(const std::string& text, long long& pid) {
  if (text.empty()) return true;
  try {
    std::size_t used = 0;
    pid = std::stoll(text, &used);
    return used == text.size();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int run_updater(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err, Clock& clock) {
  CommandLine line("kavori-run-updater", "Kavori客户端更新器",
                   {{"--install-dir", true, false, "INSTALL_DIR"},
                    {"--staging-dir", true, false, "STAGING_DIR"},
                    {"--manifest", true, false, "MANIFEST"},
                    {"--wait-pid", false, false, "WAIT_PID"},
                    {"--launch", false, false, "LAUNCH"}});
  if (!line.parse(arguments, out, err)) return line.help_requested() ? 0 : 2;
  long long pid = 0;
  if (!parse_pid(line.value("--wait-pid"), pid)) {
    err << line.usage() << "\nkavori-run-updater: error: argument --wait-pid: invalid int value: '"
        << line.value("--wait-pid") << "'\n";
    return 2;
  }
  // Has to come before the apply, since Windows does not let the files of a running program be
  // overwritten.
  if (!wait_for_process_exit(pid, CLIENT_EXIT_WAIT_SECONDS, clock)) {
    out << "客户端仍在运行，无法更新。" << std::endl;
    return 2;
  }
  try {
    ApplyResult result = apply_update_from_staging(path_from_text(line.value("--install-dir")),
                                                   path_from_text(line.value("--staging-dir")),
                                                   path_from_text(line.value("--manifest")), std::nullopt, clock);
    out << "更新完成，已替换 " << result.replaced << " 个文件。" << std::endl;
  } catch (const std::exception& e) {
    out << "更新失败：" << e.what() << std::endl;
    return 1;
  }
  if (const std::string launch = line.value("--launch"); !launch.empty()) {
    ProcessStart started = start_program(path_from_text(launch), {});
    // The update is already applied here, so a failed launch is reported but does not change the
    // exit status.
    if (!started.started) err << "kavori-run-updater: " << started.error << "\n";
  }
  return 0;
}

}  // namespace kavori::update
