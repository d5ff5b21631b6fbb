// The burst rate limiter: every client (the connection's own address;
// forwarding headers never count here) gets two allowances at once, a
// short burst window that restarts with the first request after it ends
// and a longer sustained window fixed from the client's first request.
// Either one used up gives 429 with the reason. Off (the identity
// middleware) when neither count is configured.
//
// A request with a valid API key is not counted here: keyed clients are
// counted by key in the per-client layer. With shared counters both
// windows live in a Valkey server, aligned to the clock, and fall back to
// the local counts while that server cannot be asked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/middleware/api_keys.h"
#include "internal/middleware/client_map.h"
#include "internal/middleware/clock.h"
#include "internal/middleware/periodic_task.h"
#include "internal/middleware/shared_counters.h"
#include "internal/platform/http/types.h"
#include "internal/platform/log/log.h"

namespace quarn::middleware {

struct BurstRateLimitConfig {
  std::int64_t Burst = 0;                          // per burst window; `Sustained` when not positive
  std::chrono::nanoseconds BurstWindow{};          // 5 seconds when not positive
  std::int64_t Sustained = 0;                      // per sustained window; six times the burst when not positive
  std::chrono::nanoseconds SustainedWindow{};      // 60 seconds when not positive
  std::shared_ptr<const SharedCounters> Shared{};  // counters shared by replicas; local only when null
  std::shared_ptr<const APIKeys> Keys{};           // clients with a valid key pass uncounted
};

struct burstBucket {
  std::int64_t burstCount = 0;
  std::int64_t sustainedCount = 0;
  Instant burstExpireAt{};
  Instant sustainedExpireAt{};
};

inline constexpr std::string_view kBurstExceeded = "burst limit exceeded";
inline constexpr std::string_view kSustainedExceeded = "sustained limit exceeded";

class burstLimiter {
 public:
  // Starts the sweep, every 30 seconds on `clock` (which must outlive the
  // limiter). Values are taken as given.
  burstLimiter(std::int64_t burst, std::chrono::nanoseconds burstWindow, std::int64_t sustained,
               std::chrono::nanoseconds sustainedWindow, log::Logger logger, const Clock& clock = MonotonicClock());

  // Counts one request of `key` in both windows (refused ones too) and
  // returns the refusal reason, or "" when the request may pass.
  [[nodiscard]] std::string_view allow(std::string_view key);

  // The refusal reason for counts already raised elsewhere (the shared
  // counters), or "".
  [[nodiscard]] std::string_view judge(std::int64_t burstCount, std::int64_t sustainedCount) const;

  // One pass of the sweep: forgets every client whose sustained window
  // ended before now. Returns how many were forgotten.
  std::size_t sweep();

  static constexpr std::chrono::seconds kSweepInterval{30};

  std::size_t size() const { return clients_.size(); }
  std::int64_t burst() const { return burst_; }
  std::chrono::nanoseconds burstWindow() const { return burstWindow_; }
  std::int64_t sustained() const { return sustained_; }
  std::chrono::nanoseconds sustainedWindow() const { return sustainedWindow_; }
  const log::Logger& logger() const { return logger_; }

 private:
  const std::int64_t burst_;
  const std::chrono::nanoseconds burstWindow_;
  const std::int64_t sustained_;
  const std::chrono::nanoseconds sustainedWindow_;
  ClientMap<burstBucket> clients_;
  const log::Logger logger_;
  PeriodicTask cleanup_;  // last: stops before the rest is destroyed
};

// The burst limiting layer. `logger` null means the process's default
// logger; it is copied. A refused request gets 429, X-RateLimit-Reason and
// Retry-After set to the burst window in whole seconds, whichever limit
// was hit.
[[nodiscard]] http::Middleware BurstRateLimit(const BurstRateLimitConfig& cfg, const log::Logger* logger = nullptr,
                                              const Clock& clock = MonotonicClock());

}  // namespace quarn::middleware
