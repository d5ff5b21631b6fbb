// The real binary with its Google engine pointed at a loopback fake that
// serves the result pages Google really sent (recorded by other projects,
// kept beside the checkout in shared/realpages): each page comes back
// through the JSON API as its organic rows, and the block page as the
// engine's one reason.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/platform/json/reader.h"
#include "tests/support/fake_server.h"
#include "tests/support/net.h"
#include "tests/support/quarn_instance.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeResponse;

class GooglePagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.fallback(FakeResponse::Text(404, "no such page"));
    auto port = testsupport::FreePort();
    ASSERT_TRUE(port);
    port_ = *port;
    // Only the Google engine runs, and no upstream instance is set.
    std::string toml = fmt::format("[server]\nport = {}\n[engines]\nlocal_ported = [\"google\"]\n", port_);
    auto q = testsupport::QuarnInstance::Start(toml + testsupport::EndpointsAt(fake_.origin()), port_);
    ASSERT_TRUE(q) << q.error().message();
    quarn_ = std::move(*q);
  }

  // Serves the recorded Google page `file` at the search address.
  void servePage(const std::string& file) {
    const char* src = std::getenv("QUARN_SOURCE_DIR");
    ASSERT_NE(src, nullptr) << "QUARN_SOURCE_DIR is not set; run the tests through ctest";
    std::filesystem::path path = std::filesystem::path(src) / ".." / "shared" / "realpages" / "google" / file;
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "recorded page " << path << " is missing: the tests read shared/realpages beside the checkout";
    std::ostringstream body;
    body << in.rdbuf();
    fake_.route("/search", FakeResponse::Text(200, body.str(), "text/html; charset=UTF-8"));
  }

  // The JSON answer to a Google-only search for `query`.
  json::Value search(const std::string& query) {
    auto r = testsupport::RoundTrip(port_,
                                    "GET /search?q=" + query +
                                        "&format=json&engines=google HTTP/1.1\r\nHost: quarn.test\r\n"
                                        "Connection: close\r\n\r\n",
                                    15s);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << r->body;
    auto doc = json::Parse(r->body);
    EXPECT_TRUE(doc) << r->body;
    return doc ? std::move(*doc) : json::Value{};
  }

  testsupport::FakeServer fake_;
  std::uint16_t port_ = 0;
  std::unique_ptr<testsupport::QuarnInstance> quarn_;
};

std::vector<std::string> urlsOf(const json::Value& doc) {
  std::vector<std::string> urls;
  if (const auto* results = doc.find("results"))
    for (const auto& row : *results->if_array()) urls.push_back(*row.find("url")->if_string());
  return urls;
}

std::size_t pairsOf(const json::Value& doc) {
  const auto* pairs = doc.find("unresponsive_engines");
  return pairs && pairs->if_array() ? pairs->if_array()->size() : 0;
}

TEST_F(GooglePagesTest, EachRecordedPageGivesItsOrganicRows) {
  struct Page {
    std::string file, query;
    std::size_t rows;
    std::string first, last;
  } pages[] = {
      {"google_js_2024-03_ios-games.html", "iOS+games", 9, "https://apps.apple.com/us/genre/ios-games/id6014",
       "https://www.similarweb.com/top-apps/apple/games/"},
      {"google_js_2024-01_red-apple.html", "Red+Apple", 8, "https://www.aomori-redapple.jp/",
       "https://www.umai-aomori.jp/season-report/production-area/redapple.html"},
      {"google_js_2025-03_ai-tools_pt-BR.html", "AI+Tools", 8, "https://www.synthesia.io/post/ai-tools",
       "https://ai.google/"},
      // Ten organic rows, two of them Google's home page over http and
      // https, which the merge folds into one.
      {"google_basic_2023-06_google.html", "google", 9, "https://www.google.com/",
       "https://edu.google.com/workspace-for-education/classroom/"},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.file);
    servePage(p.file);
    auto doc = search(p.query);
    auto urls = urlsOf(doc);
    ASSERT_EQ(urls.size(), p.rows) << ::testing::PrintToString(urls);
    EXPECT_EQ(urls.front(), p.first);
    EXPECT_EQ(urls.back(), p.last);
    EXPECT_EQ(pairsOf(doc), 0u);
    for (const auto& row : *doc.find("results")->if_array()) {
      EXPECT_EQ(*row.find("engine")->if_string(), "google");
      EXPECT_FALSE(row.find("title")->if_string()->empty());
    }
    EXPECT_EQ(fake_.lastRequest().path, "/search");
  }
}

TEST_F(GooglePagesTest, BlockPageAndEmptyPage) {
  servePage("google_sorry_2020-10_captcha.html");
  auto blocked = search("blocked");
  EXPECT_TRUE(urlsOf(blocked).empty());
  const auto* pairs = blocked.find("unresponsive_engines");
  ASSERT_TRUE(pairs && pairs->if_array() && pairs->if_array()->size() == 1u);
  const auto& pair = *(*pairs->if_array())[0].if_array();
  EXPECT_EQ(*pair[0].if_string(), "google");
  EXPECT_EQ(*pair[1].if_string(), "blocked by Google (CAPTCHA/sorry page)");

  servePage("google_basic_2023-06_no-results.html");
  auto none = search("sfl234dsf14sfj323JJJJJfa345fdf45");
  EXPECT_TRUE(urlsOf(none).empty());
  EXPECT_EQ(pairsOf(none), 0u);
}

}  // namespace
}  // namespace quarn
