/*
 * Tests the Wikipedia adapter through full searches against a local fake server, and its summary
 * reader directly on small JSON texts. The fixture puts the edition code into the request path, so
 * one server can show which edition was chosen. The searches cover the request sent, the row built
 * and the split between empty answers and errors.
 */
#include "internal/engines/adapters/wikipedia.h"

#include <gtest/gtest.h>

#include "internal/engines/adapters/adapter.h"
#include "internal/engines/adapters/factories.h"
#include "internal/engines/adapters/adapter_test_support.h"
#include "internal/platform/text/text.h"
#include "tests/support/fake_server.h"
#include "tests/support/run_coroutine.h"

namespace quarn::engines::adapters {
namespace {

// The display title differs from the plain one so a test can tell which was used; "extra" is a key
// the reader does not look at and must ignore.
constexpr const char* kSummary = R"J({"title":"Foo","description":"A band","titles":{"display":"Foo (band)"},
  "content_urls":{"desktop":{"page":"https://en.wikipedia.org/wiki/Foo"}},"extra":[1,2]})J";

class WikipediaTest : public EngineSearchTest {
 protected:
  // The engine copies the endpoints when it is built, so the template has to be in place before
  // the factory runs.
  WikipediaTest() {
    // A path prefix stands in for the edition's host name.
    env_.endpoints.wikipedia = fake_.origin() + "/{lang}";
    engine_ = NewWikipediaEngine(env_);
  }

  // The default "auto" leads to the "en" edition and to no Accept-Language header.
  Result<contracts::SearchResponse> search(std::string query, std::string language = "auto") {
    return run(pageRequest(std::move(query), 1, std::move(language)));
  }
};

TEST_F(WikipediaTest, SummaryBecomesOneRow) {
  fake_.fallback(FakeResponse::Json(kSummary));
  auto resp = search("New York");
  ASSERT_TRUE(resp) << resp.error().message();
  // A space in a path is written %20, not the '+' of query strings.
  EXPECT_EQ(fake_.lastRequest().path, "/en/api/rest_v1/page/summary/New%20York");
  EXPECT_FALSE(fake_.lastRequest().header.has("Accept-Language"));
  // 27 is the length of the expected beginning; the rest of the header is left unchecked.
  EXPECT_EQ(fake_.lastRequest().header.get("User-Agent").substr(0, 27), "trevoxin-go/0.1 (compatible");
  ASSERT_EQ(resp->Results.size(), 1u);
  const auto& row = resp->Results[0];
  EXPECT_EQ(row.Title, "Foo (band)");
  EXPECT_EQ(row.Content, "A band");
  EXPECT_EQ(row.URL, "https://en.wikipedia.org/wiki/Foo");
  EXPECT_EQ(row.Engine, "wikipedia");
  EXPECT_EQ(row.Category, "general");
  EXPECT_EQ(row.Template, "default.html");
  EXPECT_EQ(resp->NumberOfResults, 1);
  EXPECT_EQ(resp->Query, "New York");
  EXPECT_TRUE(resp->UnresponsiveEngines.present() && resp->UnresponsiveEngines.empty());
}

// Shows that edition and header are decided separately: the edition falls back to "en" for an
// unknown code, a region joined by '_' or upper case, while the header repeats the request's
// language in each case but the empty one.
TEST_F(WikipediaTest, LanguageChoosesEditionAndHeader) {
  fake_.fallback(FakeResponse::Json(kSummary));
  struct Case {
    std::string language, path_prefix, accept_language;
  } cases[] = {
      {"pt-BR", "/pt/", "pt-BR"}, {"xx", "/en/", "xx"}, {"all", "/en/", "all"},
      {"   ", "/en/", "   "},     {"", "/en/", ""},     {"zh_yue", "/zh-yue/", "zh_yue"},
      {"de_DE", "/en/", "de_DE"}, {"DE", "/en/", "DE"},
  };
  for (const auto& c : cases) {
    auto resp = search("AC/DC", c.language);
    ASSERT_TRUE(resp) << c.language;
    auto got = fake_.lastRequest();
    EXPECT_EQ(got.path, c.path_prefix + "api/rest_v1/page/summary/AC%2FDC") << c.language;
    // Surrounding white space of a header value is not part of it on the
    // wire, so a blank language arrives as an empty, present header.
    EXPECT_EQ(got.header.get("Accept-Language"), text::TrimSpace(c.accept_language)) << c.language;
    EXPECT_EQ(got.header.has("Accept-Language"), !c.accept_language.empty()) << c.language;
  }
}

// An unknown title and a summary without a link succeed with no rows, whereas 503 and a body that
// is not JSON fail. The 503 error names only the status, however long the body.
TEST_F(WikipediaTest, StatusesAndShapes) {
  fake_.route("/en/api/rest_v1/page/summary/missing", FakeResponse::Text(404, "nope"));
  fake_.route("/en/api/rest_v1/page/summary/down", FakeResponse::Text(503, std::string(100000, 'x')));
  fake_.route("/en/api/rest_v1/page/summary/nourl", FakeResponse::Json(R"({"title":"Foo"})"));
  fake_.route("/en/api/rest_v1/page/summary/html", FakeResponse::Text(200, "<html>"));
  fake_.route("/en/api/rest_v1/page/summary/plain",
              FakeResponse::Json(R"({"title":"Foo","titles":{"display":""},"content_urls":{"desktop":{"page":"u"}}})"));

  auto missing = search("missing");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->Results.empty());
  auto down = search("down");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "wikipedia upstream error: status 503");
  auto nourl = search("nourl");
  ASSERT_TRUE(nourl);
  EXPECT_TRUE(nourl->Results.empty());
  // Status 200 passes the status check, so this failure comes from the JSON reader.
  EXPECT_FALSE(search("html"));
  auto plain = search("plain");
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->Results.size(), 1u);
  // An empty display title counts as none, so the plain title is used.
  EXPECT_EQ(plain->Results[0].Title, "Foo");
}

TEST(WikipediaParse, WrongTypesFail) {
  EXPECT_FALSE(parseWikipediaSummary(R"({"title":3})"));
  EXPECT_FALSE(parseWikipediaSummary(R"({"content_urls":[]})"));
  EXPECT_FALSE(parseWikipediaSummary("[1]"));
  // A null title is accepted like a missing one, in contrast to the number above.
  auto ok = parseWikipediaSummary(R"({"title":null,"content_urls":{"desktop":{"page":"p"}}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Page, "p");
}

}  // namespace
}  // namespace quarn::engines::adapters
