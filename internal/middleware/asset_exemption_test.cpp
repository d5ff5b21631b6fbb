/*
 * Checks which paths count as assets, then that the exemption holds in a stack of real limiters.
 * The stack is built from the inside out, so the last limiter applied sees a request first.
 */
#include "internal/middleware/asset_exemption.h"

#include <gtest/gtest.h>

#include "internal/middleware/burst_rate_limit.h"
#include "internal/middleware/global_rate_limit.h"
#include "internal/middleware/rate_limit.h"
#include "internal/middleware/test_driver.h"

namespace quarn::middleware {
namespace {

using namespace mwtest;
using namespace std::chrono_literals;

// The false rows are mostly near misses: a missing or extra slash, dot segments, a doubled slash
// and an escaped one.
TEST(AssetExemption, WhichPathsAreUncounted) {
  struct Case {
    const char* path;
    bool uncounted;
  } cases[] = {
      {"/static/css/quarn.css", true},
      {"/static/", true},
      {"/favicon/example.org", true},
      {"/healthz", true},
      {"/opensearch.xml", true},
      {"/search", false},
      {"/", false},
      {"/static", false},  // redirected by the router first
      {"/healthz/", false},
      {"/favicon", false},
      {"/image_proxy", true},
      {"/image_proxy/", false},
      {"/static/../search", false},  // would be redirected to /search
      {"/static//css/quarn.css", false},
      {"/favicon/./x", false},
      {"/static%2Fcss/quarn.css", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsUncountedAsset(MakeRequest("192.0.2.1:1", "GET", c.path)), c.uncounted) << c.path;
}

// The limiters as the service assembles them: per-client and burst skip
// assets, the global limiter counts everything.
TEST(AssetExemption, PerClientAndBurstLimitersDoNotCountAssets) {
  ManualClock clock;
  log::Logger logger{[](std::string_view) {}, log::Level::Info};
  auto reached = std::make_shared<std::atomic<int>>(0);
  // A request meets burst, then global, then per-client.
  http::Handler h = Terminal(reached);
  h = ExceptAssets(RateLimit({3, 1h, 1h, {}}, &logger, clock))(h);
  h = GlobalRateLimit({100, 1h}, &logger, clock)(h);
  h = ExceptAssets(BurstRateLimit({5, 1h, 0, {}}, &logger, clock))(h);
  boost::asio::io_context io;
  auto send = [&](const char* path) {
    auto r = MakeRequest("192.0.2.1:1", "GET", path);
    return Serve(io, h, r).status();
  };
  // These 60 requests exceed the burst limit of 5 and the per-client limit of 3 many times over,
  // yet stay under the global 100.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(send("/static/css/quarn.css"), 200) << i;
    ASSERT_EQ(send("/favicon/example.org"), 200) << i;
    ASSERT_EQ(send("/healthz"), 200) << i;
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send("/search"), 200) << i;
  // The fourth search is within the burst of 5, so this refusal comes from the per-client limit of
  // 3.
  EXPECT_EQ(send("/search"), 429);
  // A path that only looks like an asset until the router cleans it is
  // counted like any other.
  EXPECT_EQ(send("/static/../search"), 429);
  // Assets still pass once the client's allowance is spent.
  EXPECT_EQ(send("/static/img/favicon.svg"), 200);
}

// With a burst of 1, a counted second request would get 429. It gets 200, and the third gets 503
// from the global limit of 2.
TEST(AssetExemption, TheGlobalLimiterStillCountsAssets) {
  ManualClock clock;
  log::Logger logger{[](std::string_view) {}, log::Level::Info};
  auto reached = std::make_shared<std::atomic<int>>(0);
  http::Handler h = GlobalRateLimit({2, 1h}, &logger, clock)(Terminal(reached));
  h = ExceptAssets(BurstRateLimit({1, 1h, 0, {}}, &logger, clock))(h);
  EXPECT_EQ(Serve(h, MakeRequest("192.0.2.1:1", "GET", "/static/a")).status(), 200);
  EXPECT_EQ(Serve(h, MakeRequest("192.0.2.1:1", "GET", "/static/a")).status(), 200);
  EXPECT_EQ(Serve(h, MakeRequest("192.0.2.1:1", "GET", "/static/a")).status(), 503);
}

}  // namespace
}  // namespace quarn::middleware
