/*
 * Writes time points as ISO 8601 text in UTC and reads such text back. Writing splits the time
 * into whole seconds and microseconds and lets the C library break down the seconds. Reading walks
 * the text with one position, checks the ranges once the syntax has passed, and counts the days
 * itself, so the system's time zone plays no part. A text without an offset is taken as UTC.
 */
#include "core/iso_time.hpp"

#include "core/clock.hpp"
#include "core/text.hpp"

#include <cstdio>
#include <ctime>

namespace kavori {

std::string format_iso_utc(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(tp.time_since_epoch()).count();
  long long secs = us / 1000000;
  long long frac = us % 1000000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. -1
  // microsecond becomes second -1 plus 999999, that is 23:59:59.999999 on the day before.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  // Whole seconds carry no fraction; otherwise six digits are written, with leading zeros kept.
  if (frac != 0) {
    char fb[16];
    std::snprintf(fb, sizeof fb, ".%06lld", frac);
    out += fb;
  }
  out += "+00:00";
  return out;
}

std::string now_iso() { return format_iso_utc(default_clock().wall_now()); }

namespace {

bool read_digits(std::string_view s, std::size_t& pos, std::size_t count, int& value) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  value = v;
  pos += count;
  return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long days_from_civil(int y, unsigned m, unsigned d) {
  // Counts years from March, which puts the leap day last; January and February belong to the year
  // before. 1970-01-01 gives year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
  // 135080 - 719468 is 0.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_iso_datetime(std::string_view text) {
  std::string trimmed = trim_ascii_ideographic(text);
  std::string_view s = trimmed;
  std::size_t pos = 0;
  int year, month, day, hour = 0, minute = 0, second = 0;
  long long micros = 0;
  if (!read_digits(s, pos, 4, year)) return std::nullopt;
  if (pos >= s.size() || s[pos] != '-') return std::nullopt;
  ++pos;
  if (!read_digits(s, pos, 2, month)) return std::nullopt;
  if (pos >= s.size() || s[pos] != '-') return std::nullopt;
  ++pos;
  if (!read_digits(s, pos, 2, day)) return std::nullopt;
  int offset_minutes = 0;
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ') return std::nullopt;
    ++pos;
    if (!read_digits(s, pos, 2, hour)) return std::nullopt;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!read_digits(s, pos, 2, minute)) return std::nullopt;
      if (pos < s.size() && s[pos] == ':') {
        ++pos;
        if (!read_digits(s, pos, 2, second)) return std::nullopt;
        if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
          ++pos;
          std::size_t start = pos;
          long long frac = 0;
          int digits = 0;
          while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits past the sixth are consumed but dropped, and shorter fractions are padded
            // below: ".5" becomes 500000 microseconds.
            if (digits < 6) {
              frac = frac * 10 + (s[pos] - '0');
              ++digits;
            }
            ++pos;
          }
          if (pos == start) return std::nullopt;
          while (digits < 6) {
            frac *= 10;
            ++digits;
          }
          micros = frac;
        }
      }
    }
    if (pos < s.size()) {
      char c = s[pos];
      if (c == 'Z' || c == 'z') {
        ++pos;
      } else if (c == '+' || c == '-') {
        ++pos;
        int oh = 0, om = 0;
        if (!read_digits(s, pos, 2, oh)) return std::nullopt;
        // The colon and the minutes are optional, so "+08:00", "+0800" and "+08" give the same
        // offset.
        if (pos < s.size() && s[pos] == ':') ++pos;
        if (pos < s.size() && !read_digits(s, pos, 2, om)) return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offset_minutes = (oh * 60 + om) * (c == '-' ? -1 : 1);
      } else {
        return std::nullopt;
      }
    }
    if (pos != s.size()) return std::nullopt;
  }
  static const int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes month_days. The table allows 29 days in February; the
  // leap test below refuses the 29th in common years.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > month_days[month - 1]) return std::nullopt;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  long long days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Local time minus offset is UTC: 1970-01-01T08:00:00+08:00 gives 28800 - 28800 = 0.
  long long total_seconds = days * 86400 + hour * 3600LL + minute * 60LL + second - offset_minutes * 60LL;
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(total_seconds) + microseconds(micros)));
}

}  // namespace kavori
