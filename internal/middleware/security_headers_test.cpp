/*
 * Runs handlers wrapped in the security-header layer and inspects the response they leave behind.
 * The tests cover the default fields and their order, the policy text, the configured values, and
 * how the layer treats headers set before it and after it.
 */
#include "internal/middleware/security_headers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/middleware/test_driver.h"

#include <boost/asio/detached.hpp>

namespace quarn::middleware {
namespace {

using namespace mwtest;
using ::testing::ElementsAre;

// Spelled out in full instead of being built with defaultCSP, so that a change in that function
// shows up as a mismatch.
constexpr std::string_view kDefaultPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline' https://unpkg.com; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' https: data:; connect-src 'self'; font-src 'self'; frame-ancestors 'none'; base-uri 'self'; "
    "form-action 'self'";

TEST(SecurityHeaders, DefaultsInOrderOnEveryResponse) {
  auto reached = std::make_shared<std::atomic<int>>(0);
  auto h = SecurityHeaders({})(Terminal(reached));
  auto w = Serve(h, MakeRequest());
  EXPECT_EQ(*reached, 1);
  // ElementsAre checks order and count as well, so an additional header would fail here too.
  EXPECT_THAT(Names(w.header()),
              ElementsAre("X-Content-Type-Options", "X-Frame-Options", "Referrer-Policy", "Permissions-Policy",
                          "Content-Security-Policy", "Strict-Transport-Security"));
  EXPECT_EQ(w.header().get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.header().get("X-Frame-Options"), "DENY");
  EXPECT_EQ(w.header().get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(w.header().get("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");
  EXPECT_EQ(w.header().get("Content-Security-Policy"), kDefaultPolicy);
  EXPECT_EQ(w.header().get("Strict-Transport-Security"), "max-age=31536000");
  EXPECT_EQ(w.body(), "ok");
}

TEST(SecurityHeaders, DefaultPolicyHasNineDirectivesAndTheConfiguredCDN) {
  EXPECT_EQ(defaultCSP(), kDefaultPolicy);
  auto policy = defaultCSP("https://cdn.example.org");
  // The "; " at the end of the sought text shows that the CDN is the last source of script-src.
  EXPECT_NE(policy.find("script-src 'self' 'unsafe-inline' https://cdn.example.org; "), std::string::npos);
  int separators = 0;
  // Nine directives have eight separators between them and none after the last.
  for (std::size_t i = policy.find("; "); i != std::string::npos; i = policy.find("; ", i + 1)) ++separators;
  EXPECT_EQ(separators, 8);

  SecurityHeadersConfig cfg;
  cfg.ScriptCDN = "https://cdn.example.org";
  auto w = Serve(SecurityHeaders(cfg)(Terminal(std::make_shared<std::atomic<int>>())), MakeRequest());
  // The config route must give the same text as the direct call above.
  EXPECT_EQ(w.header().get("Content-Security-Policy"), policy);

  // Pages whose pictures all come from this origin may say so.
  cfg = {};
  cfg.ImgSrc = "'self' data:";
  w = Serve(SecurityHeaders(cfg)(Terminal(std::make_shared<std::atomic<int>>())), MakeRequest());
  std::string own(kDefaultPolicy);
  // 27 is the length of the img-src text being replaced; the rest of the policy must stay as it
  // was.
  own.replace(own.find("img-src 'self' https: data:"), 27, "img-src 'self' data:");
  EXPECT_EQ(w.header().get("Content-Security-Policy"), own);
}

TEST(SecurityHeaders, ConfiguredValuesAndHSTSForms) {
  struct Case {
    std::int64_t age;
    bool preload;
    const char* want;  // nullptr: no header
  };
  // An age of 0 selects the one-year default with or without preload, and the last case shows that
  // preload alone does not bring the header back.
  const Case cases[] = {
      {0, false, "max-age=31536000"},
      {0, true, "max-age=31536000; includeSubDomains; preload"},
      {600, true, "max-age=600; includeSubDomains; preload"},
      {600, false, "max-age=600"},
      {-1, true, nullptr},
  };
  for (const auto& c : cases) {
    // The values are matched to the fields by position, so a field added in the middle of the
    // struct would shift them. The two empty strings are ScriptCDN and ImgSrc, which do not matter
    // once a policy is given.
    SecurityHeadersConfig cfg{"SAMEORIGIN", c.age, c.preload, "same-origin", "default-src 'none'", "", ""};
    auto w = Serve(SecurityHeaders(cfg)(Terminal(std::make_shared<std::atomic<int>>())), MakeRequest());
    SCOPED_TRACE(c.age);
    EXPECT_EQ(w.header().get("X-Frame-Options"), "SAMEORIGIN");
    EXPECT_EQ(w.header().get("Referrer-Policy"), "same-origin");
    EXPECT_EQ(w.header().get("Content-Security-Policy"), "default-src 'none'");
    if (c.want) {
      EXPECT_EQ(w.header().get("Strict-Transport-Security"), c.want);
    } else {
      EXPECT_FALSE(w.header().has("Strict-Transport-Security"));
    }
  }
}

TEST(SecurityHeaders, ReplaceEarlierValuesAndLetTheHandlerSetItsOwn) {
  auto h = SecurityHeaders({})([](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
    // The handler runs after the layer and may override what it set.
    EXPECT_EQ(w.header().get("X-Frame-Options"), "DENY");
    w.header().set("Referrer-Policy", "origin");
    co_return;
  });
  boost::asio::io_context io;
  auto r = MakeRequest();
  // The writer is made by hand because Serve creates its own, and this test needs headers in place
  // before the layer runs.
  http::ResponseWriter w;
  // Two values under one name, so that replacing can be told apart from adding or from changing
  // just the first.
  w.header().add("X-Frame-Options", "SAMEORIGIN");
  w.header().add("X-Frame-Options", "ALLOWALL");
  // co_spawn only queues the work and io.run() carries it out; w and r are held by reference and
  // must live until then.
  boost::asio::co_spawn(io, h(w, r), boost::asio::detached);
  io.run();
  EXPECT_EQ(w.header().values("X-Frame-Options").size(), 1u);
  EXPECT_EQ(w.header().get("X-Frame-Options"), "DENY");
  // The handler's own value wins because it was set after the block.
  EXPECT_EQ(w.header().get("Referrer-Policy"), "origin");
}

}  // namespace
}  // namespace quarn::middleware
