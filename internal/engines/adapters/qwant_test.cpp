/*
 * Checks the Qwant engine from its helper functions up to whole searches. The first tests call the
 * locale, JSON, link and page readers directly, on small tables and saved answers. The QwantTest
 * cases then run the engine against a fake server, where build must come before search because it
 * creates the engine for the chosen mode. Several tables contrast the two modes, which differ in
 * path, in parameters and in which failures are soft.
 */
#include "internal/engines/adapters/qwant.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/engines/adapters/factories.h"
#include "internal/engines/adapters/adapter_test_support.h"
#include "internal/engines/adapters/adapter.h"
#include "internal/platform/url/values.h"
#include "tests/support/fake_server.h"
#include "tests/support/run_coroutine.h"

namespace quarn::engines::adapters {
namespace {

// Reduces a result to the three compared texts. The equality and stream operators let one
// EXPECT_EQ compare a whole list and print readable rows when it fails.
struct Row {
  std::string title, content, url;
  friend bool operator==(const Row&, const Row&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "{" << r.title << " | " << r.content << " | " << r.url << "}";
  }
};

std::vector<Row> rowsOf(const std::vector<contracts::MainResult>& results) {
  std::vector<Row> out;
  for (const auto& r : results) out.push_back({r.Title, r.Content, r.URL.value_or("<absent>")});
  return out;
}

// Blanks are trimmed before the check for "auto", but case counts: "AUTO" is taken as a language
// and gives auto_US. Everything after the first separator is upper-cased, so zh-hant-tw becomes
// zh_HANT_TW, and an empty region as in "de-" falls back to US.
TEST(QwantShared, Locale) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "en_US"},      {"auto", "en_US"},  {"  auto ", "en_US"}, {"AUTO", "auto_US"},
      {"de", "de_US"},    {"en-gb", "en_GB"}, {"pt_br", "pt_BR"},   {"all", "all_US"},
      {"FR-ca", "fr_CA"}, {"de-", "de_US"},   {"de-AT", "de_AT"},   {"zh-hant-tw", "zh_HANT_TW"},
  };
  for (const auto& c : cases) EXPECT_EQ(qwantLocale(c.in), c.want) << c.in;
}

TEST(QwantShared, LenientJSONReaders) {
  auto doc = boost::json::parse(R"({"s":"text","n":1,"z":null,"o":{"a":1},"l":[1,"x",{}]})").as_object();
  EXPECT_EQ(toString(doc.if_contains("s")), "text");
  EXPECT_EQ(toString(doc.if_contains("n")), "");
  EXPECT_EQ(toString(doc.if_contains("z")), "");
  EXPECT_EQ(toString(doc.if_contains("missing")), "");
  EXPECT_EQ(toString(doc.at("o")), "");
  EXPECT_EQ(toSlice(doc.if_contains("l")).size(), 3u);
  ASSERT_EQ(toSlice(doc.if_contains("o")).size(), 1u);
  // Compares pointers, not contents: the single element must be the object inside `doc`, not a
  // copy.
  EXPECT_EQ(toSlice(doc.if_contains("o"))[0], doc.if_contains("o"));
  EXPECT_TRUE(toSlice(doc.if_contains("s")).empty());
  EXPECT_TRUE(toSlice(doc.if_contains("z")).empty());
  EXPECT_TRUE(toSlice(nullptr).empty());
}

TEST(QwantShared, LinkFilters) {
  struct Case {
    std::string address;
    bool internal, sponsored;
  } cases[] = {
      {"https://qwant.com/", true, false},
      {"https://www.qwant.com/?q=x", true, false},
      {"https://about.QWANT.com:443/privacy", true, false},
      {"https://notqwant.com/", false, false},
      {"https://qwant.com.example/", false, false},
      {"https://doubleclick.net/c", false, true},
      {"https://WWW.doubleclick.net/c", false, true},
      {"https://ad.doubleclick.net/c", false, false},
      {"https://example.com/?from=QWANT-TOOL", false, true},
      {"https://example.com/", false, false},
      {"http://[::1", false, false},
      {"not a url at all", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isQwantInternalURL(c.address), c.internal) << c.address;
    EXPECT_EQ(isKnownSponsoredURL(c.address), c.sponsored) << c.address;
  }
  for (std::string_view t : {"Search", " privacy ", "Discover", "Better web", "QWANT search", "Discover the service",
                             "Get 20GB of free storage", "get 20gb of free storage today"}) {
    EXPECT_TRUE(isLikelyNavTitle(t)) << t;
  }
  // A navigation word at the start is not enough: "privacy" alone is a navigation title, but
  // "Privacy policy of Example" can head a genuine result.
  for (std::string_view t : {"Privacy policy of Example", "search engines", "20gb", ""}) {
    EXPECT_FALSE(isLikelyNavTitle(t)) << t;
  }
}

TEST(QwantWebAPI, FixtureRows) {
  auto parsed = parseQwantWebAPI(readTestdata("qwant/web.json"));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_FALSE(parsed->apiError);
  EXPECT_EQ(rowsOf(parsed->results), (std::vector<Row>{
                                         {"Untyped row", "read as a web row", "https://untyped.example/"},
                                         {"One", "First", "https://one.example/"},
                                         {"", "", "https://nulltitle.example/"},
                                         {"Single", "items as one object", "https://single.example/"},
                                     }));
  const auto& r = parsed->results[0];
  EXPECT_EQ(r.Engine, "qwant");
  EXPECT_EQ(r.Template, "default.html");
  EXPECT_EQ(r.Category, "general");
  EXPECT_EQ(r.Score, 0);
  EXPECT_FALSE(r.Pubdate);
  EXPECT_EQ(r.Thumbnail, "");
}

// `apiError` marks an answer that parsed but reported no success, so `ok` is true there; a missing
// or numeric status counts the same as "error". Once the status is "success", path steps of the
// wrong kind give zero rows without a failure.
TEST(QwantWebAPI, Shapes) {
  struct Case {
    std::string body;
    bool ok, apiError;
    std::size_t rows;
  } cases[] = {
      {R"({"status":"error","data":{"error_code":24}})", true, true, 0},
      {R"({"data":{}})", true, true, 0},
      {R"({"status":1})", true, true, 0},
      {"null", true, true, 0},
      {R"({"status":"success"})", true, false, 0},
      {R"({"status":"success","data":{"result":[]}})", true, false, 0},
      {R"({"status":"success","data":{"result":{"items":{"mainline":{"items":[{"url":"u"}]}}}}})", true, false, 1},
      {R"({"status":"success","data":{"result":{"items":{"mainline":"x"}}}})", true, false, 0},
      {"[]", false, false, 0},
      {R"({"status":"success","data":)", false, false, 0},
      {"\x89PNG\r\n", false, false, 0},
  };
  for (const auto& c : cases) {
    auto parsed = parseQwantWebAPI(c.body);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.body;
    if (!parsed) continue;
    EXPECT_EQ(parsed->apiError, c.apiError) << c.body;
    EXPECT_EQ(parsed->results.size(), c.rows) << c.body;
  }
}

TEST(QwantLite, FixtureTwoPassesShareTakenAddresses) {
  auto rows = parseQwantLite(readTestdata("qwant/lite.html"));
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rowsOf(*rows), (std::vector<Row>{
                               // pass 1: displayed addresses; the advertisement and the repeat are skipped
                               {"Result & A", "Snippet A", "https://a.example/page"},
                               {"Result B", "Snippet B", "https://b.example/loose"},
                               // pass 2: the result links already taken by pass 1 give nothing again
                               {"Video without address", "Found by the second pass", "https://video.example/v"},
                               {"Canvas link", "canvas is no nav", "https://canvas.example/"},
                               {"Extra link", "Extra paragraph", "https://extra.example/x"},
                               {"Span content", "from a span", "https://span.example/"},
                           }));
  for (const auto& r : *rows) {
    EXPECT_EQ(r.Engine, "qwant");
    EXPECT_EQ(r.Template, "default.html");
  }
}

// A page with `articles` structured results and `links` plain list links.
std::string litePage(int articles, int links) {
  std::string page = "<html><body><section>";
  for (int i = 0; i < articles; ++i) {
    // Heading link and displayed address are the same, and each number gives its own host, so no
    // result is dropped as a repeat.
    std::string u = "https://r" + std::to_string(i) + ".example/";
    page += "<article><h2><a href=\"" + u + "\">R" + std::to_string(i) + "</a></h2><span class=\"url partner\">" + u +
            "</span></article>";
  }
  page += "</section><ul>";
  for (int i = 0; i < links; ++i) {
    page += "<li><a href=\"https://l" + std::to_string(i) + ".example/\">L" + std::to_string(i) + "</a></li>";
  }
  return page + "</ul></body></html>";
}

// Twenty limits the second pass alone. With 18 articles and 5 links only 2 links are added, 20
// articles leave no room, and 25 articles are all kept.
TEST(QwantLite, SecondPassStopsAtTwenty) {
  struct Case {
    int articles, links;
    std::size_t want;
  } cases[] = {{0, 30, 20}, {18, 5, 20}, {20, 5, 20}, {25, 5, 25}, {3, 2, 5}};
  for (const auto& c : cases) {
    auto rows = parseQwantLite(litePage(c.articles, c.links));
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), c.want) << c.articles << " articles, " << c.links << " links";
  }
}

TEST(QwantLite, HostilePagesGiveBoundedAnswers) {
  std::string nested;
  // This opens 200000 elements and closes none, so a reader that recursed once per level would
  // risk running out of stack.
  for (int i = 0; i < 100000; ++i) nested += "<article><div>";
  nested += "<a href=\"https://deep.example/\">deep</a>";
  std::string chain;  // every element's text holds everything after it
  // The outermost span holds all 2000 pieces, 30 + 360 + 4500 + 6000 = 10890 bytes of text, more
  // than the 8192 allowed for an address below.
  for (int i = 0; i < 2000; ++i) chain += "<article><span class=\"url partner\">u" + std::to_string(i) + " ";
  std::string noise;
  // 7919 is odd, so the low byte runs through all 256 values before repeating, zero bytes, control
  // codes and invalid UTF-8 included.
  for (unsigned i = 0; i < 500000; ++i) noise += static_cast<char>((i * 7919u) & 0xFFu);
  for (const std::string* page : {&nested, &chain, &noise}) {
    auto rows = parseQwantLite(*page);
    ASSERT_TRUE(rows);
    EXPECT_LE(rows->size(), 2000u);
    for (const auto& r : *rows) EXPECT_LE(r.URL->size(), 8192u);
  }
}

class QwantTest : public EngineSearchTest {
 protected:
  // Fills env_ completely before calling the factory and replaces engine_ on each call, so one
  // test can go through several modes. The "/api" and "/lite" prefixes tell the recorded requests
  // of the modes apart.
  void build(std::string category, int perPage = 10) {
    env_.endpoints.qwant_api = fake_.origin() + "/api";
    env_.endpoints.qwant_lite = fake_.origin() + "/lite";
    env_.qwantCategory = std::move(category);
    env_.qwantResultsPerPage = perPage;
    engine_ = NewQwantEngine(env_);
  }

  // The last argument, "day", goes with every search made here, yet it shows up in none of the
  // query strings expected by RequestParameters, so those cases also show that it is not sent.
  Result<contracts::SearchResponse> search(std::string query, std::int64_t pageno = 1, std::string language = "auto",
                                           int safe = 0) {
    return run(pageRequest(std::move(query), pageno, std::move(language), safe, "day"));
  }
};

// The mode is trimmed and compared without regard to case, so " WEB-LITE" reaches the lite page,
// and an empty mode means web.
TEST_F(QwantTest, ModeChoosesSource) {
  fake_.route("/api/v3/search/web", FakeResponse::Json(readTestdata("qwant/web.json")));
  fake_.route("/lite/", FakeResponse::Text(200, readTestdata("qwant/lite.html"), "text/html"));
  struct Case {
    std::string mode, path;
    std::size_t rows;
  } cases[] = {{"web-lite", "/lite/", 6},
               {"web", "/api/v3/search/web", 4},
               {"Web ", "/api/v3/search/web", 4},
               {"", "/api/v3/search/web", 4},
               {" WEB-LITE", "/lite/", 6}};
  for (const auto& c : cases) {
    build(c.mode);
    auto resp = search("rust traits");
    ASSERT_TRUE(resp) << c.mode << ": " << resp.error().message();
    EXPECT_EQ(fake_.lastRequest().path, c.path) << c.mode;
    EXPECT_EQ(fake_.lastRequest().header.get("User-Agent"), userAgentCompatible());
    EXPECT_EQ(resp->Results.size(), c.rows) << c.mode;
    EXPECT_EQ(resp->NumberOfResults, static_cast<std::int64_t>(c.rows));
    EXPECT_TRUE(resp->UnresponsiveEngines.empty());
  }
  // Emptied so that the count at the end proves an unknown mode is answered without any request.
  fake_.clearRequests();
  build("images");
  auto unknown = search("rust");
  ASSERT_TRUE(unknown);
  ASSERT_EQ(unknown->UnresponsiveEngines.size(), 1u);
  EXPECT_EQ(unknown->UnresponsiveEngines[0], (contracts::UnresponsiveEngine{"qwant", "unknown_qwant_mode"}));
  EXPECT_EQ(fake_.requestCount(), 0u);
}

// Web mode turns pages into offsets: page 3 at 10 rows gives 20, and a page size of 0 falls back
// to 10. For the largest page number the product would overflow, so the offset stops at
// 9223372036854775807. Lite mode sends the page number itself and a lower-cased locale, with the
// language part repeated in `l`.
TEST_F(QwantTest, RequestParameters) {
  fake_.fallback(FakeResponse::Json(R"({"status":"success"})"));
  struct Case {
    std::string mode;
    int perPage;
    std::int64_t pageno;
    std::string language;
    int safe;
    std::string query;
  } cases[] = {
      {"web", 10, 1, "auto", 0, "count=10&llm=false&locale=en_US&offset=0&q=a+%26+b+&safesearch=0&tgp=3"},
      {"web", 10, 3, "en-gb", 2, "count=10&llm=false&locale=en_GB&offset=20&q=a+%26+b+&safesearch=2&tgp=3"},
      {"web", 0, 2, "de", 1, "count=10&llm=false&locale=de_US&offset=10&q=a+%26+b+&safesearch=1&tgp=3"},
      {"web", 10, INT64_MAX, "auto", 0,
       "count=10&llm=false&locale=en_US&offset=9223372036854775807&q=a+%26+b+&safesearch=0&tgp=3"},
      {"web-lite", 10, 1, "auto", 0, "l=en&locale=en_us&p=1&q=a+%26+b+&s=0"},
      {"web-lite", 10, 4, "pt_br", 2, "l=pt&locale=pt_br&p=4&q=a+%26+b+&s=2"},
  };
  for (const auto& c : cases) {
    build(c.mode, c.perPage);
    ASSERT_TRUE(search("a & b ", c.pageno, c.language, c.safe));
    EXPECT_EQ(fake_.lastRequest().query, c.query) << c.mode << " page " << c.pageno;
  }
}

// The same 403 is a soft failure in web mode and an error in lite mode. A challenge page sent with
// status 200 depends on the reader: web mode fails because it is not JSON, while lite mode finds
// no links and returns an empty response.
TEST_F(QwantTest, StatusesAndSoftFailures) {
  // Captures status and body by value, because the returned function runs after this lambda's
  // parameters are gone.
  auto answer = [](int status, std::string body) {
    return [status, body](const RecordedRequest&) { return FakeResponse::Json(body, status); };
  };
  struct Case {
    std::string mode;
    int status;
    std::string body;
    std::string error;   // empty: no error
    std::string reason;  // the soft failure, when no error
  } cases[] = {
      {"web", 403, "blocked", "", "captcha_or_js_block"},
      {"web", 500, std::string(40000, 'x'), "qwant upstream error: status 500", ""},
      {"web", 200, R"({"status":"error"})", "", "api_error"},
      {"web", 202, R"({"status":"success"})", "", ""},
      {"web", 200, "<html>challenge</html>", "?", ""},
      {"web-lite", 403, "blocked", "qwant lite upstream error: status 403", ""},
      {"web-lite", 503, "", "qwant lite upstream error: status 503", ""},
      {"web-lite", 200, "<html><body>Please verify you are human</body></html>", "", ""},
  };
  for (const auto& c : cases) {
    fake_.fallback(answer(c.status, c.body));
    build(c.mode);
    auto resp = search("rust");
    std::string label = c.mode + " " + std::to_string(c.status);
    if (!c.error.empty()) {
      ASSERT_FALSE(resp) << label;
      // "?" asks only for some error, leaving its text open.
      if (c.error != "?") {
        EXPECT_EQ(resp.error().message(), c.error) << label;
      }
      continue;
    }
    ASSERT_TRUE(resp) << label << ": " << resp.error().message();
    EXPECT_TRUE(resp->Results.empty()) << label;
    if (c.reason.empty()) {
      EXPECT_TRUE(resp->UnresponsiveEngines.empty()) << label;
    } else {
      ASSERT_EQ(resp->UnresponsiveEngines.size(), 1u) << label;
      EXPECT_EQ(resp->UnresponsiveEngines[0], (contracts::UnresponsiveEngine{"qwant", c.reason})) << label;
    }
  }
}

TEST_F(QwantTest, LargeAnswersAreBounded) {
  fake_.route("/api/v3/search/web", [](const RecordedRequest&) {
    // Valid JSON longer than the limit: the cut answer is refused.
    std::string body = R"({"status":"success","pad":")" + std::string(3u << 20, 'x') + "\"}";
    return FakeResponse::Json(body);
  });
  fake_.route("/lite/", [](const RecordedRequest&) {
    FakeResponse r = FakeResponse::Text(200, "", "text/html");
    // A page of 10485760 bytes. Unlike the oversized JSON above, it must give a successful
    // response without rows, not an error.
    r.generated_body_size = 10u << 20;
    return r;
  });
  build("web");
  auto api = search("rust");
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().message(), "qwant answer longer than 2097152 bytes");
  build("web-lite");
  auto lite = search("rust");
  ASSERT_TRUE(lite) << lite.error().message();
  EXPECT_TRUE(lite->Results.empty());
}

}  // namespace
}  // namespace quarn::engines::adapters
