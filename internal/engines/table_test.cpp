/*
 * Checks the engine table's order, the uniqueness of its names and ranks, and exact lookup. The
 * expected lists are written out by hand, so adding, removing or moving a row fails here until
 * they are updated.
 */
#include "internal/engines/table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quarn::engines {
namespace {

using Names = std::vector<std::string>;

template <typename Range>
Names names(const Range& r) {
  return Names(r.begin(), r.end());
}

// The two documented lists: what the default configuration runs locally,
// and what the planner runs locally when it is given no names.
TEST(EngineTable, DefaultAndFallbackViews) {
  // Brave and the three image engines are in the table but not in this list.
  EXPECT_EQ(names(config::kDefaultLocalPorted), (Names{"wikipedia", "arxiv", "crossref", "braveapi", "qwant",
                                                       "duckduckgo", "github", "reddit", "bing", "google", "youtube"}));
  EXPECT_EQ(names(kAllEngines),
            (Names{"wikipedia", "arxiv", "crossref", "braveapi", "brave", "qwant", "duckduckgo", "github", "reddit",
                   "bing", "google", "youtube", "bing_images", "ddg_images", "qwant_images"}));
}

TEST(EngineTable, NamesAndRanksAreUniqueAndLookedUpExactly) {
  std::set<std::string_view> seen;
  std::set<int> ranks;
  for (const auto& row : kEngines) {
    EXPECT_TRUE(seen.insert(row.name).second) << row.name;
    EXPECT_TRUE(ranks.insert(row.rank).second) << row.name;
    EXPECT_NE(row.build, nullptr) << row.name;
    // The table is an inline variable, so this file and FindEngine share one array and the row
    // addresses can be compared.
    EXPECT_EQ(FindEngine(row.name), &row);
  }
  EXPECT_EQ(FindEngine("Google"), nullptr);
  EXPECT_EQ(FindEngine(""), nullptr);
}

}  // namespace
}  // namespace quarn::engines
