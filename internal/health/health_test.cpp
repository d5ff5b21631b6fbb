/*
 * Checks the parts of the suspension logic that need no event loop: reading Retry-After against a
 * fixed time, the stored text of a state, and the growth of suspension lengths. The one
 * Suspensions object here has no Valkey client and is asked only for durations, so no coroutine
 * runs.
 */
#include <gtest/gtest.h>

#include "internal/health/block_notes.h"
#include "internal/health/suspensions.h"

namespace quarn::health {
namespace {

using namespace std::chrono_literals;

TEST(RetryAfter, SecondsOrDate) {
  const auto now =
      std::chrono::system_clock::time_point(std::chrono::seconds(784111777));  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    const char* value;
    std::optional<std::chrono::seconds> want;
  } cases[] = {
      {"120", 120s},
      {" 7 ", 7s},
      {"0", 0s},
      {"99999999999999", 999'999'999s},  // no overflow
      {"Sun, 06 Nov 1994 08:51:37 GMT", 120s},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0s},  // in the past
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 06 Nov 1994 08:51:37 PST", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRetryAfter(c.value, now), c.want) << c.value;
}

TEST(SuspensionState, StoredTextRoundTripsAndBadTextIsRefused) {
  EngineState s;
  s.count = 3;
  // Whole milliseconds, because the stored text keeps nothing finer: a time with microseconds
  // would come back cut and differ from the original.
  s.until = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'800'000'123'456));
  s.lastBlock = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'800'000'000'000));
  s.reason = "blocked by Google (CAPTCHA/sorry page)";
  auto back = DecodeState(EncodeState(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->count, 3);
  EXPECT_EQ(back->until, s.until);
  EXPECT_EQ(back->lastBlock, s.lastBlock);
  EXPECT_EQ(back->reason, s.reason);
  // "3 1 2" is refused although it holds three numbers, as the space before the reason must be
  // there even for an empty reason.
  for (const char* bad : {"", "x 1 2 r", "0 1 2 r", "3 1 2", "3 1", "3 one 2 r", "-1 1 2 r"})
    EXPECT_FALSE(DecodeState(bad)) << bad;
}

TEST(SuspensionState, LengthsDoubleUpToTheCap) {
  Suspensions s({60s, 200s}, nullptr, log::Logger([](std::string_view) {}, log::Level::Info));
  EXPECT_EQ(s.durationFor(1, std::nullopt), 60s);
  EXPECT_EQ(s.durationFor(2, std::nullopt), 120s);
  // Two doublings of 60 s give 240 s, which the cap cuts to 200 s.
  EXPECT_EQ(s.durationFor(3, std::nullopt), 200s);
  EXPECT_EQ(s.durationFor(60, std::nullopt), 200s);  // no overflow on long streaks
  EXPECT_EQ(s.durationFor(1, 90s), 90s);
  EXPECT_EQ(s.durationFor(1, 30s), 60s);
  EXPECT_EQ(s.durationFor(1, 9999s), 200s);
}

}  // namespace
}  // namespace quarn::health
