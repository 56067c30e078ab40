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
// window (Windows); an empty working_dir keeps ours.
ProcessStart start_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           bool hidden = false, const std::filesystem::path& working_dir = {});

bool process_running(long long pid);

// The program's arguments as UTF-8. On Windows they come from the wide
// command line: argv is in the ANSI code page, which loses other characters.
std::vector<std::string> program_arguments(int argc, char** argv);
long long own_process_id();

}  // namespace kavori
