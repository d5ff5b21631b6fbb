/*
 * Checks the YouTube adapter at two levels: whole searches against a local fake server, and direct
 * calls to the answer parser, the date formatter and the content builder. For whole searches the
 * fixture points the endpoints in env_ at fake_, search() builds engine_ from env_ on first use,
 * and a test then inspects the recorded request or the returned rows. Since engine_ is kept
 * between calls, a test sets env_ before its first search or resets engine_ after changing it. The
 * direct tests need no server and are mostly tables of input and expected output.
 */
#include "internal/engines/adapters/youtube.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/engines/adapters/adapter.h"
#include "internal/engines/adapters/factories.h"
#include "internal/engines/adapters/adapter_test_support.h"
#include "internal/platform/text/text.h"
#include "internal/platform/url/values.h"
#include "tests/support/fake_server.h"
#include "tests/support/run_coroutine.h"

namespace quarn::engines::adapters {
namespace {

// Shared by the request check, the fake server's route and the expected start of the transport
// error.
constexpr const char* kPath = "/youtube/v3/search";

// Four items: a full one, one with only a medium thumbnail and a timestamp
// that does not parse, one with only a default thumbnail, one without id.
constexpr const char* kAnswer = R"J({
  "kind": "youtube#searchListResponse",
  "nextPageToken": "CAoQAA",
  "pageInfo": {"totalResults": 1000000, "resultsPerPage": 10},
  "items": [
    {"id": {"kind": "youtube#video", "videoId": "abc123"},
     "snippet": {"publishedAt": "2024-03-05T14:00:00Z", "channelId": "UC1", "channelTitle": "Chan",
                 "title": "Cats &amp; dogs", "description": "Two friends.",
                 "thumbnails": {"default": {"url": "https://i/d.jpg"}, "medium": {"url": "https://i/m.jpg"},
                                "high": {"url": "https://i/h.jpg"}}}},
    {"id": {"videoId": "def456"},
     "snippet": {"publishedAt": "yesterday", "title": "Medium only", "description": "Text",
                 "thumbnails": {"medium": {"url": "https://i/m2.jpg"}, "high": {"url": ""}}}},
    {"id": {"videoId": "ghi789"},
     "snippet": {"title": "Default only", "thumbnails": {"default": {"url": "https://i/d3.jpg"}}}},
    {"id": {"kind": "youtube#channel"}, "snippet": {"title": "A channel"}},
    null
  ]})J";

// YOUTUBE_API_KEY belongs to the whole process, so it is cleared both before and after each test;
// a value from the shell or from an earlier test would otherwise change which key is sent.
class YouTubeTest : public EngineSearchTest {
 protected:
  YouTubeTest() {
    env_.endpoints.youtube_api = fake_.origin();
    // A different host from the API's, so a row's watch link shows that it was built from this
    // endpoint and not from the one that was queried.
    env_.endpoints.youtube = "https://videos.example";
    unsetenv("YOUTUBE_API_KEY");
  }
  ~YouTubeTest() override { unsetenv("YOUTUBE_API_KEY"); }

  // Builds the engine late so that a test body can still fill in env_. Later calls reuse the same
  // engine, which is what lets a test change the environment variable between two searches of one
  // engine.
  Result<contracts::SearchResponse> search(std::string query, std::int64_t pageno = 1, std::string language = "auto") {
    if (!engine_) engine_ = NewYouTubeEngine(env_);
    return run(pageRequest(std::move(query), pageno, std::move(language)));
  }
};

TEST_F(YouTubeTest, RequestAddressPerPageAndLanguage) {
  // The ampersand must arrive as %26; sent raw it would end the key early and start another
  // parameter.
  env_.youtubeAPIKey = "K&1";
  fake_.fallback(FakeResponse::Json(R"({"items":[]})"));
  // Page 1 asks for 10 results, pages 2 and 3 both for 20. "auto" and the empty language add no
  // relevanceLanguage; a regional tag is reduced to its first part (de-AT gives de), case is
  // lowered (EN gives en), and "all" is passed on as it is.
  struct Case {
    std::int64_t pageno;
    std::string language, query;
  } cases[] = {
      {1, "auto", "key=K%261&maxResults=10&part=snippet&q=+cats+%26+dogs&type=video"},
      {2, "", "key=K%261&maxResults=20&part=snippet&q=+cats+%26+dogs&type=video"},
      {3, "de-AT", "key=K%261&maxResults=20&part=snippet&q=+cats+%26+dogs&type=video&relevanceLanguage=de"},
      {1, "all", "key=K%261&maxResults=10&part=snippet&q=+cats+%26+dogs&type=video&relevanceLanguage=all"},
      {1, "EN", "key=K%261&maxResults=10&part=snippet&q=+cats+%26+dogs&type=video&relevanceLanguage=en"},
  };
  for (const auto& c : cases) {
    // The leading space is deliberate: it reaches the server as "+" and comes back unchanged in
    // the response's Query, so neither side trims.
    auto resp = search(" cats & dogs", c.pageno, c.language);
    ASSERT_TRUE(resp) << resp.error().message();
    auto got = fake_.lastRequest();
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.path, kPath);
    // Compares the raw string, so the order of the parameters counts too: relevanceLanguage comes
    // after type, at the end.
    EXPECT_EQ(got.query, c.query) << c.pageno << " " << c.language;
    EXPECT_EQ(got.header.get("User-Agent"), "quarn/0.1");
    EXPECT_EQ(resp->Query, " cats & dogs");
  }
}

TEST_F(YouTubeTest, KeyFromSettingElseEnvironmentAtSearchTime) {
  fake_.fallback(FakeResponse::Json(R"({})"));
  // With neither a setting nor a variable, the search is still sent and still succeeds.
  ASSERT_TRUE(search("a"));
  EXPECT_EQ(url::ParseQuery(fake_.lastRequest().query).values.find("key")->size(), 0u);

  // The engine is already built; the variable is read at the search.
  setenv("YOUTUBE_API_KEY", "from-env", 1);
  ASSERT_TRUE(search("a"));
  EXPECT_EQ(url::ParseQuery(fake_.lastRequest().query).values.get("key"), "from-env");

  // Forces search() to build a new engine from the changed env_. The variable still holds
  // "from-env" here, so the next check also proves that the setting wins over it.
  engine_.reset();
  env_.youtubeAPIKey = "configured";
  ASSERT_TRUE(search("a"));
  EXPECT_EQ(url::ParseQuery(fake_.lastRequest().query).values.get("key"), "configured");
}

TEST_F(YouTubeTest, AnswerBecomesVideoRows) {
  fake_.fallback(FakeResponse::Json(kAnswer));
  auto resp = search("cats");
  ASSERT_TRUE(resp) << resp.error().message();
  // Five array entries give three rows: the one without a videoId and the null are dropped without
  // failing the answer.
  ASSERT_EQ(resp->Results.size(), 3u);
  // Counts the rows returned, not the totalResults of 1000000 that the answer claims.
  EXPECT_EQ(resp->NumberOfResults, 3);
  // The list has to be present as well as empty; the two are separate states.
  EXPECT_TRUE(resp->UnresponsiveEngines.present() && resp->UnresponsiveEngines.empty());

  const auto& full = resp->Results[0];
  // The entity stays encoded; the adapter passes the title through.
  EXPECT_EQ(full.Title, "Cats &amp; dogs");
  EXPECT_EQ(full.URL, "https://videos.example/watch?v=abc123");
  EXPECT_EQ(full.Content, "Published Mar 5, 2024 · Two friends.");
  // The high thumbnail is preferred when all three sizes are there.
  EXPECT_EQ(full.Thumbnail, "https://i/h.jpg");
  EXPECT_EQ(full.Template, "videos.html");
  EXPECT_EQ(full.Category, "videos");
  EXPECT_EQ(full.Engine, "youtube");
  EXPECT_EQ(full.Engines, contracts::List<std::string>{"youtube"});
  EXPECT_EQ(full.Score, 1);
  // The date appears only in the content text.
  EXPECT_FALSE(full.Pubdate);

  // "yesterday" is not a date, so the prefix is left out and the row is kept.
  EXPECT_EQ(resp->Results[1].Content, "Text");
  // The high entry exists but its address is empty, so the medium one is used.
  EXPECT_EQ(resp->Results[1].Thumbnail, "https://i/m2.jpg");
  EXPECT_EQ(resp->Results[2].URL, "https://videos.example/watch?v=ghi789");
  // The default size is not a fallback: a row with nothing else gets no thumbnail.
  EXPECT_EQ(resp->Results[2].Thumbnail, "");
  EXPECT_EQ(resp->Results[2].Content, "");
}

TEST_F(YouTubeTest, FailuresAndHostileBodies) {
  // The query text picks the answer, so one route serves every failure below.
  fake_.route(kPath, [](const testsupport::RecordedRequest& r) {
    std::string q = url::ParseQuery(r.query).values.get("q");
    // The body is long padding before valid JSON; the expected message names only the status.
    if (q == "refused") return FakeResponse::Json(std::string(100000, ' ') + "{}", 403);
    if (q == "apierror")
      return FakeResponse::Json(R"({"error":{"code":403,"message":"quota","errors":[{"reason":"quotaExceeded"}]}})");
    // An explicit null error counts as no error.
    if (q == "nulled") return FakeResponse::Json(R"({"error":null,"items":[]})");
    if (q == "html") return FakeResponse::Text(200, "<html><body>hi</body></html>", "text/html");
    if (q == "shape") return FakeResponse::Json(R"({"items":"none"})");
    if (q == "cut") return FakeResponse::Json(R"({"items":[{"id":{"videoId":"a"})");
    // Brackets nested 100000 deep must come back as an ordinary error, not exhaust the stack.
    if (q == "nested") return FakeResponse::Json(std::string(100000, '[') + std::string(100000, ']'));
    // The length 5 is spelled out because the literal starts with a zero byte, at which a plain C
    // string would end.
    if (q == "noise") return FakeResponse::Text(200, std::string("\x00\xff\x01{\"", 5) + std::string(5000, '\x9c'));
    if (q == "huge") {
      FakeResponse big;
      // 3 MiB, above the 2097152 bytes named in the expected message.
      big.generated_body_size = 3u << 20;
      return big;
    }
    // Reached by "gone", which no branch above matches.
    return FakeResponse::Misbehaving(Misbehavior::CloseWithoutAnswer);
  });

  auto refused = search("refused");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "youtube api error: status 403");
  // The message says "code", not "status": the number was read from the error object in the body.
  auto apierror = search("apierror");
  ASSERT_FALSE(apierror);
  EXPECT_EQ(apierror.error().message(), "youtube api error: code 403");
  auto nulled = search("nulled");
  ASSERT_TRUE(nulled);
  EXPECT_TRUE(nulled->Results.empty());
  auto huge = search("huge");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "youtube answer longer than 2097152 bytes");
  for (std::string q : {"html", "shape", "cut", "nested", "noise"}) {
    auto resp = search(q);
    EXPECT_FALSE(resp) << q;
  }
  auto transport = search("gone");
  ASSERT_FALSE(transport);
  // rfind with position 0 is a prefix test; the text after the address is left open.
  EXPECT_EQ(transport.error().message().rfind("GET " + fake_.origin() + kPath, 0), 0u) << transport.error().message();
}

TEST(YouTubeParse, WrongKindsFailWithTheirPath) {
  // Each message gives the path to the offending value, with list indexes from 0 and "answer" for
  // the top level. Null passes where an object or a list is expected, but a number is not turned
  // into a string, nor a string into a number, and 1.5 is no integer.
  struct Case {
    const char* body;
    const char* error;  // empty: parses
  } cases[] = {
      {"null", ""},
      {R"({"items":null,"pageInfo":null})", ""},
      {"[]", "answer: expected object, got array"},
      {R"({"items":[3]})", "items[0]: expected object, got number"},
      {R"({"items":[{"id":"abc"}]})", "items[0].id: expected object, got string"},
      {R"({"items":[{"snippet":{"title":7}}]})", "items[0].snippet.title: expected string, got number"},
      {R"({"items":[{"snippet":{"thumbnails":{"high":{"url":true}}}}]})",
       "items[0].snippet.thumbnails.high.url: expected string, got boolean"},
      {R"({"pageInfo":{"totalResults":1.5}})", "pageInfo.totalResults: expected integer, got number"},
      {R"({"error":{"code":"403"}})", "error.code: expected integer, got string"},
      {R"({"error":[]})", "error: expected object, got array"},
  };
  for (const auto& c : cases) {
    auto got = parseYouTubeSearch(c.body);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(got) << c.body << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().message(), c.error) << c.body;
    }
  }
  // An error object without a code parses and leaves the code at 0.
  auto empty = parseYouTubeSearch(R"({"error":{}})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ErrorCode, 0);
}

TEST(YouTubePublished, RFC3339DateInItsOwnOffset) {
  // The date is printed as written, not moved to UTC: the +14:00 case is still Dec 30 there. The
  // rejected inputs each break one rule: 2023 has no Feb 29, month 13, hour 24, no offset, a space
  // for the T, a dot without digits, an offset without colon, and no time at all.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"2024-03-05T14:00:00Z", "Mar 5, 2024"},
      {"2024-03-05T23:30:00-05:00", "Mar 5, 2024"},  // already Mar 6 in UTC
      {"2023-12-31T00:00:00.123456+14:00", "Dec 31, 2023"},
      {"2024-02-29T10:00:00Z", "Feb 29, 2024"},
      {"2023-02-29T10:00:00Z", ""},
      {"2024-13-01T10:00:00Z", ""},
      {"2024-03-05T24:00:00Z", ""},
      {"2024-03-05T14:00:00", ""},
      {"2024-03-05 14:00:00Z", ""},
      {"2024-03-05T14:00:00.Z", ""},
      {"2024-03-05T14:00:00+0100", ""},
      {"2024-03-05", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(youtubePublished(c.in), c.want) << c.in;
}

TEST(YouTubeContent, CutAt300BytesAndPrefix) {
  // The limit is on the description's bytes; the dots come on top, so the result is 303 bytes
  // long.
  EXPECT_EQ(youtubeContent(std::string(400, 'a'), ""), std::string(300, 'a') + "...");
  EXPECT_EQ(youtubeContent(std::string(300, 'a'), ""), std::string(300, 'a'));
  // The prefix does not use up the 300 bytes.
  EXPECT_EQ(youtubeContent(std::string(301, 'a'), "Jan 1, 2020"),
            "Published Jan 1, 2020 · " + std::string(300, 'a') + "...");
  // An empty description still gets the prefix, including its separator.
  EXPECT_EQ(youtubeContent("", "Mar 5, 2024"), "Published Mar 5, 2024 · ");

  // A two-byte character across the 300th byte is left out whole, so the
  // line stays valid UTF-8.
  std::string straddle = std::string(299, 'a') + "é" + std::string(50, 'b');
  std::string cut = youtubeContent(straddle, "");
  EXPECT_EQ(cut, std::string(299, 'a') + "...");
  // Here the character takes bytes 299 and 300, so it just fits and is kept.
  std::string fits = std::string(298, 'a') + "é" + std::string(50, 'b');
  EXPECT_EQ(youtubeContent(fits, ""), std::string(298, 'a') + "é...");
  std::string wide;
  for (int i = 0; i < 120; ++i) wide += "猫";  // three bytes each
  // 120 characters make 360 bytes, and 300 falls exactly after the 100th.
  EXPECT_EQ(youtubeContent(wide, ""), wide.substr(0, 300) + "...");
  // The leading byte shifts every boundary: 99 characters end at byte 298 and the next would end
  // at 301, so a cut at 300 would split it.
  EXPECT_TRUE(text::IsValidUTF8(youtubeContent(std::string(1, 'x') + wide, "")));
}

}  // namespace
}  // namespace quarn::engines::adapters
