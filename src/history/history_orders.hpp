#pragma once
// The history of finished invoice tasks as the history section shows it:
// the search fields, one page of a filtered search with its clamped page
// number and page text, the 30-day pull from the service, and which changed
// buyer address is kept.
#include "store/client_store.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace kavori {
class MerchantClientApi;
}

namespace kavori::history {

inline constexpr int HISTORY_PAGE_SIZE = 20;
inline constexpr int HISTORY_PULL_DAYS = 30;

struct SearchOption {
  const char* label;
  const char* field;
};
// The search combo box, in order.
inline constexpr std::array<SearchOption, 4> HISTORY_SEARCH_OPTIONS = {{
    {"公司名称", "buyer_name"},
    {"税号", "buyer_tax_id"},
    {"邮箱", "buyer_email"},
    {"发票号码", "invoice_number"},
}};

// The store field of a search label; buyer_name for any other text.
std::string history_search_field(std::string_view label);

struct HistoryQuery {
  std::string subject_id;  // empty: all subjects
  std::string search_field = "buyer_name";
  std::string keyword;
};

struct HistoryPage {
  int page = 1;
  int total_pages = 1;
  int total = 0;
  std::vector<TaskRecord> tasks;
};

// Counts the matches, clamps the wanted page to 1 .. pages (at least one
// page) and reads that page.
HistoryPage load_history_page(const ClientStore& store, const HistoryQuery& query, int wanted_page);

// "第 {page}/{total_pages} 页，共 {total} 条，每页 20 条".
std::string history_page_text(const HistoryPage& page);
// What the section shows before its first refresh.
inline constexpr const char* HISTORY_INITIAL_PAGE_TEXT = "第 1/1 页，共 0 条";

struct HistoryPullResult {
  int merged = 0;
  int skipped = 0;  // entries that could not be read (no task_id), left out
};
// Pulls the tasks of the last 30 days for the subject (empty: all) and merges
// each. Service errors pass through before anything is merged.
HistoryPullResult pull_recent_history_tasks(const MerchantClientApi& api, const ClientStore& store,
                                            const std::string& subject_id);
std::string history_pull_done_text(const HistoryPullResult& pulled);
std::string history_pull_failed_text(const std::string& error);

// A changed address that was sent to successfully is kept in the task only
// for an own mailbox: with the official channel the service keeps it.
bool keep_changed_buyer_email(const EmailConfigRecord& config, bool sent);
// Stores the address in the task without marking it for upload.
void store_changed_buyer_email(const ClientStore& store, const std::string& task_id, const std::string& email);

}  // namespace kavori::history
