/*
 * Checks ParseDuration against two tables, one of texts with the exact duration expected and one
 * of texts that must be refused. Both include values on either side of the signed 64-bit limits.
 * The wording of the errors is checked apart from the tables, with one input for each of the three
 * messages.
 */
#include "internal/config/duration.h"

#include <gtest/gtest.h>

namespace quarn::config {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(ParseDurationTest, Valid) {
  // Expected values in coarser units convert to nanoseconds without loss, so each comparison is
  // exact. The last two rows are the ends of the range, where the negative side reaches one
  // further.
  const std::pair<std::string, nanoseconds> cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"10s", 10s},
      {"300ms", 300ms},
      {"2m30s", 150s},
      {"1h30m", 90min},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1ns", 1ns},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},  // micro sign
      {"1\xCE\xBCs", 1us},  // Greek mu
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"0.000000001s", 1ns},
      {"1.00000000000000000000000001s", 1s},  // fraction digits past 64 bits add nothing
      {"-5m", -5min},
      {"+5m", 5min},
      {"2562047h", 2562047h},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
  };
  for (const auto& [text, want] : cases) {
    auto d = ParseDuration(text);
    // Must stop the test on failure, because the next line dereferences the result. Rows after a
    // failing one are then not run, whereas a wrong value below is reported and the loop goes on.
    ASSERT_TRUE(d) << text << ": " << d.error().message();
    EXPECT_EQ(*d, want) << text;
  }
}

TEST(ParseDurationTest, Invalid) {
  // Near misses of valid forms: blanks in each position, a unit in the wrong case, a sign inside
  // the text, and "\xC2" without the second byte of the micro sign. The long numbers lie just past
  // a limit or have too many digits.
  for (const char* text : {"",
                           "+",
                           "-",
                           "s",
                           "5",
                           "00",
                           "1.5",
                           "1 s",
                           " 1s",
                           "1s ",
                           "1h 30m",
                           "1d",
                           "1S",
                           "1sec",
                           "1..5s",
                           ".s",
                           "1.5.s",
                           "soon",
                           "1h-5m",
                           "--1s",
                           "1\xC2s",
                           "9223372036854775808ns",
                           "2562048h",
                           "9223372036854775807ns1ns",
                           "99999999999999999999s",
                           "-9223372036854775809ns"}) {
    // Only the refusal is checked here, so a row may fail at any stage of parsing.
    EXPECT_FALSE(ParseDuration(text)) << text;
  }
  // One input for each way out: no number at the start, a number with nothing after it, and a unit
  // that is not in the table. The last message names both the unit and the whole text.
  EXPECT_EQ(ParseDuration("soon").error().message(), "invalid duration \"soon\"");
  EXPECT_EQ(ParseDuration("5").error().message(), "missing unit in duration \"5\"");
  EXPECT_EQ(ParseDuration("5d").error().message(), "unknown unit \"d\" in duration \"5d\"");
}

}  // namespace
}  // namespace quarn::config
