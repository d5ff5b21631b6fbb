// The per-client rate limiter: each client (keyed by extractIP) gets a
// fixed window that starts with its first request; within it the first
// `requests` requests pass and later ones get 429. It is always installed:
// missing settings give it defaults, never switch it off. A background
// sweep forgets clients whose window has ended.
//
// A request with a valid API key is counted under the key's name with the
// key's own allowance instead of under its address. With shared counters
// the counts live in a Valkey server, in windows aligned to the clock, and
// fall back to the local counts while that server cannot be asked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/middleware/api_keys.h"
#include "internal/middleware/client_map.h"
#include "internal/middleware/clock.h"
#include "internal/middleware/periodic_task.h"
#include "internal/middleware/shared_counters.h"
#include "internal/platform/http/types.h"
#include "internal/platform/log/log.h"
#include "internal/util/ip_address.h"

namespace quarn::middleware {

struct RateLimitConfig {
  std::int64_t Requests = 0;                       // per client per window; 30 when not positive
  std::chrono::nanoseconds Window{};               // 60 seconds when not positive
  std::chrono::nanoseconds CleanupInterval{};      // 5 minutes when not positive
  std::vector<std::string> TrustedProxies;         // CIDR networks whose forwarding headers are believed
  std::shared_ptr<const SharedCounters> Shared{};  // counters shared by replicas; local only when null
  std::shared_ptr<const APIKeys> Keys{};           // clients that count by key; none when null
};

// One client's window: requests seen in it (refused ones included) and the
// instant it ends.
struct bucket {
  std::int64_t count = 0;
  Instant expireAt{};
};

class ipLimiter {
 public:
  // Starts the sweep, every `cleanupInterval` on `clock`, which must
  // outlive the limiter. Values are taken as given (defaults are the
  // constructor function's business).
  ipLimiter(std::int64_t requests, std::chrono::nanoseconds window, std::chrono::nanoseconds cleanupInterval,
            std::vector<util::IPNetwork> trusted, log::Logger logger, const Clock& clock = MonotonicClock());

  // Counts one request of `key`; true when it may pass. A window ends
  // strictly after its expiry instant; refusals still count but never move
  // the window.
  [[nodiscard]] bool allow(std::string_view key);
  // The same with an allowance of its own (an API key's).
  [[nodiscard]] bool allow(std::string_view key, std::int64_t requests, std::chrono::nanoseconds window);

  // One pass of the sweep: forgets every client whose window ended before
  // now. Returns how many were forgotten.
  std::size_t sweep();

  std::size_t size() const { return clients_.size(); }
  std::int64_t requests() const { return requests_; }
  std::chrono::nanoseconds window() const { return window_; }
  const std::vector<util::IPNetwork>& trusted() const { return trusted_; }
  const log::Logger& logger() const { return logger_; }

 private:
  const std::int64_t requests_;
  const std::chrono::nanoseconds window_;
  ClientMap<bucket> clients_;
  const log::Logger logger_;
  const std::vector<util::IPNetwork> trusted_;
  // Last, so the sweep stops before anything it touches is destroyed.
  PeriodicTask cleanup_;
};

// The per-client limiting layer. `logger` null means the process's default
// logger; it is copied. A refused request gets 429 with Retry-After set to
// the whole window in seconds and never reaches the wrapped handler.
[[nodiscard]] http::Middleware RateLimit(const RateLimitConfig& cfg, const log::Logger* logger = nullptr,
                                         const Clock& clock = MonotonicClock());

}  // namespace quarn::middleware
