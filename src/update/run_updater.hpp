#pragma once
// The windowless updater: waits for the client, applies a staging directory
// that the client prepared, and starts a program again when asked.
#include "core/clock.hpp"

#include <ostream>
#include <string>
#include <vector>

namespace kavori::update {

inline constexpr int CLIENT_EXIT_WAIT_SECONDS = 90;

// Exit status: 0 applied, 1 the apply failed, 2 the client still runs or the
// command line is wrong.
int run_updater(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                Clock& clock = default_clock());

}  // namespace kavori::update
