// The real binary end to end: searches run through a local engine and the
// upstream instance, both served by fakes on loopback, and come back as
// JSON, CSV, RSS, pages and fragments; the SearXNG-facing routes ("/" with a
// query, "/config", the autocompleter) answer as those clients expect.
// The configuration points every outside address at the fake.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/json/reader.h"
#include "tests/support/cat_summary.h"
#include "tests/process/quarn_with_fake.h"

namespace quarn {
namespace {

using namespace testsupport;

constexpr const char* kSummary = testsupport::kCatSummary;

// An upstream answer with hostile rows and answers given both as bare texts
// and as objects.
constexpr const char* kUpstream = R"J({"query":"cats","number_of_results":4,
  "results":[
    {"url":"https://cats.example/care","title":"Cat care guide","content":"Feeding &amp; grooming","engine":"bing","score":2},
    {"url":"javascript:alert(1)","title":"Script link","content":"x","engine":"google","score":1},
    {"url":"https://tags.example/","title":"&lt;b&gt;not bold&lt;/b&gt;","content":"&lt;script&gt;alert(2)&lt;/script&gt;","engine":"qwant","score":1}
  ],
  "answers":["Cats sleep 16 hours a day",{"answer":"A group of cats is a clowder","engine":"qwant"}],
  "corrections":[],"infoboxes":[],"suggestions":["kittens"],"unresponsive_engines":[]})J";

// A running quarn whose engines and upstream instance are the fake.
class E2ESearchTest : public ::testing::Test {
 protected:
  // The routes are set before the program starts, so it finds the fake ready from its first
  // request. A path without a route answers 404, so an unplanned request gets an error instead of
  // made-up data.
  void SetUp() override {
    fake_.fallback(FakeResponse::Text(404, "no such fixture"));
    fake_.route("/en/api/rest_v1/page/summary/cats", FakeResponse::Json(kSummary));
    fake_.route("/search", FakeResponse::Json(kUpstream));
    // The upstream shape is a pair: the typed text, then the list of suggestions.
    fake_.route("/autocompleter", FakeResponse::Json(R"(["ca",["cats","cat food"]])"));
    quarn_ = std::make_unique<Quarn>(fake_, QuarnOptions());
  }

  HTTPResponse get(const std::string& target, const std::string& headers = "") const {
    return quarn_->get(target, headers);
  }

  // Declared before quarn_ because members are destroyed in reverse order: quarn_ goes first,
  // while the server it was given still exists.
  FakeServer fake_;
  std::unique_ptr<Quarn> quarn_;
};

// One JSON search must show rows from both sources: the Wikipedia summary fetched by the local
// engine and the rows of kUpstream. The requests the fake recorded then show which engine was
// asked where.
TEST_F(E2ESearchTest, JSONMergesTheLocalEngineAndTheUpstreamInstance) {
  auto r = get("/search?q=cats&format=json");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Header(r, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body.back(), '\n');
  auto doc = json::Parse(r.body);
  ASSERT_TRUE(doc) << r.body;

  std::vector<std::string> urls;
  for (const auto& row : *doc->find("results")->if_array()) urls.push_back(*row.find("url")->if_string());
  // A superset is enough, since the upstream answer also has a row with a script address, and this
  // test leaves open what becomes of it in JSON.
  EXPECT_THAT(urls, ::testing::IsSupersetOf(
                        {"https://en.wikipedia.org/wiki/Cat", "https://cats.example/care", "https://tags.example/"}));
  // Both answers survive, the bare text as an answer object.
  std::vector<std::string> answers;
  for (const auto& a : *doc->find("answers")->if_array()) answers.push_back(*a.find("answer")->if_string());
  EXPECT_THAT(answers, ::testing::UnorderedElementsAre("Cats sleep 16 hours a day", "A group of cats is a clowder"));

  // The engines not run here went upstream in one form POST; wikipedia did not.
  auto up = fake_.requestsFor("/search");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].method, "POST");
  EXPECT_THAT(up[0].body, HasSubstr("format=json"));
  EXPECT_THAT(up[0].body, HasSubstr("google"));
  // wikipedia runs locally, so naming it upstream as well would query it twice.
  EXPECT_THAT(up[0].body, Not(HasSubstr("wikipedia")));
  EXPECT_EQ(fake_.requestsFor("/en/api/rest_v1/page/summary/cats").size(), 1u);
}

TEST_F(E2ESearchTest, ResultsPageShowsRowsAndAnswersSafely) {
  // No format is given; the Accept header alone must lead to the HTML page.
  auto r = get("/search?q=cats", "Accept: text/html,application/xhtml+xml\r\n");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Header(r, "Content-Type"), "text/html; charset=utf-8");
  const std::string& page = r.body;
  EXPECT_THAT(page, HasSubstr("<html"));
  EXPECT_THAT(page, HasSubstr("Cat care guide"));
  EXPECT_THAT(page, HasSubstr("https://en.wikipedia.org/wiki/Cat"));
  EXPECT_THAT(page, HasSubstr("Cats sleep 16 hours a day"));
  EXPECT_THAT(page, HasSubstr("A group of cats is a clowder"));
  // A script link is no live link, and references for a tag stay text.
  EXPECT_THAT(page, HasSubstr("Script link"));
  EXPECT_THAT(page, Not(HasSubstr("javascript:alert")));
  EXPECT_THAT(page, Not(HasSubstr("<b>not bold")));
  EXPECT_THAT(page, Not(HasSubstr("<script>alert(2)")));
  // The upstream title arrives already escaped. It must come out escaped once: decoding it would
  // make a live tag, and escaping it again would show the reference itself to the reader.
  EXPECT_THAT(page, HasSubstr("&lt;b&gt;not bold&lt;/b&gt;"));
  EXPECT_THAT(page, HasSubstr("Feeding &amp; grooming"));

  // The HX-Request header turns the same search into a fragment: the rows without the document or
  // the footer, ready to be placed in a page already open.
  auto frag = get("/search?q=cats&format=html", "HX-Request: true\r\n");
  EXPECT_EQ(frag.status, 200);
  EXPECT_THAT(frag.body, HasSubstr("Cat care guide"));
  EXPECT_THAT(frag.body, Not(HasSubstr("<html")));
  EXPECT_THAT(frag.body, Not(HasSubstr("<footer")));
}

TEST_F(E2ESearchTest, FeedsAndTables) {
  // Both formats are checked for the same upstream row, by its address in the CSV and by its title
  // in the feed.
  auto csv = get("/search?q=cats&format=csv");
  EXPECT_EQ(csv.status, 200);
  EXPECT_THAT(Header(csv, "Content-Type"), HasSubstr("text/csv"));
  EXPECT_THAT(csv.body, HasSubstr("https://cats.example/care"));
  auto rss = get("/search?q=cats&format=rss");
  EXPECT_EQ(rss.status, 200);
  EXPECT_THAT(rss.body, HasSubstr("<rss version=\"2.0\""));
  EXPECT_THAT(rss.body, HasSubstr("<title>Cat care guide</title>"));
}

TEST_F(E2ESearchTest, FailingSourcesAreReportedNotFatal) {
  // New routes for the same paths take the place of those from SetUp(), so both sources now fail
  // for a program that is already running.
  fake_.route("/search", FakeResponse::Text(502, "bad gateway"));
  fake_.route("/en/api/rest_v1/page/summary/cats", FakeResponse::Text(500, "oops"));
  auto r = get("/search?q=cats&format=json");
  ASSERT_EQ(r.status, 200);
  auto doc = json::Parse(r.body);
  ASSERT_TRUE(doc) << r.body;
  EXPECT_TRUE(doc->find("results")->if_array()->empty());
  std::map<std::string, std::string> reasons;
  // Each entry is a pair of engine name and reason, for example "upstream" with a text that holds
  // "status 502".
  for (const auto& pair : *doc->find("unresponsive_engines")->if_array())
    reasons[*(*pair.if_array())[0].if_string()] = *(*pair.if_array())[1].if_string();
  // A name that is missing reads as an empty reason, so the check fails instead of crashing.
  EXPECT_THAT(reasons["upstream"], HasSubstr("status 502"));
  EXPECT_THAT(reasons["wikipedia"], HasSubstr("500"));
  // The page says so without failing.
  auto page = get("/search?q=cats&format=html");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("No results found"));
}

TEST_F(E2ESearchTest, SearxngClientRoutes) {
  // A query on "/" is redirected to /search with its query string unchanged. Without a query the
  // home page is served.
  auto root = get("/?q=x&format=json");
  EXPECT_EQ(root.status, 308);
  EXPECT_EQ(Header(root, "Location"), "/search?q=x&format=json");
  auto home = get("/");
  EXPECT_EQ(home.status, 200);
  EXPECT_THAT(home.body, HasSubstr("home-container"));

  auto cfg = get("/config");
  ASSERT_EQ(cfg.status, 200);
  EXPECT_EQ(Header(cfg, "Content-Type"), "application/json; charset=utf-8");
  auto doc = json::Parse(cfg.body);
  ASSERT_TRUE(doc) << cfg.body;
  const auto& engines = *doc->find("engines")->if_array();
  // The list has 15 engines, the disabled ones included; only wikipedia is on in this setup.
  ASSERT_EQ(engines.size(), 15u);
  std::vector<std::string> enabled;
  for (const auto& e : engines)
    if (*e.find("enabled")->if_bool()) enabled.push_back(*e.find("name")->if_string());
  EXPECT_THAT(enabled, ::testing::ElementsAre("wikipedia"));
  EXPECT_EQ(*doc->find("autocomplete")->if_string(), "upstream");
  // The number is compared as text, the way the JSON reader hands it out.
  EXPECT_EQ(*engines[0].find("timeout")->if_number(), "10");

  auto ac = get("/autocompleter?q=ca");
  EXPECT_EQ(ac.status, 200);
  // Only the list of suggestions is passed on; the typed text "ca" is dropped.
  EXPECT_EQ(ac.body, "[\"cats\",\"cat food\"]\n");
  fake_.route("/autocompleter", FakeResponse::Json(R"({"unexpected":true})"));
  // JSON of another shape gives an empty list, while null, tried next, comes through as null.
  EXPECT_EQ(get("/autocompleter?q=ca").body, "[]\n");
  fake_.route("/autocompleter", FakeResponse::Json("null"));
  EXPECT_EQ(get("/autocompleter?q=ca").body, "null\n");
}

}  // namespace
}  // namespace quarn
