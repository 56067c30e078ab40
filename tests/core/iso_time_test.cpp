/*
 * Checks that UTC times are written in one ISO form and that several ISO spellings are read back
 * to the same instant, with unreadable text giving nullopt.
 */
#include "core/iso_time.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace kavori;

TEST(IsoTime, NowIsoHasUtcOffsetAndMicroseconds) {
  // The fraction is optional because a time on a whole second is written without it; otherwise it
  // has six digits, so 5 microseconds give .000005.
  std::regex shape(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?\+00:00$)");
  EXPECT_TRUE(std::regex_match(now_iso(), shape)) << now_iso();
  using namespace std::chrono;
  system_clock::time_point whole{seconds(1784080800)};
  EXPECT_EQ(format_iso_utc(whole), "2026-07-15T02:00:00+00:00");
  EXPECT_EQ(format_iso_utc(whole + microseconds(5)), "2026-07-15T02:00:00.000005+00:00");
}

TEST(IsoTime, ParsesIsoDateTimes) {
  using namespace std::chrono;
  auto at = [](const char* s) { return parse_iso_datetime(s); };
  system_clock::time_point base{seconds(1784080800)};  // 2026-07-15T02:00:00Z
  struct Case {
    const char* text;
    std::optional<system_clock::time_point> expected;
  };
  // Offsets are subtracted to reach UTC: 10:00 at +08:00 and 21:00 at -05:00 the day before are
  // both 02:00. A date alone means midnight, two hours before base.
  const Case cases[] = {
      {"2026-07-15T02:00:00+00:00", base},
      {"2026-07-15T10:00:00+08:00", base},
      {"2026-07-15T02:00:00Z", base},
      {"2026-07-15T02:00:00", base},  // no offset: UTC
      {"2026-07-15 02:00", base},
      {"2026-07-15T02:00:00.5+00:00", base + milliseconds(500)},
      {"2026-07-15", base - hours(2)},
      {"2026-07-14T21:00:00-05:00", base},
      {"not a date", std::nullopt},
      {"", std::nullopt},
      {"2026-13-01T00:00:00", std::nullopt},
      {"2026-02-30", std::nullopt},
      {"2026-07-15T25:00", std::nullopt},
      {"2026-07-15T02:00:00+0x:00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(at(c.text), c.expected) << c.text;
}
