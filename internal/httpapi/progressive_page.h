// The results page sent while the search runs: the frame with the search
// box and tabs as soon as the search gets past the cache, each source's new
// rows as it answers, and the closing part (count, paging, footer) with the
// merged answer. A cache hit, or a search that ends before it starts, gets
// the whole page at once, exactly as without streaming.
//
// Promises: the rows shown are those of the merged answer, in its order
// (duplicates of earlier rows are not shown); memory is bounded by one part
// plus the answers not yet sent, since every part waits for the client to
// take the one before; a client that cannot be written to cancels the
// search, and the handler still waits for it to wind down.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/contracts/search_request.h"
#include "internal/contracts/search_response.h"
#include "internal/platform/error.h"
#include "internal/platform/http/types.h"
#include "internal/search/observer.h"

namespace quarn::httpapi {

// Runs one search and tells `observer` of its progress. The context must
// stay live until the awaitable is done.
using ObservedSearchFunc = std::function<boost::asio::awaitable<Result<contracts::SearchResponse>>(
    const http::Context& ctx, contracts::SearchRequest req, std::shared_ptr<const search::SearchObserver> observer)>;

// What the page shows besides the search's answer.
struct PageParams {
  std::string sourceURL;
  std::string category;  // raw page-only parameters
  std::string time;
  std::string type;
  // The rows wait for the closing part instead of going out as each engine
  // answers: for an answer whose rows are re-ordered after the merge.
  bool holdRows = false;
};

// Serves the full results page of `req` (format html) in parts.
boost::asio::awaitable<void> ServeProgressivePage(const ObservedSearchFunc& search, http::ResponseWriter& w,
                                                  const http::Request& r, contracts::SearchRequest req,
                                                  PageParams params);

}  // namespace quarn::httpapi
