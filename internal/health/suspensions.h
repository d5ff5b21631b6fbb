// Suspension of blocked engines. An engine whose answer is a block signal
// (a 403 or 429, or a block page the engine recognises) is not called for a
// while: `suspendTime` after the first block, twice as long after each
// further consecutive block, never longer than `maxSuspendTime`; a longer
// Retry-After of a 429 is honoured up to that cap. A successful answer
// forgets the count, and so does a quiet spell of twice `maxSuspendTime`.
//
// With a Valkey server the state lives there, one key per engine
// ("quarn:suspension:<engine>", with an expiry), so every replica sharing
// the server skips the engine; without one, or while the server fails, it
// lives in this process (one WARN line when an outage begins).
//
// Times are wall-clock times, so replicas agree on when a suspension ends.
// Safe for concurrent use from any number of event loops.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/platform/log/log.h"

namespace quarn::cache {
class ValkeyClient;
}

namespace quarn::health {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct SuspensionSettings {
  std::chrono::nanoseconds suspendTime = std::chrono::seconds(60);
  std::chrono::nanoseconds maxSuspendTime = std::chrono::hours(1);
};

// What is known about one engine. `count` is the number of consecutive
// blocks; `until` the end of the current (or last) suspension.
struct EngineState {
  std::int64_t count = 0;
  std::chrono::system_clock::time_point until{};
  std::chrono::system_clock::time_point lastBlock{};
  std::string reason;
};

class Suspensions {
 public:
  // `valkey` may be null (state in the process only). A null clock means
  // the system clock.
  Suspensions(SuspensionSettings settings, std::shared_ptr<cache::ValkeyClient> valkey, log::Logger logger,
              WallClock clock = {});

  // The state of each of `names` that has one (a count not yet forgotten).
  [[nodiscard]] boost::asio::awaitable<std::unordered_map<std::string, EngineState>> Check(
      std::vector<std::string> names) const;

  // The pair reason of an engine suspended now, "suspended: <reason>, retry
  // in <N>s" with N rounded up and at least 1; nothing when not suspended.
  [[nodiscard]] std::optional<std::string> SuspendedReason(const EngineState& state) const;

  // A block seen by a call that began at `callStart`. A block of a call
  // that began before the engine's last recorded block is the same episode
  // and changes nothing.
  [[nodiscard]] boost::asio::awaitable<void> RecordBlock(std::string name, std::string reason,
                                                         std::optional<std::chrono::seconds> retryAfter,
                                                         std::chrono::system_clock::time_point callStart) const;

  // A successful answer: the engine's count is forgotten.
  [[nodiscard]] boost::asio::awaitable<void> RecordSuccess(std::string name) const;

  std::chrono::system_clock::time_point now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }
  const SuspensionSettings& settings() const { return settings_; }

  // The suspension that a block with this history would start.
  [[nodiscard]] std::chrono::nanoseconds durationFor(std::int64_t count,
                                                     std::optional<std::chrono::seconds> retryAfter) const;

 private:
  // Whether a count last raised at `lastBlock` still counts at `at`.
  bool remembered(const EngineState& s, std::chrono::system_clock::time_point at) const;
  void serverFailed(const std::string& why) const;
  void serverWorks() const { outage_.store(false, std::memory_order_relaxed); }

  std::optional<EngineState> localGet(const std::string& name) const;
  void localPut(const std::string& name, EngineState state) const;
  void localDrop(const std::string& name) const;

  SuspensionSettings settings_;
  std::shared_ptr<cache::ValkeyClient> valkey_;
  log::Logger logger_;
  WallClock clock_;
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, EngineState> local_;
  mutable std::atomic<bool> outage_{false};
};

// The text stored for a state and its reading; nothing for a text that is
// not one.
[[nodiscard]] std::string EncodeState(const EngineState& s);
[[nodiscard]] std::optional<EngineState> DecodeState(std::string_view text);

}  // namespace quarn::health
