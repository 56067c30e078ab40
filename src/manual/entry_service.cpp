/*
 * Moves form data between the service, the local caches and the form. A bootstrap answer is
 * written to the caches first, then each list is taken from the answer or, if empty there, from
 * the caches. Service errors come back as values: an error text or null.
 */
#include "manual/entry_service.hpp"

#include <exception>
#include <optional>
#include <utility>

namespace kavori::manual {
namespace {

template <class Record>
Json records_json(const std::vector<Record>& records) {
  Json out = Json::array();
  for (const Record& r : records) out.push_back(to_json(r));
  return out;
}

Json non_empty_or(const Json& answer, const char* key, Json cached) {
  Json list = json_array_member(answer, key);
  return list.empty() ? std::move(cached) : list;
}

}  // namespace

ReferenceLists cached_reference_lists(const ClientStore& store) {
  return {records_json(store.list_cached_subjects()), records_json(store.list_cached_products()),
          records_json(store.list_cached_qrcodes())};
}

BootstrapOutcome load_manual_bootstrap(const ClientStore& store, const MerchantClientApi& api) {
  try {
    const Json answer = api.manual_entry_bootstrap();
    store.sync_subject_cache(json_array_member(answer, "subjects"));
    store.sync_product_cache(json_array_member(answer, "products"));
    store.sync_qrcode_cache(json_array_member(answer, "qrcodes"));
    // Read only after the three syncs, so a fallback list reflects the store as they left it.
    ReferenceLists cached = cached_reference_lists(store);
    BootstrapOutcome out;
    out.lists = {non_empty_or(answer, "subjects", std::move(cached.subjects)),
                 non_empty_or(answer, "products", std::move(cached.products)),
                 non_empty_or(answer, "qrcodes", std::move(cached.qrcodes))};
    out.ai_policy = json_object_member(answer, "ai_policy");
    return out;
  } catch (const std::exception& e) {
    // A fresh outcome keeps half-filled lists from getting out; syncs that ran before the
    // exception are not undone here.
    BootstrapOutcome failed;
    failed.error = e.what();
    return failed;
  }
}

Json search_manual_entry_buyers(const MerchantClientApi& api, const std::string& query) {
  try {
    return api.manual_entry_buyer_search(query);
  } catch (const MerchantClientApiError&) {
    // Only the API's own errors become null; other exceptions reach the caller.
    return nullptr;
  }
}

std::string create_manual_entry_task(const ClientStore& store, const MerchantClientApi& api, const Json& payload) {
  try {
    const std::optional<Json> task = api.manual_entry_task_create(payload);
    // An answer without a record is still a success; there is just nothing to store.
    if (task && task->is_object() && !task->empty()) store.upsert_invoice_task(*task);
    return {};
  } catch (const std::exception& e) {
    const std::string message = e.what();
    return message.empty() ? std::string("保存失败") : message;
  }
}

}  // namespace kavori::manual
