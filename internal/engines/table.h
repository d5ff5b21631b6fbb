// The engine table: the one place that lists the local engines. Each row
// holds an engine's name, the categories that select it, its rank among
// the engines a category search infers, the request parameters it passes
// on, and the constructor that builds it. The catalogue, the planner, the
// request parser's known names and the "/config" description are views of
// this table. The configuration's default list sits below the engines, in
// the configuration module, by name only; it is checked against the table
// here at compile time.
//
// The table is plain data evaluated at compile time, so any module may
// read its views without linking the adapters: only kEngines[i].build
// needs them.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "internal/config/config.h"
#include "internal/engines/adapters/factories.h"

namespace quarn::engines {

using EngineFactory = std::shared_ptr<const Engine> (*)(const adapters::EngineEnv&);

// Which request parameters an engine passes on to its service.
struct EngineSupport {
  bool paging = false;
  bool language = false;
  bool safesearch = false;
  bool timeRange = false;
};

// An engine is selected by at most this many categories.
inline constexpr std::size_t kMaxEngineCategories = 2;

struct EngineDescriptor {
  std::string_view name;
  // The categories that select the engine; unused slots are empty.
  std::array<std::string_view, kMaxEngineCategories> categories;
  // Engines inferred from categories are planned in rising rank.
  int rank;
  EngineSupport support;
  EngineFactory build;
};

// Rows in catalogue order: the order of "/config" and of both default lists.
inline constexpr EngineDescriptor kEngines[] = {
    // name, categories, rank, {paging, language, safesearch, time range}, constructor
    {"wikipedia", {"general"}, 0, {false, true, false, false}, adapters::NewWikipediaEngine},
    {"arxiv", {"science", "scientific publications"}, 7, {true, false, false, false}, adapters::NewArxivEngine},
    {"crossref", {"science", "scientific publications"}, 8, {true, false, false, false}, adapters::NewCrossrefEngine},
    {"braveapi", {"general"}, 1, {true, false, true, true}, adapters::NewBraveAPIEngine},
    {"brave", {}, 2, {true, false, false, false}, adapters::NewBraveEngine},
    {"qwant", {"general"}, 3, {true, true, true, false}, adapters::NewQwantEngine},
    {"duckduckgo", {"general"}, 4, {false, true, false, false}, adapters::NewDuckDuckGoEngine},
    {"github", {"it"}, 9, {true, false, false, false}, adapters::NewGitHubEngine},
    {"reddit", {"social media"}, 10, {false, false, true, false}, adapters::NewRedditEngine},
    {"bing", {"general"}, 5, {true, false, false, false}, adapters::NewBingEngine},
    {"google", {"general"}, 6, {true, true, true, false}, adapters::NewGoogleEngine},
    {"youtube", {"videos"}, 11, {true, true, false, false}, adapters::NewYouTubeEngine},
    {"bing_images", {"images"}, 12, {true, false, false, false}, adapters::NewBingImagesEngine},
    {"ddg_images", {"images"}, 13, {true, false, false, false}, adapters::NewDuckDuckGoImagesEngine},
    {"qwant_images", {"images"}, 14, {true, true, true, false}, adapters::NewQwantImagesEngine},
};

inline constexpr std::size_t kEngineCount = std::size(kEngines);

namespace detail {

// Every name of the configuration's default list is a row of the table,
// and the list follows the table's order.
consteval bool defaultsFollowTable() {
  std::size_t row = 0;
  for (std::string_view name : config::kDefaultLocalPorted) {
    while (row < kEngineCount && kEngines[row].name != name) ++row;
    if (row == kEngineCount) return false;
    ++row;
  }
  return true;
}

consteval auto allNames() {
  std::array<std::string_view, kEngineCount> out{};
  for (std::size_t i = 0; i < kEngineCount; ++i) out[i] = kEngines[i].name;
  return out;
}

}  // namespace detail

static_assert(detail::defaultsFollowTable(),
              "config::kDefaultLocalPorted names an engine the table lacks, or leaves catalogue order");

// Every engine of the table in catalogue order (fifteen): what the planner
// runs locally when it is given no names.
inline constexpr auto kAllEngines = detail::allNames();

// The row of `name` (exact, lower-case match), or nullptr.
[[nodiscard]] const EngineDescriptor* FindEngine(std::string_view name);

}  // namespace quarn::engines
