/*
 * Answers a blank query with an empty response and any other with an error built from the engine's
 * name; neither path sends a request.
 */
#include "internal/engines/placeholder_engine.h"

#include "internal/engines/adapters/adapter.h"

namespace quarn::engines {

boost::asio::awaitable<Result<contracts::SearchResponse>> PlaceholderEngine::Search(const http::Context&,
                                                                                   contracts::SearchRequest req) const {
  if (adapters::blankQuery(req)) co_return adapters::emptyResponse(req.Query);
  co_return std::unexpected(Error(name_ + " engine not implemented"));
}

}  // namespace quarn::engines
