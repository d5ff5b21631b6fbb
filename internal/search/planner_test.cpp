/*
 * Pins down how engine names are cleaned, inferred from categories and split between local and
 * upstream, and how the local set comes out of the configuration. The expected lists are written
 * out by hand, so a change to the categories, ranks or default engines has to be followed here.
 */
#include "internal/search/planner.h"
#include "internal/search/request_parser.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quarn::search {
namespace {

using Names = std::vector<std::string>;

contracts::SearchRequest requestWith(Names engines, Names categories) {
  contracts::SearchRequest req;
  req.Engines = std::move(engines);
  req.Categories = std::move(categories);
  return req;
}

TEST(Planner, ExplicitEnginesNormalisedAndSplit) {
  auto planner = Planner::NewPlanner(defaultPortedEngines());
  // The "science" category has no effect because engines are named. The blank entry and the second
  // "google" vanish, and two names remain.
  auto plan = planner.PlanRequest(requestWith({"Google", "", "BING", "google"}, {"science"}));
  EXPECT_EQ(plan.requestedEngines, (Names{"google", "bing"}));
  EXPECT_EQ(plan.localEngines, (Names{"google", "bing"}));
  EXPECT_TRUE(plan.upstreamEngines.empty());

  // Both spellings reduce to one name, so the local set holds a single engine and the other two
  // requested below go upstream.
  auto onlyGoogle = Planner::NewPlanner({" GOOGLE ", "google"});
  EXPECT_EQ(onlyGoogle.PortedList, (Names{"google"}));
  plan = onlyGoogle.PlanRequest(requestWith({"google", "bing", "brave"}, {}));
  EXPECT_EQ(plan.localEngines, (Names{"google"}));
  EXPECT_EQ(plan.upstreamEngines, (Names{"bing", "brave"}));
}

TEST(Planner, InferredFromCategoriesInRankOrder) {
  // The first two cases differ only in the order of the categories and expect the same list.
  // Categories that no engine carries, and an empty list, give no engines.
  struct Case {
    Names categories, want;
  } cases[] = {
      {{"images", "general"},
       {"wikipedia", "braveapi", "qwant", "duckduckgo", "bing", "google", "bing_images", "ddg_images", "qwant_images"}},
      {{"general", "images"},
       {"wikipedia", "braveapi", "qwant", "duckduckgo", "bing", "google", "bing_images", "ddg_images", "qwant_images"}},
      {{" Science ", "scientific publications"}, {"arxiv", "crossref"}},
      {{"news", "music", "files", "map"}, {}},
      {{"it", "social media", "videos"}, {"github", "reddit", "youtube"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(inferFromCategories(c.categories), c.want);
}

// The local set is the configured list as start-up exports it: without a
// configuration, or when the list gives no name, all fifteen engines.
TEST(Planner, FromConfiguration) {
  // The entries are joined and split again at commas, so the single entry "github,reddit" yields
  // two engines, and entries of blanks and commas yield none.
  struct Case {
    Names configured, want;
  } cases[] = {
      {{" ", "", " , "}, defaultPortedEngines()},
      {{}, defaultPortedEngines()},
      {{"google", " Bing ", ""}, {"google", "bing"}},
      {{"github,reddit"}, {"github", "reddit"}},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.Engines.LocalPorted = c.configured;
    EXPECT_EQ(Planner::NewPlannerFromConfig(&cfg).PortedList, c.want);
  }
  EXPECT_EQ(Planner::NewPlannerFromConfig(nullptr).PortedList.size(), 15u);
  EXPECT_EQ(Planner::NewPlannerFromConfig(nullptr).PortedList, defaultPortedEngines());
}

// What the operator sets in the environment reaches the planner through
// the configuration.
TEST(Planner, EnvironmentOverrideThroughTheConfiguration) {
  setenv("LOCAL_PORTED_ENGINES", "google, Bing ,", 1);
  config::Config cfg = config::defaultConfig();
  config::applyEnvOverrides(cfg);
  // The variable belongs to the whole process; left set, it could leak into tests that run later.
  unsetenv("LOCAL_PORTED_ENGINES");
  EXPECT_EQ(Planner::NewPlannerFromConfig(&cfg).PortedList, (Names{"google", "bing"}));
  // The default configuration lists eleven engines of its own, so the fallback to all fifteen does
  // not apply here.
  const config::Config defaults = config::defaultConfig();
  EXPECT_EQ(Planner::NewPlannerFromConfig(&defaults).PortedList.size(), 11u);
}

TEST(Planner, SplitCSV) {
  EXPECT_EQ(splitCSV(""), Names{});
  // Splitting trims and drops empty pieces but keeps repeats; removing those is left to the
  // planner.
  EXPECT_EQ(splitCSV(" google , bing,, google "), (Names{"google", "bing", "google"}));
}

}  // namespace
}  // namespace quarn::search
