/*
 * Exercises the Bing parsers and the engine built on them. The BingParse tests hand strings
 * straight to the RSS reader, the JSON reader and the content-type classifier, so they need no
 * server. The BingTest fixture points an engine at a local fake server, then checks the request it
 * sends and how the reply's status and Content-Type decide what happens to the body. Both levels
 * share the feed fixture and kJSON, so a change to either sample shifts expectations in more than
 * one test.
 */
#include "internal/engines/adapters/bing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "internal/engines/adapters/adapter.h"
#include "internal/engines/adapters/factories.h"
#include "internal/engines/adapters/adapter_test_support.h"
#include "tests/support/fake_server.h"
#include "tests/support/run_coroutine.h"

namespace quarn::engines::adapters {
namespace {

// The estimate of 1200 differs from the three rows on purpose of the checks: it shows which number
// becomes NumberOfResults. The second row has an empty address, the third lacks a snippet and
// carries a nested field that has to be skipped, and the text after the closing brace must not
// fail the parse.
constexpr std::string_view kJSON = R"J({"_type":"SearchResponse","webPages":{"totalEstimatedMatches":1200,"value":[
  {"name":"One","url":"https://one.example/","snippet":"<b>kept</b> as is","dateLastCrawled":"2024-03-01T00:00:00Z"},
  {"name":"No address","url":"","snippet":"s"},
  {"name":"Three","url":"https://three.example/","extra":{"deep":[1,2,3]}}]}} trailing bytes)J";

std::string rss(std::string_view items) {
  return "<rss version=\"2.0\"><channel>" + std::string(items) + "</channel></rss>";
}

TEST(BingParse, FixtureFeed) {
  std::string feed = readTestdata("bing/feed.xml");
  ASSERT_FALSE(feed.empty());
  auto resp = parseBingRSS(feed, "solar panels");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Query, "solar panels");
  ASSERT_EQ(resp->Results.size(), 3u);
  // For this feed the count equals the rows, whereas the JSON sample reports its own estimate of
  // 1200 for three rows.
  EXPECT_EQ(resp->NumberOfResults, 3);
  const auto& r = resp->Results;
  EXPECT_EQ(r[0].Title, "Solar panels & inverters \u2013 a guide");
  EXPECT_EQ(*r[0].URL, "https://energy.example/solar?ref=a&b=c");
  EXPECT_EQ(r[0].Content, "How solar panels turn light into power.");
  // Titles are taken as decoded, without removing markup.
  EXPECT_EQ(r[1].Title, "Panels <i>compared</i>");
  EXPECT_EQ(r[1].Content, "Twelve models, tested.");
  EXPECT_EQ(*r[2].URL, "https://gov.example/solar");
  // An item with a link but no title text still becomes a row.
  EXPECT_EQ(r[2].Title, "");
  for (const auto& row : r) {
    EXPECT_EQ(row.Engine, "bing");
    EXPECT_EQ(row.Category, "general");
    EXPECT_EQ(row.Template, "default.html");
    EXPECT_EQ(row.Score, 0);
    EXPECT_EQ(row.Engines.items(), std::vector<std::string>{"bing"});
  }
  // The list must be set and empty; an absent list would fail present().
  EXPECT_TRUE(resp->Suggestions.present() && resp->Suggestions.empty());
}

// Every body here must parse without error, and comparing titles also shows which items became
// rows. An item needs a link of its own: the one holding just atom:link is dropped, while the one
// with a link and no title gives a row titled "". Text inside child elements is left out, so
// "a<b>bold</b>c" reads as "ac".
TEST(BingParse, RSSShapes) {
  struct Case {
    std::string name, body;
    std::vector<std::string> titles;
  } cases[] = {
      {"empty channel", "<rss><channel/></rss>", {}},
      {"no channel", "<rss/>", {}},
      {"items outside a channel", "<rss><item><title>x</title><link>l</link></item></rss>", {}},
      {"nested item ignored", rss("<x><item><title>x</title><link>l</link></item></x>"), {}},
      {"last field wins", rss("<item><title>a</title><title>b</title><link>l</link></item>"), {"b"}},
      {"direct text only", rss("<item><title>a<b>bold</b>c</title><link>l</link></item>"), {"ac"}},
      {"prefixed field is another element",
       "<rss xmlns:atom=\"http://www.w3.org/2005/Atom\"><channel><item><atom:link>x</atom:link><title>t</title>"
       "</item></channel></rss>",
       {}},
      {"feed in a default namespace",
       "<rss xmlns=\"http://example.org/rss\" xmlns:atom=\"http://www.w3.org/2005/Atom\"><channel><item>"
       "<title>t</title><link>l</link><atom:link>x</atom:link></item></channel></rss>",
       {"t"}},
      {"attributes and comments",
       rss("<item a='1' b=\"&amp;\"><!-- c --><title x=\"y\">t<?pi x?></title><link >l</link ></item>"),
       {"t"}},
      {"doctype and bom", "\xEF\xBB\xBF<!DOCTYPE rss [<!ENTITY x \"y\">]>" + rss("<item><link>l</link></item>"), {""}},
      {"character references", rss("<item><title>&#65;&#x42;&#x1F600;</title><link>l</link></item>"), {"AB\U0001F600"}},
  };
  for (const auto& c : cases) {
    auto resp = parseBingRSS(c.body, "q");
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().message();
    std::vector<std::string> titles;
    for (const auto& r : resp->Results) titles.push_back(r.Title);
    EXPECT_EQ(titles, c.titles) << c.name;
  }
}

// Two kinds of failure are told apart. A readable document with another root gets a message naming
// both elements. Broken XML gets the syntax prefix: an empty body, a cut title, a mismatched end
// tag, an undefined entity, a byte that is not UTF-8, or a second root after the feed.
TEST(BingParse, MalformedXML) {
  auto html = parseBingRSS("<!DOCTYPE html><html><body>captcha</body></html>", "q");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().message(), "bing RSS parse error: expected element type <rss> but have <html>");
  // The reader's own reasons follow the prefix.
  for (std::string bad : {std::string(), std::string("<rss><channel><item>\n<title>cut"),
                          std::string("<rss><channel></item></rss>"), rss("<item><title>&nbsp;</title></item>"),
                          rss("<item><title>caf\xE9</title></item>"), rss("<item><link>l</link></item>") + "<rss/>"}) {
    auto resp = parseBingRSS(bad, "q");
    ASSERT_FALSE(resp) << bad;
    // Searching backwards from position 0 can match at the start alone, so a result of 0 means
    // "begins with" and leaves the line number and reason free.
    EXPECT_EQ(resp.error().message().rfind("bing RSS parse error: XML syntax error on line ", 0), 0u)
        << resp.error().message();
  }
}

// No time is measured: the parsers pass by coming back with a result. A million open elements
// would exhaust the stack of a reader that recursed once per level without a limit.
TEST(BingParse, HostileBodiesEndQuickly) {
  std::string deep = "<rss>";
  for (int i = 0; i < 1000000; ++i) deep += "<a>";
  auto nested = parseBingRSS(deep, "q");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message().rfind("bing RSS parse error: ", 0), 0u);

  // Eight mebibytes of noise computed from the index, so the bytes are the same on every run. Both
  // readers must refuse it.
  std::string noise(8 << 20, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 7);
  EXPECT_FALSE(parseBingRSS(noise, "q"));
  EXPECT_FALSE(parseBingJSON(noise, "q"));

  // The 20000 items share one link and still give 20000 rows, so the RSS reader neither removes
  // repeats nor cuts the list at this size.
  std::string wide = "<rss><channel>";
  for (int i = 0; i < 20000; ++i) wide += "<item><link>https://a.example/</link></item>";
  wide += "</channel></rss>";
  auto many = parseBingRSS(wide, "q");
  ASSERT_TRUE(many);
  EXPECT_EQ(many->Results.size(), 20000u);

  // This is 1048576 arrays opened one inside the other, the JSON counterpart of the deep XML
  // above.
  std::string arrays(1 << 20, '[');
  EXPECT_FALSE(parseBingJSON(arrays, "q"));
}

TEST(BingParse, JSON) {
  auto resp = parseBingJSON(kJSON, "q");
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_EQ(resp->Results.size(), 3u);
  EXPECT_EQ(resp->NumberOfResults, 1200);
  EXPECT_EQ(resp->Results[0].Title, "One");
  EXPECT_EQ(resp->Results[0].Content, "<b>kept</b> as is");
  EXPECT_EQ(*resp->Results[0].URL, "https://one.example/");
  // A JSON row with an empty address is kept.
  EXPECT_EQ(*resp->Results[1].URL, "");
  EXPECT_EQ(resp->Results[2].Content, "");

  // Missing and null values read as empty at each level tried. Even a null inside the array counts
  // as a row, so [null,{"name":null}] gives 2 rows. The count comes from the estimate and does not
  // fall back to the rows: that case expects 0, and an estimate of 5 without a value list expects
  // 5 with no rows.
  struct Case {
    std::string body;
    std::size_t rows;
    std::int64_t count;
  } ok[] = {
      {"{}", 0, 0},
      {"null", 0, 0},
      {R"({"webPages":null})", 0, 0},
      {R"({"webPages":{"value":[null,{"name":null}]}})", 2, 0},
      {R"({"webPages":{"totalEstimatedMatches":5}})", 0, 5},
  };
  for (const auto& c : ok) {
    auto r = parseBingJSON(c.body, "q");
    ASSERT_TRUE(r) << c.body << ": " << r.error().message();
    EXPECT_EQ(r->Results.size(), c.rows) << c.body;
    EXPECT_EQ(r->NumberOfResults, c.count) << c.body;
  }
  // A value of the wrong type fails the whole body, unlike null above. One row with a numeric url
  // is enough, and the estimate must be a whole number: 1.5 and the string "7" are both refused.
  for (std::string bad :
       {"", "{", "[1]", R"({"webPages":[]})", R"({"webPages":{"value":{}}})", R"({"webPages":{"value":[1]}})",
        R"({"webPages":{"value":[{"url":5}]}})", R"({"webPages":{"totalEstimatedMatches":1.5}})",
        R"({"webPages":{"totalEstimatedMatches":"7"}})"}) {
    auto r = parseBingJSON(bad, "q");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message().rfind("bing JSON parse error: ", 0), 0u) << r.error().message();
  }
}

// The JSON check wins when a type names both formats, as "application/json+xml" shows. Matching is
// case-sensitive, so "application/XML" counts as Blocked, and so does an empty type.
TEST(BingParse, BodyKindByContentType) {
  struct Case {
    std::string type;
    BingBodyKind kind;
  } cases[] = {
      {"application/rss+xml; charset=utf-8", BingBodyKind::RSS},
      {"text/xml", BingBodyKind::RSS},
      {"application/json; charset=utf-8", BingBodyKind::JSON},
      {"application/json+xml", BingBodyKind::JSON},
      {"text/html; charset=utf-8", BingBodyKind::Blocked},
      {"", BingBodyKind::Blocked},
      {"application/XML", BingBodyKind::Blocked},
  };
  for (const auto& c : cases) EXPECT_EQ(bingBodyKind(c.type), c.kind) << c.type;
}

class BingTest : public EngineSearchTest {
 protected:
  // The endpoint is set before the engine is built, so the engine is created with the fake
  // server's address.
  BingTest() {
    env_.endpoints.bing = fake_.origin();
    engine_ = NewBingEngine(env_);
  }

  Result<contracts::SearchResponse> search(std::string query, std::int64_t pageno = 1) {
    // The fixed "de" and 2 leave no trace in the queries expected below.
    return run(pageRequest(std::move(query), pageno, "de", 2));
  }
};

TEST_F(BingTest, RequestAndReaders) {
  fake_.route("/search", FakeResponse::Text(200, readTestdata("bing/feed.xml"), "application/rss+xml; charset=utf-8"));
  auto resp = search("solar panels?", 1);
  ASSERT_TRUE(resp) << resp.error().message();
  auto got = fake_.lastRequest();
  EXPECT_EQ(got.path, "/search");
  // The space becomes "+" and the question mark "%3F", while the response further down still
  // echoes the query unescaped.
  EXPECT_EQ(got.query, "q=solar+panels%3F&count=10&offset=0&format=rss");
  EXPECT_EQ(got.header.get("User-Agent"), "quarn/0.1 (compatible; +https://github.com/quarn/quarn)");
  EXPECT_FALSE(got.header.has("Cookie"));
  EXPECT_FALSE(got.header.has("Accept-Language"));
  EXPECT_EQ(resp->Results.size(), 3u);
  EXPECT_EQ(resp->Query, "solar panels?");

  ASSERT_TRUE(search("solar", 2));
  // Page 2 starts at (2 - 1) * 10 = 10; count stays 10.
  EXPECT_EQ(fake_.lastRequest().query, "q=solar&count=10&offset=10&format=rss");

  // The request still asks for format=rss, but the reader follows the type of the reply, so a JSON
  // answer is read as JSON.
  fake_.route("/search", FakeResponse::Json(std::string(kJSON)));
  auto json = search("solar");
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_EQ(json->NumberOfResults, 1200);
  EXPECT_EQ(json->Results.size(), 3u);

  // An XML type sends this page to the RSS reader, so it ends as a parse error and not as a
  // bot-detection result.
  fake_.route("/search", FakeResponse::Text(200, "<html><title>x</title></html>", "text/xml"));
  auto wrongRoot = search("solar");
  ASSERT_FALSE(wrongRoot);
  EXPECT_EQ(wrongRoot.error().message(), "bing RSS parse error: expected element type <rss> but have <html>");
}

// A reply of the Blocked kind is a successful, empty response that lists the engine as
// unresponsive. A bad status or an unreadable feed is an error instead.
TEST_F(BingTest, BotDetectionAndStatuses) {
  // This reply holds a valid feed but sets no Content-Type. It must still count as blocked, which
  // shows that the body is not inspected to guess its kind.
  FakeResponse untyped;
  untyped.body = readTestdata("bing/feed.xml");
  for (const auto& page : {FakeResponse::Text(200, "<html>verify you are human</html>", "text/html"), untyped}) {
    fake_.route("/search", page);
    auto resp = search("solar");
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_TRUE(resp->Results.empty());
    ASSERT_EQ(resp->UnresponsiveEngines.size(), 1u);
    EXPECT_EQ(resp->UnresponsiveEngines[0], (contracts::UnresponsiveEngine{"bing", "blocked by bot detection"}));
    EXPECT_EQ(resp->Query, "solar");
  }

  // The status decides before the RSS type is looked at, and the message carries none of the 50000
  // body bytes.
  fake_.route("/search", FakeResponse::Text(500, std::string(50000, 'e'), "application/rss+xml"));
  auto down = search("solar");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "bing upstream error: status 500");

  FakeResponse huge;
  huge.header.set("Content-Type", "application/rss+xml");
  // The 10485760 generated bytes must surface as an RSS parse error.
  huge.generated_body_size = 10u << 20;
  fake_.route("/search", huge);
  auto big = search("solar");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message().rfind("bing RSS parse error: ", 0), 0u);
}

}  // namespace
}  // namespace quarn::engines::adapters
