/*
 * Limits each client address by two counts at once, one over a short burst window and one over a
 * longer sustained window. A request with a valid API key goes straight on; any other is counted
 * in this process by allow, or in shared counters by countShared, and both ways end in judge. An
 * empty reason means the request may pass; otherwise the reason becomes part of the 429 answer.
 */
#include "internal/middleware/burst_rate_limit.h"

#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "internal/middleware/client_ip.h"
#include "internal/middleware/refusal.h"

namespace quarn::middleware {
namespace {

void refuseBurst(const burstLimiter& limiter, const std::string& retryAfter, http::ResponseWriter& w,
                 std::string_view key, std::string_view reason) {
  std::string message = "429 Too Many Requests \xE2\x80\x94 ";
  message += reason;
  writeRefusal(w, 429, retryAfter, message, reason);
  // Tested first so that the log fields are not built when debug logging is off.
  if (limiter.logger().enabled(log::Level::Debug))
    limiter.logger().debug("burst rate limited", {{"ip", key}, {"reason", reason}});
}

bool keyed(const BurstRateLimitConfig& cfg, const http::Request& r) {
  return cfg.Keys && cfg.Keys->Identify(r).match == APIKeys::Match::kValid;
}

boost::asio::awaitable<void> countShared(std::shared_ptr<burstLimiter> limiter,
                                         std::shared_ptr<const BurstRateLimitConfig> cfg,
                                         std::shared_ptr<const std::string> retryAfter, const http::Handler& next,
                                         http::ResponseWriter& w, http::Request& r) {
  // An owned string, as the key is needed again after the suspension below.
  std::string key(extractIP(r, {}));
  std::vector<SharedCounters::Counter> counters;
  // The prefixes keep the two counts of one address apart in the shared store, and judge relies on
  // this order of burst first, sustained second.
  counters.push_back({"burst:" + key, limiter->burstWindow()});
  counters.push_back({"sustained:" + key, limiter->sustainedWindow()});
  auto counts = co_await cfg->Shared->increment(std::move(counters));
  // When the shared store gives no counts, the limiter falls back to this process's own buckets
  // instead of failing the request.
  auto reason = counts ? limiter->judge((*counts)[0], (*counts)[1]) : limiter->allow(key);
  if (reason.empty()) {
    co_await next(w, r);
    co_return;
  }
  refuseBurst(*limiter, *retryAfter, w, key, reason);
}

}  // namespace

// The periodic sweep captures this, so the limiter must stay at one address; BurstRateLimit keeps
// it in a shared_ptr.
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
    // Only the burst count restarts here; the sustained one runs on. The count goes to 0 because
    // the increment below adds this request.
    if (now > b.burstExpireAt) {
      b.burstCount = 0;
      b.burstExpireAt = AddSaturated(now, burstWindow_);
    }
    // Refused requests are counted too. With a burst of 5, the sixth in a window makes the count 6
    // and is refused.
    ++b.burstCount;
    ++b.sustainedCount;
    return judge(b.burstCount, b.sustainedCount);
  });
}

// The limits themselves are still allowed, and the burst reason wins when both are exceeded.
std::string_view burstLimiter::judge(std::int64_t burstCount, std::int64_t sustainedCount) const {
  if (burstCount > burst_) return kBurstExceeded;
  if (sustainedCount > sustained_) return kSustainedExceeded;
  return {};
}

// Drops just the buckets that allow would restart anyway, so a sweep never changes a verdict.
std::size_t burstLimiter::sweep() {
  return clients_.sweep([](const burstBucket& b, Instant now) { return b.sustainedExpireAt < now; });
}

http::Middleware BurstRateLimit(const BurstRateLimitConfig& cfg, const log::Logger* logger, const Clock& clock) {
  if (cfg.Burst <= 0 && cfg.Sustained <= 0) return [](http::Handler next) { return next; };
  // A single configured limit supplies the other: Burst 5 alone gives 30 sustained, Sustained 30
  // alone gives a burst of 30. The division by 6 is checked first so the product cannot overflow.
  std::int64_t burst = cfg.Burst > 0 ? cfg.Burst : cfg.Sustained;
  auto burstWindow = cfg.BurstWindow.count() > 0 ? cfg.BurstWindow : std::chrono::nanoseconds(std::chrono::seconds(5));
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t sustained = cfg.Sustained > 0 ? cfg.Sustained : (burst > kMax / 6 ? kMax : burst * 6);
  auto sustainedWindow =
      cfg.SustainedWindow.count() > 0 ? cfg.SustainedWindow : std::chrono::nanoseconds(std::chrono::seconds(60));
  auto limiter = std::make_shared<burstLimiter>(burst, burstWindow, sustained, sustainedWindow,
                                                logger ? *logger : log::Default(), clock);
  auto retryAfter = std::make_shared<const std::string>(WholeSecondsText(burstWindow));
  auto settings = std::make_shared<const BurstRateLimitConfig>(cfg);

  return [limiter, retryAfter, settings](http::Handler next) -> http::Handler {
    return [limiter, retryAfter, settings, next = std::move(next)](http::ResponseWriter& w,
                                                                   http::Request& r) -> boost::asio::awaitable<void> {
      // Comes before either way of counting, so a keyed request touches no address counter.
      if (keyed(*settings, r)) return next(w, r);
      if (settings->Shared) return countShared(limiter, settings, retryAfter, next, w, r);
      // No trusted networks: always the connection's own address.
      auto key = extractIP(r, {});
      auto reason = limiter->allow(key);
      if (reason.empty()) return next(w, r);
      refuseBurst(*limiter, *retryAfter, w, key, reason);
      return http::Answered();
    };
  };
}

}  // namespace quarn::middleware
