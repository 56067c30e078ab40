#pragma once
// Invoices and amounts of the successfully issued tasks in the local store,
// per China-time day over the last 30 days or per month over the last 12,
// for one invoice subject or all. Sums are whole cents, added up in SQL.
#include "store/client_store.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavori::history {

enum class StatisticsPeriod { last_30_days, last_12_months };
inline constexpr int STATISTICS_DAYS = 30;
inline constexpr int STATISTICS_MONTHS = 12;

struct StatisticsBucket {
  std::string key;  // "2026-12-21" for a day, "2026-12" for a month (China time)
  int invoices = 0;
  long long cents = 0;
};

struct HistoryStatistics {
  StatisticsPeriod period = StatisticsPeriod::last_30_days;
  // Every day or month of the period, oldest first; empty ones are zero.
  std::vector<StatisticsBucket> buckets;
  int invoices = 0;
  long long cents = 0;
  // Invoices whose total is not a number: counted, but not in the amount.
  int unreadable_amounts = 0;
};

// The calendar date in China Standard Time (UTC+8, no daylight saving).
std::chrono::year_month_day china_date(std::chrono::system_clock::time_point instant);

// The period that ends with the China-time day of `now` (the current month
// up to that day), from the store.
// Finish time: finished_at, else updated_at; a stamp with an offset is
// converted to China time, one without is taken as written (as the history
// table shows it). Throws db::DbError.
HistoryStatistics load_history_statistics(const ClientStore& store, std::string_view subject_id,
                                          StatisticsPeriod period, std::chrono::system_clock::time_point now);

// A decimal amount in whole cents, rounded half to even; none when the text
// is not a number or the cents do not fit in 64 bits.
std::optional<long long> amount_cents(std::string_view text);
// "12,345.60", "-0.05".
std::string format_cents(long long cents);

// "2026-11-22 至 2026-12-21" / "2026-01 至 2026-12".
std::string statistics_range_text(const HistoryStatistics& stats);

struct StatisticsSubject {
  std::string id;
  std::string name;
};
// The cached subjects in the cache's order, then any subject that only
// successful tasks still name (a subject removed since), by name.
std::vector<StatisticsSubject> statistics_subjects(const ClientStore& store);

}  // namespace kavori::history
