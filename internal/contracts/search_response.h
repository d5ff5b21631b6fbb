// SearchResponse: one answer, from an engine, from the upstream instance or
// merged, and its JSON form (the response shape of SearXNG instances). Every
// key is always written, in the order of the fields below; an absent list is
// written as null and an empty one as [].
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/contracts/list.h"
#include "internal/contracts/main_result.h"
#include "internal/platform/error.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/json/value.h"

namespace quarn::contracts {

// An engine that failed and why: [engine name, reason].
using UnresponsiveEngine = std::pair<std::string, std::string>;

struct SearchResponse {
  std::string Query;                             // "query"
  std::int64_t NumberOfResults = 0;              // "number_of_results"
  List<MainResult> Results;                      // "results"
  List<json::Object> Answers;                    // "answers"
  List<std::string> Corrections;                 // "corrections"
  List<json::Object> Infoboxes;                  // "infoboxes"
  List<std::string> Suggestions;                 // "suggestions"
  List<UnresponsiveEngine> UnresponsiveEngines;  // "unresponsive_engines"

  friend bool operator==(const SearchResponse&, const SearchResponse&) = default;
};

// The answer that carries nothing: the query, 0 results and every list
// present and empty. Engines give it for a blank query or "nothing found",
// the search service when nothing answered.
[[nodiscard]] SearchResponse EmptyResponse(std::string query);

// A failure reported inside an answer: EmptyResponse(query) with the one
// pair [name, reason].
[[nodiscard]] SearchResponse UnresponsiveResponse(std::string query, std::string_view name, std::string_view reason);

// Reads a response from JSON text. Missing keys leave their field empty or
// absent; unknown keys are ignored; a value of the wrong JSON type fails the
// whole read, except that an answer given as a bare string becomes the
// answer object {"answer": text}. Each result is read as MainResult's
// UnmarshalJSON does; numbers inside answers and infoboxes become doubles
// (one beyond the double range fails). A null value counts as a missing key;
// a null element reads as "" in text lists and as {} in object lists.
// Errors name the key at fault: "corrections[1]: expected string, got number".
// `options` can let data after the value be ignored, as a stream reader does.
[[nodiscard]] Result<SearchResponse> ParseSearchResponse(std::string_view data, json::ParseOptions options = {});

// Appends the response as compact JSON to `out`. Answer and infobox objects
// are written with their keys in ascending byte order. Fails when a score is
// not finite; `out` may then hold part of the text.
[[nodiscard]] Result<void> WriteSearchResponseJSON(const SearchResponse& response, std::string& out);

}  // namespace quarn::contracts
