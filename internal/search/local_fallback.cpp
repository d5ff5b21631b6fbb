/*
 * Walks the requested engines once, in order, putting each name in exactly one of the two result
 * lists.
 */
#include "internal/search/local_fallback.h"

#include <algorithm>

namespace quarn::search {

LocalOnlyPlan planWithoutUpstream(const Plan& plan, const engines::EngineMap& catalogue) {
  LocalOnlyPlan out;
  for (const auto& name : plan.requestedEngines) {
    const bool plannedLocal =
        std::find(plan.localEngines.begin(), plan.localEngines.end(), name) != plan.localEngines.end();
    // A planned local engine stays local even if `catalogue` lacks it.
    if (plannedLocal || catalogue.contains(name)) {
      out.localEngines.push_back(name);
    } else {
      out.unavailable.push_back(name);
    }
  }
  return out;
}

}  // namespace quarn::search
