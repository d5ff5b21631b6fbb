// Every local engine through one search: the real catalogue and HTTP
// client against loopback fakes that serve each engine's fixture answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include "internal/config/config.h"
#include "internal/engines/adapters/adapter_test_support.h"
#include "internal/search/service.h"
#include "tests/support/fake_server.h"
#include "tests/support/run_coroutine.h"

namespace quarn::search {
namespace {

using testsupport::FakeResponse;
using testsupport::FakeServer;

constexpr const char* kYouTube = R"J({"items":[{"id":{"videoId":"abc123"},
  "snippet":{"publishedAt":"2024-03-05T14:00:00Z","title":"Cats","description":"Two friends.",
  "thumbnails":{"high":{"url":"https://i/h.jpg"}}}}]})J";
constexpr const char* kDDGToken = "<script>DDG.deep.initialize('/d.js?q=x&vqd='4-12'&p=1');</script>";
constexpr const char* kDDGImages = R"J({"results":[{"title":"Fox","url":"https://pics.example/fox",
  "image":"https://img.example/fox.jpg","thumbnail":"https://tse.example/fox.jpg","width":10,"height":10,
  "source":"web"}]})J";

// Points the configured endpoints at loopback fakes, one server per call of serve, and then builds
// the service on that configuration. Tests go through search, which runs a whole request and
// returns its response.
class AllEnginesTest : public ::testing::Test {
 protected:
  AllEnginesTest() {
    cfg_.Engines.LocalPorted.clear();  // no names: all fifteen run locally
    // Each engine's fixture answer at the endpoint it reads; bing_images
    // comes after bing, whose base address it shares.
    using config::EndpointsConfig;
    const struct {
      const char* engine;
      // A pointer to member names the address field to fill in, so one loop can set a different
      // field for each row.
      std::string EndpointsConfig::*endpoint;
      const char* fixture;
      const char* contentType;
    } fixtures[] = {
        {"google", &EndpointsConfig::google, "google/results.html", "text/html"},
        {"bing", &EndpointsConfig::bing, "bing/feed.xml", "application/rss+xml; charset=utf-8"},
        {"duckduckgo", &EndpointsConfig::duckduckgo_lite, "duckduckgo/lite.html", "text/html"},
        {"brave", &EndpointsConfig::brave, "brave/results.html", "text/html"},
        {"braveapi", &EndpointsConfig::brave_api, "braveapi/web.json", "application/json"},
        {"qwant", &EndpointsConfig::qwant_lite, "qwant/lite.html", "text/html"},
        {"arxiv", &EndpointsConfig::arxiv, "arxiv/feed.xml", "application/atom+xml; charset=utf-8"},
        {"crossref", &EndpointsConfig::crossref, "crossref/works.json", "application/json"},
        {"github", &EndpointsConfig::github, "github/repos.json", "application/json"},
        {"reddit", &EndpointsConfig::reddit, "reddit/search.json", "application/json"},
        {"bing_images", &EndpointsConfig::bing, "bing_images/feed.xml", "application/rss+xml; charset=utf-8"},
    };
    // Each pass overwrites its endpoint, so Endpoints.bing ends up holding the origin of the
    // bing_images fake, the later of the two rows.
    for (const auto& f : fixtures)
      serve(f.engine, cfg_.Endpoints.*f.endpoint,
            FakeResponse::Text(200, engines::adapters::readTestdata(f.fixture), f.contentType));
    serve("youtube", cfg_.Endpoints.youtube_api, FakeResponse::Json(kYouTube));
    // One fake plays both steps: the page with the token is its fallback answer, and the image
    // rows are at /i.js.
    auto& ddg = serve("ddg_images", cfg_.Endpoints.duckduckgo, FakeResponse::Text(200, kDDGToken, "text/html"));
    ddg.route("/i.js", FakeResponse::Json(kDDGImages));
    // The web and image APIs of Qwant share a base address: the image one
    // gets a fake of its own through the path the engine asks for.
    fakes_["qwant"]->route("/v3/search/images",
                           FakeResponse::Json(engines::adapters::readTestdata("qwant_images/images.json")));
    // Both Qwant endpoints now name the same server, which tells the two APIs apart by path alone.
    cfg_.Endpoints.qwant_api = fakes_["qwant"]->origin();
    cfg_.Engines.Brave.APIKey = "key";
    cfg_.Engines.YouTube.APIKey = "key";
    ServiceConfig sc;
    // Long enough for loopback answers, so an engine reported as unresponsive points to a real
    // failure.
    sc.HTTPTimeout = std::chrono::seconds(10);
    sc.EnginesConfig = &cfg_;
    service_ = NewService(sc);
  }

  // Starts a fake for one engine and writes its address into the given endpoint. The map owns the
  // server through a pointer, so the returned reference stays good as more are added; a second
  // call with the same name destroys the first server.
  FakeServer& serve(const std::string& engine, std::string& endpoint, FakeResponse answer) {
    auto& fake = fakes_[engine];
    fake = std::make_unique<FakeServer>();
    fake->fallback(std::move(answer));
    endpoint = fake->origin();
    return *fake;
  }

  // Runs one search to its end. A failed search is recorded as a test failure and gives an empty
  // response, so callers can go on without touching a missing value.
  contracts::SearchResponse search(std::vector<std::string> engines, std::vector<std::string> categories) {
    contracts::SearchRequest req;
    req.Query = "cats";
    req.Engines = std::move(engines);
    req.Categories = std::move(categories);
    auto resp = testsupport::RunCoroutine(service_->Search(http::Context(), req));
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *resp : contracts::SearchResponse{};
  }

  // The service is given a pointer to cfg_, so cfg_ is declared first: members are destroyed in
  // reverse order, and the service goes before the fakes and the configuration.
  config::Config cfg_;
  std::map<std::string, std::unique_ptr<FakeServer>> fakes_;
  std::shared_ptr<Service> service_;
};

// The categories and templates each engine's rows carry.
struct Expect {
  std::string category, templ;
};
// The table is static so that every call returns the same map; expectRowsOf compares an iterator
// from one call with end() from another, which is valid only within one container.
const std::map<std::string, Expect>& expected() {
  static const std::map<std::string, Expect> table = {
      {"google", {"general", "default.html"}},     {"bing", {"general", "default.html"}},
      {"duckduckgo", {"general", "default.html"}}, {"brave", {"general", ""}},
      {"braveapi", {"general", "default.html"}},   {"qwant", {"general", "default.html"}},
      {"arxiv", {"science", "default.html"}},      {"crossref", {"science", "default.html"}},
      {"github", {"it", "default.html"}},          {"reddit", {"general", "default.html"}},
      {"youtube", {"videos", "videos.html"}},      {"bing_images", {"images", "images"}},
      {"ddg_images", {"images", "images"}},        {"qwant_images", {"images", "images"}},
  };
  return table;
}

// Checks that no engine failed, that each row carries the category and template of its engine, and
// that the engines seen are exactly those given. It returns void because the ASSERT macros leave
// the function with a plain return.
void expectRowsOf(const contracts::SearchResponse& resp, const std::set<std::string>& engines) {
  EXPECT_TRUE(resp.UnresponsiveEngines.empty());
  // Names each engine that failed and why, which the check above does not spell out.
  for (const auto& [name, reason] : resp.UnresponsiveEngines) ADD_FAILURE() << name << ": " << reason;
  std::set<std::string> seen;
  for (const auto& row : resp.Results) {
    seen.insert(row.Engine);
    auto it = expected().find(row.Engine);
    // Has to stop here on an unknown engine, since the next lines read through the iterator.
    ASSERT_NE(it, expected().end()) << row.Engine;
    EXPECT_EQ(row.Category, it->second.category) << row.Engine;
    EXPECT_EQ(row.Template, it->second.templ) << row.Engine;
    ASSERT_TRUE(row.URL.has_value()) << row.Engine;
  }
  // Comparing sets ignores how many rows an engine gave, but catches both an engine without rows
  // and one that should not have run.
  EXPECT_EQ(seen, engines);
}

TEST_F(AllEnginesTest, TheSixWebEnginesInOneSearch) {
  auto resp = search({"google", "bing", "duckduckgo", "brave", "braveapi", "qwant"}, {"general"});
  expectRowsOf(resp, {"google", "bing", "duckduckgo", "brave", "braveapi", "qwant"});
}

// Names no engines, so the category alone selects them. The category asked for need not be the one
// on the rows: "social media" runs reddit, whose rows are expected under "general".
TEST_F(AllEnginesTest, EachCategoryRunsItsEngines) {
  struct Case {
    std::string category;
    std::set<std::string> engines;
  } cases[] = {
      {"science", {"arxiv", "crossref"}},
      {"it", {"github"}},
      {"social media", {"reddit"}},
      {"videos", {"youtube"}},
      {"images", {"bing_images", "ddg_images", "qwant_images"}},
  };
  for (const auto& c : cases) {
    // Adds the category to any failure message, since all cases fail on the same lines of
    // expectRowsOf.
    SCOPED_TRACE(c.category);
    expectRowsOf(search({}, {c.category}), c.engines);
  }
}

}  // namespace
}  // namespace quarn::search
