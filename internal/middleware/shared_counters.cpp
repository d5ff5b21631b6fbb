/*
 * Turns each counter into a key and an expiry, has the server raise them all in one script, and
 * checks the shape of the reply before handing out counts. A call that gets as far as a reply or
 * an error ends in failed() or succeeded(). These two maintain down_ and retryAt_, which decide
 * whether later calls skip the server.
 */
#include "internal/middleware/shared_counters.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/cache/valkey_client.h"
#include "internal/cache/valkey_script.h"

namespace quarn::middleware {
namespace {

using namespace std::chrono;

// INCR every key; a key made by this call gets its expiry (ARGV, ms).
const cache::ValkeyScript& incrementScript() {
  // Built on first use and then shared. KEYS and ARGV are paired by index, so both lists need the
  // same order and length.
  static const cache::ValkeyScript script(
      "local out = {}\n"
      "for i = 1, #KEYS do\n"
      "  local n = redis.call('INCR', KEYS[i])\n"
      "  if n == 1 then redis.call('PEXPIRE', KEYS[i], ARGV[i]) end\n"
      "  out[i] = n\n"
      "end\n"
      "return out\n");
  return script;
}

// Kept a little past the window's end, so a replica whose clock is slightly
// behind still finds the count.
constexpr milliseconds kExpiryMargin{2000};

std::int64_t windowMillis(nanoseconds window) {
  // A window under a millisecond would come out as 0 and be divided by later, so 1 is the least.
  return std::max<std::int64_t>(1, duration_cast<milliseconds>(window).count());
}

std::int64_t nowMillis(system_clock::time_point now) {
  return duration_cast<milliseconds>(now.time_since_epoch()).count();
}

// The retry pause uses the steady clock, so setting the wall clock neither stretches nor shortens
// it.
std::int64_t steadyNanos() { return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count(); }

}  // namespace

SharedCounters::SharedCounters(std::shared_ptr<cache::ValkeyClient> client, log::Logger logger,
                               SharedCountersOptions options)
    : client_(std::move(client)), logger_(std::move(logger)), options_(std::move(options)) {
  if (!options_.wallClock) options_.wallClock = [] { return system_clock::now(); };
}

SharedCounters::~SharedCounters() = default;

std::string SharedCounters::KeyFor(const Counter& counter, system_clock::time_point now) {
  auto w = windowMillis(counter.window);
  // With a 60000 ms window, instant 125000 has index 2, as does every instant from 120000 to
  // 179999.
  return fmt::format("quarn:rl:{}:{}:{}", counter.name, w, nowMillis(now) / w);
}

boost::asio::awaitable<std::optional<std::vector<std::int64_t>>> SharedCounters::increment(
    std::vector<Counter> counters) const {
  // Once the pause is over, every caller goes through to the server until one of them fails again.
  if (down() && steadyNanos() < retryAt_.load(std::memory_order_relaxed)) co_return std::nullopt;
  // Read once, so that all keys and expiries of a call belong to the same instant even at a
  // window's edge.
  auto now = options_.wallClock();
  std::vector<std::string> keys, expiries;
  keys.reserve(counters.size());
  expiries.reserve(counters.size());
  for (const auto& c : counters) {
    auto w = windowMillis(c.window);
    // At 125000 in a 60000 ms window 55000 ms are left, so the key expires after 57000 with the
    // margin.
    auto left = w - nowMillis(now) % w;
    keys.push_back(KeyFor(c, now));
    expiries.push_back(std::to_string(left + kExpiryMargin.count()));
  }
  auto client = client_;  // alive across the wait
  auto reply =
      co_await cache::EvalScript(*client, incrementScript(), std::move(keys), std::move(expiries), options_.timeout);
  // After a timeout the server may still have run the script, so "not counted" does not prove the
  // keys were left alone.
  if (!reply) {
    failed(reply.error().message());
    co_return std::nullopt;
  }
  // Callers match counts to counters by position, so a reply of another length is unusable.
  if (reply->type != cache::Reply::Type::kArray || reply->elements.size() != counters.size()) {
    failed("valkey: unexpected reply to the limiter script");
    co_return std::nullopt;
  }
  std::vector<std::int64_t> counts;
  counts.reserve(counters.size());
  for (const auto& e : reply->elements) {
    if (e.type != cache::Reply::Type::kInteger) {
      failed("valkey: unexpected reply to the limiter script");
      co_return std::nullopt;
    }
    counts.push_back(e.integer);
  }
  succeeded();
  co_return counts;
}

void SharedCounters::failed(const std::string& error) const {
  // Every failure restarts the pause, not just the first of an outage.
  retryAt_.store(steadyNanos() + duration_cast<nanoseconds>(options_.retry).count(), std::memory_order_relaxed);
  // exchange returns the old value, so of several calls failing at once only one logs the outage.
  if (!down_.exchange(true, std::memory_order_relaxed)) {
    logger_.warn("shared rate limits unavailable, counting locally", {{"error", error}});
  }
}

void SharedCounters::succeeded() const {
  if (down_.exchange(false, std::memory_order_relaxed)) logger_.info("shared rate limits available again");
}

}  // namespace quarn::middleware
