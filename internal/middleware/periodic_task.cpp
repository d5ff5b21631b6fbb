#include "internal/middleware/periodic_task.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace quarn::middleware {
namespace {

void run(std::stop_token stop, const Clock& clock, Instant start, std::chrono::nanoseconds period,
         const std::function<void()>& fn) {
  std::int64_t ticks = 1;
  for (;;) {
    Instant next = ticks > std::numeric_limits<std::int64_t>::max() / period.count()
                       ? Instant::max()
                       : AddSaturated(start, period * ticks);
    if (!clock.sleepUntil(next, stop)) return;
    // Read before the call, so time that passes while it runs (or a clock a
    // test moves as soon as it sees the call) cannot make a tick look missed.
    auto elapsed = clock.now() - start;
    try {
      fn();
    } catch (...) {}
    // The next tick is the first one that was still ahead when we woke.
    ticks = std::max<std::int64_t>(ticks + 1, elapsed / period + 1);
  }
}

}  // namespace

PeriodicTask::PeriodicTask(const Clock& clock, std::chrono::nanoseconds period, std::function<void()> fn) {
  // A non-positive period would spin; one millisecond is far below any
  // period the limiters use.
  period = std::max(period, std::chrono::nanoseconds(std::chrono::milliseconds(1)));
  // The ticks count from here, not from whenever the thread gets going.
  Instant start = clock.now();
  thread_ = std::jthread(
      [&clock, start, period, fn = std::move(fn)](std::stop_token stop) { run(stop, clock, start, period, fn); });
}

}  // namespace quarn::middleware
