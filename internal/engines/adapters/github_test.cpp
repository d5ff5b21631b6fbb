/*
 * Tests the GitHub engine at two levels. The GitHubParse tests call parseGitHubSearch and
 * githubResult directly on stored or inline JSON, without a server. The GitHubTest fixture points
 * an engine at a fake server and runs whole searches, so it also covers the request sent, the
 * status rule and the body cap. Both levels read the same stored answer, which is why its total of
 * 4821 and its four repositories appear in each.
 */
#include "internal/engines/adapters/github.h"

#include <gtest/gtest.h>

#include "internal/engines/adapters/adapter.h"
#include "internal/engines/adapters/factories.h"
#include "internal/engines/adapters/adapter_test_support.h"
#include "tests/support/fake_server.h"
#include "tests/support/run_coroutine.h"

namespace quarn::engines::adapters {
namespace {

// Between them the four rows cover a full repository, one without a language, one without a
// description and one with neither. "late/night" scores 7 yet shows no stars, since the content
// line gives them only after a language.
TEST(GitHubParse, RepositoriesBecomeRows) {
  auto found = parseGitHubSearch(readTestdata("github/repos.json"));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->TotalCount, 4821);
  // Must stop the test on a mismatch, because the loop below indexes four items.
  ASSERT_EQ(found->Items.size(), 4u);
  struct Want {
    const char* title;
    const char* content;
    const char* pubdate;
    double score;
  } want[] = {
      {"acme/tool [cli, search, fast]", "Fast tool • Language: Lua · ⭐ 1200 · Updated: 2024-03-05", "2024-03-05", 1200},
      // The date is the one written, in the timestamp's own offset.
      {"late/night", "Updated late · Updated: 2024-03-05", "2024-03-05", 7},
      {"lang/only", "Language: Go · ⭐ 0 · Updated: 2023-12-31", "2023-12-31", 0},
      {"bare/repo [a, b, c]", "", "0001-01-01", 0},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    // Passes a copy, as the item is an lvalue; its HTMLURL is therefore still intact for the URL
    // check below.
    auto row = githubResult(found->Items[i]);
    EXPECT_EQ(row.Title, want[i].title) << i;
    EXPECT_EQ(row.Content, want[i].content) << i;
    EXPECT_EQ(row.Pubdate, want[i].pubdate) << i;
    EXPECT_EQ(row.Score, want[i].score) << i;
    EXPECT_EQ(row.URL, found->Items[i].HTMLURL) << i;
    EXPECT_EQ(row.Engine, "github");
    EXPECT_EQ(row.Category, "it");
    EXPECT_EQ(row.Template, "default.html");
  }
}

// A wrong kind is refused rather than converted: the string "12", the fraction 1.5 and the
// exponent form 1e3 all fail as integers, and a bare date fails as a timestamp.
TEST(GitHubParse, WrongShapesFail) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"items":[{"updated_at":"2024-03-05"}]})", "cannot read \"updated_at\": not an RFC 3339 timestamp"},
      {R"({"items":[{"updated_at":1709632800}]})", "cannot read \"updated_at\": not a string"},
      {R"({"items":[{"stargazers_count":"12"}]})", "cannot read \"stargazers_count\": not an integer"},
      {R"({"items":[{"stargazers_count":1.5}]})", "not an integer"},
      {R"({"total_count":1e3,"items":[]})", "cannot read \"total_count\": not an integer"},
      {R"({"items":[{"topics":"cli"}]})", "cannot read \"topics\": not a list"},
      {R"({"items":"none"})", "cannot read \"items\": not a list"},
      {R"({"message":"API rate limit exceeded")", ""},
  };
  for (const auto& c : cases) {
    auto found = parseGitHubSearch(c.body);
    ASSERT_FALSE(found) << c.body;
    // Looks for a substring, so a case may give just a fragment of the message, such as "not an
    // integer".
    EXPECT_NE(found.error().message().find(c.error), std::string::npos) << found.error().message();
  }
}

// The endpoint has to be set before the engine is created, because the engine copies its base
// address in the constructor.
class GitHubTest : public EngineSearchTest {
 protected:
  GitHubTest() {
    env_.endpoints.github = fake_.origin();
    engine_ = NewGitHubEngine(env_);
  }

  Result<contracts::SearchResponse> search(std::string query, std::int64_t pageno = 1) {
    return run(pageRequest(std::move(query), pageno));
  }
};

// Page 4 and a query with spaces, plus signs and a slash show both the escaping and the page
// number in the request. The response must echo the query unescaped, and its count is the total
// from the answer, not the four rows.
TEST_F(GitHubTest, SearchSendsQueryAndCountsAllMatches) {
  fake_.route("/search/repositories", FakeResponse::Json(readTestdata("github/repos.json")));
  auto resp = search(" c++ json/parser ", 4);
  ASSERT_TRUE(resp) << resp.error().message();
  auto got = fake_.lastRequest();
  EXPECT_EQ(got.path, "/search/repositories");
  // The query goes out untrimmed.
  EXPECT_EQ(got.query, "q=+c%2B%2B+json%2Fparser+&sort=stars&per_page=10&page=4");
  EXPECT_EQ(got.header.get("User-Agent"), "quarn/0.1");
  EXPECT_EQ(got.header.get("Accept"), "application/vnd.github.v3+json");
  EXPECT_EQ(resp->Query, " c++ json/parser ");
  EXPECT_EQ(resp->NumberOfResults, 4821);
  ASSERT_EQ(resp->Results.size(), 4u);
  EXPECT_EQ(resp->Results[0].Title, "acme/tool [cli, search, fast]");
  // The list must be present as well as empty; an absent one would not pass.
  EXPECT_TRUE(resp->UnresponsiveEngines.present() && resp->UnresponsiveEngines.empty());
}

TEST_F(GitHubTest, Failures) {
  // 201 is here because the engine accepts 200 alone, not every success code. The expected error
  // is built from the status and does not quote the body's message.
  for (int status : {403, 422, 201}) {
    fake_.route("/search/repositories", FakeResponse::Json(R"({"message":"no"})", status));
    auto resp = search("q");
    ASSERT_FALSE(resp) << status;
    EXPECT_EQ(resp.error().message(), "github api error: status " + std::to_string(status));
  }
  fake_.route("/search/repositories", FakeResponse::Json(R"({"items":[{"updated_at":"yesterday"}]})"));
  // An unreadable date in one repository fails the whole search, not just the parser.
  EXPECT_FALSE(search("q"));

  // Past the body cap the answer is cut, and the error says so.
  expectAnswerCapped("/search/repositories", FakeResponse::Json(""), "github");
}

}  // namespace
}  // namespace quarn::engines::adapters
