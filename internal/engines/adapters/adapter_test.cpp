/*
 * Checks what a search does before an engine's own code runs: refuse, answer early, or fail for
 * want of a client. The first test drives a small probe adapter through a table of queries and
 * prologues, with and without a client. The second builds the real engines from their factories,
 * points their endpoints at a fake server and uses its request count to show that blank queries
 * send nothing. Each test walks its table in one loop and names the current row in a trace.
 */
#include "internal/engines/adapters/adapter.h"

#include <gtest/gtest.h>

#include "internal/engines/adapters/factories.h"
#include "tests/support/fake_server.h"
#include "tests/support/run_coroutine.h"

namespace quarn::engines::adapters {
namespace {

// An adapter whose own search answers one row, and which refuses the query
// "refuse" before the blank-query test.
class ProbeAdapter final : public Adapter {
 public:
  ProbeAdapter(std::shared_ptr<const http::Client> client, Prologue prologue)
      : Adapter("probe", std::move(client), prologue) {}

  // Does not touch the client, so its single row is proof that the prologue let the query through,
  // and no server is needed.
  boost::asio::awaitable<Result<contracts::SearchResponse>> SearchQuery(
      const http::Context&, const contracts::SearchRequest& req) const override {
    auto out = contracts::EmptyResponse(req.Query);
    out.Results.push_back(newResult("probe", "general", "default.html"));
    // The count is set after the row is added and so goes from 0 to 1; the loop below compares it
    // with the number of rows.
    co_return finishResponse(std::move(out));
  }

  std::optional<contracts::SearchResponse> Refusal(const contracts::SearchRequest& req) const override {
    // Compares the query exactly as given, so just this text is refused, while blank queries and
    // "q" go on to the later steps.
    if (req.Query != "refuse") return std::nullopt;
    return contracts::UnresponsiveResponse(req.Query, "probe", "refused");
  }
};

// The order of the prologue's steps, with and without a client.
TEST(Adapter, PrologueOrder) {
  // Default settings are enough, since the probe sends nothing and only the presence of a client
  // matters.
  const auto client = std::make_shared<const http::Client>();
  struct Case {
    const char* name;
    bool withClient;
    Adapter::Prologue prologue;
    const char* query;
    const char* wantError;  // nullptr: an answer
    std::size_t wantRows;
    // The reason expected in the one unresponsive pair; nullptr asks for a list that is present
    // and empty.
    const char* wantPair;
  } cases[] = {
      {"blank query before the client", false, {}, " \t", nullptr, 0, nullptr},
      {"client before the blank query",
       false,
       {Adapter::ClientCheck::BeforeBlankQuery, {}},
       " ",
       "probe engine not initialized",
       0,
       nullptr},
      {"error names the given engine",
       false,
       {Adapter::ClientCheck::BeforeBlankQuery, "other"},
       "q",
       "other engine not initialized",
       0,
       nullptr},
      {"missing client after a non-blank query", false, {}, "q", "probe engine not initialized", 0, nullptr},
      {"refusal before the blank-query test", true, {}, "refuse", nullptr, 0, "refused"},
      {"refusal after a client checked first",
       false,
       {Adapter::ClientCheck::BeforeBlankQuery, {}},
       "refuse",
       "probe engine not initialized",
       0,
       nullptr},
      {"the adapter's own search", true, {}, "q", nullptr, 1, nullptr},
  };
  // The rows work in contrast. "refuse" with a client gives the refusal, but without one and with
  // the client checked first it gives "probe engine not initialized"; a blank query without a
  // client is answered or fails depending on the same setting.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new adapter for each row, because client and prologue are fixed at construction.
    ProbeAdapter probe(c.withClient ? client : nullptr, c.prologue);
    EXPECT_EQ(probe.Name(), "probe");
    contracts::SearchRequest req;
    req.Query = c.query;
    // The search holds the context and `req` by reference. The temporary context lasts to the end
    // of this statement, by which time the coroutine has run and given its result.
    auto got = testsupport::RunCoroutine(probe.Search(http::Context(), req));
    if (c.wantError) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantError);
      // A failed search holds no response, so the checks below must not run.
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Query, c.query);
    EXPECT_EQ(got->Results.size(), c.wantRows);
    EXPECT_EQ(got->NumberOfResults, static_cast<std::int64_t>(c.wantRows));
    if (c.wantPair) {
      ASSERT_EQ(got->UnresponsiveEngines.size(), 1u);
      EXPECT_EQ(got->UnresponsiveEngines[0].second, c.wantPair);
    } else {
      // Tests present() as well as empty(), because an absent list would be written as null and
      // not as [].
      EXPECT_TRUE(got->UnresponsiveEngines.present() && got->UnresponsiveEngines.empty());
    }
  }
}

// Each engine on the shared prologue, with its own order of the two checks:
// with a client, a blank query is answered at once, echoing the query with
// no rows and no unresponsive engines, and nothing is sent; without one, a
// query that needs the client fails with the engine's error text, and the
// blank query does too when the engine checks its client first.
TEST(Adapter, EveryEngineOnThePrologue) {
  using Factory = std::shared_ptr<const Engine> (*)(const EngineEnv&);
  struct Case {
    const char* name;
    Factory make;
    const char* blank;
    // True when the engine tests its client before the blank query, so that a blank query without
    // a client fails; false when it is still answered.
    bool clientFirst;
    // Spelled out in full because it need not use the engine's own name: braveapi reports itself
    // as "brave".
    const char* wantError;
  } cases[] = {
      {"wikipedia", NewWikipediaEngine, "  \t", true, "wikipedia engine not initialized"},
      {"arxiv", NewArxivEngine, " \t ", true, "arxiv engine not initialized"},
      {"crossref", NewCrossrefEngine, "  ", true, "crossref engine not initialized"},
      {"braveapi", NewBraveAPIEngine, " ", true, "brave engine not initialized"},
      {"brave", NewBraveEngine, " \t ", false, "brave engine not initialized"},
      {"qwant", NewQwantEngine, "   ", true, "qwant engine not initialized"},
      {"qwant",
       [](const EngineEnv& env) {
         // The category is changed in a copy, since the factory receives its settings as const.
         // The lambda captures nothing, which lets it convert to the plain function pointer in the
         // table.
         EngineEnv images = env;
         images.qwantCategory = "images";
         return NewQwantEngine(images);
       },
       "   ", true, "qwant engine not initialized"},
      {"duckduckgo", NewDuckDuckGoEngine, "   ", false, "duckduckgo engine not initialized"},
      {"github", NewGitHubEngine, "\t", false, "github engine not initialized"},
      {"reddit", NewRedditEngine, "", false, "reddit engine not initialized"},
      {"bing", NewBingEngine, "", false, "bing engine not initialized"},
      {"google", NewGoogleEngine, " \t ", false, "google engine not initialized"},
      {"youtube", NewYouTubeEngine, " \t ", false, "youtube engine not initialized"},
      {"bing_images", NewBingImagesEngine, "\t ", true, "bing_images engine not initialized"},
      {"ddg_images", NewDuckDuckGoImagesEngine, " \n", true, "ddg_images engine not initialized"},
      {"qwant_images", NewQwantImagesEngine, "  ", true, "qwant_images engine not initialized"},
  };
  testsupport::FakeServer fake;
  EngineEnv env;
  env.client = std::make_shared<const http::Client>();
  // Sends each endpoint to the fake server, so that a request made by mistake is counted there
  // instead of going to the real service. An engine with an endpoint of its own needs it added to
  // this list.
  for (std::string* endpoint :
       {&env.endpoints.google, &env.endpoints.bing, &env.endpoints.duckduckgo, &env.endpoints.duckduckgo_lite,
        &env.endpoints.brave, &env.endpoints.brave_api, &env.endpoints.qwant_api, &env.endpoints.qwant_lite,
        &env.endpoints.wikipedia, &env.endpoints.arxiv, &env.endpoints.crossref, &env.endpoints.github,
        &env.endpoints.reddit, &env.endpoints.youtube_api, &env.endpoints.youtube})
    *endpoint = fake.origin();
  // Engines that refuse without their key would answer before the prologue.
  env.braveAPIKey = "k";
  env.youtubeAPIKey = "k";
  // Copied after endpoints and keys are set, so the two environments differ in the client alone.
  EngineEnv bare = env;
  bare.client = nullptr;
  // `req` is local to the lambda and held by reference during the search, which is safe because
  // the coroutine is run to its result before the lambda returns.
  auto search = [](const Engine& engine, const char* query) {
    contracts::SearchRequest req;
    req.Query = query;
    return testsupport::RunCoroutine(engine.Search(http::Context(), req));
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // The index is part of the trace because "qwant" appears twice, once with the images category,
    // and the name alone would not tell the rows apart.
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << c.name);
    auto engine = c.make(env);
    EXPECT_EQ(engine->Name(), c.name);
    auto blank = search(*engine, c.blank);
    // Ends the whole test rather than the row, so engines further down the table are not checked
    // after a failure here.
    ASSERT_TRUE(blank) << blank.error().message();
    EXPECT_EQ(blank->Query, c.blank);
    EXPECT_TRUE(blank->Results.present() && blank->Results.empty());
    EXPECT_TRUE(blank->UnresponsiveEngines.present() && blank->UnresponsiveEngines.empty());
    // The server is shared by all rows and its count is not reset, so 0 here also means that no
    // earlier row has sent anything.
    EXPECT_EQ(fake.requestCount(), 0u);

    auto detached = c.make(bare);
    // "x" is not blank, so either order of the checks ends at the missing client and the same
    // error is expected of each engine.
    auto none = search(*detached, "x");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), c.wantError);
    // Here the two orders part: with neither a client nor a query, the check that comes first
    // decides the outcome.
    auto blankWithout = search(*detached, c.blank);
    if (c.clientFirst) {
      ASSERT_FALSE(blankWithout);
      EXPECT_EQ(blankWithout.error().message(), c.wantError);
    } else {
      EXPECT_TRUE(blankWithout) << blankWithout.error().message();
    }
  }
}

}  // namespace
}  // namespace quarn::engines::adapters
