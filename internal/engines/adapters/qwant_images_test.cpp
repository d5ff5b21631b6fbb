/*
 * Checks the image engine on two levels: whole searches against a local fake server, and the
 * answer reader alone on literal bodies. The fixture points the engine's base address at the fake
 * server, so a test sets up a route first, then searches, then inspects the response or the
 * recorded request. The tests tell three outcomes apart: rows, a soft failure that still counts as
 * a response, and an error whose message is compared in full or by its prefix.
 */
#include "internal/engines/adapters/qwant_images.h"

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

constexpr const char* kPath = "/v3/search/images";

// Wraps one mainline value in a successful answer.
std::string answer(const std::string& mainline) {
  // The four closing braces end items, result, data and the outer object. `mainline` goes in as
  // raw JSON, so it may be a list, one object or null.
  return R"({"status":"success","data":{"result":{"items":{"mainline":)" + mainline + "}}}}";
}

// The engine gets its environment at construction, so the fake server's address has to be in env_
// before the factory runs.
class QwantImagesTest : public EngineSearchTest {
 protected:
  QwantImagesTest() {
    env_.endpoints.qwant_api = fake_.origin();
    engine_ = NewQwantImagesEngine(env_);
  }

  Result<contracts::SearchResponse> search(std::string query, std::int64_t pageno = 1, std::string language = "auto",
                                           int safesearch = 0) {
    return run(pageRequest(std::move(query), pageno, std::move(language), safesearch));
  }
};

// Offsets count images, not pages: page 2 gives (2 - 1) * 20 = 20 and page 3 gives 40. The leading
// blank of the query must survive, as "+" in the request and unchanged in the response.
TEST_F(QwantImagesTest, RequestKeysPerPageLanguageAndSafeSearch) {
  fake_.route(kPath, FakeResponse::Json(answer("[]")));
  struct Case {
    std::int64_t pageno;
    std::string language;
    int safesearch;
    std::string query;
  } cases[] = {
      {1, "auto", 0, "count=20&locale=en_US&offset=0&q=+red+fox&safesearch=0"},
      {2, "de-AT", 1, "count=20&locale=de_AT&offset=20&q=+red+fox&safesearch=1"},
      {3, "all", 2, "count=20&locale=all_US&offset=40&q=+red+fox&safesearch=2"},
      {1, "", 0, "count=20&locale=en_US&offset=0&q=+red+fox&safesearch=0"},
  };
  for (const auto& c : cases) {
    auto resp = search(" red fox", c.pageno, c.language, c.safesearch);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->Query, " red fox");
    auto got = fake_.lastRequest();
    EXPECT_EQ(got.path, kPath);
    EXPECT_EQ(got.query, c.query) << c.language;
    EXPECT_EQ(got.header.get("User-Agent"), userAgentCompatible());
  }
}

TEST_F(QwantImagesTest, ImageRowsFromTheGenericWalk) {
  std::string body = readTestdata("qwant_images/images.json");
  ASSERT_FALSE(body.empty());
  fake_.route(kPath, FakeResponse::Json(body));
  auto resp = search("red fox");
  ASSERT_TRUE(resp) << resp.error().message();
  // The list must exist and be empty, which is different from being absent.
  EXPECT_TRUE(resp->UnresponsiveEngines.present() && resp->UnresponsiveEngines.empty());

  // "Media only" has its media address in both places, "Numeric size" shows that JSON numbers add
  // no size to the caption, and "Half a size" that one dimension is dropped when the other is
  // missing.
  struct Want {
    const char *title, *url, *thumbnail, *content;
  } want[] = {
      {"Fox in snow", "https://pics.example/fox", "https://img.example/fox.jpg", "1920 × 1080 — Flickr"},
      {"Media only", "https://img.example/media.jpg", "https://img.example/media.jpg", "Wiki"},
      {"Numeric size", "https://pics.example/num", "https://th.example/num.jpg", "Pix"},
      {"Size, no source", "https://pics.example/bare", "", "800 × 600"},
      {"Half a size", "https://pics.example/half", "", "S"},
      {"Lone image", "https://pics.example/lone", "", ""},
  };
  ASSERT_EQ(resp->Results.size(), std::size(want));
  EXPECT_EQ(resp->NumberOfResults, static_cast<std::int64_t>(std::size(want)));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& row = resp->Results[i];
    EXPECT_EQ(row.Title, want[i].title) << i;
    EXPECT_EQ(row.URL, want[i].url) << i;
    EXPECT_EQ(row.Thumbnail, want[i].thumbnail) << i;
    EXPECT_EQ(row.Content, want[i].content) << i;
    EXPECT_EQ(row.Template, "images");
    EXPECT_EQ(row.Category, "images");
    EXPECT_EQ(row.Engine, "qwant_images");
    EXPECT_EQ(row.Engines, contracts::List<std::string>{"qwant_images"});
    EXPECT_EQ(row.Score, 0);
  }
}

TEST_F(QwantImagesTest, StatusesAndHostileBodies) {
  // The query text selects the answer, so one route serves every case. A query matching none of
  // the names, such as "reset", falls through to the broken connection at the end.
  fake_.route(kPath, [](const RecordedRequest& r) {
    std::string q = url::ParseQuery(r.query).values.get("q");
    if (q == "blocked") return FakeResponse::Text(403, "<html>captcha</html>", "text/html");
    if (q == "down") return FakeResponse::Text(503, std::string(100000, 'x'));
    if (q == "partial") return FakeResponse::Json(answer(R"({"type":"images","items":{"url":"u"}})"), 203);
    if (q == "moved") {
      FakeResponse r304;
      r304.status = 304;
      return r304;
    }
    // Valid JSON of over 3145728 bytes, above the 2097152-byte limit, so only the length can be
    // the cause of the failure.
    if (q == "huge") return FakeResponse::Json(answer("[\"" + std::string(3u << 20, 'a') + "\"]"));
    // Nesting of 100000 levels against an allowed 512 has to end as a parse error, not exhaust the
    // stack.
    if (q == "nested") return FakeResponse::Json(std::string(100000, '[') + std::string(100000, ']'));
    // The explicit length 5 keeps the zero byte, where a plain C string would end.
    if (q == "noise")
      return FakeResponse::Text(200, std::string("\x1f\x8b\x08\x00\xff", 5) + std::string(9000, '\x80'));
    FakeResponse gone;
    gone.misbehavior = Misbehavior::ResetMidBody;
    gone.body = answer("[]");
    return gone;
  });

  auto blocked = search("blocked");
  ASSERT_TRUE(blocked) << blocked.error().message();
  EXPECT_TRUE(blocked->Results.empty());
  EXPECT_EQ(blocked->NumberOfResults, 0);
  ASSERT_EQ(blocked->UnresponsiveEngines.size(), 1u);
  EXPECT_EQ(blocked->UnresponsiveEngines[0], contracts::UnresponsiveEngine("qwant_images", "captcha_or_js_block"));

  auto down = search("down");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "qwant_images upstream error: status 503");
  auto moved = search("moved");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "qwant_images upstream error: status 304");
  auto partial = search("partial");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->Results.size(), 1u);

  auto huge = search("huge");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "qwant_images JSON parse error: answer longer than 2097152 bytes");
  for (std::string q : {"nested", "noise"}) {
    auto resp = search(q);
    ASSERT_FALSE(resp) << q;
    EXPECT_EQ(resp.error().message().rfind("qwant_images JSON parse error: ", 0), 0u) << resp.error().message();
  }
  // A transport error passes through unwrapped, so its message starts with the request and not
  // with the engine's name.
  auto reset = search("reset");
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message().rfind("GET " + fake_.origin() + kPath, 0), 0u) << reset.error().message();
}

// An object or null without the text "success" as its status is a soft failure, a success with a
// broken path is an empty answer, and a body that is not exactly one object or null is an error.
// Type names match by case, so "IMAGES" gives no rows.
TEST(QwantImagesParse, StatusAndPathShapes) {
  struct Case {
    std::string body;
    int rows;  // -1: parse error; -2: the api_error pair
  } cases[] = {
      {R"({"status":"error","data":{}})", -2},
      {R"({"status":true})", -2},
      {R"({"data":{}})", -2},
      {"null", -2},
      {"{}", -2},
      {R"({"status":"success"})", 0},
      {R"({"status":"success","data":[]})", 0},
      {R"({"status":"success","data":{"result":{"items":"x"}}})", 0},
      {answer("null"), 0},
      {answer(R"({"type":"images","items":[{"url":"a"},{"media":"b"}]})"), 2},
      {answer(R"([{"type":"IMAGES","items":[{"url":"a"}]},{"type":"images","items":7}])"), 0},
      {"[]", -1},
      {R"("success")", -1},
      {R"({"status":"success"} {})", -1},
      {R"({"status":"succ)", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    auto resp = parseQwantImages(c.body, "q");
    if (c.rows == -1) {
      ASSERT_FALSE(resp) << c.body;
      EXPECT_EQ(resp.error().message().rfind("qwant_images JSON parse error: ", 0), 0u) << resp.error().message();
      continue;
    }
    ASSERT_TRUE(resp) << c.body << ": " << resp.error().message();
    EXPECT_EQ(resp->Query, "q");
    if (c.rows == -2) {
      EXPECT_TRUE(resp->Results.empty()) << c.body;
      ASSERT_EQ(resp->UnresponsiveEngines.size(), 1u) << c.body;
      EXPECT_EQ(resp->UnresponsiveEngines[0], contracts::UnresponsiveEngine("qwant_images", "api_error"));
    } else {
      EXPECT_EQ(resp->Results.size(), static_cast<std::size_t>(c.rows)) << c.body;
      EXPECT_TRUE(resp->UnresponsiveEngines.empty()) << c.body;
    }
  }
}

}  // namespace
}  // namespace quarn::engines::adapters
