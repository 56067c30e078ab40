/*
 * Checks how amounts, invoice lines and times are turned into display text. Numbers pass through
 * the display functions, which must agree with the Decimal arithmetic; invoice lines are
 * recalculated one by one and then summed by normalize_task_edit_items; times with an offset are
 * moved to China time. Input that cannot be read is expected to give a defined result, such as the
 * trimmed text, a quantity of 1 or an empty string, and not an error.
 */
#include "core/formatting.hpp"

#include "core/text.hpp"

#include <QTimeZone>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace kavori;

TEST(FormatDisplay, NumbersAsPlainTextWithoutRedundantZeros) {
  struct Case {
    const char* in;
    const char* shown;
  } cases[] = {
      {"1.0000", "1"},   {"1.5000", "1.5"},    {"0.2500", "0.25"}, {"abc", "abc"},    {"50.50", "50.5"},
      {"20.00", "20"},   {"0.00", "0"},        {"1e1", "10"},      {"", ""},          {"   ", ""},
      {" 3.10 ", "3.1"}, {" 12abc ", "12abc"}, {"inf", "inf"},     {"-2.50", "-2.5"}, {"1E-8", "0.00000001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_quantity_display(c.in), c.shown) << c.in;
    EXPECT_EQ(format_decimal_display(c.in), c.shown) << c.in;
  }
}

// Amounts and quantities shown without the decimal arithmetic where they are
// plain must read exactly as the arithmetic shows them.
TEST(FormatDisplay, PlainNumbersShownAsTheDecimalArithmeticShowsThem) {
  const auto by_arithmetic = [](const std::string& text) {
    const std::optional<Decimal> d = Decimal::parse(text);
    return d ? d->to_display_string() : std::string(trim_view(text));
  };
  std::vector<std::string> texts = {"0",
                                    "00",
                                    "0.0",
                                    "000.000",
                                    "100.00",
                                    "100",
                                    "1200",
                                    "0.50",
                                    "007.10",
                                    "0.0001",
                                    "10.01",
                                    "1.",
                                    ".5",
                                    "1..2",
                                    "1.2.3",
                                    "-0.00",
                                    "+3.50",
                                    "1e3",
                                    "12a",
                                    " 5",
                                    "5 ",
                                    "　5",
                                    "9999999999999999999.99"};
  // Up to 64 characters the plain reading applies; past it, the arithmetic.
  texts.push_back(std::string(40, '9') + "." + std::string(23, '0'));
  // One character past the limit: 40 nines, the point and 24 zeros make 65, against 64 in the text
  // before. The next text has 65 as well and must keep its final 1.
  texts.push_back(std::string(40, '9') + "." + std::string(24, '0'));
  texts.push_back("0." + std::string(62, '0') + "1");
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 random(7);
  // Zeros and points are repeated to make them more frequent, 4 and 2 of the 15 characters, so
  // leading and trailing zeros and doubled points turn up often.
  const std::string alphabet = "0000123456789..";
  for (int n = 0; n < 2000; ++n) {
    std::string t;
    const std::size_t length = 1 + random() % 12;
    for (std::size_t i = 0; i < length; ++i) t += alphabet[random() % alphabet.size()];
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    EXPECT_EQ(format_decimal_display(t), by_arithmetic(t)) << t;
    EXPECT_EQ(format_quantity_display(t), by_arithmetic(t)) << t;
  }
}

// JSON null shows as empty text but reads as no decimal at all, so callers can tell it from zero.
TEST(FormatDisplay, JsonValuesReadAsText) {
  EXPECT_EQ(format_decimal_display(Json(nullptr)), "");
  EXPECT_EQ(format_decimal_display(Json(12)), "12");
  EXPECT_EQ(format_decimal_display(Json(1.5)), "1.5");
  EXPECT_EQ(format_decimal_display(Json("8.80")), "8.8");
  EXPECT_EQ(format_quantity_display(Json(true)), "true");
  EXPECT_FALSE(decimal_or_none(Json(nullptr)).has_value());
  EXPECT_EQ(*decimal_or_none(Json("2.0")), Decimal(2));
}

// A quantity that is unreadable, zero or negative becomes 1, and a price of 0 counts as not given:
// quantity 2 with amount 100.00 gives a price of 50. Amounts are rounded to cents half to even, so
// 0.125 gives 0.12 and 0.135 gives 0.14, while a given price keeps its digits.
TEST(RecalculateInvoiceLine, Table) {
  struct Case {
    const char *quantity, *price, *amount;
    LineAmounts expected;
  } cases[] = {
      {"3", "40.00", "0", {"3", "40", "120"}},
      {"2", "0", "100.00", {"2", "50", "100"}},
      {"0", "", "", {"1", "0", "0"}},
      {"-1", "abc", "-5", {"1", "0", "0"}},
      {"abc", "", "", {"1", "0", "0"}},
      {"", "10", "", {"1", "10", "10"}},
      {"1", "0.125", "", {"1", "0.125", "0.12"}},
      {"1", "0.135", "", {"1", "0.135", "0.14"}},
      // A given price wins over a given amount.
      {"2", "10", "999", {"2", "10", "20"}},
      // A price derived from the amount is rounded; the amount is kept.
      {"3", "", "100", {"3", "33.33", "100"}},
      {"1.5000", "2.00", "", {"1.5", "2", "3"}},
      {"0.5", "", "0.125", {"0.5", "0.25", "0.12"}},
      {"3", "0.333333333333333333333333333333", "", {"3", "0.333333333333333333333333333333", "1"}},
      {"1e2", "0.015", "", {"100", "0.015", "1.5"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recalculate_invoice_line(c.quantity, c.price, c.amount), c.expected)
        << c.quantity << " / " << c.price << " / " << c.amount;
  }
}

TEST(RecalculateInvoiceLine, JsonArgumentsAndResultObject) {
  // The price is 9.99 / 2 = 4.995, a tie that rounds to 5.00 and shows as 5. The amount stays 9.99
  // and is not worked out again as 2 * 5 = 10.
  LineAmounts r = recalculate_invoice_line(Json(2), Json(nullptr), Json("9.99"));
  EXPECT_EQ(r.to_json(), Json::parse(R"({"quantity":"2","unit_price":"5","amount":"9.99"})"));
}

TEST(NormalizeTaskEditItems, RecalculatesDropsBlankNamesAndTotals) {
  // The first line takes its price from the amount, 100 / 2 = 50, and its empty unit becomes 项.
  // The second is dropped for its blank name, so its 45 is not in the total of 100 + 20 = 120. The
  // numeric product_id 7 turns into text, and the entry that is not an object is skipped.
  Json items = Json::parse(R"([
    {"product_id": "p1", "product_name": " 服务A ", "search_keyword": "现代服务", "spec": "",
     "unit": "", "quantity": "2", "unit_price": "0", "amount": "100.00"},
    {"product_id": "p9", "product_name": "   ", "quantity": "5", "unit_price": "9", "amount": "45"},
    {"product_id": 7, "product_name": "服务B", "search_keyword": "*信息技术服务*软件", "spec": " S1 ",
     "unit": " 次 ", "quantity": "1", "unit_price": "20.00", "amount": ""},
    "not a line"
  ])");
  NormalizedLines n = normalize_task_edit_items(items);
  ASSERT_EQ(n.items.size(), 2u);
  EXPECT_EQ(n.items[0], (InvoiceLine{"p1", "服务A", "现代服务", "", "项", "2", "50", "100"}));
  EXPECT_EQ(n.items[1], (InvoiceLine{"7", "服务B", "*信息技术服务*软件", "S1", "次", "1", "20", "20"}));
  EXPECT_EQ(n.total, "120");
  EXPECT_EQ(n.items_json()[0].dump(),
            R"({"product_id":"p1","product_name":"服务A","search_keyword":"现代服务","spec":"","unit":"项",)"
            R"("quantity":"2","unit_price":"50","amount":"100"})");
}

TEST(NormalizeTaskEditItems, TotalIsSumOfRoundedLineAmounts) {
  std::vector<InvoiceLine> lines = {
      {"", "a", "", "", "", "1", "0.125", ""},  // 0.12
      {"", "b", "", "", "", "1", "0.135", ""},  // 0.14
      {"", "c", "", "", "", "3", "", "100"},    // 100
  };
  NormalizedLines n = normalize_task_edit_items(lines);
  // 0.12 + 0.14 + 100. The third line counts with its given amount; its rounded price of 33.33
  // times 3 would add just 99.99.
  EXPECT_EQ(n.total, "100.26");
  EXPECT_EQ(normalize_task_edit_items(std::vector<InvoiceLine>{}).total, "0");
  EXPECT_EQ(normalize_task_edit_items(Json::parse("{}")).items.size(), 0u);
}

TEST(InvoiceLineJson, RoundTrip) {
  InvoiceLine line{"1", "名", "关键", "规格", "个", "2", "3.5", "7"};
  EXPECT_EQ(InvoiceLine::from_json(line.to_json()), line);
  EXPECT_EQ(invoice_lines_from_json(invoice_lines_to_json({line, line})).size(), 2u);
  EXPECT_EQ(InvoiceLine::from_json(Json::parse(R"({"quantity":null})")).quantity, "");
}

// A time with an offset is moved to China time, and one without is taken as already there.
// Fractions are cut, not rounded: 23:59:59.9-02:00 is 01:59:59.9 UTC the next day, shown as
// 09:59:59. Text that is no valid time, such as 30 February, is not converted: its T becomes a
// space and it is cut to 19 characters, or 16 without seconds, which also removes the Z.
TEST(FormatClientDatetime, Table) {
  struct Case {
    const char* in;
    bool seconds;
    const char* shown;
  } cases[] = {
      {"2026-07-28T09:32:04+00:00", true, "2026-07-28 17:32:04"},
      {"2026-07-28T09:32:04Z", true, "2026-07-28 17:32:04"},
      {"2026-07-28T17:32:04", true, "2026-07-28 17:32:04"},
      {"2026-07-28T09:32:04+00:00", false, "2026-07-28 17:32"},
      {"2026-07-28T09:32:04.123456+00:00", true, "2026-07-28 17:32:04"},
      {"2026-07-28 23:59:59.9-02:00", true, "2026-07-29 09:59:59"},
      {"2026-07-28T17:32:04+08:00", true, "2026-07-28 17:32:04"},
      {"2026-12-31T20:00:00+0000", true, "2027-01-01 04:00:00"},
      {"2026-07-28", true, "2026-07-28 00:00:00"},
      {"2026-07-28T09:05", false, "2026-07-28 09:05"},
      {"  ", true, ""},
      {"2026/07/28 09:32:04 Tuesday", true, "2026/07/28 09:32:04"},
      {"2026/07/28T09:32:04 later", true, "2026/07/28 09:32:04"},
      {"2026/07/28T09:32:04 later", false, "2026/07/28 09:32"},
      {"2026-02-30T10:00:00Z", true, "2026-02-30 10:00:00"},
      {"2026-07-28T25:00:00", true, "2026-07-28 25:00:00"},
      {"今天T下午", true, "今天 下午"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_client_datetime(c.in, c.seconds), c.shown) << c.in;
  EXPECT_EQ(format_client_datetime(Json(nullptr)), "");
}

TEST(FormatClientDatetime, FixedOffsetFallbackGivesTheSameTimes) {
  QTimeZone fallback = china_timezone_fallback();
  ASSERT_TRUE(fallback.isValid());
  EXPECT_EQ(fallback.offsetFromUtc(QDateTime::currentDateTimeUtc()), 8 * 3600);
  EXPECT_EQ(format_client_datetime_in("2026-07-28T09:32:04Z", true, fallback), "2026-07-28 17:32:04");
  EXPECT_EQ(format_client_datetime_in("2026-01-05T20:15:00-05:00", false, fallback), "2026-01-06 09:15");
  EXPECT_TRUE(china_timezone().isValid());
}

TEST(FormatClientDatetime, UsesTheZoneDatabaseWhenItHasShanghai) {
  if (!QTimeZone::isTimeZoneIdAvailable(CHINA_TIMEZONE_ID)) GTEST_SKIP() << "no zone database here";
  // Shanghai kept summer time (+09:00) in 1988; a fixed offset would say 08:00.
  EXPECT_EQ(format_client_datetime("1988-07-01T00:00:00Z"), "1988-07-01 09:00:00");
  // The same instant through the fixed offset comes out one hour earlier, which shows that the
  // result above needed the zone database.
  EXPECT_EQ(format_client_datetime_in("1988-07-01T00:00:00Z", true, china_timezone_fallback()), "1988-07-01 08:00:00");
}

TEST(FormatClientDatetime, SameResultsOnSeveralThreads) {
  std::vector<std::thread> threads;
  // The threads add their mismatches to an atomic counter, which is read after they have been
  // joined.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (format_client_datetime("2026-07-28T09:32:04Z") != "2026-07-28 17:32:04") ++wrong;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}
