/*
 * Checks the burst limiter through the assembled middleware, by its answers and by the requests
 * that reach the handler, and then directly on burstLimiter for the sweep and for many threads.
 * Time moves only when a test advances the manual clock, so window edges can be hit to the
 * nanosecond. Refused requests are counted too, so the sends before a check decide which limit
 * answers.
 */
#include "internal/middleware/burst_rate_limit.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/middleware/test_driver.h"

namespace quarn::middleware {
namespace {

using namespace mwtest;
using namespace std::chrono_literals;

struct Fixture : LimiterFixture {
  explicit Fixture(const BurstRateLimitConfig& cfg) {
    handler = BurstRateLimit(cfg, &logger, clock)(Terminal(reached));
  }
  // Sends a request of its own, so asking for the reason raises the counts too.
  std::string reason() { return std::string(send().header().get("X-RateLimit-Reason")); }
};

TEST(BurstRateLimit, OffWhenNeitherCountIsConfigured) {
  Fixture f({0, 1s, -1, 1s});
  EXPECT_EQ(f.passed(1000), 1000);
}

TEST(BurstRateLimit, BurstRefusalAnswer) {
  Fixture f({10, {}, 0, {}});
  EXPECT_EQ(f.passed(10), 10);
  auto w = f.send();
  EXPECT_EQ(*f.reached, 10);
  EXPECT_EQ(w.status(), 429);
  EXPECT_EQ(w.header().get("Retry-After"), "5");
  EXPECT_EQ(w.header().get("X-RateLimit-Reason"), "burst limit exceeded");
  EXPECT_EQ(w.header().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body(), "429 Too Many Requests \xE2\x80\x94 burst limit exceeded\n");
  EXPECT_EQ(f.logs.count(R"("level":"DEBUG","msg":"burst rate limited","ip":"192.0.2.1",)"
                         R"("reason":"burst limit exceeded")"),
            1);
  f.clock.advance(5s);  // the burst window ends strictly after its last instant
  EXPECT_EQ(f.passed(1), 0);
  f.clock.advance(1ns);
  // Only the eleventh is refused, and by the burst: the sustained count stands at 10 + 1 + 1 + 11
  // = 23 of the default 60.
  EXPECT_EQ(f.passed(11), 10);
}

TEST(BurstRateLimit, DefaultsFromOneCount) {
  struct Case {
    BurstRateLimitConfig cfg;
    int perBurst;      // admitted in each fresh burst window
    int perSustained;  // admitted in one sustained window
  };
  // A burst of 10 gives 60 sustained and 4 gives 24; with only the sustained count set, the burst
  // takes its value, 100. The six rounds of the first and third case take 30 of 60 and 12 of 20
  // seconds, so the sustained window does not restart midway.
  for (auto c : {Case{{10, {}, 0, {}}, 10, 60}, Case{{0, {}, 100, {}}, 100, 100}, Case{{4, 2s, 0, 20s}, 4, 24}}) {
    Fixture f(c.cfg);
    auto burstWindow = c.cfg.BurstWindow.count() > 0 ? c.cfg.BurstWindow : 5s;
    int total = 0;
    for (int round = 0; round < 12 && total < c.perSustained; ++round) {
      int n = std::min(c.perBurst, c.perSustained - total);
      EXPECT_EQ(f.passed(n), n) << round;
      total += n;
      f.clock.advance(burstWindow + 1ns);
    }
    EXPECT_EQ(total, c.perSustained);
    // The last advance ended the burst window, so only the sustained count can refuse here.
    EXPECT_EQ(f.reason(), "sustained limit exceeded");
    // The burst allowance itself: one more within the same burst window.
    Fixture g(c.cfg);
    EXPECT_EQ(g.passed(c.perBurst), c.perBurst);
    // In the case of 100 and 100 this request is over both limits, and the burst reason is the one
    // named.
    EXPECT_EQ(g.reason(), "burst limit exceeded");
  }
}

TEST(BurstRateLimit, SustainedRefusalKeepsTheBurstRetryAfter) {
  Fixture f({10, {}, 12, {}});
  EXPECT_EQ(f.passed(10), 10);
  f.clock.advance(5s + 1ns);
  EXPECT_EQ(f.passed(2), 2);
  // The sustained count is now 13 of 12, the burst count only 3 of 10.
  auto w = f.send();
  EXPECT_EQ(w.status(), 429);
  EXPECT_EQ(w.header().get("X-RateLimit-Reason"), "sustained limit exceeded");
  EXPECT_EQ(w.header().get("Retry-After"), "5");
  EXPECT_EQ(w.body(), "429 Too Many Requests \xE2\x80\x94 sustained limit exceeded\n");
}

TEST(BurstRateLimit, RefusedRequestsStillRaiseTheSustainedCount) {
  Fixture f({2, 1s, 5, 1min});
  EXPECT_EQ(f.passed(5), 2);  // sustained count is now 5
  f.clock.advance(1s + 1ns);
  EXPECT_EQ(f.reason(), "sustained limit exceeded");
  // Only the end of the sustained window lets the client in again.
  f.clock.advance(1min);
  EXPECT_EQ(f.passed(3), 2);
}

TEST(BurstRateLimit, KeyIsAlwaysTheConnectionAddress) {
  Fixture f({1, {}, 0, {}});
  EXPECT_EQ(f.send("10.1.2.3:1", {{"X-Forwarded-For", "203.0.113.7"}}).status(), 200);
  // The same host on another port: neither the port nor a changed header brings a new allowance.
  auto w = f.send("10.1.2.3:2", {{"X-Forwarded-For", "203.0.113.8"}, {"X-Real-IP", "203.0.113.8"}});
  EXPECT_EQ(w.status(), 429);
  EXPECT_EQ(f.send("[2001:db8::1]:9", {}).status(), 200);
  EXPECT_EQ(f.send("[2001:db8::1]:10", {}).status(), 429);
}

TEST(BurstLimiter, SweepAndBackgroundSweep) {
  ManualClock clock;
  burstLimiter l(5, 1s, 30, 10s, log::Logger([](std::string_view) {}, log::Level::Info), clock);
  EXPECT_EQ(l.allow("a"), "");
  clock.advance(5s);
  EXPECT_EQ(l.allow("b"), "");
  clock.advance(5s);  // "a" ends now, which still counts as inside
  EXPECT_EQ(l.sweep(), 0u);
  clock.advance(1ns);
  EXPECT_EQ(l.sweep(), 1u);
  EXPECT_EQ(l.size(), 1u);
  clock.advance(20s);  // the background sweep, 30 seconds after construction, forgets "b"
  EXPECT_TRUE(Eventually([&] { return l.size() == 0; }));
}

TEST(BurstLimiter, ExactUnderConcurrentCallers) {
  constexpr int kThreads = 16, kPerThread = 1000;
  ManualClock clock;
  // The sustained count is far above the 16 * 1000 calls and the clock stands still, so only the
  // burst limit can refuse. A lost update would let more than 3000 through.
  burstLimiter l(3000, 5s, 1'000'000, 1min, log::Logger([](std::string_view) {}, log::Level::Info), clock);
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) ok += l.allow("198.51.100.7").empty();
      });
  }
  EXPECT_EQ(ok, 3000);
}

}  // namespace
}  // namespace quarn::middleware
