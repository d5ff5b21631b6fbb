// SearchRequest: one parsed search request, as the request parser builds it
// and the planner, the search service, the cache, the upstream client and
// every engine read it. It has no JSON form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/contracts/output_format.h"

namespace quarn::contracts {

struct SearchRequest {
  OutputFormat Format;                   // requested output format
  std::string Query;                     // as the client sent it, not trimmed
  std::int64_t Pageno = 1;               // 1 or more
  int Safesearch = 0;                    // 0, 1 or 2
  std::optional<std::string> TimeRange;  // "day", "week", "month" or "year"
  std::optional<double> TimeoutLimit;    // seconds, greater than 0
  std::string Language = "auto";         // "auto", "all" or a language code
  std::vector<std::string> Engines;      // engine names asked for; may be empty
  std::vector<std::string> Categories;   // the request parser never leaves it empty
  // Per-engine extra parameters: engine name -> key -> value.
  std::map<std::string, std::map<std::string, std::string>> EngineData;
  std::string AccessToken;  // possibly empty

  friend bool operator==(const SearchRequest&, const SearchRequest&) = default;
};

}  // namespace quarn::contracts
