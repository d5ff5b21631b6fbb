// The engines against answers the real services sent, recorded by other
// projects in their own test suites and kept beside the checkout in
// shared/realpages (where each comes from, and its licence, is in the
// MANIFEST.md there). Each answer is served by a loopback fake to the real
// engine through the real HTTP client, and the rows are checked against
// what a person reading the answer sees: one answer per engine row by row,
// the others by their number of rows and the shape of every row.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "internal/engines/adapters/adapter_test_support.h"
#include "internal/engines/adapters/factories.h"
#include "internal/engines/adapters/google_organic.h"
#include "internal/platform/text/text.h"
#include "internal/platform/url/url.h"
#include "tests/support/fake_server.h"

namespace quarn::engines::adapters {
namespace {

constexpr const char* kJSON = "application/json; charset=utf-8";
constexpr const char* kAtom = "application/atom+xml; charset=utf-8";
constexpr const char* kHTML = "text/html; charset=UTF-8";

// The recorded answer shared/realpages/<relative>, read from beside the
// source tree; a failure says where it was looked for.
::testing::AssertionResult readRealPage(const std::string& relative, std::string& out) {
  const char* src = std::getenv("QUARN_SOURCE_DIR");
  if (!src) return ::testing::AssertionFailure() << "QUARN_SOURCE_DIR is not set; run the tests through ctest";
  std::filesystem::path path = std::filesystem::path(src) / ".." / "shared" / "realpages" / relative;
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return ::testing::AssertionFailure() << "recorded answer " << path
                                         << " is missing: the tests read shared/realpages beside the checkout";
  std::ostringstream body;
  body << in.rdbuf();
  out = body.str();
  return ::testing::AssertionSuccess();
}

using Factory = std::function<std::shared_ptr<const Engine>(const EngineEnv&)>;

// A recorded answer and the number of rows a person counts in it.
struct Recorded {
  std::string file;
  std::size_t rows;
};

class RealPagesTest : public EngineSearchTest {
 protected:
  RealPagesTest() {
    for (std::string* origin :
         {&env_.endpoints.google, &env_.endpoints.arxiv, &env_.endpoints.brave_api, &env_.endpoints.crossref,
          &env_.endpoints.duckduckgo, &env_.endpoints.github, &env_.endpoints.reddit, &env_.endpoints.youtube_api})
      *origin = fake_.origin();
    env_.endpoints.qwant_api = fake_.origin() + "/api";
    env_.endpoints.wikipedia = fake_.origin() + "/{lang}";
    env_.endpoints.youtube = "https://www.youtube.com";
    env_.braveAPIKey = "key";
    env_.youtubeAPIKey = "key";
  }

  // Serves the recorded answer `relative` on every path (with `status`)
  // and searches for `query` with the engine `make` builds.
  Result<contracts::SearchResponse> answer(const std::string& relative, const char* type, const Factory& make,
                                           std::string query, int status = 200) {
    std::string body;
    EXPECT_TRUE(readRealPage(relative, body));
    fake_.fallback(FakeResponse::Text(status, std::move(body), type));
    engine_ = make(env_);
    return run(pageRequest(std::move(query)));
  }

  // Each answer in `dir` gives its number of rows, each row of the engine
  // `name` and category `category`, with a title, an http(s) address and
  // valid UTF-8 texts; the rows of each answer are checked by `more` too.
  void countRows(const std::string& dir, const std::vector<Recorded>& recorded, const char* type, const Factory& make,
                 std::string_view name, std::string_view category,
                 const std::function<void(const contracts::SearchResponse&)>& more = nullptr) {
    for (const auto& r : recorded) {
      SCOPED_TRACE(r.file);
      auto resp = answer(dir + "/" + r.file, type, make, "q");
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_TRUE(resp->UnresponsiveEngines.empty());
      ASSERT_EQ(resp->Results.size(), r.rows);
      for (const auto& row : resp->Results) {
        EXPECT_EQ(row.Engine, name);
        EXPECT_EQ(row.Category, category);
        EXPECT_FALSE(text::TrimSpace(row.Title).empty()) << *row.URL;
        ASSERT_TRUE(row.URL.has_value());
        auto u = url::Parse(*row.URL);
        ASSERT_TRUE(u) << *row.URL;
        EXPECT_TRUE(u->scheme() == "http" || u->scheme() == "https") << *row.URL;
        EXPECT_TRUE(text::IsValidUTF8(row.Title) && text::IsValidUTF8(row.Content)) << *row.URL;
      }
      if (more) more(*resp);
    }
  }

  // Titles and addresses of `resp`, in order.
  static std::vector<std::pair<std::string, std::string>> titlesAndURLs(const contracts::SearchResponse& resp) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& row : resp.Results) out.emplace_back(row.Title, row.URL.value_or(""));
    return out;
  }
};

// No row of a Google page leads back into Google Search, its features or
// its ads, and the first row scores highest.
void expectOrganicGoogleRows(const contracts::SearchResponse& resp) {
  for (std::size_t i = 0; i < resp.Results.size(); ++i) {
    const auto& row = resp.Results[i];
    EXPECT_FALSE(isGoogleOwnLink(*row.URL)) << *row.URL;
    if (i > 0) {
      EXPECT_LT(row.Score, resp.Results[i - 1].Score) << *row.URL;
    }
  }
}

// The hosts of the rows of `resp`.
std::set<std::string> hosts(const contracts::SearchResponse& resp) {
  std::set<std::string> out;
  for (const auto& row : resp.Results) out.insert(url::Parse(*row.URL)->hostname());
  return out;
}

TEST_F(RealPagesTest, GoogleFullPage) {
  // Counted by hand: nine organic results under the image strip, and
  // "More results" at the foot, which leads back into Google.
  auto resp = answer("google/google_js_2024-03_ios-games.html", kHTML, NewGoogleEngine, "iOS games");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_TRUE(resp->UnresponsiveEngines.empty());
  std::vector<std::pair<std::string, std::string>> want = {
      {"Games - App Store Downloads on iTunes - Apple", "https://apps.apple.com/us/genre/ios-games/id6014"},
      {"The Best iPhone Games for 2024", "https://www.pcmag.com/picks/the-50-best-iphone-games"},
      {"r/iOSGaming", "https://www.reddit.com/r/iosgaming/"},
      {"New iOS Games | Latest iPhone & iPad games to play", "https://whatoplay.com/ios/new/"},
      {"TouchArcade – iPhone and iPad Games", "https://toucharcade.com/"},
      {"The best iPhone games for 2024", "https://www.pockettactics.com/best-ios-games"},
      {"Top iPhone Casual games on the App Store - Apple", "https://apps.apple.com/us/charts/iphone/casual-games/7003"},
      {"The best iPhone games in 2023: 31 games you need to ...",
       "https://www.digitaltrends.com/mobile/best-iphone-games/"},
      {"Top iPhone Games Apps Ranking [4 March]", "https://www.similarweb.com/top-apps/apple/games/"},
  };
  EXPECT_EQ(titlesAndURLs(*resp), want);
  ASSERT_EQ(resp->Results.size(), want.size());
  EXPECT_EQ(resp->Results[1].Content,
            "Looking for fun games to play on your iPhone 15 or iPhone 15 Pro? Check out these handpicked favorites, "
            "from popular hits to niche gems.");
  EXPECT_EQ(resp->Results[3].Content,
            "Complete list of the newest mobile games released on the Apple App Store and can be played on iOS "
            "devices.");
  EXPECT_TRUE(
      resp->Results[5].Content.starts_with("8 days ago — Take a look at our list full of the best iPhone "
                                           "games worth playing on your mobile device"))
      << resp->Results[5].Content;
  for (const auto& row : resp->Results) EXPECT_FALSE(row.Content.empty()) << *row.URL;
  EXPECT_EQ(resp->Results[0].Score, 10);
  EXPECT_EQ(resp->Results[8].Score, 2);
  expectOrganicGoogleRows(*resp);
}

TEST_F(RealPagesTest, GoogleNoJavaScriptPage) {
  // The query is "google": its ten organic results are Google's own sites,
  // and stay; the knowledge panel beside them, the related searches and
  // the footer links give no row.
  auto resp = answer("google/google_basic_2023-06_google.html", kHTML, NewGoogleEngine, "google");
  ASSERT_TRUE(resp) << resp.error().message();
  std::vector<std::pair<std::string, std::string>> want = {
      {"Google", "https://www.google.com/"},
      {"Google Account", "https://www.google.com/account/about/"},
      {"Google Maps", "https://www.google.com/maps"},
      {"Google Docs: Online Document Editor | Google Workspace", "https://www.google.com/docs/about/"},
      {"Images - Google", "https://www.google.com/imghp?hl=EN"},
      {"Google Business Profile - Get Listed on Google", "https://www.google.com/business/"},
      {"Google", "http://www.google.com/"},
      {"Google Maps", "https://maps.google.com/"},
      {"Google", "https://images.google.com/"},
      {"Classroom Management Tools & Resources - Google for Education",
       "https://edu.google.com/workspace-for-education/classroom/"},
  };
  EXPECT_EQ(titlesAndURLs(*resp), want);
  ASSERT_EQ(resp->Results.size(), want.size());
  EXPECT_EQ(resp->Results[2].Content, "Find local businesses, view maps and get driving directions in Google Maps.");
  EXPECT_TRUE(resp->Results[0].Content.starts_with("Search the world's information, including webpages"));
  expectOrganicGoogleRows(*resp);
}

TEST_F(RealPagesTest, GoogleOtherPages) {
  countRows("google", {{"google_js_2024-01_red-apple.html", 8}, {"google_basic_2023-06_no-results.html", 0}}, kHTML,
            NewGoogleEngine, "google", "general", [](const contracts::SearchResponse& resp) {
              expectOrganicGoogleRows(resp);
              for (const auto& host : hosts(resp)) EXPECT_EQ(host.find("google"), std::string::npos) << host;
              // The sponsored block above the results gives no row.
              for (const auto& row : resp.Results) EXPECT_EQ(row.URL->find("mode=f"), std::string::npos) << *row.URL;
            });

  // Ten titled links, two of them answers to "People also ask" questions;
  // two organic results are pages of Google's own sites.
  countRows("google", {{"google_js_2025-03_ai-tools_pt-BR.html", 8}}, kHTML, NewGoogleEngine, "google", "general",
            [](const contracts::SearchResponse& resp) {
              expectOrganicGoogleRows(resp);
              auto seen = hosts(resp);
              EXPECT_FALSE(seen.contains("agenciaexplorer.com.br"));
              EXPECT_FALSE(seen.contains("webcatalog.io"));
              EXPECT_TRUE(seen.contains("cloud.google.com"));
              EXPECT_TRUE(seen.contains("ai.google"));
              EXPECT_EQ(resp.Results[0].Title, "The 50 Best AI Tools in 2025 (Tried & Tested)");
            });
}

TEST_F(RealPagesTest, GoogleBlockPage) {
  for (int status : {200, 429}) {
    auto resp = answer("google/google_sorry_2020-10_captcha.html", kHTML, NewGoogleEngine, "q", status);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_TRUE(resp->Results.empty());
    ASSERT_EQ(resp->UnresponsiveEngines.size(), 1u);
    EXPECT_EQ(resp->UnresponsiveEngines[0],
              (contracts::UnresponsiveEngine{"google", "blocked by Google (CAPTCHA/sorry page)"}));
  }
}

TEST_F(RealPagesTest, Arxiv) {
  // Of the two ids asked for, only one exists.
  auto two = answer("arxiv/arxiv_query_2026-04_id-list-two.atom", kAtom, NewArxivEngine, "q");
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_EQ(two->Results.size(), 1u);
  const auto& paper = two->Results[0];
  EXPECT_EQ(paper.Title, "Proceedings of Workshop AEW10: Concepts in Information Theory and Communications");
  EXPECT_EQ(paper.URL, "http://arxiv.org/abs/1707.08567v1");
  EXPECT_EQ(paper.Pubdate, "2017-07-27 08:18:33+0000");
  EXPECT_TRUE(paper.Content.starts_with("The 10th Asia-Europe workshop")) << paper.Content;

  auto everyRowDated = [](const contracts::SearchResponse& resp) {
    for (const auto& row : resp.Results) {
      EXPECT_TRUE(row.URL->starts_with("http://arxiv.org/abs/")) << *row.URL;
      EXPECT_TRUE(row.Pubdate.has_value()) << *row.URL;
      EXPECT_FALSE(row.Content.empty()) << *row.URL;
    }
  };
  countRows("arxiv",
            {{"arxiv_query_2026-04_empty.atom", 0},
             {"arxiv_query_2026-04_testing_max100.atom", 100},
             {"arxiv_query_2026-04_testing_start0_max10.atom", 10},
             {"arxiv_query_2026-04_testing_start10_max10.atom", 10}},
            kAtom, NewArxivEngine, "arxiv", "science", everyRowDated);

  // The answer to a malformed id comes with status 400.
  auto bad = answer("arxiv/arxiv_query_2026-04_error-400.atom", kAtom, NewArxivEngine, "q", 400);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "arxiv upstream error: status 400");
}

TEST_F(RealPagesTest, BraveAPI) {
  countRows("braveapi", {{"braveapi_web_2025-01_hello-world.json", 20}}, kJSON, NewBraveAPIEngine, "braveapi",
            "general", [](const contracts::SearchResponse& resp) {
              auto first = titlesAndURLs(resp);
              first.resize(3);
              EXPECT_EQ(first, (std::vector<std::pair<std::string, std::string>>{
                                   {"\"Hello, World!\" program - Wikipedia",
                                    "https://en.wikipedia.org/wiki/%22Hello,_World!%22_program"},
                                   {"Hello World Computer Science", "https://www.helloworldcs.org/"},
                                   {"Hello World | Code.org", "https://code.org/helloworld"},
                               }));
              // Every age is written in words ("4 days ago", "September 6,
              // 2019"), which gives no date.
              for (const auto& row : resp.Results) EXPECT_FALSE(row.Pubdate.has_value()) << *row.URL;
            });
}

TEST_F(RealPagesTest, Crossref) {
  auto two = answer("crossref/crossref_works_2026-06_ecology_rows2.json", kJSON, NewCrossrefEngine, "ecology");
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(titlesAndURLs(*two), (std::vector<std::pair<std::string, std::string>>{
                                     {"Communicating Ecology", "https://doi.org/10.1093/obo/9780199830060-0238"},
                                     {"Chemical Ecology", "https://doi.org/10.1093/obo/9780199830060-0023"},
                                 }));
  ASSERT_EQ(two->Results.size(), 2u);
  EXPECT_EQ(two->Results[0].Pubdate, "2022-07-26 00:00:00+0000");
  EXPECT_EQ(two->Results[1].Pubdate, "2012-05-23 00:00:00+0000");

  countRows("crossref",
            {{"crossref_works_2026-06_ecology_author-boettiger.json", 20},
             {"crossref_works_2026-06_no-query_rows2.json", 2},
             {"crossref_works_2026-06_publisher-name.json", 20}},
            kJSON, NewCrossrefEngine, "crossref", "science", [](const contracts::SearchResponse& resp) {
              for (const auto& row : resp.Results) EXPECT_TRUE(row.URL->starts_with("https://doi.org/")) << *row.URL;
            });
  auto portuguese = answer("crossref/crossref_works_2026-06_publisher-name.json", kJSON, NewCrossrefEngine, "q");
  ASSERT_TRUE(portuguese && !portuguese->Results.empty());
  EXPECT_EQ(portuguese->Results[0].Title,
            "Relações Públicas e Design Thinking: experiências convergentes na prototipação de um e-book sobre gestão "
            "de eventos no pós-pandemia");
}

TEST_F(RealPagesTest, DuckDuckGoImages) {
  // The recorded answers are the image API's; the token page before it is
  // the engine's first request.
  fake_.route("/", FakeResponse::Text(200, "<script>vqd='4-1234'</script>", kHTML));
  countRows("ddg_images",
            {{"ddg_ijs_2022-05_minecraft.json", 100},
             {"ddg_ijs_2022-05_minecraft_safe-strict.json", 100},
             {"ddg_ijs_2022-05_minecraft_no-results.json", 0}},
            kJSON, NewDuckDuckGoImagesEngine, "ddg_images", "images", [](const contracts::SearchResponse& resp) {
              for (const auto& row : resp.Results) EXPECT_TRUE(row.Thumbnail.starts_with("http")) << *row.URL;
            });
  auto resp = answer("ddg_images/ddg_ijs_2022-05_minecraft.json", kJSON, NewDuckDuckGoImagesEngine, "minecraft");
  ASSERT_TRUE(resp && !resp->Results.empty());
  EXPECT_EQ(resp->Results[0].Title, "Minecraft Earth - How to Craft and Smelt");
  EXPECT_EQ(resp->Results[0].URL, "https://www.gamepur.com/guide/44494-minecraft-earth-how-craft-smelt.html");
  EXPECT_EQ(resp->Results[0].Thumbnail,
            "https://www.gamepur.com/files/images/2019-11/minecraft-earth-how-to-craft-and-smelt.jpg");
  EXPECT_EQ(resp->Results[0].Content, "1214 × 933 — Bing");
}

TEST_F(RealPagesTest, GitHub) {
  auto resp = answer("github/github_search_repos_2017-02_github3-python.json", kJSON, NewGitHubEngine, "github3");
  ASSERT_TRUE(resp) << resp.error().message();
  std::vector<std::pair<std::string, double>> got;
  for (const auto& row : resp->Results) got.emplace_back(row.Title, row.Score);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, double>>{
                     {"sigmavirus24/github3.py", 637},
                     {"kennethreitz-archive/python-github3", 92},
                     {"ChristopherMacGown/python-github3", 28},
                     {"thedjpetersen/Py-Github3", 2},
                     {"hytra/hello-github3", 0},
                     {"devjones/py_github3", 1},
                     {"megawac/github3.py-webhooks", 0},
                     {"sigmavirus24/mock_github_api", 1},
                 }));
  ASSERT_FALSE(resp->Results.empty());
  EXPECT_EQ(resp->Results[0].URL, "https://github.com/sigmavirus24/github3.py");

  countRows("github",
            {{"github_search_repos_2018-11_no-results.json", 0},
             {"github_search_repos_2019-10_tetris-assembly.json", 30},
             {"github_search_repos_2021-06_user-forks.json", 14},
             {"github_search_repos_2022-02_org-hub4j-test-org.json", 30}},
            kJSON, NewGitHubEngine, "github", "it", [](const contracts::SearchResponse& resp) {
              for (const auto& row : resp.Results)
                EXPECT_TRUE(row.URL->starts_with("https://github.com/" + row.Title)) << *row.URL;
            });
}

TEST_F(RealPagesTest, QwantLegacyAnswer) {
  // The only real Qwant answer on record is from the API's retired
  // endpoint, whose rows sit in a list under data.result.items; the
  // current endpoint nests them under items.mainline, so this shape reads
  // as an answer without rows, not as an error.
  env_.qwantCategory = "web";
  auto resp = answer("qwant/qwant_api_legacy_2019-12_watch-movies-online.json", kJSON, NewQwantEngine, "movies");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_TRUE(resp->Results.empty());
  EXPECT_EQ(fake_.lastRequest().path, "/api/v3/search/web");
}

TEST_F(RealPagesTest, Reddit) {
  auto resp = answer("reddit/reddit_search_2020-08_pretty.json", kJSON, NewRedditEngine, "test");
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_EQ(resp->Results.size(), 2u);
  EXPECT_EQ(resp->Results[0].Title, "Pregnancy test");
  EXPECT_EQ(resp->Results[0].URL, "https://v.redd.it/ra4qnt8bt8d51");
  EXPECT_EQ(resp->Results[0].Content, "r/WatchPeopleDieInside · ⬆ 103829 · 💬 3748");
  EXPECT_EQ(resp->Results[0].Score, 103829);
  EXPECT_EQ(resp->Results[1].Title, "Brazilian president Jair Bolsonaro tests positive for coronavirus");
  EXPECT_EQ(resp->Results[1].URL,
            "https://www.theguardian.com/world/2020/jul/07/jair-bolsonaro-coronavirus-positive-test-brazil-president");

  // Self posts link to their discussion on the configured origin.
  countRows("reddit",
            {{"reddit_search_2016-07_praw-oauth-search.json", 6}, {"reddit_search_2020-07_praw-oauth-search.json", 31}},
            kJSON, NewRedditEngine, "reddit", "general", [this](const contracts::SearchResponse& resp) {
              for (const auto& row : resp.Results) {
                EXPECT_TRUE(row.URL->starts_with(fake_.origin() + "/r/")) << *row.URL;
                EXPECT_TRUE(row.Content.starts_with("r/")) << row.Content;
              }
            });
}

TEST_F(RealPagesTest, Wikipedia) {
  struct Want {
    std::string file, title, url, content;
  } want[] = {
      {"wp_summary_2021-03_Moscow.json", "Moscow", "https://en.wikipedia.org/wiki/Moscow",
       "Capital and largest city of Russia"},
      {"wp_summary_2018-03_Fermats_Last_Theorem.json", "Fermat's Last Theorem",
       "https://en.wikipedia.org/wiki/Fermat's_Last_Theorem", "theorem in number theory"},
  };
  for (const auto& w : want) {
    auto resp = answer("wikipedia/" + w.file, kJSON, NewWikipediaEngine, w.title);
    ASSERT_TRUE(resp) << w.file << ": " << resp.error().message();
    ASSERT_EQ(resp->Results.size(), 1u) << w.file;
    EXPECT_EQ(resp->Results[0].Title, w.title);
    EXPECT_EQ(resp->Results[0].URL, w.url);
    EXPECT_EQ(resp->Results[0].Content, w.content);
  }
}

TEST_F(RealPagesTest, YouTube) {
  auto resp = answer("youtube/yt_search_2020-03_news_by-channel.json", kJSON, NewYouTubeEngine, "news");
  ASSERT_TRUE(resp) << resp.error().message();
  // Titles come as the API writes them, character references included.
  EXPECT_EQ(titlesAndURLs(*resp),
            (std::vector<std::pair<std::string, std::string>>{
                {"Code Cleanup and Fixing Pub Versioning in Hacker News App (The Boring Flutter Dev Show, Ep. 8.2)",
                 "https://www.youtube.com/watch?v=LrQWzOkC0XQ"},
                {"YouTube&#39;s API and The News", "https://www.youtube.com/watch?v=lVQ1EKR1v1I"},
                {"Adding Caching to the Hacker News App (The Boring Flutter Development Show, Ep. 8.3)",
                 "https://www.youtube.com/watch?v=Bud7XR8crWw"},
                {"YouTube Developers Live: Storyful, The News Agency of The Social Media Age",
                 "https://www.youtube.com/watch?v=k_NtkiMAC-o"},
                {"Breaking News at 1000ms with Patrick Hamann", "https://www.youtube.com/watch?v=dfweWyVScaI"},
            }));
  ASSERT_FALSE(resp->Results.empty());
  EXPECT_TRUE(resp->Results[0].Content.starts_with("Published Oct 8, 2018 · In this first segment"))
      << resp->Results[0].Content;
  EXPECT_EQ(resp->Results[0].Thumbnail, "https://i.ytimg.com/vi/LrQWzOkC0XQ/hqdefault.jpg");

  // Channels are not videos and give no row.
  countRows("youtube",
            {{"yt_search_2019-12_surfing_p1.json", 25},
             {"yt_search_2019-12_surfing_p2.json", 25},
             {"yt_search_2020-03_channels.json", 0},
             {"yt_search_2020-03_news_live-event.json", 25}},
            kJSON, NewYouTubeEngine, "youtube", "videos", [](const contracts::SearchResponse& resp) {
              for (const auto& row : resp.Results) {
                EXPECT_TRUE(row.URL->starts_with("https://www.youtube.com/watch?v=")) << *row.URL;
                EXPECT_TRUE(row.Thumbnail.starts_with("https://i.ytimg.com/vi/")) << row.Thumbnail;
              }
            });
}

}  // namespace
}  // namespace quarn::engines::adapters
