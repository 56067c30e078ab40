#pragma once
// The service's official mail channel: the quota figures kept in settings,
// the status line texts, the enqueue of one issued invoice with its one-message
// reservation, the upload worker that moves one queued PDF through authorise,
// upload and complete, and the quota query of the sync passes. Everything here
// runs on background threads and reaches the window only through UI events.
#include "api/merchant_client_api.hpp"
#include "core/json.hpp"
#include "core/ui_event_queue.hpp"
#include "store/client_store.hpp"

#include <functional>
#include <memory>
#include <string>

namespace kavori {

inline constexpr const char* OFFICIAL_REMAINING_COUNT_KEY = "official_email_remaining_count";
inline constexpr const char* OFFICIAL_PENDING_DELIVERY_COUNT_KEY = "official_email_pending_delivery_count";
inline constexpr const char* OFFICIAL_PDF_MAX_BYTES_KEY = "official_email_pdf_max_bytes";

// Writes the quota settings from a quota object the service returned; the
// largest PDF size only for the quota query's answer.
void write_official_quota_settings(const ClientStore& store, const Json& quota, bool with_pdf_max_bytes = false);
// The same when the object is a non-empty object; answers whether it was.
bool write_official_quota_if_present(const ClientStore& store, const Json& quota);

enum class OfficialStatusPlace { status_bar, tasks_section };
// The official line of the status bar or the tasks section; empty when the
// active e-mail configuration is not the official channel.
std::string official_email_status_text(const ClientStore& store, OfficialStatusPlace place);

// What the channel's background work needs: shared state only.
struct OfficialChannelEnv {
  std::shared_ptr<ClientStore> store;
  std::function<MerchantClientApi()> build_api;  // a fresh client of the current session
  std::shared_ptr<UiEventQueue> ui_queue;        // may be empty (no window)
  void post(std::string kind, Json payload = nullptr) const {
    if (ui_queue) ui_queue->post(std::move(kind), std::move(payload));
  }
};

using OfficialLogFn = std::function<void(const std::string&)>;

// Enqueues one issued invoice (blocking; the runner calls it on a thread of
// its own): reserves one message for the task, queues its PDF, starts the
// upload worker on a new thread and asks for a status refresh. False, with a
// logged line, when the task has no id or the PDF is gone; service and file
// errors are thrown for the caller's failure line.
bool queue_official_email_upload(const OfficialChannelEnv& env, const TaskRecord& task, const std::string& pdf_path,
                                 const OfficialLogFn& log);

// One worker call: takes the oldest processable row (if the channel is
// active) through the three steps; posts official_email_status at the end.
void process_official_pdf_uploads(const OfficialChannelEnv& env);

// The quota query: writes the three quota settings and posts
// official_email_status with the quota; a service error changes nothing.
void sync_official_email_quota(const OfficialChannelEnv& env);

}  // namespace kavori
