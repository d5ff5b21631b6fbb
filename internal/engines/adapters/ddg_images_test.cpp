/*
 * Tests the image engine from the outside in. The fixture tests let one fake server play both the
 * token page and the image endpoint, and check the order and content of the requests, the rows,
 * and which failures are soft and which are errors. The plain tests below them call extractVQD and
 * parseDDGImages directly, covering marker and JSON shapes that would be tedious to serve.
 * Handlers choose their answer by the query text, so the query words in the fixture tests are
 * switches as much as searches.
 */
#include "internal/engines/adapters/ddg_images.h"

#include <gtest/gtest.h>

#include "internal/engines/adapters/adapter.h"
#include "internal/engines/adapters/factories.h"
#include "internal/engines/adapters/adapter_test_support.h"
#include "internal/platform/url/values.h"
#include "tests/support/fake_server.h"
#include "tests/support/run_coroutine.h"

namespace quarn::engines::adapters {
namespace {

// The double-quoted marker comes first in the page but must lose to the single-quoted one. The
// expected token contains '/' and '+', so that a missing escape in the second request would show.
constexpr const char* kTokenPage =
    R"(<html><head><script>nrj('/d.js?q=red%20fox&vqd="ignored"');</script>)"
    R"(<script>DDG.deep.initialize('/d.js?q=red+fox&l=wt-wt&vqd='4-12/3+4'&p=1');</script></head></html>)";

// Four entries that should give two rows: the one with an empty "url" and the null are dropped.
// The last entry has an empty "image" and a width of 0, so it tests the fallback to "thumbnail"
// and the empty content.
constexpr const char* kImages = R"J({"query":"red fox","next":"i.js?q=red+fox&s=100","results":[
  {"title":"Fox in snow","url":"https://pics.example/fox","image":"https://img.example/fox.jpg",
   "thumbnail":"https://tse.example/fox.jpg","width":1920,"height":1080,"source":"Bing"},
  {"title":"No address","url":"","image":"https://img.example/x.jpg"},
  null,
  {"title":"Thumb only","url":"https://pics.example/t","image":"","thumbnail":"https://tse.example/t.jpg",
   "width":0,"height":500,"source":""}
]})J";

class DDGImagesTest : public EngineSearchTest {
 protected:
  // The engine copies its base address when it is constructed, so the fake origin has to be set
  // before that.
  DDGImagesTest() {
    env_.endpoints.duckduckgo = fake_.origin();
    engine_ = NewDuckDuckGoImagesEngine(env_);
  }

  Result<contracts::SearchResponse> search(std::string query, std::int64_t pageno = 1) {
    return run(pageRequest(std::move(query), pageno));
  }
};

TEST_F(DDGImagesTest, TokenThenImagesWithReferer) {
  fake_.route("/", FakeResponse::Text(200, kTokenPage, "text/html"));
  fake_.route("/i.js", FakeResponse::Json(kImages));

  auto resp = search("  red fox ", 2);
  ASSERT_TRUE(resp) << resp.error().message();
  auto reqs = fake_.requests();
  // Exactly two requests in this order; the indexes below depend on it.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/");
  EXPECT_EQ(reqs[0].query, "q=red+fox");
  EXPECT_EQ(reqs[0].header.get("User-Agent"), userAgentCompatible());
  EXPECT_FALSE(reqs[0].header.has("Referer"));
  EXPECT_EQ(reqs[1].path, "/i.js");
  // Page 2 shows as s=50, while p stays 1 whatever page is asked for.
  EXPECT_EQ(reqs[1].query, "q=red+fox&kl=wt-wt&l=wt-wt&p=1&s=50&vqd=4-12%2F3%2B4");
  EXPECT_EQ(reqs[1].header.get("User-Agent"), userAgentCompatible());
  EXPECT_EQ(reqs[1].header.get("Referer"), fake_.origin() + "/");

  EXPECT_EQ(resp->Query, "  red fox ");
  ASSERT_EQ(resp->Results.size(), 2u);
  // Counts the rows kept, not the four entries of the answer.
  EXPECT_EQ(resp->NumberOfResults, 2);
  const auto& fox = resp->Results[0];
  EXPECT_EQ(fox.Title, "Fox in snow");
  EXPECT_EQ(fox.URL, "https://pics.example/fox");
  EXPECT_EQ(fox.Thumbnail, "https://img.example/fox.jpg");
  EXPECT_EQ(fox.Content, "1920 × 1080 — Bing");
  EXPECT_EQ(fox.Template, "images");
  EXPECT_EQ(fox.Category, "images");
  EXPECT_EQ(fox.Engine, "ddg_images");
  EXPECT_EQ(fox.Engines, contracts::List<std::string>{"ddg_images"});
  EXPECT_EQ(fox.Score, 0);
  EXPECT_EQ(resp->Results[1].Thumbnail, "https://tse.example/t.jpg");
  EXPECT_EQ(resp->Results[1].Content, "");

  // The image request is the second of a search, so it is the last one recorded, and its offset
  // for page 1 is 0.
  ASSERT_TRUE(search("red fox", 1));
  EXPECT_EQ(url::ParseQuery(fake_.lastRequest().query).values.get("s"), "0");
}

TEST_F(DDGImagesTest, TokenStepFailureIsSoft) {
  fake_.route("/", [](const RecordedRequest& r) {
    // Here vqd= is followed by no quote, so neither marker matches.
    if (r.query == "q=nomarker") return FakeResponse::Text(200, "<html>vqd=none</html>", "text/html");
    // Both markers are present but empty. The empty tokens cause the failure, not the 403, as the
    // 418 page on the next line does yield its token.
    if (r.query == "q=blocked") return FakeResponse::Text(403, "<html>vqd='' vqd=\"\"</html>", "text/html");
    if (r.query == "q=denied") return FakeResponse::Text(418, "<html>vqd='7-7'</html>", "text/html");
    // Reached by "unreachable": the connection closes without an answer, so the first step has no
    // page at all.
    return FakeResponse::Misbehaving(Misbehavior::CloseWithoutAnswer);
  });
  // The image endpoint would answer if asked, so the lack of requests to it shows that the engine
  // stopped after the first step.
  fake_.route("/i.js", FakeResponse::Json(R"({"results":[]})"));

  for (std::string q : {"nomarker", "blocked", "unreachable"}) {
    auto resp = search(q);
    ASSERT_TRUE(resp) << q << ": " << resp.error().message();
    EXPECT_TRUE(resp->Results.empty()) << q;
    EXPECT_EQ(resp->NumberOfResults, 0) << q;
    ASSERT_EQ(resp->UnresponsiveEngines.size(), 1u) << q;
    EXPECT_EQ(resp->UnresponsiveEngines[0], contracts::UnresponsiveEngine("ddg_images", "vqd_fetch_failed")) << q;
    EXPECT_EQ(resp->Query, q);
  }
  // Has to stand before the "denied" search, which makes the first image request of this test and
  // is counted as exactly one below.
  EXPECT_TRUE(fake_.requestsFor("/i.js").empty());

  // The token counts whatever the status of the page that holds it.
  auto denied = search("denied");
  ASSERT_TRUE(denied);
  EXPECT_TRUE(denied->UnresponsiveEngines.empty());
  ASSERT_EQ(fake_.requestsFor("/i.js").size(), 1u);
  EXPECT_EQ(url::ParseQuery(fake_.lastRequest().query).values.get("vqd"), "7-7");
}

// The token step is the same good page for each query here, so what fails is the second step, and
// that must come back as an error instead of an unresponsive engine.
TEST_F(DDGImagesTest, ImageAnswerFailures) {
  fake_.route("/", FakeResponse::Text(200, "vqd='1'", "text/html"));
  fake_.route("/i.js", [](const RecordedRequest& r) {
    std::string q = url::ParseQuery(r.query).values.get("q");
    // The body is far longer than the 16384 bytes allowed for an error answer; the message still
    // gives just the status.
    if (q == "down") return FakeResponse::Text(502, std::string(200000, 'x'));
    // The body is a valid empty answer, so the status alone makes this fail: 201 is not 200.
    if (q == "created") return FakeResponse::Json(R"({"results":[]})", 201);
    if (q == "html") return FakeResponse::Text(200, "<html>try later</html>", "text/html");
    // Digits in a string are not converted to a number.
    if (q == "width") return FakeResponse::Json(R"({"results":[{"url":"u","width":"1920"}]})");
    // A valid answer longer than the body limit, cut there.
    return FakeResponse::Json("{\"results\":[\"" + std::string(3u << 20, 'a') + "\"]}");
  });
  struct Case {
    const char* query;
    const char* error;
  } cases[] = {
      {"down", "ddg_images upstream error: status 502"},
      {"created", "ddg_images upstream error: status 201"},
      // The JSON library's own reason follows the adapter's prefix.
      {"html", "ddg_images JSON parse error: "},
      {"width", "ddg_images JSON parse error: results[0].width: expected integer, got string"},
      {"huge", "ddg_images JSON parse error: answer longer than 2097152 bytes"},
  };
  for (const auto& c : cases) {
    auto resp = search(c.query);
    ASSERT_FALSE(resp) << c.query;
    // An expected text ending in ": " is just the start of the message, as the rest is worded by
    // the JSON library. The other texts are compared in full.
    if (std::string_view(c.error).ends_with(": ")) {
      EXPECT_TRUE(resp.error().message().starts_with(c.error)) << c.query << ": " << resp.error().message();
    } else {
      EXPECT_EQ(resp.error().message(), c.error);
    }
  }
}

TEST(DDGImagesVQD, Markers) {
  // Cases for the token finder. In vqd='abc"def' the double quote ends the token although a single
  // quote opened it, giving abc. Matching is case-sensitive and needs the quote, so neither
  // VQD='upper' nor vqd=plain counts.
  struct Case {
    const char* page;
    const char* token;
  } cases[] = {
      {"x vqd='4-123' y", "4-123"},
      {"x vqd=\"4-5'6\" y", "4-5"},                  // runs to the next quote of either kind
      {"vqd=\"second\" then vqd='first'", "first"},  // the single-quoted marker wins wherever it stands
      {"vqd='' later vqd=\"4-77\"", "4-77"},         // an empty token gives way
      {"vqd='abc\"def'", "abc"},
      {"vqd='to-the-end", "to-the-end"},
      {"vqd='' and vqd=\"\"", ""},
      {"VQD='upper' vqd=plain", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractVQD(c.page), c.token) << c.page;
}

TEST(DDGImagesParse, ContentAndShapes) {
  // Each image is wrapped in a one-entry list. A zero or negative side drops the size together
  // with its dash, and a null "source" reads as empty, so the last case has nothing left to show.
  struct Case {
    const char* image;
    const char* content;
  } cases[] = {
      {R"({"url":"u","width":1920,"height":1080,"source":"Bing"})", "1920 × 1080 — Bing"},
      {R"({"url":"u","width":0,"height":1080,"source":"Bing"})", "Bing"},
      {R"({"url":"u","width":640,"height":480})", "640 × 480"},
      {R"({"url":"u","width":-3,"height":480,"source":null})", ""},
  };
  for (const auto& c : cases) {
    auto resp = parseDDGImages(std::string(R"({"results":[)") + c.image + "]}", "q");
    ASSERT_TRUE(resp) << c.image << ": " << resp.error().message();
    ASSERT_EQ(resp->Results.size(), 1u) << c.image;
    EXPECT_EQ(resp->Results[0].Content, c.content) << c.image;
  }

  // An answer without results is a success, and its list must be present, not merely empty.
  for (const char* body : {"null", "{}", R"({"results":null})"}) {
    auto resp = parseDDGImages(body, "q");
    ASSERT_TRUE(resp) << body;
    EXPECT_TRUE(resp->Results.present() && resp->Results.empty()) << body;
  }
  // One wrong kind for each level: the document, "results", a number with a fraction, a text key,
  // and a list entry. A string entry fails the answer, whereas a null entry is skipped.
  for (const char* body : {"[]", R"({"results":{}})", R"({"results":[{"url":"u","height":1.5}]})",
                           R"({"results":[{"url":7}]})", R"({"results":["x"]})"}) {
    auto resp = parseDDGImages(body, "q");
    ASSERT_FALSE(resp) << body;
    // rfind with position 0 can match at the very start alone, which makes this a test for the
    // prefix.
    EXPECT_EQ(resp.error().message().rfind("ddg_images JSON parse error: ", 0), 0u) << resp.error().message();
  }
}

}  // namespace
}  // namespace quarn::engines::adapters
