// Where fetched favicons are kept for a day: in Valkey when the service has
// a cache, else in a bounded in-memory store. Entries are the media type,
// a line feed and the image bytes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/cache/cache.h"
#include "internal/platform/http/context.h"

namespace quarn::proxy {

struct Icon {
  std::string mediaType;
  std::string bytes;
};

// A least-recently-used map of icons, bounded in total bytes, whose
// entries expire after their time-to-live. Safe from any thread.
class IconMemory {
 public:
  IconMemory(std::size_t maxBytes, std::chrono::steady_clock::duration ttl) : maxBytes_(maxBytes), ttl_(ttl) {}

  [[nodiscard]] std::optional<Icon> get(const std::string& host);
  void put(const std::string& host, Icon icon);
  std::size_t bytes() const;

 private:
  struct Entry {
    std::string host;
    Icon icon;
    std::chrono::steady_clock::time_point expires;
  };
  void dropLocked(std::list<Entry>::iterator it);

  const std::size_t maxBytes_;
  const std::chrono::steady_clock::duration ttl_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::size_t bytes_ = 0;
};

class IconStore {
 public:
  // Valkey when `cache` is enabled, memory otherwise.
  IconStore(cache::Cache cache, std::chrono::seconds ttl);

  [[nodiscard]] boost::asio::awaitable<std::optional<Icon>> Get(const http::Context& ctx, std::string host) const;
  [[nodiscard]] boost::asio::awaitable<void> Put(const http::Context& ctx, std::string host, Icon icon) const;

 private:
  cache::Cache cache_;
  std::chrono::seconds ttl_;
  mutable IconMemory memory_;
};

}  // namespace quarn::proxy
