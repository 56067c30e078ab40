#pragma once
// The service and store work of the manual-entry form: the reference lists
// (caches and the bootstrap answer), the buyer look-up and the task creation.
// Runs off the GUI thread; the section only shows what comes back.
#include "api/merchant_client_api.hpp"
#include "core/json.hpp"
#include "store/client_store.hpp"

#include <string>

namespace kavori::manual {

// Subjects, products and QR codes as JSON records (the cache rows carry the
// members of the service's records).
struct ReferenceLists {
  Json subjects = Json::array();
  Json products = Json::array();
  Json qrcodes = Json::array();
};

ReferenceLists cached_reference_lists(const ClientStore& store);

struct BootstrapOutcome {
  ReferenceLists lists;
  Json ai_policy = Json::object();
  std::string error;  // "" on success; the lists are then empty
};

// Asks the service for the lists and writes them into the caches. Each list
// is the service's, or the cached one when the service sent none.
BootstrapOutcome load_manual_bootstrap(const ClientStore& store, const MerchantClientApi& api);

// The buyers the service suggests for the query; null when the look-up failed
// (a failed look-up only offers nothing).
Json search_manual_entry_buyers(const MerchantClientApi& api, const std::string& query);

// Creates the task and stores the record the service answers. "" on success,
// else the text to show ("保存失败" when the error had none).
std::string create_manual_entry_task(const ClientStore& store, const MerchantClientApi& api, const Json& payload);

}  // namespace kavori::manual
