#include "internal/search/planner.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "internal/platform/text/text.h"
#include "internal/search/request_parser.h"

namespace quarn::search {
namespace {

const std::vector<std::pair<std::string, std::vector<std::string>>>& categoryTable() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"general", {"wikipedia", "braveapi", "qwant", "duckduckgo", "bing", "google"}},
      {"science", {"arxiv", "crossref"}},
      {"scientific publications", {"arxiv", "crossref"}},
      {"it", {"github"}},
      {"social media", {"reddit"}},
      {"videos", {"youtube"}},
      {"images", {"bing_images", "ddg_images", "qwant_images"}},
  };
  return table;
}

int engineRank(const std::string& name) {
  static const std::vector<std::string> order = {
      "wikipedia", "braveapi", "brave",   "qwant",   "duckduckgo", "bing",       "google",      "arxiv",
      "crossref",  "github",   "reddit",  "youtube", "bing_images", "ddg_images", "qwant_images"};
  auto it = std::find(order.begin(), order.end(), name);
  return it == order.end() ? static_cast<int>(order.size()) : static_cast<int>(it - order.begin());
}

std::string lowerTrim(const std::string& s) { return std::string(text::TrimSpace(text::ToLower(s))); }

}  // namespace

const std::vector<std::string>& defaultPortedEngines() {
  static const std::vector<std::string> names = {
      "wikipedia", "arxiv",  "crossref", "braveapi", "brave",       "qwant",      "duckduckgo",  "github",
      "reddit",    "bing",   "google",   "youtube",  "bing_images", "ddg_images", "qwant_images"};
  return names;
}

const std::vector<std::string>& plannerCategories() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& [cat, _] : categoryTable()) out.push_back(cat);
    return out;
  }();
  return names;
}

std::vector<std::string> categoriesOfEngine(const std::string& engine) {
  std::vector<std::string> out;
  for (const auto& [cat, engines] : categoryTable())
    if (std::find(engines.begin(), engines.end(), engine) != engines.end()) out.push_back(cat);
  return out;
}

Planner Planner::NewPlanner(const std::vector<std::string>& names) {
  Planner p;
  for (const auto& raw : names) {
    std::string name = lowerTrim(raw);
    if (name.empty() || p.PortedSet.contains(name)) continue;
    p.PortedSet.insert(name);
    p.PortedList.push_back(std::move(name));
  }
  return p;
}

Planner Planner::NewPlannerFromEnv() {
  const char* env = std::getenv("LOCAL_PORTED_ENGINES");
  std::string_view value = env ? text::TrimSpace(env) : std::string_view();
  if (!value.empty()) {
    auto names = splitCSV(value);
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
  std::vector<std::string> out;
  for (const auto& raw : categories) {
    std::string cat = lowerTrim(raw);
    for (const auto& [name, engines] : categoryTable()) {
      if (name != cat) continue;
      for (const auto& e : engines)
        if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return engineRank(a) < engineRank(b); });
  return out;
}

Plan Planner::PlanRequest(const contracts::SearchRequest& req) const {
  Plan plan;
  plan.requestedEngines = req.Engines.empty() ? inferFromCategories(req.Categories) : normalizeList(req.Engines);
  for (const auto& name : plan.requestedEngines) {
    if (PortedSet.contains(name))
      plan.localEngines.push_back(name);
    else
      plan.upstreamEngines.push_back(name);
  }
  return plan;
}

}  // namespace quarn::search
