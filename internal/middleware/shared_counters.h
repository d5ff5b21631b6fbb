// Limiter counters kept in a Valkey server, so that every replica sharing
// the server counts against one limit. Each call raises a few counters by
// one in one atomic round trip (a server-side script) and reads their new
// values. Windows are aligned to the wall clock (window index = time ÷
// window), so replicas agree on them without talking to each other; keys
// are "quarn:rl:<counter>:<window ms>:<index>" and expire shortly after
// their window ends.
//
// A call is bounded (50 ms by default). When the server is unreachable,
// slow or broken, the call answers "not counted" and the caller counts
// locally; the first failure of an outage is logged once (WARN), the next
// calls skip the server until a retry pause has passed, and the first
// success afterwards logs the return (INFO). Any number of event loops may
// call it at once; it is shared by all the limiters of a process.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/platform/log/log.h"

namespace quarn::cache {
class ValkeyClient;
}

namespace quarn::middleware {

struct SharedCountersOptions {
  std::chrono::milliseconds timeout{50};  // bound of one call
  std::chrono::milliseconds retry{1000};  // pause after a failure before the server is tried again
  // The wall clock that windows are aligned to; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> wallClock;
};

class SharedCounters {
 public:
  SharedCounters(std::shared_ptr<cache::ValkeyClient> client, log::Logger logger, SharedCountersOptions options = {});
  ~SharedCounters();

  struct Counter {
    std::string name;                 // e.g. "global", "client:192.0.2.1"
    std::chrono::nanoseconds window;  // positive
  };

  // Raises every counter by one in its current window and returns the new
  // counts in order; nothing when the server could not be asked.
  [[nodiscard]] boost::asio::awaitable<std::optional<std::vector<std::int64_t>>> increment(
      std::vector<Counter> counters) const;

  // True while an outage is going on (between a failure and the next success).
  bool down() const { return down_.load(std::memory_order_relaxed); }

  // The key of `counter` at wall-clock instant `now`.
  [[nodiscard]] static std::string KeyFor(const Counter& counter, std::chrono::system_clock::time_point now);

 private:
  void failed(const std::string& error) const;
  void succeeded() const;

  std::shared_ptr<cache::ValkeyClient> client_;
  log::Logger logger_;
  SharedCountersOptions options_;
  mutable std::atomic<bool> down_{false};
  mutable std::atomic<std::int64_t> retryAt_{0};  // steady-clock nanoseconds
};

}  // namespace quarn::middleware
