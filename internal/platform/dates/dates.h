// Timestamp reading shared by the engines whose answers carry RFC 3339
// date-times (feeds and JSON APIs): strict field-by-field reading with
// range checks, and the one "YYYY-MM-DD HH:MM:SS+HHMM" form rows carry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarn::dates {

// An RFC 3339 timestamp as written: date, time and the offset east of UTC.
struct Rfc3339Time {
  int year = 1, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  int offsetMinutes = 0;
};

// Which marks may open the fractional seconds: some producers write a
// decimal comma, and the readers that accept one say so.
enum class FractionMark { Dot, DotOrComma };

// Reads "YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)", checking every
// field's range (the day against its month). Nothing when it does not read.
[[nodiscard]] std::optional<Rfc3339Time> parseRfc3339(std::string_view text,
                                                      FractionMark marks = FractionMark::DotOrComma);

// Reads exactly "YYYY-MM-DD" (the day checked against its month) as
// midnight UTC. Nothing when it does not read.
[[nodiscard]] std::optional<Rfc3339Time> parseIsoDate(std::string_view text);

// "2024-01-15 18:30:00+0530": the time in the offset it was written with;
// a zero offset is "+0000".
[[nodiscard]] std::string formatWithOffset(const Rfc3339Time& t);

}  // namespace quarn::dates
