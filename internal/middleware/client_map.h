// The per-client table of a limiter: client key -> bucket, split into
// shards that each have their own lock. A request takes exactly one shard
// lock, briefly, and only for the look-up and the count; the sweep takes
// the shards one after another, so it never holds up every client at once.
// Every operation on one key is serialised by that key's shard lock, which
// is what the limiters' counting relies on.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/middleware/clock.h"

namespace quarn::middleware {

template <class Bucket>
class ClientMap {
 public:
  explicit ClientMap(const Clock& clock) : clock_(clock) {}

  // Under the key's shard lock: reads the current instant, finds the
  // key's bucket (inserting a value-initialised one when there is none) and
  // returns `f(bucket, fresh, now)`, `fresh` telling whether it was just
  // inserted. `f` must be short and must not block.
  template <class F>
  auto update(std::string_view key, F&& f) {
    Shard& s = shard(key);
    std::lock_guard lock(s.mu);
    Instant now = clock_.now();
    auto it = s.clients.find(key);
    bool fresh = it == s.clients.end();
    if (fresh) it = s.clients.try_emplace(std::string(key)).first;
    return f(it->second, fresh, now);
  }

  // Removes every bucket for which `expired(bucket, now)` holds, one shard
  // at a time, reading the instant afresh under each shard's lock. Returns
  // the number removed.
  template <class Pred>
  std::size_t sweep(Pred&& expired) {
    std::size_t removed = 0;
    for (Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      Instant now = clock_.now();
      removed += std::erase_if(s.clients, [&](const auto& kv) { return expired(kv.second, now); });
    }
    return removed;
  }

  // Number of clients held (a snapshot; shards are read one by one).
  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      n += s.clients.size();
    }
    return n;
  }

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  // Aligned so that two shards' locks never share a cache line.
  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, Bucket, KeyHash, std::equal_to<>> clients;
  };

  static constexpr std::size_t kShards = 32;

  Shard& shard(std::string_view key) {
    // The high bits pick the shard; the map's own buckets use the low ones.
    std::size_t h = KeyHash{}(key);
    return shards_[(h >> (sizeof(std::size_t) * 8 - 5)) % kShards];
  }

  const Clock& clock_;
  std::array<Shard, kShards> shards_;
};

}  // namespace quarn::middleware
