/*
 * Checks the metrics from recording to output, mostly by rendering them and parsing the text back,
 * so that values and format are tested together. The first tests drive Metrics directly, including
 * from several threads. The later ones run the token check, the two routes and the counting
 * middlewares through drive, which gives each request its own event loop. The last test turns to
 * the parser itself, since the others rely on its verdict.
 */
#include "internal/metrics/metrics.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "internal/metrics/routes.h"
#include "tests/support/prometheus_text.h"

namespace quarn::metrics {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using search::EngineOutcome;
using search::SearchTrace;
using testsupport::ParsePromText;

// Unparsable text fails the test and is printed with the error. The caller then gets an empty
// exposition and goes on, so later lookups may fail as well.
testsupport::PromExposition parsed(const Metrics& m) {
  auto text = m.Render();
  auto got = ParsePromText(text);
  if (!got) ADD_FAILURE() << got.error().message() << "\n" << text;
  return got.value_or(testsupport::PromExposition{});
}

// Nothing is recorded here, so what is found comes from the constructor and from the process
// figures read at render time.
TEST(Metrics, EveryFamilyIsListedFromTheStart) {
  Metrics m({"bing", "google"});
  auto e = parsed(m);
  const std::pair<const char*, const char*> families[] = {
      {"quarn_searches_total", "counter"},
      {"quarn_search_duration_seconds", "histogram"},
      {"quarn_engine_requests_total", "counter"},
      {"quarn_engine_duration_seconds", "histogram"},
      {"quarn_cache_requests_total", "counter"},
      {"quarn_rate_limited_total", "counter"},
      {"quarn_http_requests_total", "counter"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_open_fds", "gauge"},
      {"process_cpu_seconds_total", "counter"},
      {"process_start_time_seconds", "gauge"},
  };
  for (auto [name, type] : families) {
    ASSERT_TRUE(e.families.contains(name)) << name;
    EXPECT_EQ(e.families[name].type, type) << name;
    EXPECT_TRUE(e.families[name].hasHelp) << name;
  }
  // These check seeded samples: the sample has to be present with value 0, not just absent.
  EXPECT_EQ(e.value("quarn_engine_requests_total", {{"engine", "google"}, {"outcome", "deadline"}}), 0);
  EXPECT_EQ(e.value("quarn_searches_total", {{"format", "rss"}}), 0);
  EXPECT_GT(*e.value("process_resident_memory_bytes"), 0);
  // 1.6e9 seconds after the epoch falls in September 2020. A start time counted from boot instead
  // of the epoch would be far below it.
  EXPECT_GT(*e.value("process_start_time_seconds"), 1.6e9);
}

// Eight threads record into one instance, and the totals must come out exact, with no lost update.
TEST(Metrics, CountsAreExactUnderConcurrency) {
  Metrics m({"bing", "google"});
  SearchTrace miss;
  miss.cache = search::CacheTrace::kMiss;
  // Google appears twice, once blocked after 2 s and once suspended without running. This shows
  // that a skip raises its own outcome but neither the requests nor the times.
  miss.engines = {{"bing", EngineOutcome::kOk, true, 30ms},
                  {"google", EngineOutcome::kBlocked, true, 2s},
                  {"google", EngineOutcome::kSuspended, false, {}}};
  miss.total = 2s;
  SearchTrace hit;
  hit.cache = search::CacheTrace::kHit;
  hit.total = 1ms;

  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while threads start.
    // Everything else is shared by reference and outlives the join below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The thread number picks the format, so four threads, or 2000 searches, go to each. Every
        // fifth round is a hit: 100 of 500 per thread.
        m.recordSearch(t % 2 == 0 ? "json" : "html", i % 5 == 0 ? hit : miss);
        m.recordHTTP("/search", 200);
        m.recordRateLimited("burst");
      }
    });
  }
  // The exact totals can be expected only once all threads have finished.
  for (auto& t : threads) t.join();

  auto e = parsed(m);
  // That makes 4000 searches, 800 hits and 3200 misses.
  const double all = kThreads * kEach, hits = kThreads * kEach / 5, misses = all - hits;
  EXPECT_EQ(e.value("quarn_searches_total", {{"format", "json"}}), all / 2);
  EXPECT_EQ(e.value("quarn_searches_total", {{"format", "html"}}), all / 2);
  EXPECT_EQ(e.value("quarn_search_duration_seconds_count"), all);
  // Hits take 1 ms and fall under the lowest bound, while misses take 2 s. The first bucket
  // therefore holds the 800 hits alone.
  EXPECT_EQ(e.value("quarn_search_duration_seconds_bucket", {{"le", "0.05"}}), hits);
  EXPECT_EQ(e.value("quarn_cache_requests_total", {{"result", "hit"}}), hits);
  EXPECT_EQ(e.value("quarn_cache_requests_total", {{"result", "miss"}}), misses);
  EXPECT_EQ(e.value("quarn_engine_requests_total", {{"engine", "bing"}, {"outcome", "ok"}}), misses);
  EXPECT_EQ(e.value("quarn_engine_requests_total", {{"engine", "google"}, {"outcome", "blocked"}}), misses);
  EXPECT_EQ(e.value("quarn_engine_requests_total", {{"engine", "google"}, {"outcome", "suspended"}}), misses);
  // A suspended engine was not called: no time of its own.
  EXPECT_EQ(e.value("quarn_engine_duration_seconds_count", {{"engine", "google"}}), misses);
  // The 2 s calls land in the bucket up to 2.5, so the cumulative count at 1 is still 0.
  EXPECT_EQ(e.value("quarn_engine_duration_seconds_bucket", {{"engine", "google"}, {"le", "1"}}), 0);
  EXPECT_EQ(e.value("quarn_http_requests_total", {{"route", "/search"}, {"code", "200"}}), all);
  EXPECT_EQ(e.value("quarn_rate_limited_total", {{"limiter", "burst"}}), all);

  auto figures = m.engineFigures();
  ASSERT_EQ(figures.size(), 2u);
  EXPECT_EQ(figures[1].name, "google");
  EXPECT_EQ(figures[1].requests, misses);  // the skips are no requests
  EXPECT_EQ(figures[1].outcomes.at("suspended"), misses);
  // Each bing call took 30 ms, so the median is 30 whatever the number of samples.
  EXPECT_DOUBLE_EQ(figures[0].medianMs, 30);
}

// The route holds a quote, a backslash and a line feed, the three characters a label value must
// escape. Reading back the original text shows that escaping and parsing undo each other.
TEST(Metrics, LabelValuesAreEscaped) {
  Metrics m({});
  m.recordHTTP("/a\"b\\c\nd", 404);
  auto e = parsed(m);
  EXPECT_EQ(e.value("quarn_http_requests_total", {{"route", "/a\"b\\c\nd"}, {"code", "404"}}), 1);
}

// With the times 1 to 100 ms, nearest rank picks the 50th and 95th values. An interpolated median
// would be 50.5 and fail here.
TEST(Metrics, PercentilesOverTheWindow) {
  Metrics m({"bing"});
  for (int ms = 1; ms <= 100; ++ms) {
    SearchTrace t;
    t.engines = {{"bing", EngineOutcome::kOk, true, std::chrono::milliseconds(ms)}};
    m.recordSearch("json", t);
  }
  auto f = m.engineFigures().at(0);
  EXPECT_EQ(f.windowSamples, 100u);
  EXPECT_DOUBLE_EQ(f.medianMs, 50);
  EXPECT_DOUBLE_EQ(f.p95Ms, 95);
}

// The table fixes the rules of the match: the scheme is case-sensitive, blanks around the token
// are ignored, and a shorter or longer token is refused.
TEST(MetricsToken, BearerGate) {
  struct Case {
    const char* token;
    std::vector<const char*> auth;  // Authorization values sent
    bool ok;
  } cases[] = {
      {"", {}, true},
      {"s3cret", {}, false},
      {"s3cret", {"Bearer s3cret"}, true},
      {"s3cret", {"Bearer  s3cret "}, true},
      {"s3cret", {"bearer s3cret"}, false},
      {"s3cret", {"Basic s3cret"}, false},
      {"s3cret", {"Bearer s3cre"}, false},
      {"s3cret", {"Bearer s3cretX"}, false},
      {"s3cret", {"Bearer "}, false},
      {"s3cret", {"Bearer wrong", "Bearer s3cret"}, false},  // only the first counts
  };
  for (const auto& c : cases) {
    http::Request r;
    for (const char* a : c.auth) r.header.add("Authorization", a);
    EXPECT_EQ(BearerMatches(r, c.token), c.ok) << c.token << " " << (c.auth.empty() ? "" : c.auth[0]);
  }
}

// Runs `h` for `r` on a fresh loop.
http::ResponseWriter drive(const http::Handler& h, http::Request r) {
  // The handler takes the writer and the request by reference. Both live in this frame until run
  // returns, which happens when the coroutine has no work left.
  asio::io_context io;
  http::ResponseWriter w;
  asio::co_spawn(io, h(w, r), asio::detached);
  io.run();
  return w;
}

TEST(MetricsRoutes, AnswerOnlyWithTheToken) {
  auto m = std::make_shared<Metrics>(std::vector<std::string>{"bing"});
  auto metricsRoute = MetricsRoute(m, "tok");
  // No suspensions are given to the stats route here, and it must still answer 200.
  auto statsRoute = StatsRoute({m, nullptr, ""}, "tok");
  // Both routes share one contract: 401 with a Bearer challenge when no token is sent, 200 when it
  // matches.
  for (const auto* route : {&metricsRoute, &statsRoute}) {
    auto refused = drive(*route, http::Request{});
    EXPECT_EQ(refused.status(), 401);
    EXPECT_EQ(refused.header().get("WWW-Authenticate"), "Bearer");
    http::Request r;
    r.header.add("Authorization", "Bearer tok");
    auto w = drive(*route, std::move(r));
    EXPECT_EQ(w.status(), 200);
  }
  http::Request r;
  r.header.add("Authorization", "Bearer tok");
  auto w = drive(metricsRoute, std::move(r));
  EXPECT_EQ(w.header().get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_TRUE(ParsePromText(w.body()));
}

TEST(MetricsRoutes, StatsPageShowsEnginesAndSuspensions) {
  auto m = std::make_shared<Metrics>(std::vector<std::string>{"bing", "google"});
  SearchTrace t;
  t.engines = {{"bing", EngineOutcome::kOk, true, 42ms}, {"google", EngineOutcome::kBlocked, true, 7ms}};
  m->recordSearch("html", t);
  auto suspensions = std::make_shared<health::Suspensions>(health::SuspensionSettings{}, nullptr,
                                                           log::Logger([](std::string_view) {}, log::Level::Info));
  // RecordBlock is a coroutine, so it is run to its end on a loop of its own before the page is
  // requested. Otherwise the page would have no suspension to show.
  asio::io_context io;
  asio::co_spawn(io, suspensions->RecordBlock("google", "status 429", std::nullopt, suspensions->now() - 1s),
                 asio::detached);
  io.run();

  auto w = drive(StatsRoute({m, suspensions, ""}, ""), http::Request{});
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.header().get("Content-Type"), "text/html; charset=utf-8");
  // The page is searched for fragments: the time with one decimal, and the reason of the block in
  // a title attribute.
  const auto& page = w.body();
  EXPECT_NE(page.find("/static/css/stats.css"), std::string::npos);
  EXPECT_NE(page.find(">bing</th>"), std::string::npos);
  EXPECT_NE(page.find("42.0 ms"), std::string::npos);
  EXPECT_NE(page.find("suspended until"), std::string::npos);
  EXPECT_NE(page.find("title=\"status 429\""), std::string::npos);
}

// A limiter that lets every other request through.
http::Middleware everyOther() {
  // The count is held by a shared pointer so that copies of the middleware and its handlers
  // advance the same one. Call 0 passes, call 1 is refused, and so on.
  auto n = std::make_shared<std::atomic<int>>(0);
  return [n](http::Handler inner) -> http::Handler {
    return [n, inner](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
      if ((*n)++ % 2 == 1) {
        w.writeHeader(429);
        co_return;
      }
      co_await inner(w, r);
    };
  };
}

TEST(MetricsRoutes, RefusalsAndAnswersAreCounted) {
  auto m = std::make_shared<Metrics>(std::vector<std::string>{});
  http::Handler inner = [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    w.writeHeader(204);
    co_return;
  };
  auto chain = CountRefusals(everyOther(), "client", m)(inner);
  // CountHTTP is wrapped outermost, so it sees the 429 answers of the limiter as well as the 204
  // answers of the inner handler.
  chain = CountHTTP(m, RouteLabels({"/search"}, {"/static/"}))(chain);
  // Each path is sent twice, so its first request passes and its second is refused: three refusals
  // in all. Both static files share the prefix label, and the unknown path is counted under "/".
  for (const char* path : {"/search", "/search", "/static/x.css", "/static/y.css", "/nope", "/nope"}) {
    http::Request r;
    r.path = r.raw_path = path;
    drive(chain, std::move(r));
  }
  auto e = parsed(*m);
  EXPECT_EQ(e.value("quarn_rate_limited_total", {{"limiter", "client"}}), 3);
  EXPECT_EQ(e.value("quarn_http_requests_total", {{"route", "/search"}, {"code", "204"}}), 1);
  EXPECT_EQ(e.value("quarn_http_requests_total", {{"route", "/search"}, {"code", "429"}}), 1);
  EXPECT_EQ(e.value("quarn_http_requests_total", {{"route", "/static/"}, {"code", "204"}}), 1);
  EXPECT_EQ(e.value("quarn_http_requests_total", {{"route", "/"}, {"code", "429"}}), 1);
}

// Each text breaks one rule of the format, named beside it. If the parser let these through, the
// tests that render and parse would prove little.
TEST(PromText, TheReaderRefusesWhatScrapersRefuse) {
  const char* bad[] = {
      "# TYPE a counter\na 1",                                                                    // no final line feed
      "a{b=\"x\\q\"} 1\n",                                                                        // bad escape
      "1a 1\n",                                                                                   // bad name
      "a 1\nb 1\na 2\n",                                                                          // family split
      "a 1\n# TYPE a counter\n",                                                                  // TYPE after samples
      "a{x=\"1\"} 1\na{x=\"1\"} 2\n",                                                             // duplicate
      "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n",  // not cumulative
      "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n",                           // no +Inf
      "a one\n",                                                                                  // bad value
  };
  for (const char* text : bad) EXPECT_FALSE(ParsePromText(text)) << text;
  // A well-formed text with an escaped quote must pass, so a parser that refuses everything fails
  // too.
  EXPECT_TRUE(ParsePromText("# HELP a x\n# TYPE a counter\na{b=\"q\\\"\"} 1\n"));
}

}  // namespace
}  // namespace quarn::metrics
