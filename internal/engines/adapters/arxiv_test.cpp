/*
 * Checks the arXiv engine at two levels. The ArxivParse tests call the feed and date readers
 * directly on fixture text and small literals, with no server. The ArxivTest ones run whole
 * searches against the fake server and look at both the request it recorded and the response or
 * error that came back. Within a test, routing the same path again changes the answer for the
 * searches that follow, so the order of route and search matters.
 */
#include "internal/engines/adapters/arxiv.h"

#include <gtest/gtest.h>

#include "internal/engines/adapters/adapter.h"
#include "internal/engines/adapters/factories.h"
#include "internal/engines/adapters/adapter_test_support.h"
#include "tests/support/fake_server.h"
#include "tests/support/run_coroutine.h"

namespace quarn::engines::adapters {
namespace {

FakeResponse atom(std::string body, int status = 200) {
  return FakeResponse::Text(status, std::move(body), "application/atom+xml; charset=utf-8");
}

TEST(ArxivParse, FeedEntriesBecomeRows) {
  auto rows = parseArxivAtom(readTestdata("arxiv/feed.xml"));
  ASSERT_TRUE(rows) << rows.error().message();
  // The feed's own title and id, the entry without id and the one with a
  // blank title give no row.
  ASSERT_EQ(rows->size(), 3u);
  const auto& first = (*rows)[0];
  // Only the ends of a text are trimmed; line breaks and runs of spaces inside it stay.
  EXPECT_EQ(first.Title, "Cats and\n  Dogs:   a study");
  EXPECT_EQ(first.Content, "We study  & dogs.");
  EXPECT_EQ(first.URL, "http://arxiv.org/abs/2401.00001v1");
  EXPECT_EQ(first.Pubdate, "2024-01-15 18:30:00+0000");
  EXPECT_EQ(first.Engine, "arxiv");
  EXPECT_EQ(first.Category, "science");
  EXPECT_EQ(first.Template, "default.html");
  EXPECT_EQ(first.Score, 0);
  ASSERT_TRUE(first.Engines.present());
  EXPECT_EQ(first.Engines[0], "arxiv");
  // Names match by lower-cased local part in any namespace.
  EXPECT_EQ((*rows)[1].Title, "Second <paper>");
  EXPECT_EQ((*rows)[1].Content, "");
  EXPECT_EQ((*rows)[1].Pubdate, "2024-01-15 18:30:00+0530");
  EXPECT_EQ((*rows)[2].Title, "Date only");
  // A date without a time is not accepted as a publication date, yet the entry still gives a row.
  EXPECT_FALSE((*rows)[2].Pubdate.has_value());
}

TEST(ArxivParse, MalformedFeedGivesNoRows) {
  // The first two cases cut the good fixture short. Five characters of the last summary end tag
  // are kept, so the document stops inside an end tag whose name reads "sum". In the third case
  // the first entry is complete, and it must still be lost when the second one turns out broken.
  const std::string feed = readTestdata("arxiv/feed.xml");
  struct Case {
    std::string body, error;
  } cases[] = {
      {feed.substr(0, feed.rfind("</feed>")), "element <feed> not closed"},
      {feed.substr(0, feed.rfind("</summary>") + 5), "unexpected end of document in end tag </sum>"},
      {"<feed><entry><id>x</id><title>t</title></entry><entry><title>u</entry></feed>",
       "element <title> closed by </entry>"},
      {"<feed><entry><id>x</id><title>t &bogus;</title></entry></feed>", "undefined entity"},
      {"", "no root element"},
      {"{\"not\":\"xml\"}", "content before the root element"},
  };
  for (const auto& c : cases) {
    auto rows = parseArxivAtom(c.body);
    ASSERT_FALSE(rows) << c.body;
    EXPECT_NE(rows.error().message().find(c.error), std::string::npos) << rows.error().message();
    // rfind with position 0 can only match at the start, so this checks the prefix.
    EXPECT_EQ(rows.error().message().rfind("XML syntax error on line ", 0), 0u) << rows.error().message();
  }
  // A well-formed feed without entries is a success with no rows, not an error.
  auto empty = parseArxivAtom("<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>none</title></feed>");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Accepted times keep their own offset, written without the colon, and a fraction is cut, not
// rounded: .999999 stays at second 00. The rejected ones each break one point of the strict form,
// such as a 29 February in 2023, hour 24, second 60, a space for the T, a missing offset, an
// offset without its colon, a lower-case z or a one-digit month.
TEST(ArxivParse, PublishedDates) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"2024-01-15T18:30:00Z", "2024-01-15 18:30:00+0000"},
      {" 2024-01-15T18:30:00+05:30\n", "2024-01-15 18:30:00+0530"},
      {"2024-01-15T18:30:00-08:00", "2024-01-15 18:30:00-0800"},
      {"2024-01-15T18:30:00.999999Z", "2024-01-15 18:30:00+0000"},
      {"2024-02-29T00:00:00Z", "2024-02-29 00:00:00+0000"},
      {"2023-07-01", std::nullopt},
      {"", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-01-15T24:00:00Z", std::nullopt},
      {"2024-01-15T18:30:60Z", std::nullopt},
      {"2024-01-15 18:30:00Z", std::nullopt},
      {"2024-01-15T18:30:00", std::nullopt},
      {"2024-01-15T18:30:00+0530", std::nullopt},
      {"2024-01-15T18:30:00.Z", std::nullopt},
      {"2024-01-15T18:30:00z", std::nullopt},
      {"2024-1-15T18:30:00Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseArxivPublished(c.in), c.out) << c.in;
}

class ArxivTest : public EngineSearchTest {
 protected:
  // The endpoint has to be set before the engine is built, because the engine copies its base
  // address in the constructor.
  ArxivTest() {
    env_.endpoints.arxiv = fake_.origin();
    engine_ = NewArxivEngine(env_);
  }

  Result<contracts::SearchResponse> search(std::string query, std::int64_t pageno = 1) {
    return run(pageRequest(std::move(query), pageno));
  }
};

TEST_F(ArxivTest, SearchSendsQueryAndReadsFeed) {
  fake_.route("/api/query", atom(readTestdata("arxiv/feed.xml")));
  auto resp = search("  cats and dogs ", 2);
  ASSERT_TRUE(resp) << resp.error().message();
  auto got = fake_.lastRequest();
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.path, "/api/query");
  // The outer blanks are gone, the colon is escaped and inner spaces become plus signs. Page 2 at
  // ten a page starts at 10.
  EXPECT_EQ(got.query, "max_results=10&search_query=all%3Acats+and+dogs&start=10");
  EXPECT_EQ(got.header.get("User-Agent"), "quarn/0.1");
  EXPECT_EQ(resp->Query, "  cats and dogs ");
  // The feed parser hands over rows alone, so this number comes from them and not from a total
  // stated in the feed.
  EXPECT_EQ(resp->NumberOfResults, 3);
  ASSERT_EQ(resp->Results.size(), 3u);
  EXPECT_EQ(resp->Results[0].URL, "http://arxiv.org/abs/2401.00001v1");
  EXPECT_TRUE(resp->UnresponsiveEngines.present() && resp->UnresponsiveEngines.empty());
  EXPECT_TRUE(resp->Suggestions.present() && resp->Suggestions.empty());
}

// Page 3 starts at 20, while page 0 and negative pages read as the first page. For INT64_MAX the
// product would overflow, so the offset stops at the largest value instead. The suffix check works
// because start is the last parameter.
TEST_F(ArxivTest, PageOffsets) {
  fake_.route("/api/query", atom("<feed/>"));
  struct Case {
    std::int64_t pageno;
    const char* start;
  } cases[] = {
      {1, "start=0"}, {3, "start=20"}, {0, "start=0"}, {-4, "start=0"}, {INT64_MAX, "start=9223372036854775807"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(search("q", c.pageno)) << c.pageno;
    EXPECT_TRUE(fake_.lastRequest().query.ends_with(c.start)) << fake_.lastRequest().query;
  }
}

TEST_F(ArxivTest, Failures) {
  // The error body is longer than the 16384 bytes the engine allows for one, and the message still
  // gives just the status.
  fake_.route("/api/query", atom(std::string(100000, 'x'), 503));
  auto down = search("q");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "arxiv upstream error: status 503");

  // Any 2xx status is read.
  fake_.route("/api/query", atom("<feed><entry><id>i</id><title>t</title></entry></feed>", 203));
  auto ok = search("q");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Results.size(), 1u);

  fake_.route("/api/query", atom("<feed><entry><id>i</id><title>t</title></entry>"));
  auto cut = search("q");
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().message().find("element <feed> not closed"), std::string::npos);

  // A 10 MB body of noise fails on its first byte.
  FakeResponse huge = atom("");
  // This stays below the 16 MiB cap on purpose, so the parser and not the length check has to
  // reject it.
  huge.generated_body_size = 10u << 20;
  fake_.route("/api/query", huge);
  auto noise = search("q");
  ASSERT_FALSE(noise);
  EXPECT_NE(noise.error().message().find("content before the root element"), std::string::npos);

  // Past the body cap the answer is cut, and the error says so.
  expectAnswerCapped("/api/query", atom(""), "arxiv");
}

}  // namespace
}  // namespace quarn::engines::adapters
