// The engine planner: splits the engines a request asks for into those run
// inside this service and those forwarded to the upstream instance. When a
// request names no engines they are inferred from its categories. A
// Planner is built once and only read afterwards, so Plan may run on many
// threads at once.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "internal/config/config.h"
#include "internal/contracts/search_request.h"

namespace quarn::search {

// Every engine of the engine table in catalogue order (fifteen): the local
// set when the planner is given no names.
const std::vector<std::string>& defaultPortedEngines();

struct Plan {
  std::vector<std::string> localEngines;
  std::vector<std::string> upstreamEngines;
  std::vector<std::string> requestedEngines;
};

class Planner {
 public:
  Planner() = default;

  // Names are lower-cased and trimmed; empty ones dropped; first
  // occurrence wins. An empty list sends every engine upstream.
  static Planner NewPlanner(const std::vector<std::string>& names);
  // The configuration's engines.local_ported (which already holds the
  // LOCAL_PORTED_ENGINES override), read as the comma list start-up
  // exports; defaultPortedEngines() when that gives no name or there is no
  // configuration.
  static Planner NewPlannerFromConfig(const config::Config* cfg);

  [[nodiscard]] Plan PlanRequest(const contracts::SearchRequest& req) const;

  std::unordered_set<std::string> PortedSet;
  std::vector<std::string> PortedList;
};

// Lower-cased, trimmed, empty and repeated names dropped, order kept.
std::vector<std::string> normalizeList(const std::vector<std::string>& names);
// The engines of the table selected by any of `categories`, in rank order.
std::vector<std::string> inferFromCategories(const std::vector<std::string>& categories);

// Every category of the engine table, each where it first appears among
// the engines in rank order.
const std::vector<std::string>& plannerCategories();
// The categories that select `engine`.
std::vector<std::string> categoriesOfEngine(const std::string& engine);

}  // namespace quarn::search
