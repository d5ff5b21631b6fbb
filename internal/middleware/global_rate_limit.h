// The global rate limiter: caps the requests the whole server admits per
// window, whatever their source, and answers 503 beyond that. One atomic
// counter, raised by compare-and-swap and zeroed by a background reset at
// fixed windows from construction; no lock, no allocation per request.
// Off (the identity middleware) when its count is not configured.
//
// With shared counters the count lives in a Valkey server, in windows
// aligned to the clock, so all replicas admit `requests` per window
// together; while the server cannot be asked, the local count applies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "internal/middleware/clock.h"
#include "internal/middleware/periodic_task.h"
#include "internal/middleware/shared_counters.h"
#include "internal/platform/http/types.h"
#include "internal/platform/log/log.h"

namespace quarn::middleware {

struct GlobalRateLimitConfig {
  std::int64_t Requests = 0;                       // admitted per window; the layer is off when not positive
  std::chrono::nanoseconds Window{};               // 60 seconds when not positive
  std::shared_ptr<const SharedCounters> Shared{};  // counters shared by replicas; local only when null
};

class globalLimiter {
 public:
  // Starts the window reset, every `window` on `clock` (which must outlive
  // the limiter). `requests` must be positive.
  globalLimiter(std::int64_t requests, std::chrono::nanoseconds window, log::Logger logger,
                const Clock& clock = MonotonicClock());

  // Admits one request when fewer than `requests` were admitted in this
  // window. Exact under any number of concurrent callers.
  [[nodiscard]] bool allow();

  // Ends the window: the count goes back to 0. Logs the previous count at
  // debug level when it was not 0. Returns the previous count.
  std::int64_t reset();

  std::int64_t count() const { return count_.load(std::memory_order_relaxed); }
  std::int64_t requests() const { return requests_; }
  std::chrono::nanoseconds window() const { return window_; }
  const log::Logger& logger() const { return logger_; }

 private:
  const std::int64_t requests_;
  std::atomic<std::int64_t> count_{0};
  const std::chrono::nanoseconds window_;
  const log::Logger logger_;
  PeriodicTask resetLoop_;  // last: stops before the rest is destroyed
};

// The global limiting layer. `logger` null means the process's default
// logger; it is copied. A refused request gets 503 with Retry-After set to
// the whole window in seconds.
[[nodiscard]] http::Middleware GlobalRateLimit(const GlobalRateLimitConfig& cfg, const log::Logger* logger = nullptr,
                                               const Clock& clock = MonotonicClock());

}  // namespace quarn::middleware
