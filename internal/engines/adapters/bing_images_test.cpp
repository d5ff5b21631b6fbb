/*
 * Checks the Bing image engine through the fake server and its feed reader on its own. The search
 * tests cover the request sent, the rows made from a fixture feed, and how bad statuses and bodies
 * are reported. The parse test goes through small documents to fix which shapes count as a feed
 * and which fail. Failures are mostly compared by the prefix of their message, because the rest is
 * the XML reader's own wording.
 */
#include "internal/engines/adapters/bing_images.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/engines/adapters/adapter.h"
#include "internal/engines/adapters/factories.h"
#include "internal/engines/adapters/adapter_test_support.h"
#include "internal/platform/url/values.h"
#include "tests/support/fake_server.h"
#include "tests/support/run_coroutine.h"

namespace quarn::engines::adapters {
namespace {

FakeResponse rss(std::string body, int status = 200) {
  return FakeResponse::Text(status, std::move(body), "application/rss+xml; charset=utf-8");
}

class BingImagesTest : public EngineSearchTest {
 protected:
  // The engine copies the endpoint when it is built, so the fake server's origin must be in place
  // first.
  BingImagesTest() {
    env_.endpoints.bing = fake_.origin();
    engine_ = NewBingImagesEngine(env_);
  }

  Result<contracts::SearchResponse> search(std::string query, std::int64_t pageno = 1) {
    return run(pageRequest(std::move(query), pageno));
  }
};

TEST_F(BingImagesTest, FeedItemsBecomeImageRows) {
  std::string feed = readTestdata("bing_images/feed.xml");
  ASSERT_FALSE(feed.empty());
  fake_.route("/images/search", rss(feed));

  auto resp = search("  red fox ");
  ASSERT_TRUE(resp) << resp.error().message();
  auto got = fake_.lastRequest();
  EXPECT_EQ(got.query, "q=red+fox&count=10&offset=0&format=rss");
  EXPECT_EQ(got.header.get("User-Agent"), userAgentCompatible());
  // The query sent upstream is trimmed, but the response repeats it as typed.
  EXPECT_EQ(resp->Query, "  red fox ");

  ASSERT_EQ(resp->Results.size(), 3u);
  EXPECT_EQ(resp->NumberOfResults, 3);
  const auto& fox = resp->Results[0];
  EXPECT_EQ(fox.Title, "Red fox in the snow");
  EXPECT_EQ(fox.URL, "https://photos.example/fox.html");
  EXPECT_EQ(fox.Thumbnail, "https://tse.example/th?id=1&w=200");
  EXPECT_EQ(fox.Content, "A fox &amp; its den");  // the feed's text, no entity decoded
  EXPECT_EQ(fox.Template, "images");
  EXPECT_EQ(fox.Category, "images");
  EXPECT_EQ(fox.Engine, "bing_images");
  EXPECT_EQ(fox.Engines, contracts::List<std::string>{"bing_images"});
  EXPECT_EQ(fox.Score, 0);
  EXPECT_FALSE(fox.Pubdate);

  // A single-quoted source runs to the next double quote.
  EXPECT_EQ(resp->Results[1].Thumbnail, "https://tse.example/th?id=2' alt=");
  EXPECT_EQ(resp->Results[1].Content, "Quoted");
  EXPECT_EQ(resp->Results[2].Title, "");
  EXPECT_EQ(resp->Results[2].Thumbnail, "");
  EXPECT_EQ(resp->Results[2].Content, "Only text, no image");

  // The second page moves the offset by one page of ten.
  ASSERT_TRUE(search("red fox", 2));
  EXPECT_EQ(fake_.lastRequest().query, "q=red+fox&count=10&offset=10&format=rss");
}

TEST_F(BingImagesTest, StatusesAndHostileBodies) {
  // One handler serves every case and picks the answer by the decoded q parameter, so each search
  // below names the behaviour it wants. A word it does not know, such as "huge", gets the
  // oversized body at the end.
  fake_.route("/images/search", [](const RecordedRequest& r) {
    std::string q = url::ParseQuery(r.query).values.get("q");
    if (q == "down") return rss(std::string(100000, 'x'), 500);
    if (q == "created") return rss("<rss><channel/></rss>", 201);
    if (q == "captcha") return FakeResponse::Text(200, "<!DOCTYPE html><html><body>verify</body></html>", "text/html");
    if (q == "nested") return rss("<rss>" + std::string(200000, '<') + "a>");
    // The title is opened and followed by 100000 nested elements that are never closed; the reader
    // must get through that depth and report an error.
    if (q == "deep") {
      std::string deep = "<rss><channel><item><title>";
      for (int i = 0; i < 100000; ++i) deep += "<b>";
      return rss(deep);
    }
    // The length 10 is given because the literal ends in two NUL bytes; without it the string
    // would stop before them.
    if (q == "noise") return rss(std::string("\x89PNG\r\n\x1a\n\x00\x00", 10) + std::string(4000, '\xfe'));
    FakeResponse big;  // ten megabytes of letters
    big.generated_body_size = 10u << 20;
    return big;
  });
  auto down = search("down");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "bing_images upstream error: status 500");
  // Here the body is a valid feed, so the failure can only come from the status: 200 alone is
  // accepted.
  auto created = search("created");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "bing_images upstream error: status 201");
  // Ten megabytes exceed the engine's 2 MiB feed limit, and the message must name the length, not
  // an XML fault.
  auto huge = search("huge");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "bing_images RSS parse error: feed longer than 2097152 bytes");
  // The captcha page arrives with status 200 as text/html and still ends as a parse error, like
  // the other three.
  for (std::string q : {"captcha", "nested", "deep", "noise"}) {
    auto resp = search(q);
    ASSERT_FALSE(resp) << q;
    EXPECT_EQ(resp.error().message().rfind("bing_images RSS parse error: ", 0), 0u) << resp.error().message();
  }
}

// A root without a channel is a valid, empty feed, and the items of several channels are joined. A
// second root after the first fails because the reader goes on to the end of the document. The
// nbsp entity fails too, as XML itself does not define it.
TEST(BingImagesParse, DocumentShapes) {
  struct Case {
    const char* body;
    int rows;           // -1: fails
    const char* error;  // checked when not empty
  } cases[] = {
      {"<rss><channel></channel></rss>", 0, ""},
      {"<rss/>", 0, ""},
      {"<rss><channel><item><link>a</link></item></channel><channel><item><link>b</link></item></channel></rss>", 2,
       ""},
      {"<rss><channel><item><link>a</link><link>b</link></item></channel></rss>", 1, ""},
      {"<x:rss xmlns:x='urn:x'><channel><item><link>a</link></item></channel></x:rss>", 1, ""},
      {"<feed><entry/></feed>", -1, "bing_images RSS parse error: expected element type <rss> but have <feed>"},
      {"<rss><channel><item><link>a</link></item>", -1, ""},
      {"<rss><channel/></rss><rss/>", -1, ""},
      {"<rss><channel><item><title>&nbsp;</title><link>a</link></item></channel></rss>", -1, ""},
      {"not xml", -1, ""},
      {"", -1, ""},
  };
  for (const auto& c : cases) {
    auto resp = parseBingImagesRSS(c.body, "q");
    if (c.rows < 0) {
      ASSERT_FALSE(resp) << c.body;
      EXPECT_EQ(resp.error().message().rfind("bing_images RSS parse error: ", 0), 0u) << resp.error().message();
      // An empty expected error means that only the prefix matters.
      if (*c.error) {
        EXPECT_EQ(resp.error().message(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(resp) << c.body << ": " << resp.error().message();
    EXPECT_EQ(resp->Results.size(), static_cast<std::size_t>(c.rows)) << c.body;
    // The list must be present even when it holds no rows.
    EXPECT_TRUE(resp->Results.present()) << c.body;
  }
  // The row count above cannot tell which of two links was kept; the last one wins.
  auto last = parseBingImagesRSS("<rss><channel><item><link>a</link><link>b</link></item></channel></rss>", "q");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Results[0].URL, "b");
}

}  // namespace
}  // namespace quarn::engines::adapters
