/*
 * Runs the autocompleter against two fake servers, one for each possible source, and checks both
 * what is sent and what comes back. A test sets a canned answer on a route, builds a service with
 * NewService and asks it through the fixture, which drives the coroutine to its result. That
 * result is flattened to one text, so a list, no list and an error compare as plain strings. The
 * request counts of the servers show which source was asked, and that the other was left alone.
 */
#include "internal/autocomplete/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_server.h"
#include "tests/support/run_coroutine.h"

namespace quarn::autocomplete {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::FakeResponse;
using testsupport::FakeServer;
using testsupport::RunCoroutine;

using Strings = std::vector<std::string>;

// What a call gave, as one comparable text: the list, "null" or the error.
std::string Outcome(const Result<SuggestionList>& r) {
  if (!r) return "error: " + r.error().message();
  if (!*r) return "null";
  // The bracket already makes the length 1, so "|" goes in only once something follows it: "a" and
  // "b" grow as "[", "[a", "[a|b".
  std::string out = "[";
  for (const auto& s : **r) out += (out.size() > 1 ? "|" : "") + s;
  return out + "]";
}

// GoogleTest builds a new fixture for each test, so the request counts start from zero every time.
class AutocompleteTest : public ::testing::Test {
 protected:
  // `ctx` is taken by value and lives until this function returns, which keeps it live for the
  // whole coroutine as Suggestions demands.
  Result<SuggestionList> ask(const Service& svc, std::string query, http::Context ctx = {}) {
    return RunCoroutine(svc.Suggestions(ctx, std::move(query)));
  }
  FakeServer upstream_;
  FakeServer wikipedia_;
};

TEST_F(AutocompleteTest, UpstreamRequestDropsTrailingSlashesAndEncodesTheQuery) {
  upstream_.route("/autocompleter", FakeResponse::Json(R"(["foo bar","foo baz"])"));
  auto svc = NewService(upstream_.origin() + "//", std::chrono::seconds(2), wikipedia_.origin());
  EXPECT_EQ(svc.upstreamURL(), upstream_.origin());
  EXPECT_EQ(svc.source(), "upstream");
  EXPECT_EQ(Outcome(ask(svc, "foo bar")), "[foo bar|foo baz]");
  // ASSERT ends the test here on a wrong count, so lastRequest is read only after exactly one
  // request has arrived.
  ASSERT_EQ(upstream_.requestCount(), 1u);
  auto got = upstream_.lastRequest();
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/autocompleter?q=foo+bar");
  EXPECT_EQ(got.header.get("Accept"), "application/json");
  EXPECT_FALSE(got.header.has("X-Requested-With"));
  EXPECT_EQ(wikipedia_.requestCount(), 0u);
}

// Both shapes an instance may answer with are read; anything else fails.
TEST_F(AutocompleteTest, UpstreamAnswerShapes) {
  // The flat list is tried first and the pair only after it fails. With ["q",["a",1]] the index in
  // the error therefore belongs to the inner list, while [1,["a"]] is no pair, as its first
  // element is not a text, and keeps the error of the flat reading.
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"(["a","b"])", "[a|b]"},
      {R"(["the query",["suggestion one","suggestion two"]])", "[suggestion one|suggestion two]"},
      {R"(["q",[]])", "[]"},
      {R"(["q",["a"],["desc"],["https://x"]])", "[a]"},
      {"[]", "[]"},
      {"null", "null"},
      {R"(["<b>&"])", "[<b>&]"},
      {R"({"a":1})", "error: expected array, got object"},
      {R"([["a","b"]])", "error: [0]: expected string, got array"},
      {R"(["q",["a",1]])", "error: [1]: expected string, got number"},
      {R"([1,["a"]])", "error: [0]: expected string, got number"},
      {"not json", "error: invalid JSON"},
      {R"(["a")", "error: invalid JSON"},
  };
  auto svc = NewService(upstream_.origin(), std::chrono::seconds(2), wikipedia_.origin());
  for (const auto& c : cases) {
    upstream_.route("/autocompleter", FakeResponse::Json(c.body));
    EXPECT_THAT(Outcome(ask(svc, "q")), StartsWith(c.want)) << c.body;
  }
  EXPECT_EQ(wikipedia_.requestCount(), 0u);
}

TEST_F(AutocompleteTest, UpstreamFailuresNeverFallBackToWikipedia) {
  auto svc = NewService(upstream_.origin(), std::chrono::seconds(2), wikipedia_.origin());
  // The body is a valid list both times, so only the status can cause the failure; 201 shows that
  // other success codes are refused too.
  upstream_.route("/autocompleter", FakeResponse::Json(R"(["a"])", 500));
  EXPECT_EQ(Outcome(ask(svc, "q")), "error: upstream autocompleter failed");
  upstream_.route("/autocompleter", FakeResponse::Json(R"(["a"])", 201));
  EXPECT_EQ(Outcome(ask(svc, "q")), "error: upstream autocompleter failed");

  // An answer longer than the cap is cut, and the cut text does not parse.
  std::string big = "[\"" + std::string(kMaxAnswerBytes, 'x') + "\"]";
  // The body is 65536 + 4 bytes long. The cut at 65536 drops the last "x" characters along with
  // the closing quote and bracket.
  upstream_.route("/autocompleter", FakeResponse::Json(big));
  EXPECT_THAT(Outcome(ask(svc, "q")), HasSubstr("invalid JSON"));

  upstream_.route("/autocompleter", [](const testsupport::RecordedRequest&) {
    FakeResponse r = FakeResponse::Json("[]");
    r.delay = std::chrono::seconds(3);
    return r;
  });
  // The answer is delayed by 3 seconds, far beyond this service's 200 ms.
  auto slow = NewService(upstream_.origin(), std::chrono::milliseconds(200), wikipedia_.origin());
  EXPECT_THAT(Outcome(ask(slow, "q")), HasSubstr("timeout after 200ms"));

  // A cancelled request context stops the call.
  http::Context ctx;
  // The slow route is still in place, so a call that ignored the cancelled context would end in
  // the 2-second time-out with a different message.
  ctx.cancel();
  EXPECT_THAT(Outcome(ask(svc, "q", ctx)), HasSubstr("context canceled"));
  EXPECT_EQ(wikipedia_.requestCount(), 0u);
}

TEST_F(AutocompleteTest, UnusableUpstreamAddressIsTheClientsError) {
  // NewService accepts the address unchecked; the error appears only when a query is asked.
  auto svc = NewService("ftp://example.invalid/", std::chrono::seconds(1), wikipedia_.origin());
  auto r = ask(svc, "q");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
  EXPECT_EQ(wikipedia_.requestCount(), 0u);
}

TEST_F(AutocompleteTest, WikipediaRequestAndAnswers) {
  auto svc = NewService("", std::chrono::seconds(2), wikipedia_.origin() + "/");
  EXPECT_EQ(svc.source(), "wikipedia");
  wikipedia_.route("/w/api.php", FakeResponse::Json(R"(["foo bar",["Foo Bar","Foo Barn"],["",""],["u1","u2"]])"));
  EXPECT_EQ(Outcome(ask(svc, "foo bar")), "[Foo Bar|Foo Barn]");
  auto got = wikipedia_.lastRequest();
  // The whole query string is compared, so the order of the parameters counts as well as their
  // values.
  EXPECT_EQ(got.query, "action=opensearch&format=json&formatversion=2&limit=10&namespace=0&search=foo+bar");
  EXPECT_EQ(got.header.get("User-Agent"), "trevoxin-go/0.1 (compatible; +https://github.com/quarn/quarn)");

  // Fewer than two elements, or a null second one, give no list, whereas an empty second list
  // stays a list.
  struct Case {
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {R"(["foo"])", 200, "null"},
      {"[]", 200, "null"},
      {"null", 200, "null"},
      {R"(["foo",null])", 200, "null"},
      {R"(["foo",[]])", 200, "[]"},
      {R"(["foo","bar"])", 200, "error: expected array, got string"},
      {R"(["foo",[1]])", 200, "error: [0]: expected string, got number"},
      {R"({"a":[]})", 200, "error: expected array, got object"},
      {"<html>", 200, "error: invalid JSON"},
      {R"(["foo",["a"]])", 503, "error: wikipedia opensearch failed"},
  };
  for (const auto& c : cases) {
    wikipedia_.route("/w/api.php", FakeResponse::Json(c.body, c.status));
    EXPECT_THAT(Outcome(ask(svc, "foo")), StartsWith(c.want)) << c.body;
  }
}

TEST_F(AutocompleteTest, BlankQuerySendsNothing) {
  auto up = NewService(upstream_.origin(), std::chrono::seconds(1), wikipedia_.origin());
  auto wiki = NewService("", std::chrono::seconds(1), wikipedia_.origin());
  // The last query is a tab and a no-break space, so trimming must cover more than ASCII blanks.
  for (std::string q : {"", "   ", "\t\u00a0"}) {
    EXPECT_EQ(Outcome(ask(up, q)), "null");
    EXPECT_EQ(Outcome(ask(wiki, q)), "null");
  }
  EXPECT_EQ(upstream_.requestCount() + wikipedia_.requestCount(), 0u);
}

TEST(AutocompleteNewService, TimeOutDefaultsToFiveSeconds) {
  EXPECT_EQ(NewService("", std::chrono::seconds(0)).timeout(), std::chrono::seconds(5));
  EXPECT_EQ(NewService("", std::chrono::seconds(-3)).timeout(), std::chrono::seconds(5));
  EXPECT_EQ(NewService("", std::chrono::seconds(7)).timeout(), std::chrono::seconds(7));
  EXPECT_EQ(NewService("", std::chrono::seconds(7)).wikipediaURL(), kDefaultWikipediaURL);
  // Stripping the slashes leaves an empty address, which selects Wikipedia.
  EXPECT_EQ(NewService("///", std::chrono::seconds(1)).source(), "wikipedia");
}

}  // namespace
}  // namespace quarn::autocomplete
