// Folds the answers of several sources into one response. Duplicates are
// dropped per engine only: the same link from two engines stays twice.
// Nothing is re-scored or re-ordered. A pure function, safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/contracts/search_response.h"

namespace quarn::search {

// Merges in input order. Every list of the result is present. The rows are
// moved out of `responses` (pass it with std::move when it is not needed
// afterwards, and nothing is copied).
contracts::SearchResponse MergeResponses(std::vector<contracts::SearchResponse> responses);

// A set of texts kept end to end in one buffer, for the many short keys of
// one merge: a key is written straight into the buffer, then kept or taken
// back, without a string or a node of its own.
class KeySet {
 public:
  // Room for `keys` keys of `bytes` bytes in all.
  void reserve(std::size_t keys, std::size_t bytes);
  // Where the next key is written, after the keys already held.
  std::string& pending() { return text_; }
  // Keeps what was written to pending() since the last call and returns
  // true, or takes it back and returns false when an equal key is held.
  bool addPending();
  std::size_t size() const { return used_; }

 private:
  static constexpr std::size_t kEmpty = std::string_view::npos;
  struct Slot {
    std::size_t hash = 0;
    std::size_t start = 0;
    std::size_t size = kEmpty;  // kEmpty marks a free slot
  };
  void grow(std::size_t slots);
  std::string_view textOf(const Slot& s) const { return std::string_view(text_).substr(s.start, s.size); }

  std::string text_;
  std::size_t held_ = 0;     // bytes of text_ that hold kept keys
  std::vector<Slot> slots_;  // open addressing, at most half full, a power of two long
  std::size_t used_ = 0;
};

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
  KeySet seenResults_;
  std::unordered_set<std::string> seenAnswers_, seenCorrections_, seenSuggestions_;
};

// "engine|title|host+decoded path" (lower-cased engine and title); the URL
// text itself when it has no host or does not parse.
std::string resultDedupKey(const contracts::MainResult& row);
// Appends the same key to `out`.
void appendDedupKey(std::string& out, const contracts::MainResult& row);
// The URL part of that key: host as written followed by the decoded path,
// or the URL text itself.
std::string resultURLKey(const contracts::MainResult& row);

}  // namespace quarn::search
