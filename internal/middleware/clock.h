// The one place the protection layers read time from. Every window and
// every background period is measured on a monotonic clock reached through
// `Clock`, so tests can swap in a `ManualClock` and move time by hand
// instead of sleeping. Both clocks are safe to use from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>

namespace quarn::middleware {

using Instant = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // The current instant. Never goes backwards.
  virtual Instant now() const = 0;
  // Blocks until now() has reached `deadline` or a stop is requested on
  // `stop`. Returns false when woken by the stop.
  virtual bool sleepUntil(Instant deadline, std::stop_token stop) const = 0;
};

// The process's monotonic clock (std::chrono::steady_clock). Lives forever.
const Clock& MonotonicClock();

// A clock that moves only when told to; for tests. It starts at an
// arbitrary instant well away from the epoch so that subtracting windows
// from it stays meaningful.
class ManualClock final : public Clock {
 public:
  ManualClock();
  Instant now() const override;
  bool sleepUntil(Instant deadline, std::stop_token stop) const override;
  // Moves the clock forward by `d` and wakes every sleeper whose deadline
  // has been reached.
  void advance(std::chrono::nanoseconds d);

 private:
  // Read without a lock so that a limiter reading the time under its own
  // lock takes no second one.
  std::atomic<std::int64_t> nanos_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any moved_;
};

// `at + d`, held at the clock's last instant instead of overflowing.
[[nodiscard]] Instant AddSaturated(Instant at, std::chrono::nanoseconds d);

// Whole seconds of `d`, fractions dropped, as decimal text ("90" for 90.7s).
[[nodiscard]] std::string WholeSecondsText(std::chrono::nanoseconds d);

}  // namespace quarn::middleware
