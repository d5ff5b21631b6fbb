#include "internal/middleware/rate_limit.h"

#include <memory>
#include <utility>

#include "internal/middleware/client_ip.h"
#include "internal/middleware/refusal.h"

namespace quarn::middleware {
namespace {

constexpr std::int64_t kDefaultRequests = 30;
constexpr std::chrono::nanoseconds kDefaultWindow = std::chrono::seconds(60);
constexpr std::chrono::nanoseconds kDefaultCleanup = std::chrono::minutes(5);

}  // namespace

ipLimiter::ipLimiter(std::int64_t requests, std::chrono::nanoseconds window, std::chrono::nanoseconds cleanupInterval,
                     std::vector<util::IPNetwork> trusted, log::Logger logger, const Clock& clock)
    : requests_(requests),
      window_(window),
      clients_(clock),
      logger_(std::move(logger)),
      trusted_(std::move(trusted)),
      cleanup_(clock, cleanupInterval, [this] { sweep(); }) {}

bool ipLimiter::allow(std::string_view key) {
  return clients_.update(key, [&](bucket& b, bool fresh, Instant now) {
    if (fresh || now > b.expireAt) {
      b.count = 1;
      b.expireAt = AddSaturated(now, window_);
      return true;
    }
    ++b.count;
    return b.count <= requests_;
  });
}

std::size_t ipLimiter::sweep() {
  return clients_.sweep([](const bucket& b, Instant now) { return b.expireAt < now; });
}

http::Middleware RateLimit(const RateLimitConfig& cfg, const log::Logger* logger, const Clock& clock) {
  log::Logger log = logger ? *logger : log::Default();
  std::vector<util::IPNetwork> trusted;
  for (const auto& entry : cfg.TrustedProxies) {
    auto net = util::ParseCIDR(entry);
    if (!net) {
      log.warn("invalid trusted proxy CIDR, skipping", {{"cidr", entry}, {"error", net.error().message()}});
      continue;
    }
    trusted.push_back(*net);
  }
  auto requests = cfg.Requests > 0 ? cfg.Requests : kDefaultRequests;
  auto window = cfg.Window.count() > 0 ? cfg.Window : kDefaultWindow;
  auto cleanup = cfg.CleanupInterval.count() > 0 ? cfg.CleanupInterval : kDefaultCleanup;
  auto limiter = std::make_shared<ipLimiter>(requests, window, cleanup, std::move(trusted), std::move(log), clock);
  auto retryAfter = std::make_shared<const std::string>(WholeSecondsText(window));

  return [limiter, retryAfter](http::Handler next) -> http::Handler {
    // Not a coroutine: an admitted request costs no frame of this layer,
    // the wrapped handler's own awaitable is handed straight back.
    return [limiter, retryAfter, next = std::move(next)](http::ResponseWriter& w,
                                                         http::Request& r) -> boost::asio::awaitable<void> {
      auto key = extractIP(r, limiter->trusted());
      if (limiter->allow(key)) return next(w, r);
      writeRefusal(w, 429, *retryAfter, "429 Too Many Requests");
      if (limiter->logger().enabled(log::Level::Debug)) limiter->logger().debug("rate limited", {{"ip", key}});
      return answered();
    };
  };
}

}  // namespace quarn::middleware
