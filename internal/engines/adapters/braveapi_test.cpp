/*
 * Checks the Brave engine at two levels: its parsing and comparing functions are called directly
 * with literal or fixture input, and the whole engine runs against a fake HTTP server. The
 * BraveAPITest fixture links the two ends: build points a new engine at the server, search runs a
 * request through it, and the tests then look at the response and at what the server recorded. The
 * server's request count is what proves that a refused or blank query was never sent.
 */
#include "internal/engines/adapters/braveapi.h"

#include <gtest/gtest.h>

#include "internal/engines/adapters/adapter.h"
#include "internal/engines/adapters/factories.h"
#include "internal/engines/adapters/adapter_test_support.h"
#include "tests/support/fake_server.h"
#include "tests/support/run_coroutine.h"

namespace quarn::engines::adapters {
namespace {

TEST(BraveAPIParse, FixtureRows) {
  auto rows = parseBraveAPIResults(readTestdata("braveapi/web.json"));
  ASSERT_TRUE(rows) << rows.error().message();
  // Fatal on a mismatch, because the lines below index rows up to 4.
  ASSERT_EQ(rows->size(), 5u);
  const auto& first = (*rows)[0];
  EXPECT_EQ(first.URL, "https://doc.example/book/traits.html");
  EXPECT_EQ(first.Title, "Traits - The Book");
  EXPECT_EQ(first.Content, "Defining <strong>shared</strong> behaviour");
  EXPECT_EQ(first.Pubdate, "2024-03-05 10:20:30+0000");
  EXPECT_EQ(first.Template, "default.html");
  EXPECT_EQ(first.Engine, "braveapi");
  EXPECT_EQ(first.Category, "general");
  EXPECT_EQ(first.Score, 0);
  EXPECT_TRUE(first.Positions.present() && first.Positions.empty());
  EXPECT_EQ(first.Thumbnail, "");

  // An entry without a title still gives a row; only a missing or blank url drops one.
  EXPECT_EQ((*rows)[1].URL, "https://untitled.example/");
  EXPECT_EQ((*rows)[1].Title, "");
  EXPECT_EQ((*rows)[1].Pubdate, std::nullopt);
  // The offset of the source text is kept, not converted to UTC.
  EXPECT_EQ((*rows)[2].Pubdate, "2023-11-02 08:00:00+0200");
  EXPECT_EQ((*rows)[3].Pubdate, "2022-01-31 00:00:00+0000");
  // Members of the wrong type read as absent rather than failing the page.
  EXPECT_EQ((*rows)[4].Title, "");
  EXPECT_EQ((*rows)[4].Pubdate, std::nullopt);
}

// Separates odd but readable answers, which succeed with no rows, from bodies that fail: a
// top-level array, cut JSON, HTML and an empty body.
TEST(BraveAPIParse, Shapes) {
  struct Case {
    std::string body;
    bool ok;
    std::size_t rows;
  } cases[] = {
      {"{}", true, 0},
      {"null", true, 0},
      {R"({"web": []})", true, 0},
      {R"({"web": {"results": {}}})", true, 0},
      {R"({"web": {"results": [{"url": 5}]}})", true, 0},
      {"[1, 2]", false, 0},
      {R"({"web": {"results": [)", false, 0},
      {"<html>", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    auto rows = parseBraveAPIResults(c.body);
    EXPECT_EQ(rows.has_value(), c.ok) << c.body;
    // The row count is compared only on success, so the 0 in the failing cases is never looked at.
    if (rows) {
      EXPECT_EQ(rows->size(), c.rows) << c.body;
    }
  }
}

// Covers the borders of both accepted forms. February 29 passes in 2024 and fails in 2023, hour 24
// and second 60 are refused, and so are a lower-case "t", an offset without a colon and a
// date-time without a zone. An offset of -00:00 comes out as +0000.
TEST(BraveAPIParse, Age) {
  struct Case {
    std::string age;
    std::optional<std::string> want;
  } cases[] = {
      {"2024-03-05T10:20:30Z", "2024-03-05 10:20:30+0000"},
      {" 2024-03-05T10:20:30.999999999Z ", "2024-03-05 10:20:30+0000"},
      {"2024-03-05T10:20:30+02:00", "2024-03-05 10:20:30+0200"},
      {"2024-03-05T10:20:30-05:30", "2024-03-05 10:20:30-0530"},
      {"2024-03-05T10:20:30-00:00", "2024-03-05 10:20:30+0000"},
      {"2024-03-05", "2024-03-05 00:00:00+0000"},
      {"2024-02-29", "2024-02-29 00:00:00+0000"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"2 days ago", std::nullopt},
      {"March 5, 2024", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-03-05T24:00:00Z", std::nullopt},
      {"2024-03-05T10:20:60Z", std::nullopt},
      {"2024-03-05T10:20:30", std::nullopt},
      {"2024-03-05T10:20:30.Z", std::nullopt},
      {"2024-03-05t10:20:30Z", std::nullopt},
      {"2024-03-05T10:20:30+0200", std::nullopt},
      {"2024-03-05T10:20:30+24:00", std::nullopt},
      {"2024-03-05 10:20:30Z", std::nullopt},
      {"2024-3-5", std::nullopt},
      {"2024-03-05x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseBraveAge(c.age), c.want) << c.age;
}

TEST(BraveAPIParse, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("s3cret", "s3cret"));
  EXPECT_FALSE(constantTimeEqual("s3cret", "s3creT"));
  // This case and the next put the shorter text on each side in turn, so the padding of both
  // operands is exercised.
  EXPECT_FALSE(constantTimeEqual("s3cret", "s3cre"));
  EXPECT_FALSE(constantTimeEqual("s3cre", "s3cret"));
  EXPECT_FALSE(constantTimeEqual("", "x"));
  // The explicit length 3 keeps the bytes after the NUL. Built from the bare literals, both
  // strings would end at "a" and compare equal.
  EXPECT_FALSE(constantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

class BraveAPITest : public EngineSearchTest {
 protected:
  // Has to be called before search. A second call in the same test replaces the engine, while the
  // fake server keeps its routes and its running request count.
  void build(std::string key, std::string gate = "") {
    env_.endpoints.brave_api = fake_.origin();
    env_.braveAPIKey = std::move(key);
    env_.braveAccessToken = std::move(gate);
    engine_ = NewBraveAPIEngine(env_);
  }

  Result<contracts::SearchResponse> search(contracts::SearchRequest req) { return run(std::move(req)); }

  static contracts::SearchRequest request(std::string query, std::string token = "") {
    contracts::SearchRequest req;
    req.Query = std::move(query);
    req.AccessToken = std::move(token);
    return req;
  }

  // A soft failure is a successful result with a present, empty list and exactly one unresponsive
  // engine. The fatal assertions leave only this helper, so the calling test goes on after a
  // failure here.
  static void expectSoft(const Result<contracts::SearchResponse>& resp, const std::string& query,
                         const std::string& reason) {
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->Query, query);
    EXPECT_TRUE(resp->Results.present() && resp->Results.empty());
    ASSERT_EQ(resp->UnresponsiveEngines.size(), 1u);
    EXPECT_EQ(resp->UnresponsiveEngines[0], (contracts::UnresponsiveEngine{"braveapi", reason}));
  }
};

TEST_F(BraveAPITest, MissingKeyAndGateSendNothing) {
  build("");
  expectSoft(search(request("rust")), "rust", "missing_api_key");
  // The blank query shows that the refusal comes before the handling of blank queries, and that
  // the query is echoed untrimmed.
  expectSoft(search(request("  ")), "  ", "missing_api_key");
  build(" \t");
  expectSoft(search(request("rust")), "rust", "missing_api_key");

  build("key-1", " gate-token ");
  expectSoft(search(request("rust")), "rust", "unauthorized");
  expectSoft(search(request("rust", "gate-tokeN")), "rust", "unauthorized");
  // A token that merely begins with the gate's text is refused too.
  expectSoft(search(request("rust", "gate-token-and-more")), "rust", "unauthorized");
  // Covers all the refusals above: none of them reached the server.
  EXPECT_EQ(fake_.requestCount(), 0u);

  fake_.route("/res/v1/web/search", FakeResponse::Json(R"({"web":{"results":[{"url":"https://a.example/"}]}})"));
  auto ok = search(request("rust", "gate-token"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Results.size(), 1u);
  EXPECT_EQ(fake_.requestCount(), 1u);

  // A gate of white space is no gate.
  build("key-1", "   ");
  ASSERT_TRUE(search(request("rust")));
  // The count goes on from the earlier engine's single request, so 2 means that this search sent
  // one.
  EXPECT_EQ(fake_.requestCount(), 2u);
  // A blank query is answered without a request once the key and gate pass.
  auto blank = search(request(" "));
  // Succeeds with no unresponsive engine, unlike the refusals above, and the count stays at 2.
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->UnresponsiveEngines.empty());
  EXPECT_EQ(fake_.requestCount(), 2u);
}

TEST_F(BraveAPITest, RequestParameters) {
  build("key-1");
  fake_.route("/res/v1/web/search", FakeResponse::Json(readTestdata("braveapi/web.json")));
  // The expected queries are in key order, although the engine adds q first. The text is trimmed
  // and form-encoded, with a space as "+" and "&" as "%26". Page numbers run past the last page up
  // to INT64_MAX, and those all end at offset 9.
  struct Case {
    std::int64_t pageno;
    std::optional<std::string> range;
    int safe;
    std::string query;
  } cases[] = {
      {1, std::nullopt, 0, "count=20&offset=0&q=rust+%26+traits"},
      {2, "month", 1, "count=20&offset=1&q=rust+%26+traits&safesearch=strict&time_range=past_month"},
      {10, "day", 2, "count=20&offset=9&q=rust+%26+traits&safesearch=strict&time_range=past_day"},
      {25, "week", 0, "count=20&offset=9&q=rust+%26+traits&time_range=past_week"},
      {3, "year", 0, "count=20&offset=2&q=rust+%26+traits&time_range=past_year"},
      {1, "decade", 0, "count=20&offset=0&q=rust+%26+traits"},
      {INT64_MAX, std::nullopt, 0, "count=20&offset=9&q=rust+%26+traits"},
  };
  for (const auto& c : cases) {
    auto req = request("  rust & traits ");
    req.Pageno = c.pageno;
    req.TimeRange = c.range;
    req.Safesearch = c.safe;
    auto resp = search(req);
    ASSERT_TRUE(resp) << resp.error().message();
    auto got = fake_.lastRequest();
    EXPECT_EQ(got.query, c.query) << c.pageno;
    EXPECT_EQ(got.header.get("X-Subscription-Token"), "key-1");
    // Trimming affects only the query sent upstream; the response echoes the text as given.
    EXPECT_EQ(resp->Query, "  rust & traits ");
    EXPECT_EQ(resp->NumberOfResults, 5);
  }
}

TEST_F(BraveAPITest, FailuresAreErrors) {
  build("key-1");
  // One handler serves all four searches and picks its answer by the query text; whatever matches
  // no branch, here "cut", falls through to the unfinished JSON at the end.
  fake_.route("/res/v1/web/search", [](const testsupport::RecordedRequest& r) {
    // The body of 50000 bytes is longer than the discard limit of 16384, yet the error must still
    // be the plain status message.
    if (r.query.find("q=limited") != std::string::npos) return FakeResponse::Text(429, std::string(50000, 'x'));
    // Status 201 shows that success means any 2xx, not just 200.
    if (r.query.find("q=created") != std::string::npos) return FakeResponse::Json(R"({"web":{}})", 201);
    if (r.query.find("q=huge") != std::string::npos) {
      FakeResponse f;
      // 3 << 20 is 3145728 bytes, above the answer limit of 2097152.
      f.generated_body_size = 3u << 20;
      return f;
    }
    return FakeResponse::Json("{\"web\": {\"results\": [");
  });
  auto limited = search(request("limited"));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(), "brave upstream error: status 429");
  auto created = search(request("created"));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(created->Results.empty());
  EXPECT_FALSE(search(request("cut")));
  auto huge = search(request("huge"));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "brave answer longer than 2097152 bytes");
}

TEST(BraveAPIEngine, WithoutClient) {
  EngineEnv env;
  // With a key set and no gate, Refusal lets the request through, so the missing client is the
  // failure that surfaces.
  env.braveAPIKey = "k";
  auto engine = NewBraveAPIEngine(env);
  EXPECT_EQ(engine->Name(), "braveapi");
  contracts::SearchRequest req;
  req.Query = "x";
  auto resp = RunCoroutine(engine->Search(http::Context(), req));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "brave engine not initialized");
}

}  // namespace
}  // namespace quarn::engines::adapters
