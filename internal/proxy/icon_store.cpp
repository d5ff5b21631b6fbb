/*
 * Keeps icons by host name in one of two places, chosen on each call by whether the cache is
 * enabled. IconMemory pairs a list in order of use with an index of iterators into it, so lookup,
 * refresh and eviction need no scan; one mutex guards the list, the index and the byte count
 * together.
 */
#include "internal/proxy/icon_store.h"

#include <utility>

namespace quarn::proxy {
namespace {

// Room for a few thousand typical icons.
constexpr std::size_t kMemoryBytes = 16u << 20;

std::string cacheKey(const std::string& host) { return "favicon:" + host; }

}  // namespace

std::optional<Icon> IconMemory::get(const std::string& host) {
  std::lock_guard lock(mu_);
  auto it = index_.find(host);
  if (it == index_.end()) return std::nullopt;
  if (it->second->expires <= std::chrono::steady_clock::now()) {
    dropLocked(it->second);
    return std::nullopt;
  }
  // Splicing moves the node itself, so the iterator held in index_ stays valid.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->icon;
}

void IconMemory::put(const std::string& host, Icon icon) {
  // Must count the same parts as dropLocked, or bytes_ drifts from what is held.
  const std::size_t size = host.size() + icon.mediaType.size() + icon.bytes.size();
  // An oversized icon would empty the store and still not fit; an older entry for the host stays.
  if (size > maxBytes_) return;
  std::lock_guard lock(mu_);
  if (auto it = index_.find(host); it != index_.end()) dropLocked(it->second);
  while (!order_.empty() && bytes_ + size > maxBytes_) dropLocked(std::prev(order_.end()));
  order_.push_front(Entry{host, std::move(icon), std::chrono::steady_clock::now() + ttl_});
  index_[host] = order_.begin();
  bytes_ += size;
}

std::size_t IconMemory::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void IconMemory::dropLocked(std::list<Entry>::iterator it) {
  // The caller holds mu_. The list node goes last because the two lines before still read its host
  // and sizes.
  bytes_ -= it->host.size() + it->icon.mediaType.size() + it->icon.bytes.size();
  index_.erase(it->host);
  order_.erase(it);
}

IconStore::IconStore(cache::Cache cache, std::chrono::seconds ttl)
    : cache_(std::move(cache)), ttl_(ttl), memory_(kMemoryBytes, ttl) {}

boost::asio::awaitable<std::optional<Icon>> IconStore::Get(const http::Context& ctx, std::string host) const {
  if (!cache_.Enabled()) co_return memory_.get(host);
  auto value = co_await cache_.GetBytes(ctx, cacheKey(host));
  if (!value) co_return std::nullopt;
  // Only the first line feed separates; later ones belong to the image bytes.
  const std::size_t lf = value->find('\n');
  if (lf == std::string::npos) co_return std::nullopt;
  co_return Icon{value->substr(0, lf), value->substr(lf + 1)};
}

boost::asio::awaitable<void> IconStore::Put(const http::Context& ctx, std::string host, Icon icon) const {
  if (!cache_.Enabled()) {
    memory_.put(host, std::move(icon));
    co_return;
  }
  std::string value = std::move(icon.mediaType);
  value += '\n';
  value += icon.bytes;
  co_await cache_.SetBytes(ctx, cacheKey(host), std::move(value), ttl_);
}

}  // namespace quarn::proxy
