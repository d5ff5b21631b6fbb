// What a plan becomes when there is no upstream instance to forward to:
// every engine the plan sends upstream that this process can run itself
// runs locally instead, and the rest are reported rather than dropped.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/engines/engine.h"
#include "internal/search/planner.h"

namespace quarn::search {

struct LocalOnlyPlan {
  // The planned local engines and the upstream ones found in `catalogue`,
  // in the order the request named them.
  std::vector<std::string> localEngines;
  // Names neither planned locally nor in the catalogue.
  std::vector<std::string> unavailable;
};

// `plan` for a service without an upstream instance.
[[nodiscard]] LocalOnlyPlan planWithoutUpstream(const Plan& plan, const engines::EngineMap& catalogue);

// The reason given for a name that nothing can run.
inline constexpr std::string_view kEngineNotAvailable = "engine_not_available";

}  // namespace quarn::search
