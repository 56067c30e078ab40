/*
 * Backs the history list: it turns a search label into a store field, loads one page of matching
 * tasks with its totals, merges recent tasks from the service into the store, and words the
 * outcomes for the user. A page takes two store reads, a count and then a list, which must use the
 * same filter or the page numbers would not fit the rows. The functions hold no state of their
 * own.
 */
#include "history/history_orders.hpp"

#include "api/merchant_client_api.hpp"
#include "mail/email_sender.hpp"

#include <algorithm>

namespace kavori::history {

std::string history_search_field(std::string_view label) {
  for (const SearchOption& o : HISTORY_SEARCH_OPTIONS)
    if (label == o.label) return o.field;
  return "buyer_name";
}

HistoryPage load_history_page(const ClientStore& store, const HistoryQuery& query, int wanted_page) {
  HistoryPage out;
  out.total = store.count_history_tasks(query.subject_id, query.search_field, query.keyword);
  // Rounds up: 41 matches give (41 + 19) / 20 = 3 pages, 40 give 2. No match gives 0, raised to 1
  // because std::clamp below needs its upper bound to be no less than its lower.
  out.total_pages = std::max(1, (out.total + HISTORY_PAGE_SIZE - 1) / HISTORY_PAGE_SIZE);
  out.page = std::clamp(wanted_page, 1, out.total_pages);
  out.tasks =
      store.list_history_tasks_page(query.subject_id, query.search_field, query.keyword, out.page, HISTORY_PAGE_SIZE);
  return out;
}

std::string history_page_text(const HistoryPage& page) {
  return "第 " + std::to_string(page.page) + "/" + std::to_string(page.total_pages) + " 页，共 " +
         std::to_string(page.total) + " 条，每页 " + std::to_string(HISTORY_PAGE_SIZE) + " 条";
}

HistoryPullResult pull_recent_history_tasks(const MerchantClientApi& api, const ClientStore& store,
                                            const std::string& subject_id) {
  const Json tasks = api.pull_tasks(HISTORY_PULL_DAYS, subject_id);
  HistoryPullResult result;
  // An answer that is not an array counts as nothing pulled, 0 and 0, not as an error.
  if (!tasks.is_array()) return result;
  // One unreadable entry must not keep the rest of the list out.
  result.merged = static_cast<int>(store.upsert_invoice_tasks(tasks).size());
  result.skipped = static_cast<int>(tasks.size()) - result.merged;
  return result;
}

std::string history_pull_done_text(const HistoryPullResult& pulled) {
  std::string text = "已从服务器同步最近30天历史任务 " + std::to_string(pulled.merged) + " 条";
  if (pulled.skipped > 0) text += "，跳过无法读取的任务 " + std::to_string(pulled.skipped) + " 条（缺少 task_id）";
  return text;
}

std::string history_pull_failed_text(const std::string& error) { return "同步最近30天历史任务失败：" + error; }

bool keep_changed_buyer_email(const EmailConfigRecord& config, bool sent) {
  return sent && !is_official_email_config(config);
}

void store_changed_buyer_email(const ClientStore& store, const std::string& task_id, const std::string& email) {
  store.update_task_fields(task_id, Json{{"buyer_email", email}}, false);
}

}  // namespace kavori::history
