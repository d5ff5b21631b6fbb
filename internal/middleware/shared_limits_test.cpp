// The limiters with their counts in a real redis-server: two limiter
// instances over one server play two replicas and must enforce one limit
// together; a stopped or frozen server leaves them counting locally, and a
// returning one is used again.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "internal/cache/valkey_client.h"
#include "internal/middleware/burst_rate_limit.h"
#include "internal/middleware/global_rate_limit.h"
#include "internal/middleware/rate_limit.h"
#include "internal/middleware/shared_counters.h"
#include "internal/middleware/test_driver.h"
#include "tests/support/redis_server.h"

namespace quarn::middleware {
namespace {

using namespace mwtest;
using namespace std::chrono_literals;
using testsupport::RedisServer;

// A fixed wall clock: no window boundary can fall inside a test.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50) + 17min);

// One replica: its own Valkey client, its own counters, its own event loop.
struct Replica {
  Replica(const RedisServer& server, LogCapture& logs) {
    cache::ValkeyOptions o;
    o.address = server.address();
    client = std::make_shared<cache::ValkeyClient>(o);
    SharedCountersOptions so;
    so.wallClock = [] { return kNow; };
    so.retry = 20ms;  // keeps the return test short; not asserted on
    // A generous bound: a loaded test machine must not fall back by accident.
    so.timeout = 1000ms;
    counters = std::make_shared<SharedCounters>(client, logs.logger(), so);
  }
  http::ResponseWriter send(const http::Handler& h, std::string remote = "192.0.2.1:40000",
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = MakeRequest(std::move(remote), "GET", "/search", std::move(headers));
    return Serve(io, h, r);
  }

  std::shared_ptr<cache::ValkeyClient> client;
  std::shared_ptr<SharedCounters> counters;
  boost::asio::io_context io;
};

class SharedLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = RedisServer::Start();
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    a = std::make_unique<Replica>(*server, logs);
    b = std::make_unique<Replica>(*server, logs);
  }

  std::unique_ptr<RedisServer> server;
  LogCapture logs;
  std::unique_ptr<Replica> a, b;
  std::shared_ptr<std::atomic<int>> reached = std::make_shared<std::atomic<int>>(0);
};

http::Handler global(Replica& r, std::int64_t n, std::shared_ptr<std::atomic<int>> reached, log::Logger logger) {
  GlobalRateLimitConfig c;
  c.Requests = n;
  c.Window = 1h;
  c.Shared = r.counters;
  return GlobalRateLimit(c, &logger)(Terminal(std::move(reached)));
}

TEST_F(SharedLimits, GlobalLimitIsOneLimitForAllReplicas) {
  auto ha = global(*a, 7, reached, logs.logger());
  auto hb = global(*b, 7, reached, logs.logger());
  int passed = 0;
  std::vector<http::ResponseWriter> refusals;
  for (int i = 0; i < 20; ++i) {
    auto w = i % 3 == 0 ? a->send(ha) : b->send(hb);
    if (w.status() == 200) ++passed;
    else refusals.push_back(std::move(w));
  }
  EXPECT_EQ(passed, 7);
  EXPECT_EQ(*reached, 7);

  // The refusal is the one a process alone gives.
  auto quiet = log::Logger([](std::string_view) {}, log::Level::Info);
  auto local = GlobalRateLimit({1, 1h}, &quiet)(Terminal(std::make_shared<std::atomic<int>>(0)));
  (void)Serve(local, MakeRequest());
  auto want = Serve(local, MakeRequest());
  ASSERT_FALSE(refusals.empty());
  for (const auto& w : refusals) {
    EXPECT_EQ(w.status(), want.status());
    auto got = w.header().entries(), expected = want.header().entries();
    EXPECT_EQ(std::vector(got.begin(), got.end()), std::vector(expected.begin(), expected.end()));
    EXPECT_EQ(w.body(), want.body());
  }
  EXPECT_EQ(logs.count("counting locally"), 0);

  // The count is kept under the prefix, with an expiry.
  auto key = SharedCounters::KeyFor({"global", 1h}, kNow);
  EXPECT_TRUE(key.starts_with("quarn:"));
  auto count = server->Call({"GET", key});
  ASSERT_TRUE(count);
  EXPECT_EQ(count->text, "20");
  auto ttl = server->Call({"PTTL", key});
  ASSERT_TRUE(ttl);
  EXPECT_GT(std::stoll(ttl->text), 0);
}

TEST_F(SharedLimits, ConcurrentRequestsOnManyEventLoopsAreCountedExactly) {
  // One replica serving on eight threads, each with its own event loop.
  auto h = global(*a, 25, reached, logs.logger());
  std::vector<std::thread> loops;
  std::atomic<int> passed{0};
  for (int t = 0; t < 8; ++t) {
    loops.emplace_back([&] {
      boost::asio::io_context io;
      for (int i = 0; i < 10; ++i) {
        auto r = MakeRequest();
        passed += Serve(io, h, r).status() == 200;
      }
    });
  }
  for (auto& l : loops) l.join();
  EXPECT_EQ(logs.count("counting locally"), 0);
  EXPECT_EQ(passed, 25);
  EXPECT_EQ(*reached, 25);
}

TEST_F(SharedLimits, PerClientAndBurstLimitsHoldAcrossReplicas) {
  RateLimitConfig rc;
  rc.Requests = 3;
  rc.Window = 1h;
  auto logger = logs.logger();
  rc.Shared = a->counters;
  auto ha = RateLimit(rc, &logger)(Terminal(reached));
  rc.Shared = b->counters;
  auto hb = RateLimit(rc, &logger)(Terminal(reached));
  int first = 0, second = 0;
  for (int i = 0; i < 8; ++i) {
    first += (i % 2 ? a->send(ha, "192.0.2.1:1") : b->send(hb, "192.0.2.1:2")).status() == 200;
    second += (i % 2 ? b->send(hb, "192.0.2.2:1") : a->send(ha, "192.0.2.2:2")).status() == 200;
  }
  EXPECT_EQ(first, 3);
  EXPECT_EQ(second, 3);
  auto refused = a->send(ha, "192.0.2.1:3");
  EXPECT_EQ(refused.status(), 429);
  EXPECT_EQ(refused.header().get("Retry-After"), "3600");
  EXPECT_EQ(refused.body(), "429 Too Many Requests\n");

  BurstRateLimitConfig bc;
  bc.Burst = 2;
  bc.BurstWindow = 1h;
  bc.Sustained = 3;
  bc.SustainedWindow = 2h;
  bc.Shared = a->counters;
  auto ba = BurstRateLimit(bc, &logger)(Terminal(reached));
  bc.Shared = b->counters;
  auto bb = BurstRateLimit(bc, &logger)(Terminal(reached));
  EXPECT_EQ(a->send(ba, "198.51.100.1:1").status(), 200);
  EXPECT_EQ(b->send(bb, "198.51.100.1:2").status(), 200);
  auto w = a->send(ba, "198.51.100.1:3");
  EXPECT_EQ(w.status(), 429);
  EXPECT_EQ(w.header().get("X-RateLimit-Reason"), "burst limit exceeded");
  EXPECT_EQ(w.header().get("Retry-After"), "3600");
  EXPECT_EQ(w.body(), "429 Too Many Requests \xE2\x80\x94 burst limit exceeded\n");
}

TEST_F(SharedLimits, StoppedServerMeansLocalLimitsAndOneLogLineThenTheServerAgain) {
  auto ha = global(*a, 4, reached, logs.logger());
  auto hb = global(*b, 4, reached, logs.logger());
  for (int i = 0; i < 2; ++i) ASSERT_EQ(a->send(ha).status(), 200);

  ASSERT_TRUE(server->Stop());
  // Each replica now admits its full limit on its own, and never fails a
  // request because of the server.
  int passedA = 0, passedB = 0;
  for (int i = 0; i < 10; ++i) {
    passedA += a->send(ha).status() == 200;
    passedB += b->send(hb).status() == 200;
  }
  EXPECT_EQ(passedA, 4);
  EXPECT_EQ(passedB, 4);
  // One line per replica for the whole outage, not one per request.
  EXPECT_EQ(logs.count("shared rate limits unavailable, counting locally"), 2);

  ASSERT_TRUE(server->Restart());
  auto key = SharedCounters::KeyFor({"global", 1h}, kNow);
  EXPECT_TRUE(Eventually([&] {
    (void)a->send(ha);
    auto v = server->Call({"GET", key});
    return v && v->type != '_';
  }));
  EXPECT_FALSE(a->counters->down());
  EXPECT_EQ(logs.count("shared rate limits available again"), 1);
  EXPECT_EQ(logs.count("counting locally"), 2);
}

TEST_F(SharedLimits, FrozenServerIsNotWaitedForBeyondTheBound) {
  RateLimitConfig rc;
  rc.Requests = 2;
  rc.Window = 1h;
  auto logger = logs.logger();
  SharedCountersOptions so;
  so.wallClock = [] { return kNow; };
  so.timeout = 50ms;
  rc.Shared = std::make_shared<SharedCounters>(a->client, logger, so);
  auto h = RateLimit(rc, &logger)(Terminal(reached));
  ASSERT_TRUE(server->Pause());
  int passed = 0;
  for (int i = 0; i < 5; ++i) passed += a->send(h).status() == 200;
  ASSERT_TRUE(server->Resume());
  EXPECT_EQ(passed, 2);
  EXPECT_EQ(logs.count("counting locally"), 1);
}

}  // namespace
}  // namespace quarn::middleware
