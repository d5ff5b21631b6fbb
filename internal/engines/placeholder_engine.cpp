#include "internal/engines/placeholder_engine.h"

#include "internal/engines/engine_support.h"

namespace quarn::engines {

boost::asio::awaitable<Result<contracts::SearchResponse>> PlaceholderEngine::Search(const http::Context&,
                                                                                   contracts::SearchRequest req) const {
  if (blankQuery(req)) co_return emptyResponse(req.Query);
  co_return std::unexpected(Error(name_ + " engine not implemented"));
}

}  // namespace quarn::engines
