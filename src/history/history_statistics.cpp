#include "history/history_statistics.hpp"

#include "core/decimal.hpp"
#include "store/sqlite_db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <set>

namespace kavori::history {
namespace {

using namespace std::chrono;

constexpr hours CHINA_OFFSET{8};
constexpr const char* AMOUNT_CENTS_FUNCTION = "kavori_amount_cents";

std::string day_text(const year_month_day& d) {
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return out;
}

std::string month_text(const year_month& m) {
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u", static_cast<int>(m.year()), static_cast<unsigned>(m.month()));
  return out;
}

// SQL: kavori_amount_cents(text) -> integer cents, NULL when not a number.
void amount_cents_sql(sqlite3_context* context, int, sqlite3_value** args) {
  const auto* text = sqlite3_value_text(args[0]);
  const int bytes = sqlite3_value_bytes(args[0]);
  const std::optional<long long> cents =
      text ? amount_cents(std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(bytes)))
           : std::nullopt;
  if (cents)
    sqlite3_result_int64(context, *cents);
  else
    sqlite3_result_null(context);
}

void register_amount_cents(db::Connection& db) {
  const int rc = sqlite3_create_function_v2(db.handle(), AMOUNT_CENTS_FUNCTION, 1,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                            &amount_cents_sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw db::DbError(rc, sqlite3_errmsg(db.handle()));
}

// The finish key is the history order's expression, written the same way so
// that the range read uses the index invoice_tasks_history_order ("+status"
// keeps the planner off the status index, which would read every issued task
// of all time). A stamp with "Z" or an offset after its date part is turned
// into China time; one without is China time as written. Parameters: the
// bucket key's length, the subject twice, the raw key's lower bound, the
// China-time bounds [from, to).
constexpr const char* STATISTICS_SQL = R"(
SELECT substr(local_time, 1, ?) AS bucket, count(*) AS invoices, count(cents) AS priced, sum(cents) AS cents
FROM (
  SELECT CASE WHEN substr(finish_key, 11) GLOB '*[Zz+-]*' THEN datetime(finish_key, '+8 hours')
              ELSE datetime(finish_key) END AS local_time,
         kavori_amount_cents(total_amount) AS cents
  FROM (
    SELECT CASE WHEN finished_at IS NOT NULL AND finished_at <> '' THEN finished_at ELSE updated_at END AS finish_key,
           total_amount
    FROM invoice_tasks
    WHERE +status = 'success' AND (? = '' OR invoice_subject_id = ?)
      AND CASE WHEN finished_at IS NOT NULL AND finished_at <> '' THEN finished_at ELSE updated_at END >= ?))
WHERE local_time >= ? AND local_time < ?
GROUP BY bucket)";

}  // namespace

year_month_day china_date(system_clock::time_point instant) {
  return year_month_day(floor<days>(instant + CHINA_OFFSET));
}

HistoryStatistics load_history_statistics(const ClientStore& store, std::string_view subject_id,
                                          StatisticsPeriod period, system_clock::time_point now) {
  HistoryStatistics stats;
  stats.period = period;
  const year_month_day today = china_date(now);
  sys_days first_day;
  if (period == StatisticsPeriod::last_30_days) {
    first_day = sys_days(today) - days(STATISTICS_DAYS - 1);
    for (int i = 0; i < STATISTICS_DAYS; ++i) stats.buckets.push_back({day_text(first_day + days(i))});
  } else {
    const year_month this_month(today.year(), today.month());
    const year_month first_month = this_month - months(STATISTICS_MONTHS - 1);
    for (int i = 0; i < STATISTICS_MONTHS; ++i) stats.buckets.push_back({month_text(first_month + months(i))});
    first_day = sys_days(first_month / 1);
  }
  // Up to the end of today in both periods: a finish time ahead of the
  // clock counts nowhere.
  const std::string from = day_text(first_day);
  const std::string to = day_text(sys_days(today) + days(1));
  // Any offset lies within a day of China time, so the stored text of a
  // stamp in the period is never below the day before its first day.
  const std::string raw_lower_bound = day_text(first_day - days(1));
  const int key_length = period == StatisticsPeriod::last_30_days ? 10 : 7;

  std::map<std::string, StatisticsBucket*> by_key;
  for (StatisticsBucket& b : stats.buckets) by_key[b.key] = &b;
  auto tx = store.connection(db::TxMode::Read);
  register_amount_cents(tx.db());
  tx->query_each(STATISTICS_SQL,
                 {key_length, subject_id, subject_id, raw_lower_bound, from + " 00:00:00", to + " 00:00:00"},
                 [&](db::Row& row) {
                   auto it = by_key.find(row.text("bucket"));
                   if (it == by_key.end()) return;
                   const int invoices = static_cast<int>(row.integer("invoices"));
                   it->second->invoices = invoices;
                   it->second->cents = row.integer("cents");
                   stats.invoices += invoices;
                   stats.cents += it->second->cents;
                   stats.unreadable_amounts += invoices - static_cast<int>(row.integer("priced"));
                 });
  tx.commit();
  return stats;
}

std::optional<long long> amount_cents(std::string_view text) {
  const std::optional<Decimal> value = Decimal::parse(text);
  if (!value) return std::nullopt;
  const Decimal cents = value->round_to_cents();  // exponent -2: the coefficient counts cents
  const Decimal::Coefficient& c = cents.coefficient();
  if (c > std::numeric_limits<long long>::max() || c < std::numeric_limits<long long>::min()) return std::nullopt;
  return c.convert_to<long long>();
}

std::string format_cents(long long cents) {
  // Through unsigned: the most negative value has no positive counterpart.
  unsigned long long magnitude =
      cents < 0 ? 0ULL - static_cast<unsigned long long>(cents) : static_cast<unsigned long long>(cents);
  // Written from the last digit backwards: two decimals, then groups of three.
  std::string reversed;
  for (int i = 0; i < 2; ++i, magnitude /= 10) reversed.push_back(static_cast<char>('0' + magnitude % 10));
  reversed.push_back('.');
  int digits = 0;
  do {
    if (digits > 0 && digits % 3 == 0) reversed.push_back(',');
    reversed.push_back(static_cast<char>('0' + magnitude % 10));
    magnitude /= 10;
    ++digits;
  } while (magnitude > 0);
  if (cents < 0) reversed.push_back('-');
  return {reversed.rbegin(), reversed.rend()};
}

std::string statistics_range_text(const HistoryStatistics& stats) {
  if (stats.buckets.empty()) return "";
  return stats.buckets.front().key + " 至 " + stats.buckets.back().key;
}

std::vector<StatisticsSubject> statistics_subjects(const ClientStore& store) {
  std::vector<StatisticsSubject> out;
  std::set<std::string> seen;
  for (const SubjectRecord& s : store.list_cached_subjects()) {
    if (s.id.empty() || !seen.insert(s.id).second) continue;
    out.push_back({s.id, s.name.empty() ? s.id : s.name});
  }
  auto tx = store.connection(db::TxMode::Read);
  tx->query_each(
      "SELECT invoice_subject_id AS id, max(invoice_subject_name) AS name FROM invoice_tasks"
      " WHERE status = 'success' AND invoice_subject_id <> '' GROUP BY invoice_subject_id ORDER BY name, id",
      {}, [&](db::Row& row) {
        std::string id = row.text("id");
        if (!seen.insert(id).second) return;
        std::string name = row.text("name");
        out.push_back({id, name.empty() ? id : name});
      });
  tx.commit();
  return out;
}

}  // namespace kavori::history
