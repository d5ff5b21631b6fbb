// Folds the answers of several sources into one response. Duplicates are
// dropped per engine only: the same link from two engines stays twice.
// Nothing is re-scored or re-ordered. A pure function, safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/contracts/search_response.h"

namespace quarn::search {

// Merges in input order. Every list of the result is present. The rows are
// moved out of `responses` (pass it with std::move when it is not needed
// afterwards, and nothing is copied).
contracts::SearchResponse MergeResponses(std::vector<contracts::SearchResponse> responses);

// The same merge one response at a time, for callers that show rows as the
// sources answer: after the last Add, Result() equals MergeResponses of the
// same responses in the same order.
class Merger {
 public:
  // Folds `resp` in; returns how many of its rows were new, which are the
  // last that many entries of Result().Results.
  std::size_t Add(const contracts::SearchResponse& resp);
  // The same, taking the rows over instead of copying them.
  std::size_t Add(contracts::SearchResponse&& resp);
  // Makes room for the rows of `responses`, to be added next.
  void reserve(const std::vector<contracts::SearchResponse>& responses);
  // The merge so far; every list is present, even when no response fills it.
  [[nodiscard]] contracts::SearchResponse Result() const& { return merged_; }
  [[nodiscard]] contracts::SearchResponse Result() && { return std::move(merged_); }
  const contracts::SearchResponse& partial() const { return merged_; }

 private:
  contracts::SearchResponse merged_ = contracts::EmptyResponse("");
  std::unordered_set<std::string> seenResults_, seenAnswers_, seenCorrections_, seenSuggestions_;
};

// "engine|title|host+decoded path" (lower-cased engine and title); the URL
// text itself when it has no host or does not parse.
std::string resultDedupKey(const contracts::MainResult& row);
// The URL part of that key: host as written followed by the decoded path,
// or the URL text itself.
std::string resultURLKey(const contracts::MainResult& row);

}  // namespace quarn::search
