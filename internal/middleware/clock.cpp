#include "internal/middleware/clock.h"

#include <algorithm>
#include <string>

namespace quarn::middleware {
namespace {

class SteadyClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }

  bool sleepUntil(Instant deadline, std::stop_token stop) const override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      auto current = now();
      if (current >= deadline) return true;
      // Sleep in bounded steps so that far deadlines never reach the
      // conversion limits of the underlying timed wait.
      auto step = std::min(deadline, AddSaturated(current, std::chrono::hours(1)));
      cv.wait_until(lock, stop, step, [] { return false; });
    }
    return false;
  }
};

}  // namespace

const Clock& MonotonicClock() {
  static const SteadyClock clock;
  return clock;
}

ManualClock::ManualClock() : nanos_(std::chrono::nanoseconds(std::chrono::hours(24 * 365)).count()) {}

Instant ManualClock::now() const { return Instant(std::chrono::nanoseconds(nanos_.load(std::memory_order_acquire))); }

bool ManualClock::sleepUntil(Instant deadline, std::stop_token stop) const {
  std::unique_lock lock(mu_);
  return moved_.wait(lock, stop, [&] { return now() >= deadline; });
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  {
    // Moving the time under the sleepers' mutex means no sleeper can test
    // the old time and then miss this wake-up.
    std::lock_guard lock(mu_);
    nanos_.fetch_add(d.count(), std::memory_order_acq_rel);
  }
  moved_.notify_all();
}

Instant AddSaturated(Instant at, std::chrono::nanoseconds d) {
  auto base = at.time_since_epoch();
  using D = Instant::duration;
  auto dd = std::chrono::duration_cast<D>(d);
  if (dd.count() > 0 && base.count() > D::max().count() - dd.count()) return Instant::max();
  if (dd.count() < 0 && base.count() < D::min().count() - dd.count()) return Instant::min();
  return at + dd;
}

std::string WholeSecondsText(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace quarn::middleware
