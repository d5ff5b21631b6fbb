// What a caller may watch of one search while it runs: the moment it gets
// past the cache, and each source's answer as it arrives. The results page
// uses it to send rows as the engines finish.
//
// Promises: the calls come on the search's event loop, one at a time;
// `answered` comes once per source, in exactly the order in which the merge
// takes the answers, so folding them with a Merger gives the rows of the
// merged response. A cache hit calls nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "internal/contracts/search_response.h"

namespace quarn::search {

struct SearchObserver {
  // The search runs: `sources` answers are expected (planned local engines,
  // plus one for the upstream instance when it is asked). Called once after
  // planning, and again with the larger count when a fallback adds the
  // upstream call later.
  std::function<void(std::size_t sources)> planned;
  // One source answered: its name ("upstream" for the instance) and its
  // response; a failure is a response holding its [name, reason] pair.
  std::function<void(std::string_view source, const contracts::SearchResponse& resp)> answered;
};

}  // namespace quarn::search
