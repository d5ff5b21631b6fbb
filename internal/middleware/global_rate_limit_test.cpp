/*
 * Checks the global limiter both as a middleware, through served requests, and directly through
 * allow and reset. Most of these tests use a manual clock, so a window ends only when a test moves
 * the clock or calls reset itself. Work done by the reset thread is awaited by polling, since it
 * runs beside the test. The last two tests put many threads on one limiter and check exact totals,
 * which would be off if an admission were lost or counted twice.
 */
#include "internal/middleware/global_rate_limit.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/middleware/test_driver.h"

namespace quarn::middleware {
namespace {

using namespace mwtest;
using namespace std::chrono_literals;

// Drops its output, and its Info level also keeps reset from building its debug line, so the
// concurrent tests are not slowed by logging.
log::Logger quiet() {
  return log::Logger([](std::string_view) {}, log::Level::Info);
}

TEST(GlobalRateLimit, OffWhenNotConfigured) {
  for (std::int64_t requests : {0, -1}) {
    auto reached = std::make_shared<std::atomic<int>>(0);
    auto h = GlobalRateLimit({requests, 1s})(Terminal(reached));
    boost::asio::io_context io;
    for (int i = 0; i < 500; ++i) {
      auto r = MakeRequest();
      EXPECT_EQ(Serve(io, h, r).status(), 200);
    }
    EXPECT_EQ(*reached, 500);
  }
}

TEST(GlobalRateLimit, AdmitsItsCountThenAnswers503) {
  ManualClock clock;
  LogCapture logs;
  auto logger = logs.logger();
  auto reached = std::make_shared<std::atomic<int>>(0);
  // The empty window stands for the default, which is where the Retry-After of 60 further down
  // comes from.
  auto h = GlobalRateLimit({100, {}}, &logger, clock)(Terminal(reached));
  boost::asio::io_context io;
  for (int i = 0; i < 100; ++i) {
    // Every source shares the one allowance.
    auto r = MakeRequest("198.51.100." + std::to_string(i) + ":80");
    ASSERT_EQ(Serve(io, h, r).status(), 200) << i;
  }
  auto r = MakeRequest("[2001:db8::5]:8443");
  auto w = Serve(io, h, r);
  EXPECT_EQ(*reached, 100);
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "503 Service Unavailable \xE2\x80\x94 global rate limit exceeded\n");
  // The size is in bytes: the dash takes three in UTF-8, and the final newline is not part of the
  // text the limiter passes on.
  EXPECT_EQ(w.body().size(), 55u);
  EXPECT_EQ(w.header().get("Retry-After"), "60");
  EXPECT_EQ(w.header().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(logs.count(R"("level":"WARN","msg":"global rate limit exceeded","remote":"[2001:db8::5]:8443")"), 1);
}

TEST(GlobalLimiter, ResetZeroesTheCountAndLogsOnlyWhenSomethingWasAdmitted) {
  ManualClock clock;
  LogCapture logs;
  // The clock is never moved, so the background reset stays asleep and only the explicit calls to
  // reset change the count.
  globalLimiter l(3, 90500ms, logs.logger(), clock);
  EXPECT_EQ(l.reset(), 0);
  EXPECT_EQ(logs.count("window reset"), 0);
  // Five tries against a limit of 3: three are admitted and two refused, and the count stops at 3.
  for (int i = 0; i < 5; ++i) (void)l.allow();
  EXPECT_EQ(l.count(), 3);  // refusals are not counted
  EXPECT_EQ(l.reset(), 3);
  EXPECT_EQ(logs.count(R"("level":"DEBUG","msg":"global rate limit window reset","previous_count":3)"), 1);
  EXPECT_TRUE(l.allow());
}

TEST(GlobalLimiter, ResetLoopRunsAtFixedWindowsFromConstruction) {
  ManualClock clock;
  LogCapture logs;
  globalLimiter l(2, 1min, logs.logger(), clock);
  clock.advance(59s);
  EXPECT_TRUE(l.allow());
  EXPECT_TRUE(l.allow());
  EXPECT_FALSE(l.allow());
  clock.advance(1s);  // the window ends one minute after construction, not after the first request
  // The count is zeroed before the log line is written, so seeing 0 does not mean the line is
  // there yet; the log gets a wait of its own.
  ASSERT_TRUE(Eventually([&] { return l.count() == 0; }));
  EXPECT_TRUE(Eventually([&] { return logs.count(R"("previous_count":2)") == 1; }));
  EXPECT_TRUE(l.allow());
}

TEST(GlobalRateLimit, ExactlyItsCountUnderManyConcurrentClients) {
  constexpr int kThreads = 16, kPerThread = 1500, kLimit = 7000;
  ManualClock clock;  // never moved: one window
  auto logger = quiet();
  auto reached = std::make_shared<std::atomic<int>>(0);
  auto h = GlobalRateLimit({kLimit, 1min}, &logger, clock)(Terminal(reached));
  std::atomic<int> ok{0}, refused{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Each thread drives its requests on its own event loop, so the handler and its limiter
        // are all they share.
        boost::asio::io_context io;
        for (int i = 0; i < kPerThread; ++i) {
          auto r = MakeRequest("198.51.100." + std::to_string(t) + ":1");
          auto status = Serve(io, h, r).status();
          (status == 200 ? ok : refused)++;
        }
      });
  }
  // The inner scope has joined the threads, so the totals are final: 16 * 1500 = 24000 requests,
  // of which 7000 pass and 17000 are refused.
  EXPECT_EQ(ok, kLimit);
  EXPECT_EQ(*reached, kLimit);
  EXPECT_EQ(refused, kThreads * kPerThread - kLimit);
}

TEST(GlobalLimiter, NothingLostOrGainedAcrossConcurrentResets) {
  // Every admission lands in exactly one window: the counts the resets take
  // away plus what is left add up to the admissions.
  ManualClock clock;
  // The limit lies far above the 8 * 20000 = 160000 calls, so none is refused even if no reset
  // falls between them.
  globalLimiter l(1'000'000, 1h, quiet(), clock);
  std::atomic<std::int64_t> admitted{0}, taken{0};
  std::atomic<bool> done{false};
  std::jthread resetter([&] {
    while (!done) taken += l.reset();
  });
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 20000; ++i) admitted += l.allow();
      });
  }
  done = true;
  // The resetter must have stopped before the sum is taken, or a reset could move admissions from
  // the count to taken between the two reads.
  resetter.join();
  EXPECT_EQ(admitted, 8 * 20000);
  EXPECT_EQ(taken + l.count(), admitted);
}

}  // namespace
}  // namespace quarn::middleware
