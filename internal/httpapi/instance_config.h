// The instance description answered on "/config": what SearXNG client
// libraries ask an instance before they send filtered searches, in the
// JSON shape those instances use. Every catalogue engine is listed with
// its categories, whether this process runs it locally, and which request
// parameters it honours.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/platform/error.h"

namespace quarn::httpapi {

// The version this service reports about itself.
inline constexpr std::string_view kVersion = "0.1";

// What the description says about this process.
struct InstanceInfo {
  std::string autocomplete;                      // "upstream" or "wikipedia"
  std::chrono::nanoseconds httpTimeout{};        // written in seconds
  std::unordered_set<std::string> localEngines;  // the planner's local set
};

// Which request parameters an engine passes on to its service.
struct EngineSupport {
  std::string_view name;
  bool paging;
  bool language;
  bool safesearch;
  bool timeRange;
};

// The fifteen catalogue engines in catalogue order.
[[nodiscard]] const std::vector<EngineSupport>& engineSupport();

// The compact, HTML-safe JSON of the description, ending in one line feed.
[[nodiscard]] Result<std::string> InstanceConfigJSON(const InstanceInfo& info);

}  // namespace quarn::httpapi
