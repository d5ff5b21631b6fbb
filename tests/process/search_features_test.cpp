// The real binary end to end on what a reader meets beside the proxies:
// folded and ranked results when asked for, engines planned for a missing
// upstream instance running here instead, tabs that search their
// category, the line naming engines that did not answer, and a
// per-client allowance spent on searches rather than on assets.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/json/reader.h"
#include "tests/process/quarn_with_fake.h"

namespace quarn {
namespace {

using namespace testsupport;

constexpr const char* kSummary = R"J({"title":"Cat","description":"Small domesticated carnivore",
  "titles":{"display":"Cat"},"content_urls":{"desktop":{"page":"https://x.example/cat"}}})J";

// The upstream instance finds the wikipedia link twice more, under two
// engines, and one link once.
constexpr const char* kUpstream = R"J({"query":"cats","number_of_results":3,"results":[
    {"url":"https://y.example/other","title":"Other","engine":"bing","score":9},
    {"url":"http://x.example/cat?utm=1","title":"Cat at bing","engine":"bing","score":1},
    {"url":"https://x.example/cat","title":"Cat at google","engine":"google","score":1}]})J";

struct Row {
  std::string url;
  std::vector<std::string> engines;
  std::vector<std::int64_t> positions;
  double score;
};

std::vector<Row> rows(const std::string& body) {
  std::vector<Row> out;
  auto doc = json::Parse(body);
  EXPECT_TRUE(doc) << body;
  if (!doc) return out;
  for (const auto& r : *doc->find("results")->if_array()) {
    Row row;
    row.url = *r.find("url")->if_string();
    if (const auto* e = r.find("engines"); e && e->if_array())
      for (const auto& v : *e->if_array()) row.engines.push_back(*v.if_string());
    if (const auto* p = r.find("positions"); p && p->if_array())
      for (const auto& v : *p->if_array()) row.positions.push_back(v.to_int64().value_or(-1));
    row.score = r.find("score")->to_double().value_or(-1);
    out.push_back(row);
  }
  return out;
}

TEST(SearchFeatures, FoldingRanksOneRowPerLinkOnlyWhenAsked) {
  FakeServer fake;
  fake.route("/en/api/rest_v1/page/summary/cats", FakeResponse::Json(kSummary));
  fake.route("/search", FakeResponse::Json(kUpstream));
  {
    Quarn plain(fake, testsupport::QuarnOptions());
    auto got = rows(plain.get("/search?q=cats&format=json").body);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].url, "https://x.example/cat");  // wikipedia first, as today
    EXPECT_EQ(got[1].score, 9);                      // upstream scores untouched
  }
  Quarn folded(fake, testsupport::QuarnOptions().withEnv("SEARCH_FOLD_DUPLICATES", "true"));
  auto got = rows(folded.get("/search?q=cats&format=json").body);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].url, "https://x.example/cat");
  EXPECT_EQ(got[0].engines, (std::vector<std::string>{"wikipedia", "bing", "google"}));
  EXPECT_EQ(got[0].positions, (std::vector<std::int64_t>{1, 2, 1}));
  EXPECT_DOUBLE_EQ(got[0].score, 3 * (1 + 0.5 + 1));
  EXPECT_EQ(got[1].url, "https://y.example/other");
  EXPECT_EQ(got[1].positions, (std::vector<std::int64_t>{1}));
  EXPECT_DOUBLE_EQ(got[1].score, 1);
}

TEST(SearchFeatures, WithoutUpstreamTheImageEnginesRunHere) {
  FakeServer fake;
  fake.fallback(FakeResponse::Text(503, "down"));
  Quarn q(fake, testsupport::QuarnOptions().withoutUpstream());
  auto r = q.get("/search?q=cats&format=json&categories=images");
  ASSERT_EQ(r.status, 200);
  auto doc = json::Parse(r.body);
  ASSERT_TRUE(doc) << r.body;
  std::vector<std::string> failed;
  for (const auto& pair : *doc->find("unresponsive_engines")->if_array())
    failed.push_back(*(*pair.if_array())[0].if_string());
  EXPECT_THAT(failed, ::testing::UnorderedElementsAre("bing_images", "ddg_images", "qwant_images"));
  EXPECT_FALSE(fake.requests().empty()) << "the image engines asked their services";

  // The page says who did not answer, and its tabs search their category.
  auto page = q.get("/search?q=cats&category=images&categories=images&format=html");
  EXPECT_THAT(page.body, HasSubstr("class=\"unresponsive-engines\""));
  EXPECT_THAT(page.body, HasSubstr("bing_images ("));
  EXPECT_THAT(page.body, HasSubstr("href=\"/search?q=cats&amp;category=it&amp;categories=it\""));
}

TEST(SearchFeatures, AssetsDoNotSpendTheReadersAllowance) {
  FakeServer fake;
  fake.route("/s2/favicons", FakeResponse::Text(404, "none"));
  Quarn q(fake, testsupport::QuarnOptions().withToml("[rate_limit]\nrequests = 3\n"));
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(q.get("/static/css/quarn.css").status, 200) << i;
    ASSERT_EQ(q.get("/favicon/example.org").status, 404) << i;
    ASSERT_EQ(q.get("/healthz").status, 200) << i;
    ASSERT_EQ(q.get("/opensearch.xml").status, 200) << i;
  }
  auto css = q.get("/static/css/quarn.css");
  EXPECT_EQ(Header(css, "Cache-Control"), "public, max-age=86400");
  EXPECT_NE(Header(css, "ETag"), "<none>");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(q.get("/preferences").status, 200) << i;
  EXPECT_EQ(q.get("/preferences").status, 429);
}

}  // namespace
}  // namespace quarn
