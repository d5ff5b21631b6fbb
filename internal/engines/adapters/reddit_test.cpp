/*
 * Tests the Reddit adapter at two levels. The RedditParse tests call the listing reader and the
 * row builder directly on stored or inline JSON, so they need no server. The RedditTest fixture
 * runs whole searches against a local fake server whose origin replaces the real site, which makes
 * both the outgoing request and the permalinks in the rows checkable. Both levels share one stored
 * answer of five posts, one of them adult.
 */
#include "internal/engines/adapters/reddit.h"

#include <gtest/gtest.h>

#include "internal/engines/adapters/adapter.h"
#include "internal/engines/adapters/factories.h"
#include "internal/engines/adapters/adapter_test_support.h"
#include "tests/support/fake_server.h"
#include "tests/support/run_coroutine.h"

namespace quarn::engines::adapters {
namespace {

// Used only where rows are built directly; the fixture's rows carry the fake server's origin
// instead.
constexpr std::string_view kOrigin = "https://www.reddit.com";

TEST(RedditParse, PostsBecomeRows) {
  auto posts = parseRedditListing(readTestdata("reddit/search.json"));
  ASSERT_TRUE(posts) << posts.error().message();
  ASSERT_EQ(posts->size(), 5u);
  EXPECT_EQ((*posts)[0].CreatedUTC, 1700000000.0);

  // Safe search 0 keeps the adult post, so five posts give five rows. The argument is an lvalue,
  // so the by-value parameter gets a copy and `posts` stays intact.
  auto rows = redditResults(*posts, 0, kOrigin);
  ASSERT_EQ(rows.size(), 5u);
  struct Want {
    const char* title;
    const char* url;
    const char* content;
    double score;
  } want[] = {
      {"Why C++ is hard", "https://example.com/cpp", "r/programming · ⬆ 1532 · 💬 245", 1532},
      // A self post links to its own page whatever its url says.
      {"Ask: favourite editor?", "https://www.reddit.com/r/vim/comments/b2/ask/", "r/vim · ⬆ -3 · 💬 0", -3},
      {"Adult link", "https://adult.example/", "r/nsfw · ⬆ 10 · 💬 2", 10},
      // A site-relative link goes to the post's own permalink, not there.
      {"Crosspost", "https://www.reddit.com/r/mine/comments/d4/crosspost/", "r/mine · ⬆ 5 · 💬 1", 5},
      {"Nulls", "", "r/ · ⬆ 0 · 💬 0", 0},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].Title, want[i].title) << i;
    EXPECT_EQ(rows[i].URL, want[i].url) << i;
    EXPECT_EQ(rows[i].Content, want[i].content) << i;
    EXPECT_EQ(rows[i].Score, want[i].score) << i;
    // The publication date stays unset even for the first post, whose creation time was read as
    // 1700000000 above.
    EXPECT_FALSE(rows[i].Pubdate.has_value()) << i;
    EXPECT_EQ(rows[i].Engine, "reddit");
    EXPECT_EQ(rows[i].Category, "general");
    EXPECT_EQ(rows[i].Template, "default.html");
  }
}

// Each of the first five bodies puts a wrong kind of value at one level, from a post's member up
// to the list itself, and the message must name that key. The last body stops inside the list, so
// the JSON is malformed before a member can be read.
TEST(RedditParse, WrongShapesFail) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"data":{"children":[{"data":{"over_18":"yes"}}]}})", "cannot read \"over_18\": not a boolean"},
      {R"({"data":{"children":[{"data":{"score":12.5}}]}})", "cannot read \"score\": not an integer"},
      {R"({"data":{"children":[{"data":{"created_utc":"now"}}]}})", "cannot read \"created_utc\": not a number"},
      {R"({"data":{"children":[{"data":[]}]}})", "cannot read \"data\": not an object"},
      {R"({"data":{"children":{}}})", "cannot read \"children\": not a list"},
      {R"({"data":{"children":[)", ""},
  };
  for (const auto& c : cases) {
    auto posts = parseRedditListing(c.body);
    ASSERT_FALSE(posts) << c.body;
    // Looks for the text anywhere in the message, so wording added around it does not break the
    // test.
    EXPECT_NE(posts.error().message().find(c.error), std::string::npos) << posts.error().message();
  }
}

class RedditTest : public EngineSearchTest {
 protected:
  RedditTest() {
    // The factory takes env_ as its input, so the endpoint has to be set before the call.
    env_.endpoints.reddit = fake_.origin();
    engine_ = NewRedditEngine(env_);
  }

  Result<contracts::SearchResponse> search(std::string query, int safesearch = 0, std::int64_t pageno = 1) {
    contracts::SearchRequest req;
    req.Query = std::move(query);
    req.Safesearch = safesearch;
    req.Pageno = pageno;
    return run(req);
  }
};

TEST_F(RedditTest, SearchSendsQueryAndHonoursSafeSearch) {
  fake_.route("/search.json", FakeResponse::Json(readTestdata("reddit/search.json")));
  for (int level : {0, 1, 2}) {
    for (std::int64_t page : {1, 2}) {
      // The blanks at both ends must survive: the query is sent untrimmed, each space as '+' and
      // '&' as %26, so it cannot split the parameter in two.
      auto resp = search(" rust & go ", level, page);
      ASSERT_TRUE(resp) << resp.error().message();
      auto got = fake_.lastRequest();
      EXPECT_EQ(got.path, "/search.json");
      // Every page asks for the same posts.
      EXPECT_EQ(got.query, "q=+rust+%26+go+&limit=25&sort=relevance&t=all");
      EXPECT_EQ(got.header.get("User-Agent"), "quarn/0.1 (compatible; +" + std::string(kProjectHomePage) + ")");
      // Levels 1 and 2 act alike: both drop the one adult post, leaving 4 of 5.
      std::size_t want = level > 0 ? 4 : 5;
      ASSERT_EQ(resp->Results.size(), want) << level;
      EXPECT_EQ(resp->NumberOfResults, static_cast<std::int64_t>(want));
      bool adult = false;
      for (const auto& row : resp->Results) adult |= row.Title == "Adult link";
      EXPECT_EQ(adult, level == 0);
      // Permalinks are prefixed with the configured site origin.
      EXPECT_EQ(resp->Results[1].URL, fake_.origin() + "/r/vim/comments/b2/ask/");
      EXPECT_EQ(resp->Query, " rust & go ");
    }
  }
}

TEST_F(RedditTest, Failures) {
  // 202 is a success code by HTTP's classes, yet it must be refused just like 429. The error names
  // the status alone, with nothing of the 20000-byte body.
  for (int status : {429, 202}) {
    fake_.route("/search.json", FakeResponse::Json(std::string(20000, ' '), status));
    auto resp = search("q");
    ASSERT_FALSE(resp) << status;
    EXPECT_EQ(resp.error().message(), "reddit api error: status " + std::to_string(status));
  }
  // A block page served with 200 is no JSON.
  fake_.route("/search.json", FakeResponse::Text(200, "<html><body>blocked</body></html>", "text/html"));
  // The status check lets this answer through, so the failure has to come from reading the body.
  EXPECT_FALSE(search("q"));

  // Past the body cap the answer is cut, and the error says so.
  expectAnswerCapped("/search.json", FakeResponse::Json(""), "reddit");
}

}  // namespace
}  // namespace quarn::engines::adapters
