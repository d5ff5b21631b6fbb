// The real binary with its engine-health settings: the search deadline, the
// suspension of blocked engines, outgoing proxies, Server-Timing, and the
// operator's /metrics and /stats routes. Engines, the upstream instance and
// the proxies are fakes on loopback.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/platform/json/reader.h"
#include "tests/support/fake_proxy.h"
#include "tests/support/cat_summary.h"
#include "tests/process/quarn_with_fake.h"
#include "tests/support/prometheus_text.h"

namespace quarn {
namespace {

using namespace testsupport;

constexpr const char* kSummary = testsupport::kCatSummary;
constexpr const char* kUpstream = R"J({"query":"cats","number_of_results":1,
  "results":[{"url":"https://cats.example/care","title":"Cat care guide","content":"x","engine":"google","score":1}],
  "answers":[],"corrections":[],"infoboxes":[],"suggestions":[],"unresponsive_engines":[]})J";

class HealthE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.fallback(FakeResponse::Text(404, "no such fixture"));
    fake_.route("/en/api/rest_v1/page/summary/cats", FakeResponse::Json(kSummary));
    fake_.route("/search", FakeResponse::Json(kUpstream));
    // arXiv never answers.
    fake_.route("/api/query", FakeResponse::Misbehaving(testsupport::Misbehavior::NoAnswer));
  }

  // Starts quarn with every outside address at the fake.
  void start(QuarnOptions options) { quarn_ = std::make_unique<Quarn>(fake_, std::move(options)); }

  HTTPResponse get(const std::string& target, const std::string& headers = "") const {
    return quarn_->get(target, headers);
  }

  // The unresponsive pairs of a JSON answer, as name -> reason.
  static std::map<std::string, std::string> pairs(const HTTPResponse& r) {
    std::map<std::string, std::string> out;
    auto doc = json::Parse(r.body);
    if (!doc) return out;
    for (const auto& p : *doc->find("unresponsive_engines")->if_array()) {
      const auto& a = *p.if_array();
      out[*a[0].if_string()] = *a[1].if_string();
    }
    return out;
  }

  FakeServer fake_;
  std::unique_ptr<Quarn> quarn_;
};

TEST_F(HealthE2ETest, DeadlineCutsTheHungEngineAndTimingTellsWhere) {
  start(QuarnOptions()
            .withEngines("local_ported = [\"wikipedia\", \"arxiv\"]\n")
            .withToml("[search]\ndeadline = \"700ms\"\n"));
  auto r = get("/search?q=cats&format=json&engines=wikipedia,arxiv");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr("https://en.wikipedia.org/wiki/Cat"));
  EXPECT_EQ(pairs(r), (std::map<std::string, std::string>{{"arxiv", "search deadline exceeded"}}));
  auto timing = r.header("Server-Timing").value_or("");
  EXPECT_THAT(timing,
              ::testing::MatchesRegex(R"(((wikipedia|arxiv);dur=[0-9]+(\.[0-9])?, ){2}total;dur=[0-9]+(\.[0-9])?)"));
}

TEST_F(HealthE2ETest, BlockedEngineIsSuspended) {
  auto blocked = FakeResponse::Text(429, "slow down");
  blocked.header.set("Retry-After", "90");
  fake_.route("/en/api/rest_v1/page/summary/dogs", blocked);
  start(QuarnOptions().withEngines("local_ported = [\"wikipedia\"]\nsuspend_blocked = true\n"));
  auto first = get("/search?q=dogs&format=json&engines=wikipedia");
  EXPECT_THAT(pairs(first)["wikipedia"], HasSubstr("status 429"));
  auto second = get("/search?q=cats&format=json&engines=wikipedia");
  EXPECT_EQ(pairs(second)["wikipedia"], "suspended: status 429, retry in 90s");
  EXPECT_EQ(fake_.requestsFor("/en/api/rest_v1/page/summary/cats").size(), 0u);
  // An engine that was not called has no timing entry.
  EXPECT_THAT(second.header("Server-Timing").value_or(""), Not(HasSubstr("wikipedia")));
}

TEST_F(HealthE2ETest, MetricsCountConcurrentSearchesBehindTheToken) {
  start(QuarnOptions().withToml("[metrics]\nenabled = true\ntoken = \"sesame\"\n"));
  const std::pair<const char*, int> formats[] = {{"json", 12}, {"csv", 8}, {"rss", 4}};
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (auto [format, n] : formats) {
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, format] {
        auto r = testsupport::RoundTrip(quarn_->port(),
                                        fmt::format("GET /search?q=cats&format={}&engines=wikipedia HTTP/1.1\r\n"
                                                    "Host: quarn.test\r\nConnection: close\r\n\r\n",
                                                    format),
                                        15s);
        if (r && r->status == 200) ++ok;
      });
    }
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(ok.load(), 24);

  EXPECT_EQ(get("/metrics").status, 401);
  EXPECT_EQ(get("/metrics", "Authorization: Bearer sesam\r\n").status, 401);
  EXPECT_EQ(get("/stats", "Authorization: bearer sesame\r\n").status, 401);
  auto r = get("/metrics", "Authorization: Bearer sesame\r\n");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  auto e = testsupport::ParsePromText(r.body);
  ASSERT_TRUE(e) << e.error().message() << "\n" << r.body;
  EXPECT_EQ(e->value("quarn_searches_total", {{"format", "json"}}), 12);
  EXPECT_EQ(e->value("quarn_searches_total", {{"format", "csv"}}), 8);
  EXPECT_EQ(e->value("quarn_searches_total", {{"format", "rss"}}), 4);
  EXPECT_EQ(e->value("quarn_searches_total", {{"format", "html"}}), 0);
  EXPECT_EQ(e->value("quarn_search_duration_seconds_count"), 24);
  EXPECT_EQ(e->value("quarn_engine_requests_total", {{"engine", "wikipedia"}, {"outcome", "ok"}}), 24);
  EXPECT_EQ(e->value("quarn_engine_duration_seconds_count", {{"engine", "wikipedia"}}), 24);
  EXPECT_EQ(e->value("quarn_http_requests_total", {{"route", "/search"}, {"code", "200"}}), 24);
  EXPECT_EQ(e->value("quarn_http_requests_total", {{"route", "/metrics"}, {"code", "401"}}), 2);
  EXPECT_EQ(e->value("quarn_http_requests_total", {{"route", "/stats"}, {"code", "401"}}), 1);
  EXPECT_EQ(e->value("quarn_rate_limited_total", {{"limiter", "client"}}), 0);
  EXPECT_GT(e->value("process_open_fds").value_or(0), 0);

  auto stats = get("/stats", "Authorization: Bearer sesame\r\n");
  ASSERT_EQ(stats.status, 200);
  EXPECT_THAT(stats.body, HasSubstr(">wikipedia</th>"));
}

TEST_F(HealthE2ETest, MetricsRoutesAreUnknownWhenDisabled) {
  start(QuarnOptions().withEngines(""));
  for (const char* path : {"/metrics", "/stats"}) {
    auto r = get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
}

TEST_F(HealthE2ETest, OutsideRequestsGoThroughTheProxies) {
  testsupport::FakeProxy general(testsupport::ProxyKind::Http), own(testsupport::ProxyKind::Socks5);
  start(QuarnOptions().withToml(fmt::format("[engines.wikipedia]\nproxies = [\"{}\"]\n[outgoing]\nproxies = [\"{}\"]\n",
                                            own.url(), general.url())));
  auto r = get("/search?q=cats&format=json&engines=wikipedia,google");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr("https://en.wikipedia.org/wiki/Cat"));
  EXPECT_THAT(r.body, HasSubstr("https://cats.example/care"));
  ASSERT_EQ(own.requests().size(), 1u);      // the engine's own list
  ASSERT_EQ(general.requests().size(), 1u);  // the upstream call
  EXPECT_THAT(general.requests()[0].firstLine, HasSubstr("/search"));
}

TEST_F(HealthE2ETest, AFailingProxyIsNamedWithoutItsPassword) {
  auto dead = testsupport::FreePort();
  ASSERT_TRUE(dead);
  start(QuarnOptions().withToml(
      fmt::format("[engines.wikipedia]\nproxies = [\"socks5h://ops:pa55word@127.0.0.1:{}\"]\n", *dead)));
  auto r = get("/search?q=cats&format=json&engines=wikipedia");
  auto reason = pairs(r)["wikipedia"];
  EXPECT_THAT(reason, HasSubstr(fmt::format("proxy socks5h://127.0.0.1:{}: ", *dead)));
  EXPECT_THAT(reason, Not(HasSubstr("pa55word")));
  EXPECT_THAT(quarn_->process().out() + quarn_->process().err(), Not(HasSubstr("pa55word")));
}

TEST_F(HealthE2ETest, AnUnusableProxyStopsStartUp) {
  const std::pair<const char*, const char*> cases[] = {
      {"[outgoing]\nproxies = [\"ftp://u:secretpw@127.0.0.1:21\"]\n", "outgoing.proxies[0]: unsupported proxy scheme"},
      {"[engines.gogle]\nproxies = [\"socks5://u:secretpw@127.0.0.1:1080\"]\n", "engines.gogle.proxies: no engine"},
  };
  char tmpl[] = "/tmp/quarn-health-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  for (auto [toml, want] : cases) {
    std::ofstream(dir / "config.toml") << toml;
    testsupport::ProcessOptions o;
    o.program = testsupport::QuarnBinaryPath();
    o.cwd = dir.string();
    auto p = testsupport::Process::Start(o);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->wait(10s), 1) << toml;
    EXPECT_THAT(p->out(), HasSubstr(want));
    EXPECT_THAT(p->out() + p->err(), Not(HasSubstr("secretpw")));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quarn
