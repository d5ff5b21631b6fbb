/*
 * Tests the per-client limiter at two levels: whole requests through the RateLimit middleware, and
 * direct calls on ipLimiter for sweeping and threads. Time stands still unless a test advances the
 * manual clock, so window edges can be checked to the nanosecond. Each test builds its own
 * limiter, so no counts carry over between tests.
 */
#include "internal/middleware/rate_limit.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/middleware/test_driver.h"

namespace quarn::middleware {
namespace {

using namespace mwtest;
using namespace std::chrono_literals;

// The handler is built in the constructor body because it is wired to the logger, clock and
// counter of the base, which exist by then.
struct Fixture : LimiterFixture {
  explicit Fixture(const RateLimitConfig& cfg) { handler = RateLimit(cfg, &logger, clock)(Terminal(reached)); }
};

TEST(RateLimit, DefaultsWhenNotConfigured) {
  // Zero and a negative number both fall back to 30 requests, and the empty window to 60 seconds.
  for (std::int64_t requests : {0, -3}) {
    Fixture f(RateLimitConfig{requests, {}, {}, {}});
    EXPECT_EQ(f.passed(30), 30);
    auto w = f.send();
    EXPECT_EQ(*f.reached, 30);
    EXPECT_EQ(w.status(), 429);
    EXPECT_EQ(w.body(), "429 Too Many Requests\n");
    // 21 characters of text and the line feed.
    EXPECT_EQ(w.body().size(), 22u);
    EXPECT_EQ(w.header().get("Retry-After"), "60");
    EXPECT_EQ(w.header().get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(f.logs.count(R"("level":"DEBUG","msg":"rate limited","ip":"192.0.2.1")"), 1);
    // Another client has its own allowance.
    EXPECT_EQ(f.passed(1, "192.0.2.2:1"), 1);
  }
}

TEST(RateLimit, FixedWindowFromTheFirstRequest) {
  Fixture f(RateLimitConfig{3, 10s, {}, {}});
  // Two pass at 0 s, the third at 9 s, and the other four sent then are refused.
  EXPECT_EQ(f.passed(2), 2);
  f.clock.advance(9s);
  EXPECT_EQ(f.passed(5), 1);  // refusals keep counting but never move the window
  f.clock.advance(1s);        // exactly at the window's end it still counts
  EXPECT_EQ(f.passed(1), 0);
  f.clock.advance(1ns);
  EXPECT_EQ(f.passed(5), 3);  // a new window, started by this request
  // This window began at 10 s + 1 ns, so the advance lands exactly on its end, which is still
  // inside.
  f.clock.advance(10s);
  EXPECT_EQ(f.passed(1), 0);
  f.clock.advance(1ns);
  EXPECT_EQ(f.passed(1), 1);
}

TEST(RateLimit, RetryAfterIsTheWholeWindowInWholeSeconds) {
  struct Case {
    std::chrono::nanoseconds window;
    const char* want;
  };
  // Fractions are cut off, not rounded: 90.7 s gives 90 and half a second gives 0.
  for (auto c : {Case{90700ms, "90"}, Case{500ms, "0"}, Case{60s, "60"}, Case{2h, "7200"}}) {
    Fixture f(RateLimitConfig{1, c.window, {}, {}});
    f.send();
    f.clock.advance(c.window / 2);  // the time left does not matter
    EXPECT_EQ(f.send().header().get("Retry-After"), c.want);
  }
}

TEST(RateLimit, TrustedProxiesAndTheirForwardingHeaders) {
  Fixture f(RateLimitConfig{2, 60s, {}, {"10.1.2.3", "not a network", "10.0.0.0/8"}});
  EXPECT_EQ(f.logs.count(R"("level":"WARN","msg":"invalid trusted proxy CIDR, skipping","cidr":"10.1.2.3",)"
                         R"("error":"invalid CIDR address: 10.1.2.3")"),
            1);
  EXPECT_EQ(f.logs.count(R"("cidr":"not a network")"), 1);

  // A client that writes a new X-Forwarded-For on every request through an
  // appending proxy is still one client.
  int ok = 0;
  for (int i = 0; i < 10; ++i) {
    auto spoof = "198.18.0." + std::to_string(i) + ", 203.0.113.7";
    ok += f.send("10.1.2.3:" + std::to_string(5000 + i), {{"X-Forwarded-For", spoof}}).status() == 200;
  }
  EXPECT_EQ(ok, 2);
  // Other clients behind the same proxy are counted apart.
  EXPECT_EQ(f.send("10.1.2.3:1", {{"X-Forwarded-For", "203.0.113.8"}}).status(), 200);
}

TEST(RateLimit, BareAddressEntryIsSkippedAndRequestsCountForTheProxy) {
  Fixture f(RateLimitConfig{1, 60s, {}, {"10.1.2.3"}});
  EXPECT_EQ(f.send("10.1.2.3:1", {{"X-Forwarded-For", "203.0.113.7"}}).status(), 200);
  EXPECT_EQ(f.send("10.1.2.3:2", {{"X-Forwarded-For", "203.0.113.8"}}).status(), 429);
}

TEST(IPLimiter, SweepForgetsEndedWindowsOnly) {
  ManualClock clock;
  // The cleanup interval of an hour lies far beyond the time this test advances, which leaves the
  // removing to the explicit sweep() calls.
  ipLimiter l(5, 10s, 1h, {}, log::Logger([](std::string_view) {}, log::Level::Info), clock);
  EXPECT_TRUE(l.allow("a"));
  clock.advance(5s);
  EXPECT_TRUE(l.allow("b"));
  clock.advance(5s);  // "a" ends now, which still counts as inside
  EXPECT_EQ(l.sweep(), 0u);
  clock.advance(1ns);
  EXPECT_EQ(l.sweep(), 1u);
  EXPECT_EQ(l.size(), 1u);
  // "b" had used one of its five, so four more pass and the next is refused.
  EXPECT_TRUE(l.allow("b"));  // the survivor kept its count
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(l.allow("b"));
  EXPECT_FALSE(l.allow("b"));
}

TEST(IPLimiter, BackgroundSweepRunsEveryCleanupInterval) {
  ManualClock clock;
  ipLimiter l(5, 1min, 5min, {}, log::Logger([](std::string_view) {}, log::Level::Info), clock);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(l.allow("198.51.100." + std::to_string(i)));
  clock.advance(4min + 30s);
  // It starts at 4:30 and ends at 5:30, so the sweep at 5:00 keeps it and the one at 10:00 removes
  // it.
  EXPECT_TRUE(l.allow("late"));  // its window outlasts the first sweep
  clock.advance(30s);
  // The sweep runs in the background, so its result has to be polled for.
  ASSERT_TRUE(Eventually([&] { return l.size() == 1; }));
  clock.advance(5min);
  ASSERT_TRUE(Eventually([&] { return l.size() == 0; }));
}

TEST(IPLimiter, ExactUnderConcurrentCallers) {
  // The shared address gets 32000 calls against a limit of 5000, while each thread's own address
  // gets 2000 and is never refused.
  constexpr int kThreads = 16, kPerThread = 2000, kLimit = 5000;
  ManualClock clock;
  ipLimiter l(kLimit, 1min, 5min, {}, log::Logger([](std::string_view) {}, log::Level::Info), clock);
  std::atomic<int> shared{0}, own{0};
  {
    // Leaving this scope joins the threads, so the totals below are final when read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        auto mine = "2001:db8::" + std::to_string(t + 1);
        for (int i = 0; i < kPerThread; ++i) {
          shared += l.allow("203.0.113.1");
          own += l.allow(mine);
        }
      });
  }
  EXPECT_EQ(shared, kLimit);
  EXPECT_EQ(own, kThreads * kPerThread);
}

}  // namespace
}  // namespace quarn::middleware
