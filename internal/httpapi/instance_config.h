// The instance description answered on "/config": what SearXNG client
// libraries ask an instance before they send filtered searches, in the
// JSON shape those instances use. Every engine of the engine table is
// listed, in table order, with its categories, whether this process runs
// it locally, and which request parameters it honours.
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

// The compact, HTML-safe JSON of the description, ending in one line feed.
[[nodiscard]] Result<std::string> InstanceConfigJSON(const InstanceInfo& info);

}  // namespace quarn::httpapi
