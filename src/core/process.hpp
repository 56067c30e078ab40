#pragma once
// Starting and looking for processes with the standard library and the
// system alone: the command-line updater must not load the Qt libraries it
// replaces. platform.hpp builds on this for the client.
#include <filesystem>
#include <string>
#include <vector>

namespace kavori {

struct ProcessStart {
  bool started = false;
  long long pid = 0;
  std::string error;
};

// Starts a program that outlives this one, inheriting no handles (standard
// streams on the null device). Arguments are UTF-8. `hidden` asks for no
// window (Windows).
ProcessStart start_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           bool hidden = false);

bool process_running(long long pid);
long long own_process_id();

}  // namespace kavori
