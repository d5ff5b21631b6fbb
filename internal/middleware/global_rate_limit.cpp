/*
 * Admits or refuses requests against one allowance for the whole server. A request is counted
 * either by a compare-and-swap on the local counter or, when shared counters are configured, by an
 * increment there, with the local counter as the fallback. Both paths hold the limiter by
 * shared_ptr and refuse through the same helper, so a client sees the same 503 from either. The
 * limiter's background task zeroes the local count at the end of each window.
 */
#include "internal/middleware/global_rate_limit.h"

#include <memory>
#include <string>
#include <utility>

#include "internal/middleware/refusal.h"

namespace quarn::middleware {
namespace {

void refuseGlobal(const globalLimiter& limiter, const std::string& retryAfter, http::ResponseWriter& w,
                  const http::Request& r) {
  writeRefusal(w, 503, retryAfter, "503 Service Unavailable \xE2\x80\x94 global rate limit exceeded");
  limiter.logger().warn("global rate limit exceeded", {{"remote", r.remote_addr}});
}

// The shared pointers are taken by value so the coroutine frame keeps them alive across the wait.
// The handler, writer and request are only references, so the caller must keep them alive until
// the awaitable has finished.
boost::asio::awaitable<void> countShared(std::shared_ptr<globalLimiter> limiter,
                                         std::shared_ptr<const SharedCounters> shared,
                                         std::shared_ptr<const std::string> retryAfter, const http::Handler& next,
                                         http::ResponseWriter& w, http::Request& r) {
  std::vector<SharedCounters::Counter> counters;
  counters.push_back({"global", limiter->window()});
  auto counts = co_await shared->increment(std::move(counters));
  // With 100 requests allowed, a shared count of 100 passes and 101 is refused. The local count is
  // touched only when no shared count came back, so it does not include requests the shared
  // counter has already judged.
  bool allowed = counts ? counts->front() <= limiter->requests() : limiter->allow();
  if (allowed) {
    co_await next(w, r);
    co_return;
  }
  refuseGlobal(*limiter, *retryAfter, w, r);
}

}  // namespace

// The reset task starts its thread here and calls back into this object, so it must be initialised
// after the count and the logger it uses.
globalLimiter::globalLimiter(std::int64_t requests, std::chrono::nanoseconds window, log::Logger logger,
                             const Clock& clock)
    : requests_(requests),
      window_(window),
      logger_(std::move(logger)),
      resetLoop_(clock, window, [this] { reset(); }) {}

bool globalLimiter::allow() {
  // Only an admitted request raises the count; a reset between the read and
  // the swap fails the swap and the request is tried against the new window.
  std::int64_t seen = count_.load(std::memory_order_relaxed);
  // A failed swap reloads seen, so the limit is checked again before each new try and the count
  // cannot pass requests_. At a limit of 100, two callers that both read 99 cannot both win: the
  // loser rereads 100 and is refused.
  do {
    if (seen >= requests_) return false;
  } while (!count_.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed));
  return true;
}

std::int64_t globalLimiter::reset() {
  // Reading and zeroing are one atomic step; with a separate load and store, an admission between
  // the two would vanish from both windows.
  std::int64_t previous = count_.exchange(0, std::memory_order_relaxed);
  if (previous > 0 && logger_.enabled(log::Level::Debug))
    logger_.debug("global rate limit window reset", {{"previous_count", static_cast<long long>(previous)}});
  return previous;
}

http::Middleware GlobalRateLimit(const GlobalRateLimitConfig& cfg, const log::Logger* logger, const Clock& clock) {
  // Returns before a limiter is made, so a layer that is off starts no reset thread.
  if (cfg.Requests <= 0) return [](http::Handler next) { return next; };
  auto window = cfg.Window.count() > 0 ? cfg.Window : std::chrono::nanoseconds(std::chrono::seconds(60));
  auto limiter = std::make_shared<globalLimiter>(cfg.Requests, window, logger ? *logger : log::Default(), clock);
  auto retryAfter = std::make_shared<const std::string>(WholeSecondsText(window));

  if (cfg.Shared) {
    return [limiter, retryAfter, shared = cfg.Shared](http::Handler next) -> http::Handler {
      return [limiter, retryAfter, shared, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        return countShared(limiter, shared, retryAfter, next, w, r);
      };
    };
  }

  return [limiter, retryAfter](http::Handler next) -> http::Handler {
    // Not a coroutine, so an admitted request costs this layer one atomic
    // read and one compare-and-swap and nothing else.
    return [limiter, retryAfter, next = std::move(next)](http::ResponseWriter& w,
                                                         http::Request& r) -> boost::asio::awaitable<void> {
      if (limiter->allow()) return next(w, r);
      // The refusal is written during the call itself, not when the returned awaitable is awaited.
      refuseGlobal(*limiter, *retryAfter, w, r);
      return http::Answered();
    };
  };
}

}  // namespace quarn::middleware
