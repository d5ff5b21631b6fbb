// The whole protection chain in the order the service assembles it:
// burst, global, per-client, CORS, security headers, handler.
#include <gtest/gtest.h>

#include "internal/middleware/burst_rate_limit.h"
#include "internal/middleware/cors.h"
#include "internal/middleware/global_rate_limit.h"
#include "internal/middleware/rate_limit.h"
#include "internal/middleware/security_headers.h"
#include "internal/middleware/test_driver.h"

namespace quarn::middleware {
namespace {

using namespace mwtest;
using namespace std::chrono_literals;

constexpr const char* kLayerHeaders[] = {"Access-Control-Allow-Origin",
                                         "Access-Control-Allow-Methods",
                                         "Access-Control-Allow-Headers",
                                         "Access-Control-Max-Age",
                                         "X-Frame-Options",
                                         "Referrer-Policy",
                                         "Permissions-Policy",
                                         "Content-Security-Policy",
                                         "Strict-Transport-Security"};

struct Chain {
  ManualClock clock;
  log::Logger logger{[](std::string_view) {}, log::Level::Info};
  std::shared_ptr<std::atomic<int>> reached = std::make_shared<std::atomic<int>>(0);
  http::Handler handler;
  boost::asio::io_context io;

  // Builds the chain from the inside out: each assignment wraps the handler made so far, so the
  // layer added last, burst, sees a request first. Changing the order changes which refusals use
  // up which allowance.
  Chain(BurstRateLimitConfig burst, GlobalRateLimitConfig global, RateLimitConfig perClient) {
    CORSConfig cors;
    cors.AllowedOrigins = {"*"};
    handler = SecurityHeaders({})(Terminal(reached));
    handler = CORS(cors)(handler);
    handler = RateLimit(perClient, &logger, clock)(handler);
    handler = GlobalRateLimit(global, &logger, clock)(handler);
    handler = BurstRateLimit(burst, &logger, clock)(handler);
  }
  http::ResponseWriter send(std::string remote, std::string method = "GET") {
    auto r = MakeRequest(std::move(remote), std::move(method), "/search", {{"Origin", "https://app.example"}});
    return Serve(io, handler, r);
  }
};

TEST(ProtectionChain, BurstRefusalsAreNotCountedInside) {
  // Burst 1 per client, global 2.
  Chain c({1, 1min, 0, {}}, {2, 1h}, {5, 1h, 1h, {}});
  EXPECT_EQ(c.send("192.0.2.1:1").status(), 200);
  // The clock stands still, so all five fall into the burst window that the first request opened.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c.send("192.0.2.1:1").status(), 429);
  // The burst refusals left the global allowance alone: one more passes.
  EXPECT_EQ(c.send("192.0.2.2:1").status(), 200);
  EXPECT_EQ(c.send("192.0.2.3:1").status(), 503);
  EXPECT_EQ(*c.reached, 2);
}

TEST(ProtectionChain, GlobalRefusalsAreNotCountedByThePerClientLayer) {
  // Global 1 per hour, per-client 1 per ten hours, burst off.
  Chain c({}, {1, 1h}, {1, 10h, 1h, {}});
  EXPECT_EQ(c.send("192.0.2.1:1").status(), 200);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.send("192.0.2.3:1").status(), 503);
  // Had those refusals been counted, 192.0.2.3 would now be over its
  // per-client allowance for ten hours.
  c.clock.advance(1h);
  int status = 0;
  // The global allowance may come back a moment after the clock moves, so this sends until the
  // answer is no longer 503. Tries refused meanwhile stop at the global layer and leave the
  // per-client count alone. The last status is kept to tell a pass from a per-client 429.
  ASSERT_TRUE(Eventually([&] { return (status = c.send("192.0.2.3:1").status()) != 503; }));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(*c.reached, 2);
}

TEST(ProtectionChain, LimiterAnswersCarryNeitherCORSNorSecurityHeaders) {
  Chain c({1, 1min, 0, {}}, {2, 1h}, {1, 1h, 1h, {}});
  auto ok = c.send("192.0.2.1:1");
  ASSERT_EQ(ok.status(), 200);
  // Shows that the inner layers do set every one of these names; without it the absence checks
  // below would prove nothing.
  for (auto name : kLayerHeaders) EXPECT_TRUE(ok.header().has(name)) << name;

  auto burst = c.send("192.0.2.1:1");
  // Past the burst window but well inside the per-client hour, so the next request gets through
  // burst and is refused by the per-client layer.
  c.clock.advance(1min + 1ns);
  auto perClient = c.send("192.0.2.1:1");
  (void)c.send("192.0.2.2:1");
  // The per-client refusal had already gone through the global layer, which lies outside it, so
  // the hourly 2 is used up by now.
  auto global = c.send("192.0.2.3:1");
  ASSERT_EQ(burst.status(), 429);
  // Two of the answers are 429; only the reason header tells the burst refusal from the per-client
  // one.
  ASSERT_TRUE(burst.header().has("X-RateLimit-Reason"));
  ASSERT_EQ(perClient.status(), 429);
  ASSERT_FALSE(perClient.header().has("X-RateLimit-Reason"));
  ASSERT_EQ(global.status(), 503);
  for (const auto* w : {&burst, &perClient, &global})
    for (auto name : kLayerHeaders) EXPECT_FALSE(w->header().has(name)) << w->status() << " " << name;
}

TEST(ProtectionChain, PreflightGetsCORSButNoSecurityHeaders) {
  Chain c({}, {}, {});
  auto w = c.send("192.0.2.1:1", "OPTIONS");
  // CORS answers OPTIONS itself, so neither the security headers layer nor the handler, both
  // inside it, gets to run.
  EXPECT_EQ(w.status(), 204);
  EXPECT_EQ(*c.reached, 0);
  EXPECT_EQ(w.header().get("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(w.header().has("Content-Security-Policy"));
  EXPECT_FALSE(w.header().has("X-Content-Type-Options"));
}

}  // namespace
}  // namespace quarn::middleware
