#include "internal/search/fold.h"

#include <gtest/gtest.h>

#include "internal/search/merge.h"

namespace quarn::search {
namespace {

using contracts::MainResult;
using contracts::SearchResponse;

MainResult row(std::string engine, std::string title, std::optional<std::string> url) {
  MainResult r;
  r.Engine = std::move(engine);
  r.Title = std::move(title);
  r.URL = std::move(url);
  return r;
}

SearchResponse withRows(std::vector<MainResult> rows) {
  SearchResponse r;
  r.Results = contracts::List<MainResult>(std::move(rows));
  return r;
}

struct Folded {
  std::string title;
  std::vector<std::string> engines;
  std::vector<std::int64_t> positions;
  double score;
  friend bool operator==(const Folded&, const Folded&) = default;
};

std::vector<Folded> summary(const SearchResponse& r) {
  std::vector<Folded> out;
  for (const auto& row : r.Results)
    out.push_back(
        {row.Title, {row.Engines.begin(), row.Engines.end()}, {row.Positions.begin(), row.Positions.end()}, row.Score});
  return out;
}

std::ostream& operator<<(std::ostream& os, const Folded& f) {
  os << f.title << " [";
  for (const auto& e : f.engines) os << e << " ";
  os << "] [";
  for (auto p : f.positions) os << p << " ";
  return os << "] " << f.score;
}

TEST(FoldDuplicates, SameLinkFromSeveralEnginesIsOneRankedRow) {
  // google's second row is its own duplicate, dropped by the merge before
  // positions are counted.
  auto google =
      withRows({row("google", "A", "https://x.example/a"), row("google", "A", "http://x.example/a"),
                row("google", "B", "https://x.example/b"), row("google", "Only google", "https://g.example/")});
  auto bing = withRows({row("bing", "B from bing", "https://x.example/b"), row("bing", "D", "https://y.example/")});
  // The query is not part of the link, as in the merge's key.
  auto upstream = withRows({row("qwant", "A again", "https://x.example/a?ref=1")});
  auto merged = MergeResponses({google, bing, upstream});
  FoldDuplicates(merged);
  EXPECT_EQ(summary(merged), (std::vector<Folded>{
                                 {"A", {"google", "qwant"}, {1, 1}, 4.0},
                                 {"B", {"google", "bing"}, {2, 1}, 3.0},
                                 {"D", {"bing"}, {2}, 0.5},
                                 {"Only google", {"google"}, {3}, 1.0 / 3},
                             }));
  EXPECT_TRUE(merged.Results.present());
}

TEST(FoldDuplicates, WhatDoesNotFold) {
  auto merged = MergeResponses({withRows({
      row("google", "First", "https://s.example/1"),
      row("bing", "Tie at one", "https://t.example/"),
      // One engine's two titles for one link stay two rows.
      row("google", "Same link, other title", "https://s.example/1"),
      // Rows without a link never fold.
      row("google", "No link", std::nullopt),
      row("bing", "No link", std::nullopt),
      row("bing", "Empty link", ""),
      row("google", "Empty link", ""),
      // Host case and trailing slash make other links, as in the merge.
      row("bing", "Other case", "https://S.example/1"),
      row("bing", "Slash", "https://s.example/1/"),
  })});
  FoldDuplicates(merged);
  std::vector<std::string> titles;
  for (const auto& r : merged.Results) titles.push_back(r.Title);
  EXPECT_EQ(titles, (std::vector<std::string>{"First", "Tie at one", "Same link, other title", "No link", "No link",
                                              "Empty link", "Empty link", "Other case", "Slash"}));
  EXPECT_EQ(merged.Results[0].Positions.size(), 1u);
  EXPECT_EQ(merged.Results[2].Positions[0], 2);
}

TEST(FoldDuplicates, RowsReadFromJSONWriteTheirNewRanking) {
  MainResult up;
  ASSERT_TRUE(up.UnmarshalJSON(R"({"url":"https://x.example/a","title":"A","engine":"bing","score":7,"extra":1})"));
  auto merged = MergeResponses({withRows({row("google", "A", "https://x.example/a")}), withRows({up})});
  FoldDuplicates(merged);
  ASSERT_EQ(merged.Results.size(), 1u);
  auto json = merged.Results[0].MarshalJSON();
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("engines":["google","bing"])"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("positions":[1,1])"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("score":4)"), std::string::npos) << *json;

  // The upstream row first: its stored object carries the ranking.
  merged = MergeResponses({withRows({up}), withRows({row("google", "A", "https://x.example/a")})});
  FoldDuplicates(merged);
  json = merged.Results[0].MarshalJSON();
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("engines":["bing","google"])"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("extra":1)"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("score":4)"), std::string::npos) << *json;
}

}  // namespace
}  // namespace quarn::search
