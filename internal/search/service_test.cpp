/*
 * Tests of the search service, run end to end through its public calls. Scripted in-process
 * engines, the real Wikipedia and Brave API engines pointed at local fake HTTP servers, and a fake
 * upstream stand behind each Service; the cache tests add one real Valkey-protocol server. Helpers
 * run a search on a private event loop and turn a failure into an exception, while startSearches
 * and Gate hold several searches in flight on loops the test steps itself. Assertions look at the
 * merged response, the engines' call counters, the requests the fakes recorded and the trace.
 */
#include "internal/search/service.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/cache/valkey_client.h"
#include "internal/engines/adapters/adapter.h"
#include "internal/engines/adapters/factories.h"
#include "internal/platform/url/values.h"
#include "internal/search/merge.h"
#include "tests/support/fake_server.h"
#include "tests/support/redis_server.h"

namespace quarn::search {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using contracts::SearchRequest;
using contracts::SearchResponse;
using contracts::UnresponsiveEngine;
using testsupport::FakeResponse;
using testsupport::FakeServer;

// Runs `coro` on a fresh loop and stops the loop as soon as it is done, so
// idle connections left behind do not keep the test waiting.
template <class T>
T run(asio::awaitable<T> coro, std::chrono::milliseconds limit = 20s) {
  // The loop lives only for this call, so whatever is still pending on it, such as a detached
  // canceller or an open connection, is destroyed on return and cannot leak into the next search
  // of the test.
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  // The completion handler receives either an exception or a value. The value is kept only when
  // there is no exception, so an empty `out` afterwards means failure or time-out, and the order
  // of the checks below tells the two apart.
  asio::co_spawn(io, std::move(coro), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out.emplace(std::move(v));
    io.stop();
  });
  // Returns when the handler stops the loop or when the limit passes, whichever is first. This
  // limit is how the tests turn a hang into a failure instead of blocking for ever.
  io.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  if (!out) throw std::runtime_error("coroutine did not finish in time");
  return std::move(*out);
}

SearchResponse mustSearch(const Service& svc, SearchRequest req, std::chrono::milliseconds limit = 20s) {
  // The lambda captures nothing and takes its inputs as parameters, because a coroutine keeps its
  // parameters in its frame while captures would stay in the lambda object. The context is a local
  // of that frame, so it lives until Search has completed, as Search demands.
  auto coro = [](const Service& s, SearchRequest r) -> asio::awaitable<Result<SearchResponse>> {
    http::Context ctx;
    co_return co_await s.Search(ctx, std::move(r));
  };
  auto got = run(coro(svc, std::move(req)), limit);
  if (!got) throw std::runtime_error("search failed: " + got.error().message());
  return std::move(*got);
}

// What an observer heard of one search.
struct Heard {
  std::vector<std::size_t> planned;
  std::vector<std::string> sources;
  std::vector<SearchResponse> answers;
};

SearchResponse observedSearch(const Service& svc, SearchRequest req, std::shared_ptr<Heard> heard) {
  auto observer = std::make_shared<SearchObserver>();
  observer->planned = [heard](std::size_t n) { heard->planned.push_back(n); };
  // The name and the answer are copied, since both arrive as views or references whose lifetime
  // belongs to the service. The shared pointer keeps the record alive for as long as a callback
  // might still be called.
  observer->answered = [heard](std::string_view source, const SearchResponse& resp) {
    heard->sources.emplace_back(source);
    heard->answers.push_back(resp);
  };
  auto coro = [](const Service& s, SearchRequest r,
                 std::shared_ptr<const SearchObserver> o) -> asio::awaitable<Result<SearchResponse>> {
    http::Context ctx;
    co_return co_await s.Search(ctx, std::move(r), std::move(o));
  };
  auto got = run(coro(svc, std::move(req), std::move(observer)));
  if (!got) throw std::runtime_error("search failed: " + got.error().message());
  return std::move(*got);
}

// The body keeps its final line feed, so comparisons with toJSON have to append one.
std::string mustSearchJSON(const Service& svc, SearchRequest req) {
  auto coro = [](const Service& s, SearchRequest r) -> asio::awaitable<Result<std::string>> {
    http::Context ctx;
    co_return co_await s.SearchJSON(ctx, std::move(r));
  };
  auto got = run(coro(svc, std::move(req)), 20s);
  if (!got) throw std::runtime_error("search failed: " + got.error().message());
  return std::move(*got);
}

std::string toJSON(const SearchResponse& resp) {
  std::string out;
  if (!contracts::WriteSearchResponseJSON(resp, out)) throw std::runtime_error("response does not write");
  return out;
}

// The Format is set to json and the category to general in every request, so two requests built
// from the same query and engines are identical and meet under one cache key. Tests that need
// another category, token or time limit change the returned value.
SearchRequest request(std::string query, std::vector<std::string> engines) {
  SearchRequest req;
  req.Format = contracts::OutputFormat("json");
  req.Query = std::move(query);
  req.Engines = std::move(engines);
  req.Categories = {"general"};
  return req;
}

// `n` rows of `engine`, titled "<engine> <i>".
SearchResponse rows(const std::string& query, const std::string& engine, int n) {
  auto resp = contracts::EmptyResponse(query);
  for (int i = 0; i < n; ++i) {
    auto row = engines::adapters::newResult(engine, "general", "default.html");
    row.Title = engine + " " + std::to_string(i);
    row.URL = "https://" + engine + ".example/" + std::to_string(i);
    resp.Results.push_back(std::move(row));
  }
  return engines::adapters::finishResponse(std::move(resp));
}

// Keeps the order of the response, so comparing with a literal list also checks the order of the
// merge.
std::vector<std::string> titles(const SearchResponse& resp) {
  std::vector<std::string> out;
  for (const auto& r : resp.Results) out.push_back(r.Title);
  return out;
}

// Engines finish in no fixed order, and their pairs land in the response as they finish. Sorting
// by name, then reason, makes the comparison independent of timing.
std::vector<UnresponsiveEngine> sortedPairs(const SearchResponse& resp) {
  std::vector<UnresponsiveEngine> out(resp.UnresponsiveEngines.begin(), resp.UnresponsiveEngines.end());
  std::sort(out.begin(), out.end());
  return out;
}

using Behaviour = std::function<asio::awaitable<Result<SearchResponse>>(const http::Context&, SearchRequest)>;

// An in-process engine whose answer is a coroutine of the test's choosing.
class FakeEngine final : public engines::Engine {
 public:
  FakeEngine(std::string name, Behaviour behaviour) : name_(std::move(name)), behaviour_(std::move(behaviour)) {}
  std::string Name() const override { return name_; }
  // The call is counted before the behaviour is awaited, so an engine still waiting at a gate
  // already counts as called. The request is copied into the behaviour, which can therefore read
  // it after a suspension; LateReader below deliberately does without that copy.
  asio::awaitable<Result<SearchResponse>> Search(const http::Context& ctx, const SearchRequest& req) const override {
    ++calls_;
    co_return co_await behaviour_(ctx, req);
  }
  int calls() const { return calls_; }

 private:
  std::string name_;
  Behaviour behaviour_;
  // Mutable because Search is const, atomic because a test may read the counter from its own
  // thread while the engine runs on another thread's loop, as the search lock test does.
  mutable std::atomic<int> calls_{0};
};

std::shared_ptr<FakeEngine> answering(const std::string& name, int n) {
  // Answers without waiting for anything, so in a mixed search it finishes ahead of engines that
  // wait on a timer or a socket.
  return std::make_shared<FakeEngine>(
      name, [name, n](const http::Context&, SearchRequest req) -> asio::awaitable<Result<SearchResponse>> {
        co_return rows(req.Query, name, n);
      });
}

std::shared_ptr<FakeEngine> failing(const std::string& name, std::string error) {
  // Fails through the Result, not by throwing. The error text is expected to reach the response's
  // pair unchanged, whereas an escaping exception gets a prefix of its own.
  return std::make_shared<FakeEngine>(
      name, [error](const http::Context&, SearchRequest) -> asio::awaitable<Result<SearchResponse>> {
        co_return std::unexpected(Error(error));
      });
}

// Waits on a timer that honours cancellation; answers rows when it runs out.
std::shared_ptr<FakeEngine> slow(const std::string& name, std::chrono::milliseconds delay) {
  return std::make_shared<FakeEngine>(
      name, [name, delay](const http::Context&, SearchRequest req) -> asio::awaitable<Result<SearchResponse>> {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        // With as_tuple a cancelled wait comes back as an error code. Without it the wait would
        // throw, and the search would see an escaping exception instead of an ordinary engine
        // error.
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(Error(name + " error: " + ec.message()));
        co_return rows(req.Query, name, 1);
      });
}

// The real Wikipedia engine, reading from `server`.
std::shared_ptr<const engines::Engine> wikipedia(const FakeServer& server, std::chrono::milliseconds timeout = 5s) {
  // Each engine gets an HTTP client of its own, so a test can choose a time-out of 300 ms to watch
  // it expire, or 30 s to prove that something else ended the request.
  engines::adapters::EngineEnv env;
  http::ClientOptions options;
  options.timeout = timeout;
  env.client = std::make_shared<const http::Client>(options);
  env.endpoints.wikipedia = server.origin();
  return engines::adapters::NewWikipediaEngine(env);
}

// The title and the display title differ on purpose of the check: the engine's row is titled "Go",
// from titles.display, and not "Golang".
constexpr const char* kSummary = R"({"title":"Golang","description":"programming language","titles":{"display":"Go"},)"
                                 R"("content_urls":{"desktop":{"page":"https://en.wikipedia.org/wiki/Go"}}})";

std::optional<upstream::Client> upstreamAt(const FakeServer& server) {
  auto c = upstream::NewClient(server.origin(), 5s);
  if (!c) throw std::runtime_error(c.error().message());
  return std::move(*c);
}

// The catalogue and the planner's local names are given separately, so a test can make them
// disagree: a name only in `local` is planned but has no engine, and a name only in `map` has an
// engine the planner does not choose for a local run. The default cache is disabled.
Service service(engines::EngineMap map, std::vector<std::string> local, std::optional<upstream::Client> up = {},
                cache::Cache c = {}) {
  return Service(std::move(up), Planner::NewPlanner(local), std::move(map), std::move(c));
}

TEST(Search, NothingRunnableGivesTheEmptyResponse) {
  struct Case {
    const char* name;
    std::vector<std::string> local;
    SearchRequest req;
  } cases[] = {
      // Sent upstream, but there is no upstream client and nothing here runs it.
      {"all upstream", {}, request("q a", {"startpage"})},
      // A category that adds no engine plans nothing.
      {"nothing planned",
       {"bing"},
       [] {
         auto r = request("q a", {});
         r.Categories = {"news"};
         return r;
       }()},
  };
  for (auto& c : cases) {
    auto bing = answering("bing", 3);
    auto svc = service({{"bing", bing}}, c.local);
    auto got = mustSearch(svc, c.req);
    // Tells the two cases apart. An engine named by the client but run nowhere must be reported,
    // while a category that selects nothing leaves no name to report, so the pairs stay empty.
    const std::string pairs = c.req.Engines.empty() ? "[]" : R"([["startpage","engine_not_available"]])";
    EXPECT_EQ(toJSON(got), R"({"query":"q a","number_of_results":0,"results":[],"answers":[],"corrections":[],)"
                           R"("infoboxes":[],"suggestions":[],"unresponsive_engines":)" +
                               pairs + "}")
        << c.name;
    // bing is in the catalogue in both cases and even in the local set in the second, yet it was
    // not selected, and being available must not be enough to run it.
    EXPECT_EQ(bing->calls(), 0) << c.name;
  }
}

TEST(Search, FailingEnginesBecomePairsBesideTheOthersRows) {
  FakeServer wiki;
  wiki.route("/api/rest_v1/page/summary/golang", FakeResponse::Json(kSummary));
  auto throwing = std::make_shared<FakeEngine>(
      "google", [](const http::Context&, SearchRequest) -> asio::awaitable<Result<SearchResponse>> {
        // The throw comes first, and the unreachable co_return is what makes the lambda a
        // coroutine. The exception is thus raised when the engine is awaited, the way a real
        // engine's would be.
        throw std::runtime_error("boom");
        co_return SearchResponse{};
      });
  engines::EngineMap map{{"wikipedia", wikipedia(wiki)},
                         {"bing", failing("bing", "bing error: status 503")},
                         {"google", throwing},
                         {"duckduckgo", answering("duckduckgo", 2)}};
  // "ghost" is planned locally but missing from the catalogue; "startpage"
  // goes upstream, and without an upstream client is reported.
  auto svc = service(map, {"wikipedia", "bing", "google", "duckduckgo", "ghost"});
  auto got = mustSearch(svc, request("golang", {"wikipedia", "bing", "google", "ghost", "duckduckgo", "startpage"}));

  // The three rows come from two engines that finish in an order the test does not control, so
  // they are sorted before the comparison.
  auto t = titles(got);
  std::sort(t.begin(), t.end());
  EXPECT_EQ(t, (std::vector<std::string>{"Go", "duckduckgo 0", "duckduckgo 1"}));
  EXPECT_EQ(sortedPairs(got), (std::vector<UnresponsiveEngine>{{"bing", "bing error: status 503"},
                                                               {"ghost", "engine_not_registered"},
                                                               {"google", "google failed unexpectedly: boom"},
                                                               {"startpage", "engine_not_available"}}));
  EXPECT_EQ(got.Query, "golang");
  // Three rows were merged but the number is 2, so it is not the count of the merged rows. The
  // upstream test further down pins the same field at 1200 beside two rows.
  EXPECT_EQ(got.NumberOfResults, 2);
}

TEST(Search, EnginesRunTogetherAndMergeInFinishingOrder) {
  // "first" waits until "second" has started; run one after the other, the
  // search would take first's full ten seconds and the run limit fails it.
  struct Meeting {
    // Shared by the two engines without a lock, because both run on the single thread of the loop
    // that run() drives.
    bool secondStarted = false;
    asio::steady_timer* firstWaits = nullptr;
  };
  auto meeting = std::make_shared<Meeting>();
  auto first = std::make_shared<FakeEngine>(
      "first", [meeting](const http::Context&, SearchRequest req) -> asio::awaitable<Result<SearchResponse>> {
        // Covers both starting orders. If second has already run, there is nobody left to wake
        // this wait, and it would last its full ten seconds, so it is skipped.
        if (!meeting->secondStarted) {
          asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
          // Publishes the address of a timer in this coroutine's frame. It is withdrawn as soon as
          // the wait ends, because second would otherwise be able to cancel a timer that no longer
          // exists.
          meeting->firstWaits = &timer;
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          meeting->firstWaits = nullptr;
        }
        // Finish well after "second" has.
        asio::steady_timer after(co_await asio::this_coro::executor, 20ms);
        // Those 20 ms fix the finishing order: second completes while first still sleeps, so the
        // expected titles start with second although the request names first before it.
        co_await after.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return rows(req.Query, "first", 1);
      });
  auto second = std::make_shared<FakeEngine>(
      "second", [meeting](const http::Context&, SearchRequest req) -> asio::awaitable<Result<SearchResponse>> {
        meeting->secondStarted = true;
        if (meeting->firstWaits) meeting->firstWaits->cancel();
        co_return rows(req.Query, "second", 2);
      });
  auto svc = service({{"first", first}, {"second", second}}, {"first", "second"});
  auto got = mustSearch(svc, request("q", {"first", "second"}), 5s);
  EXPECT_EQ(titles(got), (std::vector<std::string>{"second 0", "second 1", "first 0"}));
}

// The "engines" field of the one upstream call, or nothing when no call
// was made.
std::optional<std::string> upstreamEngines(const FakeServer& up) {
  // An absent call gives nullopt, which is distinct from a call with an empty field. The names are
  // read from the form-encoded body of the request, in the order the service sent them.
  auto calls = up.requestsFor("/search");
  if (calls.empty()) return std::nullopt;
  EXPECT_EQ(calls.size(), 1u);
  return url::ParseQuery(calls.back().body).values.get("engines");
}

TEST(Search, QwantFindingNothingIsAlsoAskedUpstream) {
  auto suggestionsOnly = std::make_shared<FakeEngine>(
      "qwant", [](const http::Context&, SearchRequest req) -> asio::awaitable<Result<SearchResponse>> {
        // Suggestions and corrections do not count as a find. Only results, answers or infoboxes
        // keep qwant from being asked again upstream, so this engine must trigger the second
        // question.
        auto resp = contracts::EmptyResponse(req.Query);
        resp.Suggestions.push_back("qwant suggestion");
        resp.Corrections.push_back("qwant correction");
        co_return resp;
      });
  struct Case {
    const char* name;
    std::shared_ptr<const engines::Engine> qwant;
    std::vector<std::string> requested;
    // The expected list, or nullopt when no call may be made. qwant comes after the engines
    // planned for upstream whichever way round the request names them, and when nothing else is
    // planned there it causes a call by itself.
    std::optional<std::string> wantUpstream;
    // In the error case the local failure stays reported although upstream was asked for qwant as
    // well: the second question does not erase the first answer.
    std::vector<UnresponsiveEngine> wantPairs;
  } cases[] = {
      {"suggestions only", suggestionsOnly, {"qwant", "startpage"}, "startpage,qwant", {}},
      {"one result", answering("qwant", 1), {"qwant", "startpage"}, "startpage", {}},
      {"error",
       failing("qwant", "qwant error: status 500"),
       {"qwant", "startpage"},
       "startpage,qwant",
       {{"qwant", "qwant error: status 500"}}},
      {"qwant asked upstream already", suggestionsOnly, {"startpage", "qwant"}, "startpage,qwant", {}},
      {"found something, nothing else upstream", answering("qwant", 1), {"qwant"}, std::nullopt, {}},
      {"found nothing, nothing else upstream", suggestionsOnly, {"qwant"}, "qwant", {}},
  };
  for (auto& c : cases) {
    // A new server for each case starts its record of requests at zero, which upstreamEngines
    // needs in order to insist on exactly one call.
    FakeServer up;
    up.route("/search", FakeResponse::Json(R"({"query":"q","results":[{"title":"U","url":"https://u.example/",)"
                                           R"("engine":"startpage"}]})"));
    auto svc = service({{"qwant", c.qwant}}, {"qwant"}, upstreamAt(up));
    auto got = mustSearch(svc, request("q", c.requested));
    EXPECT_EQ(upstreamEngines(up), c.wantUpstream) << c.name;
    EXPECT_EQ(sortedPairs(got), c.wantPairs) << c.name;
    // The upstream answer comes after the local one.
    if (c.wantUpstream) {
      EXPECT_EQ(titles(got).back(), "U") << c.name;
    }
  }
}

TEST(Search, ObserverHearsEverySourceInTheOrderOfTheMerge) {
  FakeServer up;
  // The first upstream row repeats the link and engine that the local engine fast has already
  // delivered, and the second is new. Only U may therefore be added to the merged rows.
  up.route("/search",
           FakeResponse::Json(R"({"query":"q","results":[{"title":"fast 0","url":"https://fast.example/0",)"
                              R"("engine":"fast"},{"title":"U","url":"https://u.example/","engine":"x"}]})"));
  auto svc =
      service({{"fast", answering("fast", 2)}, {"late", slow("late", 30ms)}, {"broken", failing("broken", "no")}},
              {"fast", "late", "broken", "absent"}, upstreamAt(up));
  auto heard = std::make_shared<Heard>();
  auto got = observedSearch(svc, request("q", {"fast", "late", "broken", "absent", "startpage"}), heard);

  // Five sources are announced: the four local names, absent included although it has no engine,
  // and one for the upstream call, however many engines that call carries.
  EXPECT_EQ(heard->planned, std::vector<std::size_t>{5});
  ASSERT_EQ(heard->sources.size(), 5u);
  EXPECT_EQ(heard->sources.front(), "absent");  // known before any engine runs
  // Index 3 is fixed because late sleeps 30 ms while fast and broken answer at once. Those two
  // occupy indexes 1 and 2 in either order, so their places are not checked.
  EXPECT_EQ(heard->sources[3], "late");
  EXPECT_EQ(heard->sources.back(), "upstream");
  // Folded in the order heard, the answers give the rows of the response;
  // the upstream copy of fast's first row is not new.
  Merger m;
  // Replays the heard answers through the same Merger type. A caller that shows rows as they
  // arrive must end up with the list the final response holds.
  for (const auto& a : heard->answers) m.Add(a);
  EXPECT_EQ(titles(m.Result()), titles(got));
  EXPECT_EQ(titles(got), (std::vector<std::string>{"fast 0", "fast 1", "late 0", "U"}));
}

TEST(Search, WithoutUpstreamCatalogueEnginesRunHereAndTheRestAreReported) {
  // bing is not in the planner's local set but the catalogue has it.
  auto bing = answering("bing", 2);
  auto google = answering("google", 1);
  // The planner knows just google as local, so bing is planned for upstream. With no upstream
  // client the service looks in the catalogue before giving up: bing is found and run here,
  // startpage is not and becomes a pair.
  auto svc = service({{"bing", bing}, {"google", google}}, {"google"});
  auto got = mustSearch(svc, request("q", {"bing", "startpage", "google"}));
  EXPECT_EQ(bing->calls(), 1);
  EXPECT_EQ(google->calls(), 1);
  // Two rows from bing and one from google.
  EXPECT_EQ(got.Results.size(), 3u);
  EXPECT_EQ(sortedPairs(got), (std::vector<UnresponsiveEngine>{{"startpage", "engine_not_available"}}));

  // With an upstream instance the same plan forwards bing and startpage.
  FakeServer up;
  up.route("/search", FakeResponse::Json(R"({"query":"q","results":[]})"));
  auto withUp =
      service({{"bing", answering("bing", 2)}, {"google", answering("google", 1)}}, {"google"}, upstreamAt(up));
  auto viaUp = mustSearch(withUp, request("q", {"bing", "startpage", "google"}));
  // The forwarded names keep the order of the request. Having bing in the catalogue makes no
  // difference once an upstream instance exists, because the planner's choice then stands.
  EXPECT_EQ(upstreamEngines(up), std::optional<std::string>("bing,startpage"));
  EXPECT_TRUE(viaUp.UnresponsiveEngines.empty());
}

TEST(Search, UpstreamFailureIsOnePairBesideTheLocalRows) {
  FakeResponse endless = FakeResponse::Json("");
  // The body is sent without end, so only a bound on the reading side can finish the call.
  endless.misbehavior = testsupport::Misbehavior::EndlessBody;
  struct Case {
    const char* name;
    FakeResponse answer;
    // Compared as a prefix, because the text after "decode upstream JSON: " comes from the JSON
    // reader and is not fixed here.
    std::string wantReason;  // prefix
  } cases[] = {
      {"status 500", FakeResponse::Json(R"({"query":"q","results":[]})", 500),
       "upstream search failed with status 500"},
      // An answer that never ends is cut at the client's limit.
      {"endless body", endless, "decode upstream JSON: "},
      {"html", FakeResponse::Text(200, "<html>captcha</html>", "text/html"), "decode upstream JSON: "},
  };
  for (auto& c : cases) {
    FakeServer up;
    up.route("/search", c.answer);
    auto svc = service({{"bing", answering("bing", 2)}}, {"bing"}, upstreamAt(up));
    // google is not local, so it is what gets forwarded. The failure is nevertheless reported once
    // under the name "upstream", not under the names of the forwarded engines.
    auto got = mustSearch(svc, request("q", {"bing", "google"}));
    EXPECT_EQ(titles(got), (std::vector<std::string>{"bing 0", "bing 1"})) << c.name;
    ASSERT_EQ(got.UnresponsiveEngines.size(), 1u) << c.name;
    EXPECT_EQ(got.UnresponsiveEngines[0].first, "upstream") << c.name;
    EXPECT_TRUE(got.UnresponsiveEngines[0].second.starts_with(c.wantReason))
        << c.name << ": " << got.UnresponsiveEngines[0].second;
  }
}

TEST(Search, UpstreamRowsKeepUnknownKeysAndNumberLiterals) {
  FakeServer up;
  // The literals 1.50, 1e2 and 0.10 are chosen because a trip through a floating-point number
  // would write them back as 1.5, 100 and 0.1. Finding them unchanged in the output shows that the
  // text of each number is carried along.
  up.route("/search",
           FakeResponse::Json(R"({"query":"","number_of_results":1200,"results":[)"
                              R"({"title":"Up","url":"https://up.example/a","engine":"startpage","score":1.50,)"
                              R"("positions":[1,2],"x_meta":{"rank":1e2,"ratio":0.10,"tags":["a"]}}],)"
                              R"("answers":[{"answer":"42","n":7}],"infoboxes":[{"infobox":"I"}]})"));
  auto svc = service({{"bing", answering("bing", 1)}}, {"bing"}, upstreamAt(up));
  auto got = mustSearch(svc, request("q", {"bing", "startpage"}));
  std::string text = toJSON(got);
  // The keys come out in alphabetical order, whatever their order in the upstream text: there
  // title came first, here engine does, and the unknown x_meta stands in its sorted place.
  EXPECT_NE(text.find(R"({"engine":"startpage","positions":[1,2],"score":1.50,"title":"Up",)"
                      R"("url":"https://up.example/a","x_meta":{"rank":1e2,"ratio":0.10,"tags":["a"]}})"),
            std::string::npos)
      << text;
  EXPECT_EQ(got.Query, "q");  // the upstream's empty query does not win
  EXPECT_EQ(got.NumberOfResults, 1200);
  EXPECT_EQ(titles(got), (std::vector<std::string>{"bing 0", "Up"}));
  EXPECT_EQ(got.Answers.size(), 1u);
  EXPECT_EQ(got.Infoboxes.size(), 1u);
}

TEST(Search, MisbehavingEngineCostsAtMostItsLimits) {
  // The server accepts the request and never replies, so the 300 ms time-out of the engine's own
  // client has to end it. This service has no deadline that could do so instead.
  FakeResponse silent = FakeResponse::Misbehaving(testsupport::Misbehavior::NoAnswer);
  FakeResponse endless = FakeResponse::Json("");
  endless.misbehavior = testsupport::Misbehavior::EndlessBody;
  struct Case {
    const char* name;
    FakeResponse answer;
    std::string wantInReason;
  } cases[] = {
      {"never answers", silent, "timeout after 300ms"},
      // The engine keeps 2 MiB and fails to read the rest as a summary.
      {"endless body", endless, ""},
  };
  for (auto& c : cases) {
    FakeServer wiki;
    wiki.fallback(c.answer);
    auto svc = service({{"wikipedia", wikipedia(wiki, 300ms)}, {"bing", answering("bing", 1)}}, {"wikipedia", "bing"});
    // The run limit is the bound: far below the fake's "never".
    auto got = mustSearch(svc, request("golang", {"wikipedia", "bing"}), 10s);
    EXPECT_EQ(titles(got), (std::vector<std::string>{"bing 0"})) << c.name;
    ASSERT_EQ(got.UnresponsiveEngines.size(), 1u) << c.name;
    EXPECT_EQ(got.UnresponsiveEngines[0].first, "wikipedia") << c.name;
    EXPECT_NE(got.UnresponsiveEngines[0].second.find(c.wantInReason), std::string::npos)
        << c.name << ": " << got.UnresponsiveEngines[0].second;
  }
}

TEST(NewService, WiresTheCatalogueUpstreamAndTimeOut) {
  FakeResponse silent = FakeResponse::Misbehaving(testsupport::Misbehavior::NoAnswer);
  FakeServer wiki, up;
  wiki.fallback(silent);
  up.fallback(silent);
  // Declared before the service and so destroyed after it. NewService keeps a pointer to this
  // configuration, which must stay valid for the service's whole life.
  auto cfg = config::defaultConfig();
  cfg.Endpoints.wikipedia = wiki.origin();

  // The one time-out bounds the catalogue's shared client and the upstream
  // client alike.
  auto svc = NewService({.UpstreamURL = up.origin(), .HTTPTimeout = 300ms, .Cache = {}, .EnginesConfig = &cfg});
  EXPECT_TRUE(svc->hasUpstream());
  // The size of the default catalogue. Adding or removing an engine there means changing this
  // number too.
  EXPECT_EQ(svc->localEngines().size(), 15u);
  // wikipedia is run by the built-in catalogue and startpage is forwarded. Upstream is asked after
  // the local engines, so the two time-outs follow one another, about 600 ms in total and well
  // inside the ten-second limit.
  auto got = mustSearch(*svc, request("golang", {"wikipedia", "startpage"}), 10s);
  auto pairs = sortedPairs(got);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, "upstream");
  EXPECT_NE(pairs[0].second.find("timeout after 300ms"), std::string::npos) << pairs[0].second;
  EXPECT_EQ(pairs[1].first, "wikipedia");
  EXPECT_NE(pairs[1].second.find("timeout after 300ms"), std::string::npos) << pairs[1].second;

  // An unusable upstream address leaves the service without upstream.
  for (const char* bad : {"ftp://example.com", "  ", "http://[::1"}) {
    // A scheme other than HTTP, a blank address and an unclosed IPv6 bracket. Each still yields a
    // working service, and hasUpstream is the one place where the caller can see that the address
    // was dropped.
    EXPECT_FALSE(NewService({.UpstreamURL = bad, .HTTPTimeout = 1s, .Cache = {}, .EnginesConfig = &cfg})->hasUpstream())
        << bad;
  }
}

// Runs a search and cancels its context after `after`, as the server does
// when the client goes away.
SearchResponse searchCancelledAfter(const Service& svc, SearchRequest req, std::chrono::milliseconds after) {
  auto coro = [](const Service& s, SearchRequest r,
                 std::chrono::milliseconds a) -> asio::awaitable<Result<SearchResponse>> {
    http::Context ctx;
    auto ex = co_await asio::this_coro::executor;
    // The canceller runs beside the search on the same loop and holds a copy of the context.
    // Cancelling that copy reaches the original, so copies share their cancellation state, and the
    // canceller does not depend on the search's frame still being there when its timer fires.
    asio::co_spawn(
        ex,
        [](http::Context c, std::chrono::milliseconds d) -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, d);
          co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          c.cancel();
        }(ctx, a),
        asio::detached);
    co_return co_await s.Search(ctx, std::move(r));
  };
  // A cancelled search still produces a response, with the interrupted engines as pairs, so a
  // missing value here is treated as a test failure.
  auto got = run(coro(svc, std::move(req), after), 10s);
  if (!got) throw std::runtime_error(got.error().message());
  return std::move(*got);
}

TEST(Search, CancelledContextEndsTheSearchPromptly) {
  FakeServer wiki;
  wiki.fallback(FakeResponse::Misbehaving(testsupport::Misbehavior::NoAnswer));
  // Both would wait 30 s; the run limit of 10 s fails the test unless the
  // cancellation reaches them.
  auto svc = service({{"wikipedia", wikipedia(wiki, 30s)}, {"sleepy", slow("sleepy", 30s)}}, {"wikipedia", "sleepy"});
  // Two kinds of waiting are covered, a plain timer and a socket read. Both must be reached by the
  // one cancellation after 100 ms, and both engines must be named in the answer.
  auto got = searchCancelledAfter(svc, request("golang", {"wikipedia", "sleepy"}), 100ms);
  EXPECT_TRUE(got.Results.empty());
  auto pairs = sortedPairs(got);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, "sleepy");
  EXPECT_EQ(pairs[1].first, "wikipedia");
  EXPECT_NE(pairs[1].second.find("context canceled"), std::string::npos) << pairs[1].second;
}

// Holds engine answers until the test opens it, from any thread.
struct Gate {
  // Guards both the flag and the list, since engines on one thread's loop register while the test
  // or another loop opens the gate.
  std::mutex mu;
  bool open = false;
  std::vector<std::pair<asio::any_io_executor, asio::steady_timer*>> waiting;

  void release() {
    std::lock_guard lock(mu);
    open = true;
    // A timer must not be used from two threads at once, so the cancel is posted to the loop that
    // runs the timer instead of being called here. The wait then ends on its own loop.
    for (auto [executor, timer] : waiting) asio::post(executor, [timer] { timer->cancel(); });
  }
};

// Answers two rows once the gate opens; a wait cut short before that (the
// search was cancelled) is an error.
std::shared_ptr<FakeEngine> gated(const std::string& name, std::shared_ptr<Gate> gate) {
  return std::make_shared<FakeEngine>(
      name, [name, gate](const http::Context&, SearchRequest req) -> asio::awaitable<Result<SearchResponse>> {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, 20s);
        std::pair<asio::any_io_executor, asio::steady_timer*> entry{executor, &timer};
        bool wait = false;
        {
          // The flag is read and the timer registered under one lock. If release ran between the
          // two steps, it would miss this entry and the engine would sleep for its full 20
          // seconds.
          std::lock_guard lock(gate->mu);
          wait = !gate->open;
          if (wait) gate->waiting.push_back(entry);
        }
        if (wait) co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        std::lock_guard lock(gate->mu);
        // The entry points at a timer in this coroutine's frame, so it has to leave the list
        // before the frame ends, or a later release would reach for a timer that is gone.
        std::erase(gate->waiting, entry);
        // The wait ends the same way whether the gate released it or the search was cancelled. The
        // flag tells which: still closed means cut short, and the resulting text is what the test
        // of an abandoned run expects.
        if (!gate->open) co_return std::unexpected(Error(name + " error: cancelled"));
        co_return rows(req.Query, name, 2);
      });
}

// Starts one search per context on `io`, each writing its answer to its slot.
void startSearches(asio::io_context& io, const Service& svc, const SearchRequest& req,
                   std::vector<http::Context>& contexts, std::vector<std::optional<SearchResponse>>& out) {
  // The slots are sized before the first search is started, because each coroutine keeps a pointer
  // to its own and a later growth of the vector would move them. A slot that is still empty means
  // that its search has not answered.
  out.resize(contexts.size());
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    // Spawning only queues the search, and nothing runs until the test polls or runs the loop. The
    // request and the context are copied into the coroutine, but the service is held by reference
    // and must outlive it.
    asio::co_spawn(
        io,
        [](const Service& s, SearchRequest r, http::Context c,
           std::optional<SearchResponse>* slot) -> asio::awaitable<void> {
          auto got = co_await s.Search(c, std::move(r));
          if (got) *slot = std::move(*got);
        }(svc, req, contexts[i], &out[i]),
        asio::detached);
  }
}

TEST(Coalescing, IdenticalSearchesInFlightShareOneFanOutAcrossLoops) {
  auto gate = std::make_shared<Gate>();
  auto engine = gated("alpha", gate);
  auto other = answering("beta", 1);
  auto svc = service({{"alpha", engine}, {"beta", other}}, {"alpha", "beta"});
  auto req = request("together", {"alpha", "beta"});

  // Five searches on this loop, five on another thread's loop; the gate
  // opens only after all ten have started.
  asio::io_context here, there;
  std::vector<http::Context> hereCtx(5), thereCtx(5);
  std::vector<std::optional<SearchResponse>> hereOut, thereOut;
  startSearches(here, svc, req, hereCtx, hereOut);
  here.poll();  // the first search reaches the engine and waits at the gate
  ASSERT_EQ(engine->calls(), 1);
  // These searches are queued but not started yet, because nobody runs this loop before the thread
  // below does. They have to find the run that began on the other loop.
  startSearches(there, svc, req, thereCtx, thereOut);
  // A different request is not held back by the shared one.
  std::vector<http::Context> loneCtx(1);
  std::vector<std::optional<SearchResponse>> loneOut;
  startSearches(there, svc, request("apart", {"beta"}), loneCtx, loneOut);
  asio::post(there, [gate] { gate->release(); });  // runs after the searches there have joined
  // Each loop is driven by one thread. The engines run on this test's own thread, so their answer
  // has to cross to the other loop to fill the slots there.
  std::thread thread([&] { there.run_for(10s); });
  here.run_for(10s);
  // The slots of the second loop are written by that thread, and joining it first is what makes
  // reading them here well defined.
  thread.join();

  EXPECT_EQ(engine->calls(), 1);
  EXPECT_EQ(other->calls(), 2);  // once shared, once for "apart"
  for (auto* outs : {&hereOut, &thereOut}) {
    for (const auto& got : *outs) {
      ASSERT_TRUE(got);
      // Two rows from alpha and one from beta in each of the ten answers, the joined ones
      // included.
      EXPECT_EQ(got->Results.size(), 3u);
    }
  }
  ASSERT_TRUE(loneOut[0]);
  EXPECT_EQ(titles(*loneOut[0]), (std::vector<std::string>{"beta 0"}));
}

TEST(Coalescing, ClientGoingAwayDoesNotCancelTheSearchOthersWaitFor) {
  auto gate = std::make_shared<Gate>();
  auto engine = gated("alpha", gate);
  auto svc = service({{"alpha", engine}}, {"alpha"});
  auto req = request("shared", {"alpha"});

  asio::io_context io;
  std::vector<http::Context> contexts(3);
  std::vector<std::optional<SearchResponse>> out;
  startSearches(io, svc, req, contexts, out);
  io.poll();
  // Three searches, one engine call: the second and third have joined the run of the first.
  ASSERT_EQ(engine->calls(), 1);
  // The one that started the run goes away, then another; the third still
  // gets the full answer, and the two that left got theirs at once.
  contexts[0].cancel();
  contexts[1].cancel();
  io.poll();
  // The gate is still closed, so these two were answered because of their own cancellation and not
  // by the run, which goes on for the third.
  ASSERT_TRUE(out[0] && out[1]);
  EXPECT_TRUE(out[0]->Results.empty());
  EXPECT_FALSE(out[2]);
  // One whose client is gone before it starts does not wait at all.
  std::vector<http::Context> goneCtx(1);
  // Cancelled before the search is started, which is a different path from cancelling one that
  // already waits: joining the run must not make it wait for the gate.
  goneCtx[0].cancel();
  std::vector<std::optional<SearchResponse>> goneOut;
  startSearches(io, svc, req, goneCtx, goneOut);
  io.poll();
  EXPECT_TRUE(goneOut[0]);
  EXPECT_FALSE(out[2]);
  gate->release();
  io.run_for(10s);
  ASSERT_TRUE(out[2]);
  EXPECT_EQ(titles(*out[2]), (std::vector<std::string>{"alpha 0", "alpha 1"}));
  // Had the departure of the first client reached the engine, its wait would have ended with the
  // gate closed and left a pair here instead of two rows.
  EXPECT_TRUE(out[2]->UnresponsiveEngines.empty());
  EXPECT_EQ(engine->calls(), 1);

  // Once the run is over, the same request runs afresh (no cache here).
  mustSearch(svc, req);
  // Results are shared only while a run is in flight. Without a cache nothing of it is kept, so
  // the counter goes from 1 to 2.
  EXPECT_EQ(engine->calls(), 2);
}

// Holds the request it is given by reference while it waits for the gate,
// and reads it only then, as an engine building its next request would.
class LateReader final : public engines::Engine {
 public:
  explicit LateReader(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  std::string Name() const override { return "late"; }
  // The reference is used again after a suspension, which holds only if the run owns the request
  // for as long as its engines work. FakeEngine would hide a mistake here, because it copies the
  // request on entry.
  asio::awaitable<Result<SearchResponse>> Search(const http::Context&, const SearchRequest& req) const override {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, 20s);
    {
      std::lock_guard lock(gate_->mu);
      // Registers without looking at the flag, so the gate has to be opened after this engine has
      // started. The test sees to that by polling the loop before it calls release.
      gate_->waiting.emplace_back(executor, &timer);
    }
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(gate_->mu);
    std::erase(gate_->waiting, std::pair<asio::any_io_executor, asio::steady_timer*>{executor, &timer});
    // Reads two fields of the request after the wait and puts them in the answer's query, so the
    // test can compare their text: one hundred letters q followed by " late".
    co_return rows(req.Query + " " + req.Engines.at(0), "late", 1);
  }

 private:
  std::shared_ptr<Gate> gate_;
};

TEST(Coalescing, TheRunsRequestOutlivesTheClientThatStartedIt) {
  auto gate = std::make_shared<Gate>();
  auto svc = service({{"late", std::make_shared<LateReader>(gate)}}, {"late"});
  // Long enough to live on the heap, so a dangling copy shows.
  const std::string query(100, 'q');

  asio::io_context io;
  std::vector<http::Context> contexts(2);
  std::vector<std::optional<SearchResponse>> out;
  {
    // The request each search was given is gone once it has started.
    startSearches(io, svc, request(query, {"late"}), contexts, out);
    io.poll();
  }
  // The first context belongs to the search that started the run. Its coroutine can end now, while
  // the engine still waits and still refers to the request.
  contexts[0].cancel();
  io.poll();
  gate->release();
  io.run_for(10s);
  ASSERT_TRUE(out[1]);
  EXPECT_EQ(out[1]->Query, query + " late");
  EXPECT_TRUE(out[1]->UnresponsiveEngines.empty());
}

TEST(Coalescing, RunWhoseClientsAllLeftIsNotJoinedLater) {
  auto gate = std::make_shared<Gate>();
  auto engine = gated("alpha", gate);
  auto svc = service({{"alpha", engine}}, {"alpha"});
  auto req = request("abandoned", {"alpha"});

  asio::io_context io;
  std::vector<http::Context> first(1), second(1);
  std::vector<std::optional<SearchResponse>> firstOut, secondOut;
  startSearches(io, svc, req, first, firstOut);
  io.poll();
  // Its only client leaves: the run is cancelled, and a search arriving
  // while it ends starts a run of its own instead of taking that answer.
  first[0].cancel();
  // Queued after the cancellation but before the loop runs again, so the cancelled run has not
  // finished yet. That is the narrow moment in which a newcomer could wrongly attach itself to it.
  startSearches(io, svc, req, second, secondOut);
  io.poll();
  gate->release();
  io.run_for(10s);
  // One call for the abandoned run and one for the newcomer's own. A count of 1 would mean that
  // the second client had been handed the cancelled answer.
  EXPECT_EQ(engine->calls(), 2);
  ASSERT_TRUE(firstOut[0] && secondOut[0]);
  EXPECT_EQ(sortedPairs(*firstOut[0]), (std::vector<UnresponsiveEngine>{{"alpha", "alpha error: cancelled"}}));
  EXPECT_EQ(titles(*secondOut[0]), (std::vector<std::string>{"alpha 0", "alpha 1"}));
}

// Searches against a real Valkey-protocol server.
class CachedSearch : public ::testing::Test {
 protected:
  // One server process serves the whole suite. A failed start is remembered here rather than
  // reported, and SetUp then fails each test with that message.
  static void SetUpTestSuite() {
    auto started = testsupport::RedisServer::Start();
    if (!started) {
      startError_ = new std::string(started.error().message());
      return;
    }
    server_ = started->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete startError_;
    startError_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << (startError_ ? *startError_ : "");
    // The tests share the server, so its keys are wiped before each one. An answer left over from
    // an earlier test would otherwise look like a hit.
    ASSERT_TRUE(server_->Call({"FLUSHALL"}));
    cache::Config config;
    config.Address = server_->address();
    cache_ = cache::New(config);
    // Checked at once, because a disabled cache runs every search uncached and the tests below
    // would then fail in places that say nothing about the cause.
    ASSERT_TRUE(cache_.Enabled());
  }

  static testsupport::RedisServer* server_;
  static std::string* startError_;
  cache::Cache cache_;
};
testsupport::RedisServer* CachedSearch::server_ = nullptr;
std::string* CachedSearch::startError_ = nullptr;

TEST_F(CachedSearch, RepeatedRequestIsAnsweredWithoutEngines) {
  // Every engine fails: that outcome is cached too.
  auto bing = failing("bing", "bing error: status 503");
  auto google = failing("google", "google error: status 429");
  auto svc = service({{"bing", bing}, {"google", google}}, {"bing", "google"}, {}, cache_);
  auto req = request("cached q", {"bing", "google"});

  auto first = mustSearch(svc, req);
  EXPECT_EQ(first.UnresponsiveEngines.size(), 2u);
  // The stored key is the request's cache key behind the "quarn:" prefix. The tests of answers
  // that must not be stored ask for the same key and expect 0.
  EXPECT_TRUE(server_->Call({"EXISTS", "quarn:" + cache::Cache::Key(req)})->text == "1");

  auto second = mustSearch(svc, req);
  // The counters stay at 1 although both engines failed: the pairs themselves are part of the
  // stored answer, so a repeat does not ask failing engines again.
  EXPECT_EQ(bing->calls(), 1);
  EXPECT_EQ(google->calls(), 1);
  EXPECT_EQ(toJSON(second), toJSON(first));

  // Rows built by engines come back from the cache with the same JSON.
  auto ddg = answering("duckduckgo", 3);
  auto svc2 = service({{"duckduckgo", ddg}}, {"duckduckgo"}, {}, cache_);
  auto rowsFirst = mustSearch(svc2, request("rows q", {"duckduckgo"}));
  auto rowsSecond = mustSearch(svc2, request("rows q", {"duckduckgo"}));
  EXPECT_EQ(ddg->calls(), 1);
  EXPECT_EQ(toJSON(rowsSecond), toJSON(rowsFirst));
}

TEST_F(CachedSearch, HitTellsTheObserverNothing) {
  auto svc = service({{"duckduckgo", answering("duckduckgo", 2)}}, {"duckduckgo"}, {}, cache_);
  auto req = request("observed q", {"duckduckgo"});
  auto missed = std::make_shared<Heard>();
  auto first = observedSearch(svc, req, missed);
  EXPECT_EQ(missed->sources, std::vector<std::string>{"duckduckgo"});
  auto hit = std::make_shared<Heard>();
  auto second = observedSearch(svc, req, hit);
  // A hit returns before anything is planned, so neither callback fires. A caller that shows
  // partial answers has to take the whole response from the return value in that case.
  EXPECT_TRUE(hit->planned.empty() && hit->sources.empty());
  EXPECT_EQ(toJSON(second), toJSON(first));
}

TEST_F(CachedSearch, FoldingRanksHitsAndMissesAlikeAndTheCacheKeepsEveryRow) {
  // Both engines find the same two links.
  auto a = answering("a", 2);
  auto b = std::make_shared<FakeEngine>(
      "b", [](const http::Context&, SearchRequest req) -> asio::awaitable<Result<SearchResponse>> {
        // Built with the name a, which gives the same links as the first engine, and then
        // relabelled. The rows differ in their engine and agree in their URL, which is the case
        // folding is for.
        auto resp = rows(req.Query, "a", 2);
        for (auto& row : resp.Results) row.Engine = "b";
        co_return resp;
      });
  auto folding = Service(std::nullopt, Planner::NewPlanner({"a", "b"}), {{"a", a}, {"b", b}}, cache_,
                         ServiceOptions{.foldDuplicates = true});
  auto req = request("fold q", {"a", "b"});
  auto miss = mustSearch(folding, req);
  auto hit = mustSearch(folding, req);
  EXPECT_EQ(a->calls(), 1);
  ASSERT_EQ(miss.Results.size(), 2u);
  // One position for each engine that found the link: four rows become two, with two positions in
  // each.
  EXPECT_EQ(miss.Results[0].Positions.size(), 2u);
  EXPECT_EQ(toJSON(hit), toJSON(miss));
  // The JSON answer of a hit is folded too, not the stored bytes.
  EXPECT_EQ(mustSearchJSON(folding, req), toJSON(miss) + "\n");
  // A process without the setting, sharing the cache, sees every row.
  auto plain = service({{"a", a}, {"b", b}}, {"a", "b"}, {}, cache_);
  // All four rows come back from the stored answer without another engine call. Folding is
  // therefore applied after the cache, on a hit as on a miss, and processes with different
  // settings can share one server.
  EXPECT_EQ(mustSearch(plain, req).Results.size(), 4u);
  EXPECT_EQ(a->calls(), 1);
}

TEST_F(CachedSearch, JSONBodyIsTheSameFromEnginesAndFromTheCache) {
  auto ddg = answering("duckduckgo", 3);
  auto bing = failing("bing", "bing error: status 503");
  auto svc = service({{"duckduckgo", ddg}, {"bing", bing}}, {"duckduckgo", "bing"}, {}, cache_);
  auto req = request("json q", {"duckduckgo", "bing"});
  // The first call writes the body from the engines' answers, and the later ones take it from the
  // cache. The bytes must agree, pair and final line feed included, so that a client cannot tell
  // the two apart.
  const std::string missed = mustSearchJSON(svc, req);
  const std::string hit = mustSearchJSON(svc, req);
  const std::string again = mustSearchJSON(svc, req);
  EXPECT_EQ(ddg->calls(), 1);
  EXPECT_EQ(hit, missed);
  EXPECT_EQ(again, missed);
  EXPECT_EQ(missed, toJSON(mustSearch(svc, req)) + "\n");
  EXPECT_EQ(ddg->calls(), 1);

  // Without a cache the body is the writer's too.
  auto plain = service({{"duckduckgo", answering("duckduckgo", 3)}}, {"duckduckgo"});
  auto one = request("plain q", {"duckduckgo"});
  // Here the two sides are two separate runs. They can be compared because the engine gives the
  // same rows for the same query every time.
  EXPECT_EQ(mustSearchJSON(plain, one), toJSON(mustSearch(plain, one)) + "\n");
}

TEST_F(CachedSearch, SearchCutShortByTheClientIsNotStored) {
  FakeServer wiki;
  wiki.fallback(FakeResponse::Misbehaving(testsupport::Misbehavior::NoAnswer));
  auto svc = service({{"wikipedia", wikipedia(wiki, 30s)}}, {"wikipedia"}, {}, cache_);
  auto req = request("gone", {"wikipedia"});
  // The client leaves after 50 ms while the engine would wait 30 s. The answer then holds just the
  // interrupted engine's pair, and storing it would hand that cut answer to the next client with
  // the same request.
  auto cut = searchCancelledAfter(svc, req, 50ms);
  ASSERT_EQ(cut.UnresponsiveEngines.size(), 1u);
  EXPECT_EQ(server_->Call({"EXISTS", "quarn:" + cache::Cache::Key(req)})->text, "0");
}

TEST_F(CachedSearch, GateTokenAnswersDoNotCrossThroughTheCache) {
  // The Brave Search API engine behind an access gate, against a fake API.
  FakeServer api;
  api.route("/res/v1/web/search",
            FakeResponse::Json(R"({"web":{"results":[{"title":"Paid A","url":"https://a.example/"},)"
                               R"({"title":"Paid B","url":"https://b.example/"}]}})"));
  engines::adapters::EngineEnv env;
  env.client = std::make_shared<const http::Client>();
  env.endpoints.brave_api = api.origin();
  // Two different values: this one is the engine's own key for the API, and the next is what a
  // client has to present in AccessToken before the engine will answer it.
  env.braveAPIKey = "api-key";
  env.braveAccessToken = "gate-secret";
  auto svc = service({{"braveapi", engines::adapters::NewBraveAPIEngine(env)}}, {"braveapi"}, {}, cache_);
  auto withToken = [](std::string q, std::string token) {
    auto r = request(std::move(q), {"braveapi"});
    r.AccessToken = std::move(token);
    return r;
  };

  // Right token first, then none.
  EXPECT_EQ(titles(mustSearch(svc, withToken("q1", "gate-secret"))), (std::vector<std::string>{"Paid A", "Paid B"}));
  // The same query as before, whose paid answer is already stored. The caller without a token must
  // get the engine's refusal and not those rows.
  auto anonymous = mustSearch(svc, withToken("q1", ""));
  EXPECT_TRUE(anonymous.Results.empty());
  EXPECT_EQ(sortedPairs(anonymous), (std::vector<UnresponsiveEngine>{{"braveapi", "unauthorized"}}));
  // A wrong token is no better.
  EXPECT_TRUE(mustSearch(svc, withToken("q1", "guess")).Results.empty());

  // None first, then the right token.
  EXPECT_TRUE(mustSearch(svc, withToken("q2", "")).Results.empty());
  // The opposite direction: the refusal stored for the anonymous caller must not be served to the
  // holder of the token, who still gets both rows.
  EXPECT_EQ(mustSearch(svc, withToken("q2", "gate-secret")).Results.size(), 2u);
  // The API was asked once per query; the repeats came from the cache.
  EXPECT_EQ(api.requestsFor("/res/v1/web/search").size(), 2u);
  EXPECT_EQ(mustSearch(svc, withToken("q2", "gate-secret")).Results.size(), 2u);
  EXPECT_EQ(api.requestsFor("/res/v1/web/search").size(), 2u);
}

// ---- the search deadline -------------------------------------------------

SearchResponse searchTraced(const Service& svc, SearchRequest req, SearchTrace& trace) {
  // The trace is passed by pointer down to Search and must stay valid until it completes. That
  // holds because run() blocks until then. Tests reuse one trace for several searches, each of
  // which replaces what the last one left.
  auto coro = [](const Service& s, SearchRequest r, SearchTrace* t) -> asio::awaitable<Result<SearchResponse>> {
    http::Context ctx;
    co_return co_await s.Search(ctx, std::move(r), nullptr, t);
  };
  auto got = run(coro(svc, std::move(req), &trace));
  if (!got) throw std::runtime_error("search failed: " + got.error().message());
  return std::move(*got);
}

ServiceOptions withDeadline(std::chrono::nanoseconds d) {
  ServiceOptions o;
  o.deadline = d;
  return o;
}

// Looks an engine up by name, because the entries need not follow the order of the request. Null
// when the trace has no such engine.
const EngineTrace* traceOf(const SearchTrace& t, std::string_view name) {
  for (const auto& e : t.engines)
    if (e.name == name) return &e;
  return nullptr;
}

TEST(SearchDeadline, HungEnginesAreCutAndTheFastOnesKept) {
  // One engine waits on a timer, one on an HTTP server that never answers.
  FakeServer silentWiki;
  silentWiki.fallback(FakeResponse::Misbehaving(testsupport::Misbehavior::NoAnswer));
  FakeServer up;
  up.route("/search", FakeResponse::Json(R"({"query":"q","results":[]})"));

  auto fast = answering("bing", 2);
  auto hung = slow("google", 1h);
  engines::EngineMap map{{"bing", fast}, {"google", hung}, {"wikipedia", wikipedia(silentWiki, 1h)}};
  // Both hanging engines would wait an hour, so nothing but the 300 ms deadline can end them
  // within the run limit of 20 s.
  Service svc(upstreamAt(up), Planner::NewPlanner({"bing", "google", "wikipedia"}), map, {}, withDeadline(300ms));
  SearchTrace trace;
  // "reddit" is not local: it would go upstream, but no time is left.
  auto got = searchTraced(svc, request("q", {"bing", "google", "wikipedia", "reddit"}), trace);

  EXPECT_EQ(titles(got), (std::vector<std::string>{"bing 0", "bing 1"}));
  // An engine that is cut gets the deadline's reason in place of its own cancellation message,
  // whether it hung on a timer or on a socket. upstream has the same reason although it was never
  // called.
  EXPECT_EQ(sortedPairs(got), (std::vector<UnresponsiveEngine>{{"google", "search deadline exceeded"},
                                                               {"upstream", "search deadline exceeded"},
                                                               {"wikipedia", "search deadline exceeded"}}));
  EXPECT_EQ(up.requestCount(), 0u);
  EXPECT_TRUE(trace.deadlineHit);
  // Only the three local engines have entries. The forwarded one is covered by the separate
  // upstream field, which stays empty because no call was made.
  ASSERT_EQ(trace.engines.size(), 3u);
  EXPECT_EQ(traceOf(trace, "bing")->outcome, EngineOutcome::kOk);
  EXPECT_EQ(traceOf(trace, "google")->outcome, EngineOutcome::kDeadline);
  // It was started and then cut, in contrast to a suspended engine, whose entry says that it did
  // not run.
  EXPECT_TRUE(traceOf(trace, "google")->ran);
  EXPECT_EQ(traceOf(trace, "wikipedia")->outcome, EngineOutcome::kDeadline);
  EXPECT_FALSE(trace.upstream.has_value());
}

TEST(SearchDeadline, AHungUpstreamCallIsCut) {
  FakeServer up;
  up.fallback(FakeResponse::Misbehaving(testsupport::Misbehavior::NoAnswer));
  Service svc(upstreamAt(up), Planner::NewPlanner({"bing"}), {{"bing", answering("bing", 1)}}, {}, withDeadline(300ms));
  SearchTrace trace;
  auto got = searchTraced(svc, request("q", {"bing", "reddit"}), trace);
  EXPECT_EQ(titles(got), (std::vector<std::string>{"bing 0"}));
  EXPECT_EQ(sortedPairs(got), (std::vector<UnresponsiveEngine>{{"upstream", "search deadline exceeded"}}));
  EXPECT_TRUE(trace.deadlineHit);
  // Set here and empty in the test before: this call was begun and cut, that one was never begun.
  EXPECT_TRUE(trace.upstream.has_value());
  // The instance was told how much time was left, never more than the deadline.
  ASSERT_TRUE(up.waitForRequests(1));
  auto form = url::ParseQuery(up.lastRequest().body);
  // The field is in seconds. bing answers at once, so nearly the whole 300 ms is left, and the
  // value sent must lie above 0 and at most at 0.3.
  auto left = std::stod(std::string(form.values.get("timeout_limit")));
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 0.3);
}

TEST(SearchDeadline, TimeoutLimitOnlyLowersIt) {
  struct Case {
    const char* name;
    std::optional<std::chrono::nanoseconds> deadline;
    // In seconds, while the deadline beside it is a duration. The earlier of the two ends the
    // search: 1 h and 0.2 give 200 ms, and 200 ms and 3600 give 200 ms as well.
    std::optional<double> timeoutLimit;
    bool cut;
  } cases[] = {
      {"a request's limit below the deadline", 1h, 0.2, true},
      {"a request's limit above the deadline", 200ms, 3600, true},
      {"no deadline: the limit does not cut", std::nullopt, 0.05, false},
  };
  for (const auto& c : cases) {
    ServiceOptions o;
    o.deadline = c.deadline;
    // An engine that should be cut waits an hour. The one that should not waits 300 ms, longer
    // than the request's limit of 50 ms, so a limit wrongly applied without a deadline would show
    // as a missing row.
    Service svc({}, Planner::NewPlanner({"google"}), {{"google", slow("google", c.cut ? 1h : 300ms)}}, {}, o);
    auto req = request("q", {"google"});
    req.TimeoutLimit = c.timeoutLimit;
    SearchTrace trace;
    auto got = searchTraced(svc, req, trace);
    EXPECT_EQ(trace.deadlineHit, c.cut) << c.name;
    EXPECT_EQ(got.Results.empty(), c.cut) << c.name;
  }
}

TEST_F(CachedSearch, AnswerCutByTheDeadlineIsNotStored) {
  Service svc({}, Planner::NewPlanner({"bing", "google"}),
              {{"bing", answering("bing", 1)}, {"google", slow("google", 1h)}}, cache_, withDeadline(200ms));
  auto req = request("cut", {"bing", "google"});
  SearchTrace trace;
  // bing's row is in this answer, but one engine that was cut is enough to keep the whole of it
  // out of the cache. Otherwise the missing rows would stay missing for later clients too.
  searchTraced(svc, req, trace);
  EXPECT_TRUE(trace.deadlineHit);
  EXPECT_EQ(trace.cache, CacheTrace::kMiss);
  EXPECT_EQ(server_->Call({"EXISTS", "quarn:" + cache::Cache::Key(req)})->text, "0");

  // A complete answer is stored, and the next one is a hit.
  auto whole = request("whole", {"bing"});
  searchTraced(svc, whole, trace);
  EXPECT_FALSE(trace.deadlineHit);
  searchTraced(svc, whole, trace);
  EXPECT_EQ(trace.cache, CacheTrace::kHit);
  // The same trace object still held bing's entry from the miss just before. It is empty now, so a
  // search clears the trace first, and a hit adds no engines to it.
  EXPECT_TRUE(trace.engines.empty());
}

// ---- suspension of blocked engines -----------------------------------------

// A wall clock that moves only when told.
struct ManualClock {
  // Shared through a pointer, so the function handed to the suspensions keeps reading the value
  // that advance changes, even though it is a separate copy.
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(1'800'000'000'000);
  health::WallClock fn() const {
    return [ms = ms] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms->load())); };
  }
  void advance(std::chrono::seconds s) { *ms += s.count() * 1000; }
};

// The Wikipedia engine against a fake whose status the test sets, with its
// client reporting blocks to `notes`.
struct BlockableWiki {
  FakeServer server;
  std::atomic<int> status{200};
  std::atomic<int> retryAfter{0};
  std::shared_ptr<health::BlockNotes> notes = std::make_shared<health::BlockNotes>();

  BlockableWiki() {
    // The handler captures this object's address, so a BlockableWiki has to stay where it was
    // built for as long as its server runs. The fallback answers on every path and reads the
    // status afresh for each request.
    server.fallback([this](const testsupport::RecordedRequest&) {
      if (status == 200) return FakeResponse::Json(kSummary);
      auto r = FakeResponse::Text(status, "slow down");
      if (retryAfter > 0) r.header.set("Retry-After", std::to_string(retryAfter.load()));
      return r;
    });
  }
  std::shared_ptr<const engines::Engine> engine() {
    engines::adapters::EngineEnv env;
    http::ClientOptions options;
    options.timeout = 5s;
    // Blocks are noted under the name the engine has in the catalogue of suspendingService, so
    // that a note and the engine's answer can be matched.
    options.observe = notes->observer("wikipedia");
    env.client = std::make_shared<const http::Client>(options);
    env.endpoints.wikipedia = server.origin();
    return engines::adapters::NewWikipediaEngine(env);
  }
};

log::Logger quietLogger(std::shared_ptr<std::vector<std::string>> lines = nullptr) {
  // Without a list the lines are dropped. With one they are collected, and several loggers may
  // share the list, as the two replicas below do.
  return log::Logger(
      [lines](std::string_view line) {
        if (lines) lines->emplace_back(line);
      },
      log::Level::Info);
}

Service suspendingService(BlockableWiki& wiki, std::shared_ptr<const health::Suspensions> suspensions) {
  ServiceOptions o;
  o.suspensions = std::move(suspensions);
  // These must be the very notes the engine's HTTP client writes to. With others the service would
  // have only the engine's answer to judge by.
  o.notes = wiki.notes;
  return Service({}, Planner::NewPlanner({"wikipedia"}), {{"wikipedia", wiki.engine()}}, {}, o);
}

std::string wikiPair(const SearchResponse& resp) {
  for (const auto& p : resp.UnresponsiveEngines)
    if (p.first == "wikipedia") return p.second;
  return "";
}

TEST(Suspension, BlockedEngineIsSkippedDoubledAndReset) {
  BlockableWiki wiki;
  ManualClock clock;
  // The first suspension lasts 60 s and none lasts longer than 200 s. The expected figures below
  // all follow from these two.
  health::SuspensionSettings settings{60s, 200s};
  auto suspensions = std::make_shared<health::Suspensions>(settings, nullptr, quietLogger(), clock.fn());
  auto svc = suspendingService(wiki, suspensions);
  auto req = request("golang", {"wikipedia"});
  SearchTrace trace;

  wiki.status = 429;
  // The search that meets the block still reports the engine's own error. The suspension it causes
  // shows from the next search on.
  EXPECT_EQ(wikiPair(searchTraced(svc, req, trace)), "wikipedia upstream error: status 429");
  EXPECT_EQ(trace.engines.at(0).outcome, EngineOutcome::kBlocked);
  ASSERT_EQ(wiki.server.requestCount(), 1u);

  // Suspended: the fake sees nothing more.
  EXPECT_EQ(wikiPair(searchTraced(svc, req, trace)), "suspended: status 429, retry in 60s");
  EXPECT_EQ(trace.engines.at(0).outcome, EngineOutcome::kSuspended);
  EXPECT_FALSE(trace.engines.at(0).ran);
  clock.advance(59s);
  // 59 of the 60 seconds have passed. The text gives the time left, not the full length.
  EXPECT_EQ(wikiPair(searchTraced(svc, req, trace)), "suspended: status 429, retry in 1s");
  EXPECT_EQ(wiki.server.requestCount(), 1u);

  // Blocked again: twice as long, then capped at the maximum.
  clock.advance(1s);
  // Exactly 60 s after the block the suspension is over, so the engine is asked again, is blocked
  // a second time and is put aside for 2 × 60 = 120 s.
  searchTraced(svc, req, trace);
  EXPECT_EQ(wiki.server.requestCount(), 2u);
  EXPECT_EQ(wikiPair(searchTraced(svc, req, trace)), "suspended: status 429, retry in 120s");
  clock.advance(120s);
  searchTraced(svc, req, trace);
  // Doubling again would give 240 s, which the maximum reduces to 200 s.
  EXPECT_EQ(wikiPair(searchTraced(svc, req, trace)), "suspended: status 429, retry in 200s");

  // A success forgets the count: the next block starts at the first length.
  clock.advance(200s);
  wiki.status = 200;
  auto ok = searchTraced(svc, req, trace);
  EXPECT_EQ(ok.Results.size(), 1u);
  EXPECT_EQ(trace.engines.at(0).outcome, EngineOutcome::kOk);
  wiki.status = 403;
  searchTraced(svc, req, trace);
  EXPECT_EQ(wikiPair(searchTraced(svc, req, trace)), "suspended: status 403, retry in 60s");
  // Three requests answered with 429, one with 200 and one with 403. The searches made during a
  // suspension added none.
  EXPECT_EQ(wiki.server.requestCount(), 5u);

  // A quiet spell of twice the maximum forgets it too.
  clock.advance(400s + 60s);
  // 60 s let the current suspension run out and another 400 s, twice the maximum of 200, pass
  // without a block. This one therefore counts as the first again: 60 s and not 120 s.
  searchTraced(svc, req, trace);
  EXPECT_EQ(wikiPair(searchTraced(svc, req, trace)), "suspended: status 403, retry in 60s");
}

TEST(Suspension, RetryAfterLengthensUpToTheMaximum) {
  struct Case {
    int retryAfter;
    // The header can lengthen the first 60 s but not shorten it: 30 stays at 60, 90 is taken as it
    // is, and 5000 is held at the maximum of 200.
    const char* want;
  } cases[] = {{30, "retry in 60s"}, {90, "retry in 90s"}, {5000, "retry in 200s"}};
  for (const auto& c : cases) {
    BlockableWiki wiki;
    ManualClock clock;
    auto suspensions = std::make_shared<health::Suspensions>(health::SuspensionSettings{60s, 200s}, nullptr,
                                                             quietLogger(), clock.fn());
    auto svc = suspendingService(wiki, suspensions);
    wiki.status = 429;
    wiki.retryAfter = c.retryAfter;
    SearchTrace trace;
    // The first search only provokes the block. The length that was chosen can be read from the
    // pair of the second.
    searchTraced(svc, request("golang", {"wikipedia"}), trace);
    auto pair = wikiPair(searchTraced(svc, request("golang", {"wikipedia"}), trace));
    EXPECT_TRUE(pair.ends_with(c.want)) << pair;
  }
}

TEST(Suspension, SoftBlockPagesSuspendWithTheEnginesReason) {
  auto blocked = std::make_shared<FakeEngine>(
      "google", [](const http::Context&, SearchRequest req) -> asio::awaitable<Result<SearchResponse>> {
        // An ordinary response with a pair in it, not an error and without an HTTP status. No
        // notes are given to this service either, so the reason text is what it has to recognise
        // the block by.
        co_return contracts::UnresponsiveResponse(req.Query, "google", "blocked by Google (CAPTCHA/sorry page)");
      });
  auto missingKey = std::make_shared<FakeEngine>(
      "braveapi", [](const http::Context&, SearchRequest req) -> asio::awaitable<Result<SearchResponse>> {
        // The same shape of answer with a cause that is no block. It must count as a plain error,
        // and the engine must be asked again next time.
        co_return contracts::UnresponsiveResponse(req.Query, "braveapi", "missing_api_key");
      });
  ManualClock clock;
  ServiceOptions o;
  o.suspensions =
      std::make_shared<health::Suspensions>(health::SuspensionSettings{}, nullptr, quietLogger(), clock.fn());
  Service svc({}, Planner::NewPlanner({"google", "braveapi"}), {{"google", blocked}, {"braveapi", missingKey}}, {}, o);
  SearchTrace trace;
  auto req = request("q", {"google", "braveapi"});
  searchTraced(svc, req, trace);
  EXPECT_EQ(traceOf(trace, "google")->outcome, EngineOutcome::kBlocked);
  EXPECT_EQ(traceOf(trace, "braveapi")->outcome, EngineOutcome::kError);
  auto second = searchTraced(svc, req, trace);
  EXPECT_EQ(sortedPairs(second), (std::vector<UnresponsiveEngine>{
                                     {"braveapi", "missing_api_key"},
                                     {"google", "suspended: blocked by Google (CAPTCHA/sorry page), retry in 60s"}}));
  EXPECT_EQ(blocked->calls(), 1);
  EXPECT_EQ(missingKey->calls(), 2);
}

TEST_F(CachedSearch, SuspensionsAreSharedThroughTheCacheServer) {
  BlockableWiki wiki;
  auto lines = std::make_shared<std::vector<std::string>>();
  auto valkeyAt = [&] {
    cache::ValkeyOptions o;
    o.address = server_->address();
    // A new client on each call, so the two replicas share nothing in this process except the log
    // lines, and what one knows of the other must have gone through the server.
    return std::make_shared<cache::ValkeyClient>(o);
  };
  // Two replicas, each with its own connection and its own process state.
  auto a = suspendingService(
      wiki, std::make_shared<health::Suspensions>(health::SuspensionSettings{}, valkeyAt(), quietLogger(lines)));
  auto b = suspendingService(
      wiki, std::make_shared<health::Suspensions>(health::SuspensionSettings{}, valkeyAt(), quietLogger(lines)));
  auto req = request("golang", {"wikipedia"});
  SearchTrace trace;
  wiki.status = 429;
  searchTraced(a, req, trace);
  EXPECT_EQ(wiki.server.requestCount(), 1u);
  // This replica has not met the block itself. It learns of it from the server and leaves the
  // engine alone, which the unchanged request count confirms.
  EXPECT_EQ(wikiPair(searchTraced(b, req, trace)), "suspended: status 429, retry in 60s");
  EXPECT_EQ(wiki.server.requestCount(), 1u);
  auto ttl = server_->Call({"PTTL", "quarn:suspension:wikipedia"});
  ASSERT_TRUE(ttl);
  // In this protocol the reply is negative both for a missing key and for a key without an expiry.
  // A positive number shows that the record exists and will vanish by itself.
  EXPECT_GT(std::stoll(ttl->text), 0);

  // A success on either replica clears it for both.
  ASSERT_TRUE(server_->Call({"DEL", "quarn:suspension:wikipedia"}));
  wiki.status = 200;
  EXPECT_EQ(searchTraced(b, req, trace).Results.size(), 1u);
  // The replica that met the block runs the engine again as soon as the shared record is gone.
  // While the server answers, its record decides and not what the replica remembers.
  EXPECT_EQ(searchTraced(a, req, trace).Results.size(), 1u);
  EXPECT_TRUE(lines->empty());

  // Without the server, each replica falls back to its own state and says
  // so once.
  ASSERT_TRUE(server_->Stop());
  wiki.status = 429;
  searchTraced(a, req, trace);
  // With the server stopped, the block from the line above is known to this replica alone, and the
  // suspension still holds from its own memory.
  EXPECT_EQ(wikiPair(searchTraced(a, req, trace)), "suspended: status 429, retry in 60s");
  searchTraced(a, req, trace);
  std::size_t warned = 0;
  // Each comparison adds 0 or 1. Three searches ran without the server, yet the warning may appear
  // only once.
  for (const auto& l : *lines) warned += l.find("engine suspensions kept in the process") != std::string::npos;
  EXPECT_EQ(warned, 1u);
  // The suite shares this server, so it has to be running again for the tests that follow.
  ASSERT_TRUE(server_->Restart());
}

TEST_F(CachedSearch, ReplicasWithTheSearchLockWaitForTheOneRunningIt) {
  auto gate = std::make_shared<Gate>();
  auto engine = gated("alpha", gate);
  // Two replicas sharing the server (and, here, the engine's counter).
  auto first = service({{"alpha", engine}}, {"alpha"}, {}, cache_);
  auto second = service({{"alpha", engine}}, {"alpha"}, {}, cache_);
  first.UseSearchLock(10s);
  second.UseSearchLock(10s);
  auto req = request("locked", {"alpha"});

  asio::io_context a, b;
  std::vector<http::Context> aCtx(1), bCtx(1);
  std::vector<std::optional<SearchResponse>> aOut, bOut;
  startSearches(a, first, req, aCtx, aOut);
  // The first replica needs a thread of its own, because it stays at the gate while this thread
  // goes on to start the second.
  std::thread runA([&] { a.run_for(15s); });
  // The second starts once the first holds the lock and waits at the gate.
  while (engine->calls() == 0) std::this_thread::sleep_for(1ms);
  // Proves that the first replica holds the lock under the request's key before the second begins.
  // Without it the test could pass without any waiting.
  ASSERT_EQ(server_->Call({"EXISTS", std::string(cache::kLockPrefix) + cache::Cache::Key(req)})->text, "1");
  startSearches(b, second, req, bCtx, bOut);
  b.poll();
  gate->release();
  b.run_for(15s);
  // Joined before the first replica's slot is read, since that slot is written on the other
  // thread.
  runA.join();
  // One call for two replicas: the second took its answer from what the first had stored, which
  // the equal JSON below confirms.
  EXPECT_EQ(engine->calls(), 1);
  ASSERT_TRUE(aOut[0] && bOut[0]);
  EXPECT_EQ(toJSON(*bOut[0]), toJSON(*aOut[0]));

  // A lock whose holder went away without storing anything: the wait ends
  // at its limit and the search runs here.
  auto orphan = request("orphan", {"alpha"});
  // The lock is set to last 60 s, far beyond the 200 ms the second replica will wait, so its
  // expiry cannot be what ends the wait.
  ASSERT_TRUE(server_->Call({"SET", std::string(cache::kLockPrefix) + cache::Cache::Key(orphan), "1", "PX", "60000"}));
  second.UseSearchLock(200ms);
  // The gate has been open since the first half, so the engine answers at once when the search
  // finally runs here, and the counter goes from 1 to 2.
  EXPECT_EQ(titles(mustSearch(second, orphan)), (std::vector<std::string>{"alpha 0", "alpha 1"}));
  EXPECT_EQ(engine->calls(), 2);
}

}  // namespace
}  // namespace quarn::search
