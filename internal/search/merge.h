// Folds the answers of several sources into one response. Duplicates are
// dropped per engine only: the same link from two engines stays twice.
// Nothing is re-scored or re-ordered. A pure function, safe on any thread.
#pragma once

#include <string>
#include <vector>

#include "internal/contracts/search_response.h"

namespace quarn::search {

// Merges in input order. Every list of the result is present.
contracts::SearchResponse MergeResponses(const std::vector<contracts::SearchResponse>& responses);

// "engine|title|host+decoded path" (lower-cased engine and title); the URL
// text itself when it has no host or does not parse.
std::string resultDedupKey(const contracts::MainResult& row);

}  // namespace quarn::search
