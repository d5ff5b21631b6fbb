#include "internal/middleware/periodic_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "internal/middleware/test_driver.h"

namespace quarn::middleware {
namespace {

using namespace mwtest;
using namespace std::chrono_literals;

TEST(PeriodicTask, TicksAlignedToConstructionAndMissedTicksSkipped) {
  ManualClock clock;
  std::atomic<int> calls{0};
  PeriodicTask task(clock, 10s, [&] { ++calls; });
  clock.advance(10s);
  ASSERT_TRUE(Eventually([&] { return calls == 1; }));
  clock.advance(35s);  // at 45s: ticks 20, 30 and 40 were missed; one call, not three
  ASSERT_TRUE(Eventually([&] { return calls == 2; }));
  clock.advance(5s);  // the next tick is at 50s, aligned to the start
  ASSERT_TRUE(Eventually([&] { return calls == 3; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls, 3);
}

TEST(PeriodicTask, ThrowingCallEndsNeitherTheTaskNorTheProcess) {
  ManualClock clock;
  std::atomic<int> calls{0};
  PeriodicTask task(clock, 1s, [&] {
    ++calls;
    throw std::runtime_error("boom");
  });
  for (int i = 1; i <= 3; ++i) {
    clock.advance(1s);
    ASSERT_TRUE(Eventually([&] { return calls == i; }));
  }
}

TEST(PeriodicTask, DestructionStopsAFarTickAtOnce) {
  std::atomic<int> calls{0};
  {
    // On the real clock, with the first tick an hour away: destruction must
    // not wait for it.
    PeriodicTask task(MonotonicClock(), 1h, [&] { ++calls; });
    PeriodicTask far(MonotonicClock(), std::chrono::nanoseconds::max(), [&] { ++calls; });
  }
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace quarn::middleware
