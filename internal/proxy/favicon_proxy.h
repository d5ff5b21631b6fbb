// "/favicon/<host>": the favicon of a result's site, fetched by this
// service so the visitor's browser never tells an outside service which
// links it was shown. Only the host name goes out, to the configured
// favicon service; its redirects may lead only to public addresses. Only
// raster images (PNG, ICO, GIF, JPEG, WebP) of at most 64 KiB are served,
// with their format taken from their bytes, and kept for a day. Everything
// else, a host that is no host name included, is a 404 for the page to
// hide the icon.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "internal/cache/cache.h"
#include "internal/platform/error.h"
#include "internal/platform/http/client.h"
#include "internal/platform/http/types.h"
#include "internal/proxy/icon_store.h"

namespace quarn::proxy {

inline constexpr std::size_t kMaxIconBytes = 64u << 10;

struct FaviconSettings {
  // Base address of the favicon service; "/s2/favicons?domain=...&sz=32"
  // is appended. Trusted as configured (it may be on loopback).
  std::string endpoint;
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  // For tests: redirects may also lead to loopback addresses.
  bool allowLoopback = false;
  // Valkey when enabled, else an in-memory store.
  cache::Cache cache;
};

class FaviconProxy {
 public:
  explicit FaviconProxy(FaviconSettings settings);

  // Serves a request under "/favicon/".
  [[nodiscard]] boost::asio::awaitable<void> Serve(http::ResponseWriter& w, http::Request& r) const;

 private:
  [[nodiscard]] boost::asio::awaitable<Result<Icon>> fetch(const http::Context& ctx, const std::string& host) const;

  FaviconSettings settings_;
  http::Client client_;
  IconStore store_;
  mutable std::atomic<int> inFlight_{0};
};

}  // namespace quarn::proxy
