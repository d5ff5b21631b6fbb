// The contract of a local engine: an adapter for one outside search
// service that turns a SearchRequest into that service's HTTP request and
// reads its answer into a SearchResponse whose rows carry the engine's name.
// Engines hold only read-only settings and a shared HTTP client, so one
// instance serves any number of concurrent searches.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <unordered_map>

#include "internal/contracts/search_request.h"
#include "internal/contracts/search_response.h"
#include "internal/platform/error.h"
#include "internal/platform/http/context.h"

namespace quarn::engines {

class Engine {
 public:
  virtual ~Engine() = default;

  // The registered name: catalogue key, `Engine` of every row, first member
  // of the engine's unresponsive pairs.
  virtual std::string Name() const = 0;

  // One search. Every outgoing request is bound to `ctx`. An error means the
  // response carries nothing; a recognised soft failure is a response with
  // one [name, reason] pair and no rows. `ctx` and `req` are read until the
  // search completes, so they must outlive it: the caller keeps one request
  // for all the engines of a search rather than a copy for each.
  [[nodiscard]] virtual boost::asio::awaitable<Result<contracts::SearchResponse>> Search(
      const http::Context& ctx, const contracts::SearchRequest& req) const = 0;
};

using EngineMap = std::unordered_map<std::string, std::shared_ptr<const Engine>>;

}  // namespace quarn::engines
