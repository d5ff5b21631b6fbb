// What one search did, for the operator: which engines ran, how long each
// took and how it ended, whether the upstream instance was called, whether
// the answer came from the cache, and the total time. The search service
// fills it; the handler turns it into the Server-Timing header and the
// metrics count from it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::search {

// How one engine's part of a search ended.
enum class EngineOutcome { kOk, kError, kTimeout, kBlocked, kSuspended, kDeadline };

// "ok", "error", "timeout", "blocked", "suspended", "deadline".
std::string_view OutcomeName(EngineOutcome o);

struct EngineTrace {
  std::string name;
  EngineOutcome outcome = EngineOutcome::kOk;
  // False for an engine that was not called (suspended).
  bool ran = true;
  std::chrono::nanoseconds duration{0};
};

// What the cache said; kNone when there is no cache.
enum class CacheTrace { kNone, kHit, kMiss, kError };

struct SearchTrace {
  CacheTrace cache = CacheTrace::kNone;
  std::vector<EngineTrace> engines;  // in plan order
  std::optional<std::chrono::nanoseconds> upstream;
  bool deadlineHit = false;
  std::chrono::nanoseconds total{0};
};

// The Server-Timing value: "<engine>;dur=<ms>" per engine that ran,
// "upstream;dur=<ms>" when it was called, "cache;desc=hit" on a hit, and
// "total;dur=<ms>", joined by ", "; milliseconds with at most one decimal.
[[nodiscard]] std::string ServerTiming(const SearchTrace& trace);

// Milliseconds with one decimal, a trailing ".0" dropped: 12.34 ms -> "12.3".
[[nodiscard]] std::string TimingMillis(std::chrono::nanoseconds d);

}  // namespace quarn::search
