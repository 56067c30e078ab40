#pragma once
// The start-up update check as the worker thread runs it: one latest-version
// request on a client of its own, the decision, the stored addresses, and
// the UI event to post.
#include "core/json.hpp"
#include "store/client_store.hpp"

#include <string>

namespace kavori::update_check {

inline constexpr int UPDATE_CHECK_TIMEOUT_SECONDS = 5;

struct StartupCheckEvent {
  std::string kind;  // ui_events::UPDATE_DECISION_CHECKED or UPDATE_CHECK_FINISHED
  Json payload;      // the decision, or null
};

// Asks base_url for the latest version with neither device credentials nor
// client version and a 5 s time-out. A failed check gives the repair
// decision from the stored addresses when an abnormal verification of this
// version is recorded, else the event that opens the gate.
StartupCheckEvent run_startup_update_check(const ClientStore& store, const std::string& base_url,
                                           const std::string& running_version, bool local_test_release);

}  // namespace kavori::update_check
