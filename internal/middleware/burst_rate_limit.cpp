#include "internal/middleware/burst_rate_limit.h"

#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "internal/middleware/client_ip.h"
#include "internal/middleware/refusal.h"

namespace quarn::middleware {

burstLimiter::burstLimiter(std::int64_t burst, std::chrono::nanoseconds burstWindow, std::int64_t sustained,
                           std::chrono::nanoseconds sustainedWindow, log::Logger logger, const Clock& clock)
    : burst_(burst),
      burstWindow_(burstWindow),
      sustained_(sustained),
      sustainedWindow_(sustainedWindow),
      clients_(clock),
      logger_(std::move(logger)),
      cleanup_(clock, kSweepInterval, [this] { sweep(); }) {}

std::string_view burstLimiter::allow(std::string_view key) {
  return clients_.update(key, [&](burstBucket& b, bool fresh, Instant now) -> std::string_view {
    // A bucket past its sustained window is the same as none: both windows
    // start afresh with this request.
    if (fresh || b.sustainedExpireAt < now) {
      b.burstCount = 1;
      b.sustainedCount = 1;
      b.burstExpireAt = AddSaturated(now, burstWindow_);
      b.sustainedExpireAt = AddSaturated(now, sustainedWindow_);
      return {};
    }
    if (now > b.burstExpireAt) {
      b.burstCount = 0;
      b.burstExpireAt = AddSaturated(now, burstWindow_);
    }
    ++b.burstCount;
    ++b.sustainedCount;
    if (b.burstCount > burst_) return kBurstExceeded;
    if (b.sustainedCount > sustained_) return kSustainedExceeded;
    return {};
  });
}

std::size_t burstLimiter::sweep() {
  return clients_.sweep([](const burstBucket& b, Instant now) { return b.sustainedExpireAt < now; });
}

http::Middleware BurstRateLimit(const BurstRateLimitConfig& cfg, const log::Logger* logger, const Clock& clock) {
  if (cfg.Burst <= 0 && cfg.Sustained <= 0) return [](http::Handler next) { return next; };
  std::int64_t burst = cfg.Burst > 0 ? cfg.Burst : cfg.Sustained;
  auto burstWindow = cfg.BurstWindow.count() > 0 ? cfg.BurstWindow : std::chrono::nanoseconds(std::chrono::seconds(5));
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t sustained = cfg.Sustained > 0 ? cfg.Sustained : (burst > kMax / 6 ? kMax : burst * 6);
  auto sustainedWindow =
      cfg.SustainedWindow.count() > 0 ? cfg.SustainedWindow : std::chrono::nanoseconds(std::chrono::seconds(60));
  auto limiter = std::make_shared<burstLimiter>(burst, burstWindow, sustained, sustainedWindow,
                                                logger ? *logger : log::Default(), clock);
  auto retryAfter = std::make_shared<const std::string>(WholeSecondsText(burstWindow));

  return [limiter, retryAfter](http::Handler next) -> http::Handler {
    return [limiter, retryAfter, next = std::move(next)](http::ResponseWriter& w,
                                                         http::Request& r) -> boost::asio::awaitable<void> {
      // No trusted networks: always the connection's own address.
      auto key = extractIP(r, {});
      auto reason = limiter->allow(key);
      if (reason.empty()) return next(w, r);
      std::string message = "429 Too Many Requests \xE2\x80\x94 ";
      message += reason;
      writeRefusal(w, 429, *retryAfter, message, reason);
      if (limiter->logger().enabled(log::Level::Debug))
        limiter->logger().debug("burst rate limited", {{"ip", key}, {"reason", reason}});
      return answered();
    };
  };
}

}  // namespace quarn::middleware
