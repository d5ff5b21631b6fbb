/*
 * Tests the upstream client from its pure helpers up to whole requests. Number formatting, base
 * address checks and the form body are compared with fixed text; the SearchJSON tests run the
 * coroutine to its end against a fake server on its own address. Failures are told apart by the
 * start of the error text: a bad status, a body that does not decode, or a transport error passed
 * on as it came.
 */
#include "internal/upstream/client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/http/client.h"
#include "tests/support/fake_server.h"
#include "tests/support/run_coroutine.h"

namespace quarn::upstream {
namespace {

using testsupport::FakeResponse;
using testsupport::FakeServer;
using testsupport::RunCoroutine;

// Leaves page, language and safe search at their defaults, which the expected forms below show as
// pageno=1, language=auto and safesearch=0.
contracts::SearchRequest request(std::string query) {
  contracts::SearchRequest req;
  req.Format = contracts::OutputFormat("json");
  req.Query = std::move(query);
  req.Categories = {"general"};
  return req;
}

// Throws on a bad base, so that the test fails with the client's message instead of reading a
// value that is not there.
Client mustClient(const std::string& base) {
  auto c = NewClient(base, std::chrono::seconds(5));
  if (!c) throw std::runtime_error(c.error().message());
  return std::move(*c);
}

// SearchJSON takes the context by reference, so `ctx` has to live until the coroutine is done;
// RunCoroutine hands back the finished result before this frame ends.
Result<contracts::SearchResponse> search(const Client& c, contracts::SearchRequest req,
                                         std::vector<std::string> engines = {"bing"}) {
  http::Context ctx;
  return RunCoroutine(c.SearchJSON(ctx, std::move(req), std::move(engines)));
}

// Zeros go first and the point after them: 100 is printed as "100.000000", shrinks to "100." and
// then to "100", its own zeros kept because the loop stops at the point. 0.0000004 rounds to
// "0.000000" and ends as "0".
TEST(FormatFloat, SixDecimalsTrimmed) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {{2.5, "2.5"},
               {3, "3"},
               {10, "10"},
               {100, "100"},
               {0.1234567, "0.123457"},
               {0.0000004, "0"},
               {0.5, "0.5"},
               {1.000001, "1.000001"}};
  for (const auto& c : cases) EXPECT_EQ(formatFloat(c.in), c.want) << c.in;
}

// The cases follow the order of the checks: blank text, then parsing, then the scheme.
// "example.com/search" parses as an address without a scheme, so it is the scheme check that
// refuses it, quoting an empty name.
TEST(NewClient, ChecksAndNormalisesTheBase) {
  struct Case {
    const char* base;
    const char* wantBase;   // empty when an error is expected
    const char* wantError;  // prefix of the error text
  } cases[] = {
      {"", "", "upstream base URL is empty"},
      {" \t\n", "", "upstream base URL is empty"},
      {"http://[::1", "", "invalid upstream base URL: "},
      {"ftp://example.com", "", "upstream URL must use http or https, got \"ftp\""},
      {"example.com/search", "", "upstream URL must use http or https, got \"\""},
      {"HTTPS://example.com/", "https://example.com", ""},
      {"http://example.com", "http://example.com", ""},
      {"http://example.com:8888/sx//", "http://example.com:8888/sx", ""},
      {"http://example.com/a b/", "http://example.com/a%20b", ""},
  };
  for (const auto& c : cases) {
    auto got = NewClient(c.base, std::chrono::seconds(1));
    // A non-empty wantBase marks a case that must succeed.
    if (*c.wantBase) {
      ASSERT_TRUE(got) << c.base << ": " << got.error().message();
      EXPECT_EQ(got->baseURL(), c.wantBase) << c.base;
    } else {
      ASSERT_FALSE(got) << c.base;
      EXPECT_TRUE(got.error().message().starts_with(c.wantError)) << c.base << ": " << got.error().message();
    }
  }
}

// The 1500 ms case shows that a positive time-out is kept to the millisecond and not rounded to
// whole seconds.
TEST(NewClient, NonPositiveTimeoutMeansTenSeconds) {
  EXPECT_EQ(NewClient("http://x", std::chrono::seconds(0))->timeout(), std::chrono::seconds(10));
  EXPECT_EQ(NewClient("http://x", std::chrono::seconds(-3))->timeout(), std::chrono::seconds(10));
  EXPECT_EQ(NewClient("http://x", std::chrono::milliseconds(1500))->timeout(), std::chrono::milliseconds(1500));
}

// The expected order is that of the encoded names, not the order in which searchForm adds them.
// "engine_data-" comes before "engines" because '_' is a smaller byte than 's'.
TEST(SearchForm, FieldsSortedAndEscaped) {
  auto req = request("a b&c");
  req.Pageno = 2;
  req.Safesearch = 1;
  req.TimeoutLimit = 2.5;
  req.Categories = {"general", "it"};
  // Data of an engine that is not forwarded still travels.
  req.EngineData["google"]["k y"] = "v/1";
  EXPECT_EQ(searchForm(req, {"bing", "qwant"}),
            "categories=general%2Cit&engine_data-google-k+y=v%2F1&engines=bing%2Cqwant&format=json&"
            "language=auto&pageno=2&q=a+b%26c&safesearch=1&timeout_limit=2.5");

  // With no categories and no engines both fields are left out, not sent empty. The query is not
  // trimmed, so each of its outer spaces arrives as '+'.
  auto bare = request("  x ");
  bare.Categories.clear();
  bare.TimeRange = "week";
  bare.TimeoutLimit = 3;
  EXPECT_EQ(searchForm(bare, {}),
            "format=json&language=auto&pageno=1&q=++x+&safesearch=0&time_range=week&timeout_limit=3");
}

TEST(SearchJSON, PostsTheFormAndReturnsTheAnswerUnchanged) {
  FakeServer server;
  // An answer with a key the records don't know, absent lists and data
  // after the value.
  server.route("/sx/search",
               FakeResponse::Json(R"({"query":"from upstream","number_of_results":1200,"extra":1,)"
                                  R"("results":[{"title":"T","url":"https://e.com/","score":1.50,"x":{"n":1e2}}],)"
                                  R"("unresponsive_engines":[["bing","timeout"]]} trailing bytes)"));
  // The base loses both trailing slashes before "/search" is added, so the request meets the route
  // "/sx/search".
  auto client = mustClient(server.url("/sx//"));
  auto got = search(client, request("q 1"), {"bing"});
  ASSERT_TRUE(got) << got.error().message();

  auto sent = server.lastRequest();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/sx/search");
  EXPECT_EQ(sent.header.get("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(sent.body, "categories=general&engines=bing&format=json&language=auto&pageno=1&q=q+1&safesearch=0");

  EXPECT_EQ(got->Query, "from upstream");
  EXPECT_EQ(got->NumberOfResults, 1200);
  ASSERT_EQ(got->Results.size(), 1u);
  auto row = got->Results[0].MarshalJSON();
  ASSERT_TRUE(row);
  // Unknown members of a result survive and numbers keep their spelling (1.50, 1e2); the keys come
  // out sorted.
  EXPECT_EQ(*row, R"({"score":1.50,"title":"T","url":"https://e.com/","x":{"n":1e2}})");
  EXPECT_TRUE(got->Answers.absent());
  EXPECT_TRUE(got->Suggestions.absent());
  ASSERT_EQ(got->UnresponsiveEngines.size(), 1u);
  EXPECT_EQ(got->UnresponsiveEngines[0], (contracts::UnresponsiveEngine{"bing", "timeout"}));
}

// The 500 and 429 answers carry valid JSON, which proves that the status is checked before the
// body is decoded. 204 is a success code too, yet only 200 is accepted.
TEST(SearchJSON, FailuresOfTheAnswer) {
  struct Case {
    const char* name;
    FakeResponse answer;
    std::string wantPrefix;
  } cases[] = {
      {"server error", FakeResponse::Json(R"({"query":"q"})", 500), "upstream search failed with status 500"},
      {"rate limited", FakeResponse::Json(R"({"query":"q"})", 429), "upstream search failed with status 429"},
      {"no content", FakeResponse::Text(204, ""), "upstream search failed with status 204"},
      {"html page", FakeResponse::Text(200, "<!DOCTYPE html><html><body>blocked</body></html>", "text/html"),
       "decode upstream JSON: "},
      {"wrong type", FakeResponse::Json(R"({"query":"q","corrections":[1]})"), "decode upstream JSON: "},
      {"empty body", FakeResponse::Json(""), "decode upstream JSON: "},
  };
  for (auto& c : cases) {
    FakeServer server;
    server.route("/search", c.answer);
    auto got = search(mustClient(server.origin()), request("q"));
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.wantPrefix)) << c.name << ": " << got.error().message();
    // Status errors have fixed text and must match in full; decode errors go on with the parser's
    // reason, so only their start is compared.
    if (c.wantPrefix.starts_with("upstream search failed")) {
      EXPECT_EQ(got.error().message(), c.wantPrefix);
    }
  }
}

// The cut at 4 MiB falls inside the 5 MiB title, which leaves a string without its closing quote,
// so decoding must fail.
TEST(SearchJSON, BodyIsCutAtFourMiB) {
  // Valid JSON of 5 MiB: one result whose title fills the space.
  std::string big = R"({"query":"q","results":[{"title":")" + std::string(5u << 20, 'a') + R"("}]})";
  FakeServer server;
  server.route("/search", FakeResponse::Json(big));
  auto got = search(mustClient(server.origin()), request("q"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("decode upstream JSON: ")) << got.error().message();

  // Just under the limit it reads.
  std::string fits = R"({"query":"q","results":[{"title":")" + std::string((4u << 20) - 64, 'a') + R"("}]})";
  // Reuses the path of the first half, so this answer has to take the place of the oversized one.
  server.route("/search", FakeResponse::Json(fits));
  auto ok = search(mustClient(server.origin()), request("q"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Results[0].Title.size(), (4u << 20) - 64);
}

// The body has no end of its own, so the read must stop at the limit. Waiting for the five-second
// time-out instead would give a transport error without the decode prefix.
TEST(SearchJSON, EndlessBodyEndsAtTheLimit) {
  FakeServer server;
  FakeResponse endless = FakeResponse::Json("");
  endless.misbehavior = testsupport::Misbehavior::EndlessBody;
  server.route("/search", endless);
  auto got = search(mustClient(server.origin()), request("q"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("decode upstream JSON: ")) << got.error().message();
}

TEST(SearchJSON, TransportErrorIsTheClientsOwn) {
  std::string origin;
  {
    // The server is destroyed at the end of this scope, so `origin` is left naming an address it
    // no longer serves.
    FakeServer gone;
    origin = gone.origin();
  }
  auto got = search(mustClient(origin), request("q"));
  ASSERT_FALSE(got);

  // The same POST through a bare HTTP client gives the error to compare with.
  http::Client plain;
  http::ClientRequest post;
  post.method = "POST";
  post.url = origin + "/search";
  http::Context ctx;
  auto direct = RunCoroutine(plain.Do(post, ctx));
  ASSERT_FALSE(direct);
  // The reason after the label is the transfer library's own wording (with
  // its timing in it); what this client decides is to pass the failure on
  // under the HTTP client's label, unwrapped.
  const std::string label = "POST " + origin + "/search: ";
  EXPECT_TRUE(direct.error().message().starts_with(label)) << direct.error().message();
  EXPECT_TRUE(got.error().message().starts_with(label)) << got.error().message();
  EXPECT_GT(got.error().message().size(), label.size()) << got.error().message();
}

// The server never answers, so the call can end only through the 200 ms time-out or the context.
TEST(SearchJSON, TimeOutAndCancellationAreTransportErrors) {
  FakeServer server;
  server.route("/search", FakeResponse::Misbehaving(testsupport::Misbehavior::NoAnswer));

  auto slow = NewClient(server.origin(), std::chrono::milliseconds(200));
  ASSERT_TRUE(slow);
  auto timedOut = search(*slow, request("q"));
  ASSERT_FALSE(timedOut);
  EXPECT_NE(timedOut.error().message().find("timeout after 200ms"), std::string::npos) << timedOut.error().message();

  http::Context ctx;
  // Cancelled before the call starts, so the outcome does not hang on timing.
  ctx.cancel();
  // Calls SearchJSON directly because search() makes a context of its own.
  auto cancelled = RunCoroutine(mustClient(server.origin()).SearchJSON(ctx, request("q"), {"bing"}));
  ASSERT_FALSE(cancelled);
  EXPECT_NE(cancelled.error().message().find("context canceled"), std::string::npos) << cancelled.error().message();
}

}  // namespace
}  // namespace quarn::upstream
