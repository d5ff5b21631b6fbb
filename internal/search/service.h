// The search service: turns one SearchRequest into one merged
// SearchResponse. It answers from the result cache when it can; otherwise
// it plans the request, runs every planned local engine at the same time
// on the caller's event loop, then forwards the remaining engines (and
// qwant, when the local Qwant found nothing) to the upstream instance in
// one call, merges everything and stores the merged response in the cache.
//
// A failing source never fails a search: an engine's error, an exception
// escaping an engine, and a failed upstream call each become one
// [name, reason] pair of `UnresponsiveEngines`. Time is bounded by the HTTP
// clients' time-out and by the request context: cancelling it stops every
// outgoing transfer and the search finishes promptly.
//
// A Service is immutable once built; one instance serves every request on
// every worker thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/cache/cache.h"
#include "internal/config/config.h"
#include "internal/contracts/search_request.h"
#include "internal/contracts/search_response.h"
#include "internal/engines/engine.h"
#include "internal/search/planner.h"
#include "internal/platform/error.h"
#include "internal/platform/http/context.h"
#include "internal/search/observer.h"
#include "internal/upstream/client.h"

namespace quarn::search {

// Settings of NewService.
struct ServiceConfig {
  std::string UpstreamURL;  // empty: no upstream instance
  // Overall time-out of every outgoing request; zero or negative: 10 s.
  std::chrono::nanoseconds HTTPTimeout{0};
  cache::Cache Cache;  // a disabled cache runs every search uncached
  // Handed to the planner and the engine catalogue; may be null. Must
  // outlive the service.
  const config::Config* EnginesConfig = nullptr;
};

class Service {
 public:
  // A service over the given parts, for start-up and for tests that drive
  // it with another catalogue or planner.
  Service(std::optional<upstream::Client> upstreamClient, Planner planner, engines::EngineMap localEngines,
          cache::Cache cache);

  // One search, on the calling coroutine's event loop. `ctx` must stay
  // live until the returned awaitable completes (co_await it at once).
  // Never fails in practice; failures of sources are pairs in the response.
  // `observer`, when given, hears of each source's answer as it arrives.
  [[nodiscard]] boost::asio::awaitable<Result<contracts::SearchResponse>> Search(
      const http::Context& ctx, contracts::SearchRequest req,
      std::shared_ptr<const SearchObserver> observer = nullptr) const;

  bool hasUpstream() const { return upstreamClient_.has_value(); }
  const engines::EngineMap& localEngines() const { return localEngines_; }
  const cache::Cache& cache() const { return cache_; }

 private:
  // Plans, fans out, asks upstream, merges. Never fails.
  boost::asio::awaitable<Result<contracts::SearchResponse>> executeSearch(
      const http::Context& ctx, const contracts::SearchRequest& req,
      std::shared_ptr<const SearchObserver> observer) const;

  std::optional<upstream::Client> upstreamClient_;
  Planner planner_;
  engines::EngineMap localEngines_;
  cache::Cache cache_;
};

// Builds the service: one HTTP client shared by all local engines, the
// upstream client when `UpstreamURL` is set and valid (an invalid one
// leaves the service without upstream, silently), the planner from the
// environment and the default engine catalogue.
[[nodiscard]] std::shared_ptr<Service> NewService(const ServiceConfig& cfg);

// True when `name` is exactly "qwant" and the response has no results,
// answers or infoboxes (a failed local Qwant qualifies too).
[[nodiscard]] bool shouldFallbackToUpstream(std::string_view name, const contracts::SearchResponse& resp);

}  // namespace quarn::search
