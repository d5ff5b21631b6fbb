/*
 * Decides which engines serve a request and where each of them runs. A Planner first fixes its
 * local set from a list of names or from the configuration; PlanRequest then takes the engines
 * named in the request, or infers them from the categories, and splits them by membership in that
 * set. Names are trimmed and lower-cased on both sides, which is what makes the lookup match. The
 * tables derived from the engine table are function-local statics, built on first use and only
 * read later.
 */
#include "internal/search/planner.h"

#include <algorithm>
#include <utility>

#include "internal/engines/table.h"
#include "internal/platform/text/text.h"
#include "internal/search/request_parser.h"

namespace quarn::search {
namespace {

bool hasCategory(const engines::EngineDescriptor& row, std::string_view category) {
  // Empty entries are skipped, so a blank category in a request selects no engine.
  for (std::string_view c : row.categories)
    if (!c.empty() && c == category) return true;
  return false;
}

// The rows in rising rank.
const std::vector<const engines::EngineDescriptor*>& byRank() {
  static const std::vector<const engines::EngineDescriptor*> rows = [] {
    std::vector<const engines::EngineDescriptor*> out;
    for (const auto& row : engines::kEngines) out.push_back(&row);
    // The stable sort keeps engines of equal rank in table order, which makes the inferred order
    // repeatable.
    std::stable_sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->rank < b->rank; });
    return out;
  }();
  return rows;
}

// The result is copied into a string of its own before the lower-cased temporary ends.
std::string lowerTrim(const std::string& s) { return std::string(text::TrimSpace(text::ToLower(s))); }

}  // namespace

const std::vector<std::string>& defaultPortedEngines() {
  static const std::vector<std::string> names(engines::kAllEngines.begin(), engines::kAllEngines.end());
  return names;
}

const std::vector<std::string>& plannerCategories() {
  // Each category once, where it first appears among the engines in rank
  // order.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto* row : byRank())
      for (std::string_view c : row->categories)
        if (!c.empty() && std::find(out.begin(), out.end(), c) == out.end()) out.emplace_back(c);
    return out;
  }();
  return names;
}

std::vector<std::string> categoriesOfEngine(const std::string& engine) {
  std::vector<std::string> out;
  // An engine the table does not hold gives an empty list.
  if (const engines::EngineDescriptor* row = engines::FindEngine(engine))
    for (std::string_view c : row->categories)
      if (!c.empty()) out.emplace_back(c);
  return out;
}

Planner Planner::NewPlanner(const std::vector<std::string>& names) {
  Planner p;
  for (const auto& raw : names) {
    std::string name = lowerTrim(raw);
    if (name.empty() || p.PortedSet.contains(name)) continue;
    // The set answers lookups and the list keeps the order; both hold the same names. The insert
    // copies the name, so it has to come before the move.
    p.PortedSet.insert(name);
    p.PortedList.push_back(std::move(name));
  }
  return p;
}

Planner Planner::NewPlannerFromConfig(const config::Config* cfg) {
  if (cfg) {
    auto names = splitCSV(cfg->LocalPortedCSV());
    // A list without names must not reach NewPlanner, since an empty local set would send every
    // engine upstream.
    if (!names.empty()) return NewPlanner(names);
  }
  return NewPlanner(defaultPortedEngines());
}

std::vector<std::string> normalizeList(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& raw : names) {
    std::string name = lowerTrim(raw);
    if (name.empty() || !seen.insert(name).second) continue;
    out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> inferFromCategories(const std::vector<std::string>& categories) {
  std::vector<std::string> wanted;
  for (const auto& raw : categories) wanted.push_back(lowerTrim(raw));
  std::vector<std::string> out;
  // Engines form the outer loop, so the result follows rank and not the order of the categories.
  // The break keeps an engine that matches two categories from appearing twice.
  for (const auto* row : byRank()) {
    for (const auto& cat : wanted) {
      if (!hasCategory(*row, cat)) continue;
      out.emplace_back(row->name);
      break;
    }
  }
  return out;
}

Plan Planner::PlanRequest(const contracts::SearchRequest& req) const {
  Plan plan;
  // Categories count only when the engine list has no entries at all.
  plan.requestedEngines = req.Engines.empty() ? inferFromCategories(req.Categories) : normalizeList(req.Engines);
  for (const auto& name : plan.requestedEngines) {
    // Each requested name lands in exactly one of the two lists, in the requested order. A name
    // unknown to the engine table goes upstream unless the local set was given it.
    if (PortedSet.contains(name)) plan.localEngines.push_back(name);
    else plan.upstreamEngines.push_back(name);
  }
  return plan;
}

}  // namespace quarn::search
