// Invoices and amounts per China-time day and month on a real store file,
// checked against hand-placed day and month boundaries and against SQL of
// this test's own over the same file.
#include "history/history_statistics.hpp"
#include "store/sqlite_db.hpp"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kavori::history {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// 2026-12-21 11:00 in China: the 30 days run from 2026-11-22, the 12 months
// from 2026-01.
const system_clock::time_point NOW = sys_days(2026y / 12 / 21) + 3h;

// Builds one stored task, by default issued for subj-a. Any subject other than subj-a gets the
// name 主体乙, which the subject test relies on for subj-old. The creation time lies before both
// periods, so a count by created_at instead of the finish time would leave the buckets empty.
Json task(const std::string& id, const std::string& finished_at, const std::string& amount,
          const std::string& subject = "subj-a", const std::string& status = "success") {
  return {{"task_id", id},
          {"status", status},
          {"buyer_name", "购方" + id},
          {"buyer_tax_id", "9131000000000" + id},
          {"total_amount", amount},
          {"items", Json::array()},
          {"invoice_subject", {{"id", subject}, {"name", subject == "subj-a" ? "主体甲" : "主体乙"}}},
          {"created_at", "2025-01-01T00:00:00+00:00"},
          {"finished_at", finished_at}};
}

// Gives each test a fresh store file. The tests place tasks around the edges of the China-time day
// and month, load the statistics for a fixed current time and compare the buckets with maps or
// sums of their own.
class HistoryStatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.isValid());
    store_ = std::make_unique<ClientStore>(fs::path(temp_.path().toStdString()) / "client.db");
  }

  // day or month key -> invoices and cents, from the rendered buckets
  static std::map<std::string, std::pair<int, long long>> non_empty(const HistoryStatistics& stats) {
    // Empty buckets are dropped so that the result can be compared with a map holding just the
    // days or months that tasks fell on. A bucket with an invoice but no amount is kept.
    std::map<std::string, std::pair<int, long long>> out;
    for (const StatisticsBucket& b : stats.buckets)
      if (b.invoices != 0 || b.cents != 0) out[b.key] = {b.invoices, b.cents};
    return out;
  }

  // Outlives the store, which is declared after it and so destroyed first, with the database
  // closed before the directory goes.
  QTemporaryDir temp_;
  std::unique_ptr<ClientStore> store_;
};

TEST_F(HistoryStatisticsTest, FinishTimesFallOnTheirChinaDayAndMonth) {
  struct Case {
    const char* finished_at;
    const char* amount;
    const char* day;    // "" when outside the 30 days
    const char* month;  // "" when outside the 12 months
  };
  // The same offsets matter for days and months alike: 2026-11-30T16:30 in UTC is 00:30 on 1
  // December in China, so both its day and its month move on.
  const std::vector<Case> cases = {
      {"2026-12-20T15:59:00+00:00", "10.00", "2026-12-20", "2026-12"},  // 23:59 in China
      {"2026-12-20T16:01:00+00:00", "20.00", "2026-12-21", "2026-12"},  // 00:01 the next day
      {"2026-12-20T23:59:00+08:00", "0.01", "2026-12-20", "2026-12"},
      {"2026-12-21T00:01:00+08:00", "0.02", "2026-12-21", "2026-12"},
      {"2026-12-05T10:00:00-05:00", "3.5", "2026-12-05", "2026-12"},  // 23:00 in China
      {"2026-12-10T23:30:00", "4", "2026-12-10", "2026-12"},          // no offset: as written
      {"2026-11-21T15:59:59Z", "100.00", "", "2026-11"},              // the day before the first
      {"2026-11-21T16:00:00Z", "200.00", "2026-11-22", "2026-11"},    // the first day, 00:00
      {"2026-11-30T15:30:00+00:00", "1.00", "2026-11-30", "2026-11"},
      {"2026-11-30T16:30:00.250000+00:00", "2.00", "2026-12-01", "2026-12"},
      {"2025-12-31T16:01:00+00:00", "5.00", "", "2026-01"},  // 2026-01-01 00:01
      {"2025-12-31T15:59:00+00:00", "6.00", "", ""},         // 2025-12-31 23:59
      {"2026-12-21T16:00:00+00:00", "7.00", "", ""},         // tomorrow in China
  };
  Json batch = Json::array();
  std::map<std::string, std::pair<int, long long>> days, months;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    batch.push_back(task("t" + std::to_string(i), cases[i].finished_at, cases[i].amount));
    // Dereferenced without a check, so each amount in the table must be readable: "3.5" gives 350
    // and "4" gives 400.
    const long long cents = *amount_cents(cases[i].amount);
    // Tests for the empty string before touching the map. Indexing with it would create an entry
    // that non_empty never returns, and the comparison would fail.
    if (*cases[i].day) {
      days[cases[i].day].first += 1;
      days[cases[i].day].second += cents;
    }
    if (*cases[i].month) {
      months[cases[i].month].first += 1;
      months[cases[i].month].second += cents;
    }
  }
  // Finished with an empty finished_at: the update time counts.
  Json by_update = task("u1", "", "8.00");
  // 02:00 in UTC is 10:00 in China on the same day. The task joins the "3.5" case there, giving 2
  // invoices and 350 + 800 = 1150 cents.
  by_update["updated_at"] = "2026-12-05T02:00:00+00:00";
  batch.push_back(by_update);
  days["2026-12-05"] = {days["2026-12-05"].first + 1, days["2026-12-05"].second + 800};
  months["2026-12"] = {months["2026-12"].first + 1, months["2026-12"].second + 800};
  // Not issued, or issued for another subject, on a day that counts.
  for (const char* status : {"failed", "pending", "running", "need_manual", "cancelled", "locked"})
    batch.push_back(task(std::string("s-") + status, "2026-12-20T02:00:00+00:00", "999.00", "subj-a", status));
  // Left out for subj-a, but counted for all subjects and for subj-b.
  batch.push_back(task("other", "2026-12-20T02:00:00+00:00", "50.00", "subj-b"));
  // Makes sure the whole batch was stored, so that a wrong sum below points to the statistics and
  // not to a rejected task.
  ASSERT_EQ(store_->upsert_invoice_tasks(batch).size(), batch.size());

  const HistoryStatistics by_day = load_history_statistics(*store_, "subj-a", StatisticsPeriod::last_30_days, NOW);
  ASSERT_EQ(by_day.buckets.size(), 30u);
  EXPECT_EQ(by_day.buckets.front().key, "2026-11-22");
  EXPECT_EQ(by_day.buckets.back().key, "2026-12-21");
  // Compares whole maps, so a task in a wrong or an additional bucket fails as well. 2026-12-20,
  // for example, holds the 10.00 and the 0.01 case: 2 invoices and 1001 cents.
  EXPECT_EQ(non_empty(by_day), days);
  const HistoryStatistics by_month = load_history_statistics(*store_, "subj-a", StatisticsPeriod::last_12_months, NOW);
  ASSERT_EQ(by_month.buckets.size(), 12u);
  EXPECT_EQ(by_month.buckets.front().key, "2026-01");
  EXPECT_EQ(by_month.buckets.back().key, "2026-12");
  EXPECT_EQ(non_empty(by_month), months);
  EXPECT_EQ(statistics_range_text(by_month), "2026-01 至 2026-12");

  // Totals are the buckets' sums; all subjects adds the other subject's task.
  int invoices = 0;
  long long cents = 0;
  for (const auto& [key, v] : days) {
    invoices += v.first;
    cents += v.second;
  }
  // The cases inside the 30 days make 9 invoices and the update-time task is the tenth, with 24853
  // cents together. The task of subj-b raises this to 11 and 29853.
  EXPECT_EQ(by_day.invoices, invoices);
  EXPECT_EQ(by_day.cents, cents);
  const HistoryStatistics all = load_history_statistics(*store_, "", StatisticsPeriod::last_30_days, NOW);
  EXPECT_EQ(all.invoices, invoices + 1);
  EXPECT_EQ(all.cents, cents + 5000);
  // On this day subj-b's 5000 cents come on top of 1001, giving 3 invoices and 6001 cents.
  EXPECT_EQ(non_empty(all).at("2026-12-20"),
            std::make_pair(days["2026-12-20"].first + 1, days["2026-12-20"].second + 5000));
  const HistoryStatistics other = load_history_statistics(*store_, "subj-b", StatisticsPeriod::last_30_days, NOW);
  EXPECT_EQ(non_empty(other), (std::map<std::string, std::pair<int, long long>>{{"2026-12-20", {1, 5000}}}));
}

// The store's sums against this test's SQL: every bucket of both periods, for
// all subjects and each one, over tasks spread across more than a year.
TEST_F(HistoryStatisticsTest, SumsMatchIndependentSqlOverTheSameStore) {
  // The offset is appended to the clock time as it stands, so one clock time names different
  // instants: with +08:00 it lies 8 hours before the same time with Z. The fourth text adds five
  // hours and the last adds half a second.
  const char* offsets[] = {"+00:00", "Z", "+08:00", "-05:00", ".5+00:00"};
  // success is listed three times, so about half of the tasks count and the others must be
  // filtered out.
  const char* statuses[] = {"success", "success", "success", "failed", "pending", "need_manual"};
  const char* subjects[] = {"subj-a", "subj-b", "subj-gone"};
  unsigned long long seed = 20261221;
  // A linear congruential generator with a fixed seed, so a failure can be repeated. The unsigned
  // product wraps by definition, and the shift drops the low bits, which are the least random
  // ones.
  auto next = [&seed](unsigned long long bound) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % bound;
  };
  Json batch = Json::array();
  // The 404 days run from 2025-11-15 through 2026-12-23. Tasks therefore fall before the first
  // month and after today as well as inside both periods.
  const sys_seconds start = sys_days(2025y / 11 / 15);
  for (int n = 0; n < 1500; ++n) {
    const sys_seconds at = start + seconds(next(404ULL * 86400));
    const year_month_day d(floor<days>(at));
    const hh_mm_ss<seconds> t(at - floor<days>(at));
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02ld:%02ld:%02ld%s", static_cast<int>(d.year()),
                  static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()),
                  static_cast<long>(t.hours().count()), static_cast<long>(t.minutes().count()),
                  static_cast<long>(t.seconds().count()), offsets[n % 5]);
    // Decimal texts with no, one and two places; many small ones whose float sum would drift.
    const unsigned long long cents = n % 4 == 0 ? 10 : next(5000000);
    // The places depend on n: digits 12345 become "123", "123.4" or "123.45". The shorter forms
    // cut digits off, so the text alone, not the number it came from, says what the invoice is
    // worth.
    std::string amount = std::to_string(cents / 100);
    if (n % 3 == 1) amount += "." + std::to_string(cents % 100 / 10);
    if (n % 3 == 2) amount += "." + std::to_string(cents % 100 / 10) + std::to_string(cents % 10);
    Json t1 = task("g" + std::to_string(n), stamp, amount, subjects[next(3)], statuses[next(6)]);
    // Every seventh task has its time only in updated_at, so the fallback is tested in many
    // buckets and not just once.
    if (n % 7 == 0) {
      t1["updated_at"] = t1["finished_at"];
      t1["finished_at"] = "";
    }
    batch.push_back(t1);
  }
  ASSERT_EQ(store_->upsert_invoice_tasks(batch).size(), batch.size());

  // Instants compared as instants (julianday), each bucket's China-time
  // bounds written with their +08:00 offset; cents through REAL and round().
  db::Connection sql = db::Connection::open(store_->db_path());
  // Computes one bucket independently. The range is half open, so a task at midnight belongs to
  // the bucket it starts and to no other. An empty subject matches all tasks, nullif turns an
  // empty finished_at into the updated_at fallback, and rounding each invoice to whole cents
  // before summing keeps floating-point errors from adding up.
  auto expected = [&sql](const std::string& subject, const std::string& from, const std::string& to) {
    auto row = sql.query_one(
        "SELECT count(*) AS n, coalesce(sum(CAST(round(CAST(total_amount AS REAL) * 100) AS INTEGER)), 0) AS c"
        " FROM invoice_tasks WHERE status = 'success' AND (? = '' OR invoice_subject_id = ?)"
        " AND julianday(coalesce(nullif(finished_at, ''), updated_at)) >= julianday(? || 'T00:00:00+08:00')"
        " AND julianday(coalesce(nullif(finished_at, ''), updated_at)) < julianday(? || 'T00:00:00+08:00')",
        {subject, subject, from, to});
    // An aggregate query without GROUP BY returns one row even when nothing matches, so the row
    // can be read without a check.
    return std::make_pair(static_cast<int>(row->integer("n")), static_cast<long long>(row->integer("c")));
  };
  // Goes through sys_days so that the ends of months and years carry over: 2026-11-30 gives
  // 2026-12-01.
  auto day_after = [](const std::string& key) {
    int y = 0;
    unsigned m = 0, d = 0;
    std::sscanf(key.c_str(), "%d-%u-%u", &y, &m, &d);
    const year_month_day next_day(sys_days(year(y) / month(m) / day(d)) + days(1));
    char out[16];
    std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(next_day.year()),
                  static_cast<unsigned>(next_day.month()), static_cast<unsigned>(next_day.day()));
    return std::string(out);
  };
  // Returns the first day of the following month as a full date, which is the exclusive upper
  // bound: "2026-12" gives "2027-01-01".
  auto month_after = [](const std::string& key) {
    int y = 0;
    unsigned m = 0;
    std::sscanf(key.c_str(), "%d-%u", &y, &m);
    char out[16];
    std::snprintf(out, sizeof out, "%04d-%02u-01", m == 12 ? y + 1 : y, m == 12 ? 1 : m + 1);
    return std::string(out);
  };

  int checked_invoices = 0;
  for (const char* subject : {"", "subj-a", "subj-b", "subj-gone"}) {
    for (StatisticsPeriod period : {StatisticsPeriod::last_30_days, StatisticsPeriod::last_12_months}) {
      const HistoryStatistics stats = load_history_statistics(*store_, subject, period, NOW);
      int invoices = 0;
      long long cents = 0;
      for (const StatisticsBucket& b : stats.buckets) {
        const bool by_day = period == StatisticsPeriod::last_30_days;
        // A month key has no day, so its first day is added to give the query a full date.
        const std::string from = by_day ? b.key : b.key + "-01";
        // Up to the end of today (2026-12-21 in China), also in this month.
        const std::string to = std::min(by_day ? day_after(b.key) : month_after(b.key), std::string("2026-12-22"));
        // The smaller of two ISO dates is also the smaller text, so std::min on strings works. The
        // bucket 2026-12 would end at 2027-01-01 but is cut at 2026-12-22, which leaves out the
        // tasks generated for later days.
        const auto want = expected(subject, from, to);
        EXPECT_EQ(std::make_pair(b.invoices, b.cents), want) << subject << " " << b.key;
        invoices += want.first;
        cents += want.second;
      }
      EXPECT_EQ(stats.invoices, invoices) << subject;
      EXPECT_EQ(stats.cents, cents) << subject;
      // Every generated amount is a plain decimal number, so none may be reported as unreadable.
      EXPECT_EQ(stats.unreadable_amounts, 0);
      // Added up over all rounds, so one task can count up to four times: with all subjects and
      // with its own, in each period.
      checked_invoices += invoices;
    }
  }
  // The fixture really reaches into both periods.
  EXPECT_GT(checked_invoices, 500);
}

TEST_F(HistoryStatisticsTest, AnEmptyPeriodIsZeroEverywhereAndTodayIsTheChinaDate) {
  // 2027-01-01 00:30 in China, still 2026-12-31 in UTC.
  const system_clock::time_point new_year = sys_days(2026y / 12 / 31) + 16h + 30min;
  // The window must follow the Chinese date: 29 days from 3 to 31 December and 1 January make 30.
  // Taken from the UTC date, it would end a day earlier, and the months would end with 2026-12.
  const HistoryStatistics by_day = load_history_statistics(*store_, "", StatisticsPeriod::last_30_days, new_year);
  ASSERT_EQ(by_day.buckets.size(), 30u);
  EXPECT_EQ(by_day.buckets.front().key, "2026-12-03");
  EXPECT_EQ(by_day.buckets.back().key, "2027-01-01");
  // Strictly rising keys rule out repeated and misplaced days, also across the turn of the year.
  for (std::size_t i = 1; i < by_day.buckets.size(); ++i) EXPECT_LT(by_day.buckets[i - 1].key, by_day.buckets[i].key);
  const HistoryStatistics by_month = load_history_statistics(*store_, "", StatisticsPeriod::last_12_months, new_year);
  ASSERT_EQ(by_month.buckets.size(), 12u);
  EXPECT_EQ(by_month.buckets.front().key, "2026-02");
  EXPECT_EQ(by_month.buckets.back().key, "2027-01");
  for (const HistoryStatistics* s : {&by_day, &by_month}) {
    EXPECT_EQ(s->invoices, 0);
    EXPECT_EQ(s->cents, 0);
    // Empty days and months are still present as buckets with zeros, not left out.
    for (const StatisticsBucket& b : s->buckets) EXPECT_EQ(std::make_pair(b.invoices, b.cents), std::make_pair(0, 0LL));
  }
}

TEST_F(HistoryStatisticsTest, AnUnreadableTotalIsCountedButAddsNothing) {
  ASSERT_EQ(store_
                ->upsert_invoice_tasks(Json::array({task("a", "2026-12-20T02:00:00+00:00", "待定"),
                                                    task("b", "2026-12-20T03:00:00+00:00", "0.125"),
                                                    task("c", "2026-12-20T04:00:00+00:00", "0.135")}))
                .size(),
            3u);
  // "待定" is not a number: its invoice counts, but its amount goes only into unreadable_amounts.
  // The others are 12.5 and 13.5 cents, which become 12 and 14. Rounding halves up would give 13 +
  // 14 = 27 instead of 26.
  const HistoryStatistics stats = load_history_statistics(*store_, "", StatisticsPeriod::last_30_days, NOW);
  EXPECT_EQ(stats.invoices, 3);
  EXPECT_EQ(stats.unreadable_amounts, 1);
  EXPECT_EQ(stats.cents, 12 + 14);  // each invoice rounded to cents, ties to even
}

TEST(HistoryStatisticsText, CentsOfDecimalTextsAndTheirDisplay) {
  // Covers surrounding blanks, exponents, signs and ties, where half a cent goes to the even
  // neighbour: 0.005 becomes 0. The two long amounts mark the edge of the range: the first is
  // exactly LLONG_MAX cents, and one cent more yields no value instead of wrapping around.
  const std::vector<std::pair<const char*, std::optional<long long>>> amounts = {
      {"121.00", 12100},
      {"50.5", 5050},
      {" 7 ", 700},
      {"1e3", 100000},
      {"-3.2", -320},
      {"0.125", 12},
      {"0.135", 14},
      {"0.005", 0},
      {"92233720368547758.07", LLONG_MAX},
      {"92233720368547758.08", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, cents] : amounts) EXPECT_EQ(amount_cents(text), cents) << text;

  // -5 must keep its sign although its whole part is zero, and 99999 must get no separator while
  // 100000 does. LLONG_MIN has no positive counterpart in long long, so it cannot be formatted by
  // simply negating it.
  const std::vector<std::pair<long long, const char*>> shown = {
      {0, "0.00"},
      {5, "0.05"},
      {-5, "-0.05"},
      {100000, "1,000.00"},
      {99999, "999.99"},
      {123456789, "1,234,567.89"},
      {LLONG_MIN, "-92,233,720,368,547,758.08"},
  };
  for (const auto& [cents, text] : shown) EXPECT_EQ(format_cents(cents), text) << cents;
}

TEST_F(HistoryStatisticsTest, SubjectsAreTheCachedOnesThenThoseOnlyTasksName) {
  // The cache lists subj-b before subj-a, and the expected result keeps that order, so sorting by
  // id would fail the test.
  store_->sync_subject_cache(Json::array(
      {Json{{"public_id", "subj-b"}, {"name", "主体乙"}}, Json{{"public_id", "subj-a"}, {"name", "主体甲"}}}));
  ASSERT_EQ(
      store_
          ->upsert_invoice_tasks(Json::array({task("a", "2026-12-20T02:00:00+00:00", "1", "subj-a"),
                                              task("z", "2026-12-20T02:00:00+00:00", "1", "subj-old"),
                                              task("f", "2026-12-20T02:00:00+00:00", "1", "subj-failed", "failed")}))
          .size(),
      3u);
  // subj-a is in the cache and also named by a task, yet appears once. subj-old is known from a
  // successful task alone and follows with the name stored there. subj-failed has just a failed
  // task and is not listed.
  std::vector<std::pair<std::string, std::string>> got;
  for (const StatisticsSubject& s : statistics_subjects(*store_)) got.emplace_back(s.id, s.name);
  const std::vector<std::pair<std::string, std::string>> cached_first = {
      {"subj-b", "主体乙"}, {"subj-a", "主体甲"}, {"subj-old", "主体乙"}};
  EXPECT_EQ(got, cached_first);
}

}  // namespace
}  // namespace kavori::history
