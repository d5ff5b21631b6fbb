/*
 * Tests the Crossref adapter at two levels. The parse tests call the reader, the date function and
 * the row builder directly on a stored answer and on small literals, so a failure there points at
 * the JSON or calendar rules. The fixture tests put a fake server in the place of the API and run
 * whole searches, checking the query string that was sent, the rows that came back and the error
 * texts. Both levels share one stored answer, whose five works and their order are relied on by
 * index.
 */
#include "internal/engines/adapters/crossref.h"

#include <gtest/gtest.h>

#include <climits>

#include "internal/engines/adapters/adapter.h"
#include "internal/engines/adapters/factories.h"
#include "internal/engines/adapters/adapter_test_support.h"
#include "tests/support/fake_server.h"
#include "tests/support/run_coroutine.h"

namespace quarn::engines::adapters {
namespace {

// The stored works are ordered by how much they carry: index 0 has its own address, index 1 gives
// a bare DOI as its address, and indexes 2 to 4 have no title, address or date. Reordering the
// stored answer breaks these checks even when the code is right.
TEST(CrossrefParse, EveryWorkBecomesARow) {
  auto items = parseCrossrefWorks(readTestdata("crossref/works.json"));
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 5u);
  EXPECT_EQ((*items)[0].Type, "journal-article");
  EXPECT_EQ((*items)[0].Subject, std::vector<std::string>{"Multidisciplinary"});

  // The abstract reaches the row with its markup tags still in place, so code that shows Content
  // must expect them.
  auto row = crossrefResult((*items)[0]);
  EXPECT_EQ(row.Title, "Deep learning");
  EXPECT_EQ(row.Content, "<jats:p>Deep learning allows models.</jats:p>");
  EXPECT_EQ(row.URL, "https://doi.org/10.1038/nature14539");
  EXPECT_EQ(row.Pubdate, "2015-05-27 00:00:00+0000");
  EXPECT_EQ(row.Engine, "crossref");
  EXPECT_EQ(row.Category, "science");
  EXPECT_EQ(row.Template, "default.html");
  ASSERT_TRUE(row.Engines.present());
  EXPECT_EQ(row.Engines[0], "crossref");

  // A DOI used as the address stays bare: no resolver prefix is put in front of it, unlike the
  // full URL in the row above.
  auto byDoi = crossrefResult((*items)[1]);
  EXPECT_EQ(byDoi.URL, "10.1000/xyz123");
  EXPECT_EQ(byDoi.Pubdate, "2020-05-01 00:00:00+0000");

  // Works without title, address or date still give rows, with the URL
  // present and empty.
  for (std::size_t i = 2; i < 5; ++i) {
    auto bare = crossrefResult((*items)[i]);
    EXPECT_EQ(bare.Title, "") << i;
    EXPECT_EQ(bare.URL, "") << i;
    EXPECT_FALSE(bare.Pubdate.has_value()) << i;
  }
}

TEST(CrossrefParse, DatePartsRollOverLikeACalendar) {
  using Parts = std::vector<std::vector<std::int64_t>>;
  // Zero and negative values count back from the first: month 0 of 2020 is December 2019, month
  // -12 is December 2018, so month -13 is November 2018. Day 366 of January 2020 is 31 December
  // because that year is a leap year. The range is judged after rolling over, so 32 December 9999
  // becomes year 10000 and gives nothing. The INT64 extremes must also end as nothing, which rules
  // out plain unchecked arithmetic.
  struct Case {
    Parts parts;
    std::optional<std::string> out;
  } cases[] = {
      {{{2020, 5, 17}}, "2020-05-17 00:00:00+0000"},
      {{{2020, 5}}, "2020-05-01 00:00:00+0000"},
      {{{2020}}, "2020-01-01 00:00:00+0000"},
      {{{2020, 5, 17, 9}, {1999}}, "2020-05-17 00:00:00+0000"},
      {{{2020, 13, 1}}, "2021-01-01 00:00:00+0000"},
      {{{2020, 3, 0}}, "2020-02-29 00:00:00+0000"},
      {{{2021, 3, 0}}, "2021-02-28 00:00:00+0000"},
      {{{2020, 0, 1}}, "2019-12-01 00:00:00+0000"},
      {{{2020, 0, 0}}, "2019-11-30 00:00:00+0000"},
      {{{2020, -13, 1}}, "2018-11-01 00:00:00+0000"},
      {{{2020, 1, 32}}, "2020-02-01 00:00:00+0000"},
      {{{2020, 1, 366}}, "2020-12-31 00:00:00+0000"},
      {{{0}}, "0000-01-01 00:00:00+0000"},
      {{{9999, 12, 32}}, std::nullopt},
      {{{-1}}, std::nullopt},
      {{{INT64_MAX, INT64_MAX, INT64_MIN}}, std::nullopt},
      {{{}}, std::nullopt},
      {{{}, {2020}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseCrossrefDateParts(c.parts);
    // The label is the year of the failing case, or 0 where there is no first value to index.
    EXPECT_EQ(got, c.out) << (c.parts.empty() || c.parts[0].empty() ? 0 : c.parts[0][0]);
  }
}

TEST(CrossrefParse, WrongShapesFail) {
  // The error is a fragment to be found in the message. It is left empty for the two bodies that
  // are not complete JSON, where the wording is the parser's own. The two "date-parts" cases fail
  // at different depths: [[2020.5]] has the right nesting but no integer, while [2020] lacks the
  // inner list.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"message":{"items":{}}})", "cannot read \"items\": not a list"},
      {R"({"message":[]})", "cannot read \"message\": not an object"},
      {R"({"message":{"items":[{"title":"one"}]}})", "cannot read \"title\": not a list"},
      {R"({"message":{"items":[{"title":[1]}]}})", "cannot read \"title\": not a list of strings"},
      {R"({"message":{"items":[{"URL":5}]}})", "cannot read \"URL\": not a string"},
      {R"({"message":{"items":[{"published":{"date-parts":[[2020.5]]}}]}})", "not a list of lists of integers"},
      {R"({"message":{"items":[{"published":{"date-parts":[2020]}}]}})", "not a list of lists"},
      {R"({"message":{"items":[3]}})", "cannot read \"items\": not an object"},
      {R"([1,2])", "cannot read \"answer\": not an object"},
      {R"({"message":{"items":[)", ""},
      {"<html>", ""},
  };
  for (const auto& c : cases) {
    auto items = parseCrossrefWorks(c.body);
    ASSERT_FALSE(items) << c.body;
    // An empty fragment is found at position 0 of any text, so for those cases the next check is
    // the one that demands a message.
    EXPECT_NE(items.error().message().find(c.error), std::string::npos) << items.error().message();
    EXPECT_FALSE(items.error().message().empty());
  }
  // Deep nesting stops at the parser's bound instead of exhausting memory.
  EXPECT_FALSE(parseCrossrefWorks(std::string(1'000'000, '[')));
  // The lists sit 200 deep inside four outer levels, 204 in all, and must still parse. This keeps
  // the nesting bound from being set too low, and shows that an unknown member does not fail a
  // work.
  std::string deep = R"({"message":{"items":[{"extra":)" + std::string(200, '[') + std::string(200, ']') + "}]}}";
  EXPECT_TRUE(parseCrossrefWorks(deep));
  // A missing or null level ends in success with no works, in contrast to the wrong kinds above.
  for (const char* empty : {R"({"message":{"items":[]}})", R"({"message":null})", "{}", "null"}) {
    auto items = parseCrossrefWorks(empty);
    ASSERT_TRUE(items) << empty;
    EXPECT_TRUE(items->empty()) << empty;
  }
}

class CrossrefTest : public EngineSearchTest {
 protected:
  // The fake server's origin goes into env_ before the engine is made from it.
  CrossrefTest() {
    env_.endpoints.crossref = fake_.origin();
    engine_ = NewCrossrefEngine(env_);
  }

  Result<contracts::SearchResponse> search(std::string query, std::int64_t pageno = 1) {
    return run(pageRequest(std::move(query), pageno));
  }
};

TEST_F(CrossrefTest, SearchSendsQueryAndReadsWorks) {
  fake_.route("/works", FakeResponse::Json(readTestdata("crossref/works.json")));
  // The spaces around the query are dropped from the request but kept in the response's Query.
  // Page 2 asks for offset (2 - 1) * 20 = 20, and page 3 below for 40.
  auto resp = search(" deep learning ", 2);
  ASSERT_TRUE(resp) << resp.error().message();
  auto got = fake_.lastRequest();
  EXPECT_EQ(got.path, "/works");
  EXPECT_EQ(got.query, "offset=20&query=deep+learning");
  EXPECT_EQ(got.header.get("User-Agent"), "quarn/0.1");
  EXPECT_EQ(resp->Query, " deep learning ");
  EXPECT_EQ(resp->NumberOfResults, 5);
  ASSERT_EQ(resp->Results.size(), 5u);
  EXPECT_EQ(resp->Results[1].URL, "10.1000/xyz123");
  // An empty list that is present differs from an absent one, so both properties are checked.
  EXPECT_TRUE(resp->UnresponsiveEngines.present() && resp->UnresponsiveEngines.empty());

  for (auto [page, query] : {std::pair<std::int64_t, const char*>{1, "offset=0&query=x"}, {3, "offset=40&query=x"}}) {
    ASSERT_TRUE(search("x", page));
    EXPECT_EQ(fake_.lastRequest().query, query);
  }
}

TEST_F(CrossrefTest, Failures) {
  fake_.route("/works", FakeResponse::Json(R"({"message":"busy"})", 429));
  auto limited = search("q");
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(), "crossref upstream error: status 429");

  // Status 206 is accepted here with its one row, so success is wider than status 200 alone.
  fake_.route("/works", FakeResponse::Json(R"({"message":{"items":[{"title":["t"]}]}})", 206));
  auto partial = search("q");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->Results.size(), 1u);

  // The first work is complete but the list and both outer objects stay open. The search fails as
  // a whole and does not return the work already read.
  fake_.route("/works", FakeResponse::Json(R"({"message":{"items":[{"title":["t"]})"));
  EXPECT_FALSE(search("q"));

  // A large valid answer is read in full.
  std::string big = R"({"message":{"items":[)";
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) big += ',';
    big += R"({"title":["A fairly long title of a work number )" + std::to_string(i) + R"("],"abstract":")" +
           std::string(100, 'a') + R"(","URL":"https://doi.org/10.1/)" + std::to_string(i) + "\"}";
  }
  big += "]}}";
  // Guards the test itself: 20000 works of about 200 bytes each must really exceed 3 MiB, or the
  // check below would prove little.
  ASSERT_GT(big.size(), 3u << 20);
  fake_.route("/works", FakeResponse::Json(big));
  auto large = search("q");
  ASSERT_TRUE(large) << large.error().message();
  EXPECT_EQ(large->Results.size(), 20000u);

  // Past the body cap the answer is cut, and the error says so.
  expectAnswerCapped("/works", FakeResponse::Json(""), "crossref");
}

}  // namespace
}  // namespace quarn::engines::adapters
