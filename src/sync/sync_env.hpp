#pragma once
// What the sync passes need from the window that owns them. Worker threads hold
// a shared copy, so nothing here may refer to a widget.
#include "api/merchant_client_api.hpp"
#include "core/clock.hpp"
#include "core/ui_event_queue.hpp"
#include "store/client_store.hpp"

#include <functional>
#include <memory>
#include <string>

namespace kavori::sync {

struct SyncEnv {
  std::shared_ptr<ClientStore> store;
  std::shared_ptr<UiEventQueue> ui_queue;
  // The window's current API client (long poll and approval upload).
  std::function<MerchantClientApi()> session_api;
  // A fresh client from the current session (every other step).
  std::function<MerchantClientApi()> build_api;
  // Query ids of the review and tasks subject filters: empty for all subjects.
  std::function<std::string()> review_query_id;
  std::function<std::string()> tasks_query_id;
  // Steps owned by the official e-mail channel; empty until it exists.
  std::function<void(const SyncEnv&)> process_official_pdf_uploads;
  std::function<void(const SyncEnv&)> sync_official_email_quota;
  // Pause source of the loops (30 s between passes, 3 s after a poll error).
  // Real time unless a test gives another: these intervals are not human
  // pauses, so the pace setting does not shorten them.
  Clock* clock = nullptr;

  Clock& pacer() const {
    static RealClock real;
    return clock ? *clock : real;
  }
  void post(std::string kind, Json payload = nullptr) const { ui_queue->post(std::move(kind), std::move(payload)); }
  std::string review_filter() const { return review_query_id ? review_query_id() : std::string(); }
  std::string tasks_filter() const { return tasks_query_id ? tasks_query_id() : std::string(); }
};

}  // namespace kavori::sync
