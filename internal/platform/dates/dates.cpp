/*
 * Turns fixed-position date text into range-checked fields, and such fields back into text. Both
 * readers test the separators first, then take each number through digits, whose -1 lies outside
 * every field's range, so one range test refuses malformed and out-of-range input alike. The
 * fields keep the local time as written; nothing is shifted to UTC.
 */
#include "internal/platform/dates/dates.h"

#include <fmt/format.h>

namespace quarn::dates {
namespace {

// Reads exactly `n` decimal digits at s[i]; -1 when they are not there.
int digits(std::string_view s, std::size_t i, std::size_t n) {
  if (i + n > s.size()) return -1;
  int v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month indexes the table, so it must already be 1 to 12; callers test it earlier in the
  // same || chain.
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<Rfc3339Time> parseRfc3339(std::string_view s, FractionMark marks) {
  // Twenty bytes is the shortest form, ending in Z, which keeps these indexes and s[19] below in
  // range.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  Rfc3339Time t;
  t.year = digits(s, 0, 4);
  t.month = digits(s, 5, 2);
  t.day = digits(s, 8, 2);
  t.hour = digits(s, 11, 2);
  t.minute = digits(s, 14, 2);
  t.second = digits(s, 17, 2);
  if (t.year < 0 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > daysInMonth(t.year, t.month) || t.hour < 0 ||
      t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59)
    return std::nullopt;
  std::size_t i = 19;
  // Fraction digits are skipped, not rounded: 18:30:59.9 stays at second 59.
  if (s[i] == '.' || (marks == FractionMark::DotOrComma && s[i] == ',')) {
    std::size_t first = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == first) return std::nullopt;
  }
  std::string_view zone = s.substr(i);
  if (zone == "Z") return t;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
  int oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
  if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
  // The sign covers hours and minutes together: -05:30 gives -(5 * 60 + 30) = -330.
  t.offsetMinutes = (zone[0] == '-' ? -1 : 1) * (oh * 60 + om);
  return t;
}

std::optional<Rfc3339Time> parseIsoDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  Rfc3339Time t;
  t.year = digits(s, 0, 4);
  t.month = digits(s, 5, 2);
  t.day = digits(s, 8, 2);
  if (t.year < 0 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > daysInMonth(t.year, t.month))
    return std::nullopt;
  return t;
}

std::string formatWithOffset(const Rfc3339Time& t) {
  // Splitting the magnitude keeps a minus out of both parts: -330 becomes 330, printed as -0530.
  int off = t.offsetMinutes < 0 ? -t.offsetMinutes : t.offsetMinutes;
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{}{:02d}{:02d}", t.year, t.month, t.day, t.hour,
                     t.minute, t.second, t.offsetMinutes < 0 ? '-' : '+', off / 60, off % 60);
}

}  // namespace quarn::dates
