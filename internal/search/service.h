// The search service: turns one SearchRequest into one merged
// SearchResponse. It answers from the result cache when it can; otherwise
// it plans the request, runs every planned local engine at the same time
// on the caller's event loop, then forwards the remaining engines (and
// qwant, when the local Qwant found nothing) to the upstream instance in
// one call, merges everything and stores the merged response in the cache.
//
// Identical searches (same cache key) that arrive while one of them runs
// share its fan-out and its answer; a client that goes away never cuts
// that run short for the others.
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
#include "internal/health/block_notes.h"
#include "internal/health/suspensions.h"
#include "internal/search/inflight.h"
#include "internal/search/planner.h"
#include "internal/platform/error.h"
#include "internal/platform/http/context.h"
#include "internal/search/observer.h"
#include "internal/search/trace.h"
#include "internal/upstream/client.h"

namespace quarn::search {

// What a service does beyond the plain fan-out; all off by default.
struct ServiceOptions {
  // A search not answered from the cache ends this long after it began:
  // engines still running are cut, the upstream call gets what is left.
  std::optional<std::chrono::nanoseconds> deadline;
  // Null: engines are never suspended.
  std::shared_ptr<const health::Suspensions> suspensions;
  // The blocks the engines' HTTP clients saw; null: only the engines'
  // answers tell a block.
  std::shared_ptr<const health::BlockNotes> notes;
  // Fold rows of different engines for one link and rank by score.
  bool foldDuplicates = false;
};

// Settings of NewService.
struct ServiceConfig {
  std::string UpstreamURL;  // empty: no upstream instance
  // Overall time-out of every outgoing request; zero or negative: 10 s.
  std::chrono::nanoseconds HTTPTimeout{0};
  cache::Cache Cache;  // a disabled cache runs every search uncached
  // With a cache: a search that another replica sharing the cache server
  // is running waits for that one's stored answer, at most the time-out
  // above, before it runs itself.
  bool SearchLock = false;
  // Handed to the planner and the engine catalogue; may be null. Must
  // outlive the service.
  const config::Config* EnginesConfig = nullptr;
  // The deadline and suspensions; its notes are made by NewService.
  ServiceOptions Options;
};

class Service {
 public:
  // A service over the given parts, for start-up and for tests that drive
  // it with another catalogue or planner.
  Service(std::optional<upstream::Client> upstreamClient, Planner planner, engines::EngineMap localEngines,
          cache::Cache cache, ServiceOptions options = {});

  // One search, on the calling coroutine's event loop. `ctx` must stay
  // live until the returned awaitable completes (co_await it at once).
  // Never fails in practice; failures of sources are pairs in the response.
  // `observer`, when given, hears of each source's answer as it arrives.
  // `trace`, when given, is filled with what the search did and must stay
  // live until the awaitable completes.
  [[nodiscard]] boost::asio::awaitable<Result<contracts::SearchResponse>> Search(
      const http::Context& ctx, contracts::SearchRequest req, std::shared_ptr<const SearchObserver> observer = nullptr,
      SearchTrace* trace = nullptr) const;

  // The same search answered as the JSON body of format=json (what
  // WriteSearchResponse writes, final line feed included). A cache hit whose
  // stored text is already that body is sent as stored, without being read.
  [[nodiscard]] boost::asio::awaitable<Result<std::string>> SearchJSON(const http::Context& ctx,
                                                                       contracts::SearchRequest req,
                                                                       SearchTrace* trace = nullptr) const;

  // Before the service is shared: waits up to `wait` for an identical
  // search another replica holds the cache server's lock for (see
  // ServiceConfig::SearchLock). Zero switches it off.
  void UseSearchLock(std::chrono::milliseconds wait) { searchLock_ = wait; }

  bool hasUpstream() const { return upstreamClient_.has_value(); }
  const engines::EngineMap& localEngines() const { return localEngines_; }
  const cache::Cache& cache() const { return cache_; }
  const ServiceOptions& options() const { return options_; }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  // SearchJSON of a service that folds duplicates: each answer written afresh.
  boost::asio::awaitable<Result<std::string>> foldedJSON(const http::Context& ctx, contracts::SearchRequest req,
                                                          SearchTrace* trace) const;
  // SearchJSON of one that does not: the stored bytes of a cache hit as they are.
  boost::asio::awaitable<Result<std::string>> storedJSON(const http::Context& ctx, contracts::SearchRequest req,
                                                          SearchTrace* trace) const;
  // searchAndStore of a search that shares its run with identical ones.
  boost::asio::awaitable<Result<contracts::SearchResponse>> sharedSearch(const http::Context& ctx,
                                                                         const contracts::SearchRequest& req,
                                                                         std::string key,
                                                                         std::optional<TimePoint> deadline,
                                                                         TimePoint start, SearchTrace& t) const;
  // searchAndStore of a search watched source by source, run on its own.
  boost::asio::awaitable<Result<contracts::SearchResponse>> watchedSearch(
      const http::Context& ctx, const contracts::SearchRequest& req, std::string key,
      std::shared_ptr<const SearchObserver> observer, std::optional<TimePoint> deadline, TimePoint start,
      SearchTrace& t) const;
  // With the search lock: true, with the answer in `out`, when another
  // replica ran this search and stored it.
  boost::asio::awaitable<bool> answeredElsewhere(const http::Context& ctx, const std::string& key,
                                                 contracts::SearchResponse& out) const;
  // The search of a cache miss that began at `start`: executeSearch within
  // the deadline, then the answer stored under `key` unless it was cut short.
  boost::asio::awaitable<Result<contracts::SearchResponse>> searchAndStore(
      const http::Context& ctx, const contracts::SearchRequest& req, std::string key,
      std::shared_ptr<const SearchObserver> observer, TimePoint start, SearchTrace& t) const;
  // Plans, fans out, asks upstream, merges. Never fails.
  boost::asio::awaitable<Result<contracts::SearchResponse>> executeSearch(
      const http::Context& ctx, const contracts::SearchRequest& req, std::shared_ptr<const SearchObserver> observer,
      std::optional<TimePoint> deadline, SearchTrace& trace) const;

  std::optional<upstream::Client> upstreamClient_;
  Planner planner_;
  engines::EngineMap localEngines_;
  cache::Cache cache_;
  ServiceOptions options_;
  std::shared_ptr<InFlight> inflight_;  // identical searches running now
  std::chrono::milliseconds searchLock_{0};
};

// Builds the service: one HTTP client per local engine (each with the
// engine's proxies and an observer that notes blocks), the upstream client
// when `UpstreamURL` is set and valid (an invalid one
// leaves the service without upstream, silently), the planner from the
// environment and the default engine catalogue.
[[nodiscard]] std::shared_ptr<Service> NewService(const ServiceConfig& cfg);

// True when `name` is exactly "qwant" and the response has no results,
// answers or infoboxes (a failed local Qwant qualifies too).
[[nodiscard]] bool shouldFallbackToUpstream(std::string_view name, const contracts::SearchResponse& resp);

}  // namespace quarn::search
