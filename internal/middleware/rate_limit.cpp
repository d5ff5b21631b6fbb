/*
 * Limits each client to a number of requests per window, counted under its address or, with a
 * valid API key, under the key's name. RateLimit turns the configuration into one limiter and
 * picks one of two handlers: a short one that knows only addresses, or one built on a fixed table
 * of allowances when keys or shared counters are in use. In the second, a request is first
 * resolved to a subject, which carries the bucket key, the allowance and the log label, and is
 * then counted and either passed on or refused. Local buckets also serve as the fallback for
 * shared counters.
 */
#include "internal/middleware/rate_limit.h"

#include <memory>
#include <utility>

#include "internal/middleware/client_ip.h"
#include "internal/middleware/refusal.h"

namespace quarn::middleware {
namespace {

// These stand in for settings that are zero or negative, so a limiter built by RateLimit has a
// positive limit, window and sweep interval.
constexpr std::int64_t kDefaultRequests = 30;
constexpr std::chrono::nanoseconds kDefaultWindow = std::chrono::seconds(60);
constexpr std::chrono::nanoseconds kDefaultCleanup = std::chrono::minutes(5);

// What one client may send: the limiter's own allowance, or an API key's.
struct allowance {
  std::int64_t requests;
  std::chrono::nanoseconds window;
  std::string retryAfter;
};

// The layer when keys or shared counters are in use.
struct clientLayer {
  std::shared_ptr<ipLimiter> limiter;
  allowance base;
  // Must stay parallel to keys: the index found by Identify is used here unchecked.
  std::vector<allowance> perKey;  // by the keys' index
  std::shared_ptr<const APIKeys> keys;
  std::shared_ptr<const SharedCounters> shared;

  // Who a request counts for.
  struct subject {
    std::string local;  // key of the local bucket
    // Points into base or perKey of the layer, so a subject must not outlive the layer, and perKey
    // must not grow once requests are served.
    const allowance* a;
    bool keyed;
    std::string_view label;  // the address or the key's name, for the log
  };

  // A request whose key is missing or not valid is not turned away here; it counts under its
  // address with the base allowance, like any other client.
  subject of(const http::Request& r) const {
    if (keys) {
      auto id = keys->Identify(r);
      if (id.match == APIKeys::Match::kValid) {
        const auto& name = keys->at(id.index).Name;
        // No address starts with "key:", so keys and addresses never meet.
        return {"key:" + name, &perKey[id.index], true, name};
      }
    }
    auto ip = extractIP(r, limiter->trusted());
    return {std::string(ip), &base, false, ip};
  }

  // Takes Retry-After from the subject's own allowance, so a key with a window of its own is told
  // that window and not the general one.
  void refuse(http::ResponseWriter& w, const subject& s) const {
    writeRefusal(w, 429, s.a->retryAfter, "429 Too Many Requests");
    if (limiter->logger().enabled(log::Level::Debug))
      limiter->logger().debug("rate limited", {{s.keyed ? "key" : "ip", s.label}});
  }
};

// Owns the layer and the subject in its frame, so the allowance pointer stays good across the
// wait. The handler, writer and request are references the caller must keep alive until it
// finishes.
boost::asio::awaitable<void> countShared(std::shared_ptr<const clientLayer> layer, const http::Handler& next,
                                         http::ResponseWriter& w, http::Request& r) {
  auto s = layer->of(r);
  std::vector<SharedCounters::Counter> counters;
  counters.push_back({(s.keyed ? "" : "client:") + s.local, s.a->window});
  auto counts = co_await layer->shared->increment(std::move(counters));
  // With an allowance of 30, a shared count of 30 passes and 31 is refused. If no count came back,
  // the same subject is judged by its local bucket, which has not seen the requests counted on the
  // shared side.
  bool allowed = counts ? counts->front() <= s.a->requests : layer->limiter->allow(s.local, s.a->requests, s.a->window);
  if (allowed) {
    co_await next(w, r);
    co_return;
  }
  layer->refuse(w, s);
}

}  // namespace

// The sweep runs on its own thread and uses clients_, so the task is started after the map has
// been built.
ipLimiter::ipLimiter(std::int64_t requests, std::chrono::nanoseconds window, std::chrono::nanoseconds cleanupInterval,
                     std::vector<util::IPNetwork> trusted, log::Logger logger, const Clock& clock)
    : requests_(requests),
      window_(window),
      clients_(clock),
      logger_(std::move(logger)),
      trusted_(std::move(trusted)),
      cleanup_(clock, cleanupInterval, [this] { sweep(); }) {}

bool ipLimiter::allow(std::string_view key) { return allow(key, requests_, window_); }

bool ipLimiter::allow(std::string_view key, std::int64_t requests, std::chrono::nanoseconds window) {
  // The whole decision runs inside the map's update, so reading the bucket and changing it belong
  // to one step for the key.
  return clients_.update(key, [&](bucket& b, bool fresh, Instant now) {
    // A request exactly at expireAt still belongs to the old window. The first request of a window
    // passes without a look at the limit, so a limit of 0 would still let one through; RateLimit
    // passes only positive limits.
    if (fresh || now > b.expireAt) {
      b.count = 1;
      b.expireAt = AddSaturated(now, window);
      return true;
    }
    // With a limit of 30, the 30th request passes and the 31st raises the count to 31 and is
    // refused. expireAt stays put, so a client that keeps trying is let in again once its window
    // is over.
    ++b.count;
    return b.count <= requests;
  });
}

std::size_t ipLimiter::sweep() {
  // Uses the same strict comparison as allow, so only buckets that the next request would restart
  // anyway are dropped, and a sweep changes no client's outcome.
  return clients_.sweep([](const bucket& b, Instant now) { return b.expireAt < now; });
}

http::Middleware RateLimit(const RateLimitConfig& cfg, const log::Logger* logger, const Clock& clock) {
  log::Logger log = logger ? *logger : log::Default();
  std::vector<util::IPNetwork> trusted;
  for (const auto& entry : cfg.TrustedProxies) {
    auto net = util::ParseCIDR(entry);
    // A bad entry is logged and left out while the rest still apply; it neither stops the setup
    // nor widens the trusted set.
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

  // An empty key set without shared counters takes the short path below, since no request could
  // match a key.
  if (cfg.Shared || (cfg.Keys && !cfg.Keys->empty())) {
    auto layer = std::make_shared<clientLayer>();
    layer->limiter = limiter;
    layer->base = {requests, window, *retryAfter};
    if (cfg.Keys) {
      for (std::size_t i = 0; i < cfg.Keys->size(); ++i) {
        const auto& k = cfg.Keys->at(i);
        // Each missing part of a key's allowance is filled in by itself: a key with a 10 second
        // window and no request count gets the general count per 10 seconds.
        auto kw = k.Window.count() > 0 ? k.Window : window;
        layer->perKey.push_back({k.Requests > 0 ? k.Requests : requests, kw, WholeSecondsText(kw)});
      }
    }
    layer->keys = cfg.Keys;
    layer->shared = cfg.Shared;
    // From here on the layer is const: requests on several threads read it without a lock, and the
    // pointers into perKey stay valid.
    std::shared_ptr<const clientLayer> fixed = std::move(layer);
    return [fixed](http::Handler next) -> http::Handler {
      return
          [fixed, next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
            if (fixed->shared) return countShared(fixed, next, w, r);
            auto s = fixed->of(r);
            // The subject lives only for this call, so the refusal is written here, before the
            // awaitable is returned.
            if (fixed->limiter->allow(s.local, s.a->requests, s.a->window)) return next(w, r);
            fixed->refuse(w, s);
            return http::Answered();
          };
    };
  }

  return [limiter, retryAfter](http::Handler next) -> http::Handler {
    // Not a coroutine: an admitted request costs no frame of this layer,
    // the wrapped handler's own awaitable is handed straight back.
    return [limiter, retryAfter, next = std::move(next)](http::ResponseWriter& w,
                                                         http::Request& r) -> boost::asio::awaitable<void> {
      auto key = extractIP(r, limiter->trusted());
      if (limiter->allow(key)) return next(w, r);
      writeRefusal(w, 429, *retryAfter, "429 Too Many Requests");
      if (limiter->logger().enabled(log::Level::Debug)) limiter->logger().debug("rate limited", {{"ip", key}});
      return http::Answered();
    };
  };
}

}  // namespace quarn::middleware
