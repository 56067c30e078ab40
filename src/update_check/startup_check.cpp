/*
 * Turns one latest-version request into the event the UI acts on. A successful answer becomes a
 * decision and its addresses are stored, which a later failed check can use to offer a repair.
 */
#include "update_check/startup_check.hpp"

#include "api/merchant_client_api.hpp"
#include "core/ui_events.hpp"
#include "update_check/update_decision.hpp"
#include "update_check/update_state.hpp"

namespace kavori::update_check {

StartupCheckEvent run_startup_update_check(const ClientStore& store, const std::string& base_url,
                                           const std::string& running_version, bool local_test_release) {
  try {
    const MerchantClientApi api(base_url, {}, {}, {}, UPDATE_CHECK_TIMEOUT_SECONDS);
    const Json answer = api.latest_version();
    const UpdateDecision decision = build_update_decision(running_version, answer);
    store_update_urls(store, decision);
    return {ui_events::UPDATE_DECISION_CHECKED, decision.to_json()};
  } catch (const std::exception&) {
    // An unreachable update host never holds the client back, unless its
    // files are known to be altered.
  }
  // A second try block, because reading the settings can fail too; the client is then let through
  // with the finished event, as for a plain network failure.
  try {
    if (has_abnormal_update_verification(store, running_version, local_test_release))
      return {ui_events::UPDATE_DECISION_CHECKED, repair_decision_from_settings(store, running_version).to_json()};
  } catch (const std::exception&) {
  }
  return {ui_events::UPDATE_CHECK_FINISHED, nullptr};
}

}  // namespace kavori::update_check
