/*
 * Drives the CORS middleware through a test handler that counts how often it is reached, and
 * checks three things: which Access-Control-Allow-Origin value a request gets, the exact text and
 * order of the headers, and how OPTIONS is answered. Each check builds a configuration, wraps the
 * handler with it, serves one request and reads the recorded response. The reach counter separates
 * a request the layer answered itself from one it passed on. A changed configuration takes effect
 * only through a new CORS call, so the tests rebuild the layer after each edit.
 */
#include "internal/middleware/cors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/middleware/test_driver.h"

namespace quarn::middleware {
namespace {

using namespace mwtest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An empty origin leaves the header out altogether, so this helper cannot send an Origin header
// with an empty value.
http::Request withOrigin(std::string method, std::string origin) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!origin.empty()) headers.emplace_back("Origin", origin);
  return MakeRequest("192.0.2.1:1", std::move(method), "/search", headers);
}

TEST(CORS, OriginMatching) {
  struct Case {
    std::vector<std::string> allowed;
    std::string origin;  // "" sends no Origin header
    const char* want;    // nullptr: no CORS headers at all
  };
  // The order of the allowed list decides the answer: with the list app, "*", a request from app
  // gets its own origin back, while one from other falls through to "*". The App.example and
  // trailing slash rows hold the match to exact bytes, with no case folding or URL normalising.
  const Case cases[] = {
      {{}, "https://app.example", nullptr},
      {{"*"}, "", "*"},
      {{"*"}, "https://app.example", "*"},
      {{"https://app.example", "*"}, "https://app.example", "https://app.example"},
      {{"https://app.example", "*"}, "https://other.example", "*"},
      {{"https://app.example"}, "https://App.example", nullptr},
      {{"https://app.example"}, "https://app.example/", nullptr},
      {{"https://app.example"}, "", nullptr},
      {{"https://a.example", "https://app.example"}, "https://app.example", "https://app.example"},
  };
  for (const auto& c : cases) {
    CORSConfig cfg;
    cfg.AllowedOrigins = c.allowed;
    auto reached = std::make_shared<std::atomic<int>>(0);
    auto w = Serve(CORS(cfg)(Terminal(reached)), withOrigin("GET", c.origin));
    SCOPED_TRACE(c.origin);
    // The handler runs in the refused rows too: a GET from an origin that is not allowed is still
    // served, only without the headers.
    EXPECT_EQ(*reached, 1);
    if (c.want) {
      EXPECT_EQ(w.header().get("Access-Control-Allow-Origin"), c.want);
    } else {
      // Looks at all header names, not just Allow-Origin, so a stray Allow-Methods or Max-Age on a
      // refused origin would fail here as well.
      EXPECT_THAT(Names(w.header()), IsEmpty());
    }
  }
}

// The same configuration grows step by step, first with only an origin set to show the defaults,
// then with each field given, then with odd entries. The "*" origin makes the layer write its
// headers though no request here sends an Origin.
TEST(CORS, HeaderTextsInOrderAndTheirDefaults) {
  CORSConfig cfg;
  cfg.AllowedOrigins = {"*"};
  auto w = Serve(CORS(cfg)(Terminal(std::make_shared<std::atomic<int>>())), withOrigin("GET", ""));
  // ElementsAre fixes both the order and the full set, so this also proves that no expose header
  // appears while ExposedHeaders is empty.
  EXPECT_THAT(Names(w.header()), ElementsAre("Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                                             "Access-Control-Allow-Headers", "Access-Control-Max-Age"));
  EXPECT_EQ(w.header().get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(w.header().get("Access-Control-Allow-Headers"),
            "Content-Type, Authorization, X-Search-Token, X-Brave-Access-Token");
  EXPECT_EQ(w.header().get("Access-Control-Max-Age"), "3600");

  cfg.AllowedMethods = {"GET"};
  cfg.AllowedHeaders = {"X-A", "X-B"};
  cfg.ExposedHeaders = {"X-RateLimit-Reason", "Retry-After"};
  cfg.MaxAge = 7200;
  w = Serve(CORS(cfg)(Terminal(std::make_shared<std::atomic<int>>())), withOrigin("GET", ""));
  // With ExposedHeaders set, its header takes the place between Allow-Headers and Max-Age.
  EXPECT_THAT(Names(w.header()),
              ElementsAre("Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Access-Control-Allow-Headers",
                          "Access-Control-Expose-Headers", "Access-Control-Max-Age"));
  EXPECT_EQ(w.header().get("Access-Control-Allow-Methods"), "GET");
  EXPECT_EQ(w.header().get("Access-Control-Allow-Headers"), "X-A, X-B");
  EXPECT_EQ(w.header().get("Access-Control-Expose-Headers"), "X-RateLimit-Reason, Retry-After");
  EXPECT_EQ(w.header().get("Access-Control-Max-Age"), "7200");

  // Entries are joined as they stand, empty ones included.
  cfg.AllowedMethods = {"", "GET"};
  cfg.AllowedHeaders = {"X-A", ""};
  w = Serve(CORS(cfg)(Terminal(std::make_shared<std::atomic<int>>())), withOrigin("GET", ""));
  EXPECT_EQ(w.header().get("Access-Control-Allow-Methods"), ", GET");
  EXPECT_EQ(w.header().get("Access-Control-Allow-Headers"), "X-A, ");

  // Zero and a negative age both count as unset and give the default, instead of being sent as
  // they are.
  for (std::int64_t age : {0, -5}) {
    cfg.MaxAge = age;
    w = Serve(CORS(cfg)(Terminal(std::make_shared<std::atomic<int>>())), withOrigin("GET", ""));
    EXPECT_EQ(w.header().get("Access-Control-Max-Age"), "3600") << age;
  }
}

TEST(CORS, OptionsIsAnsweredHereAndStopsTheChain) {
  struct Case {
    std::vector<std::string> allowed;
    bool corsHeaders;
  };
  // An empty list and a matching origin differ only in the CORS headers; the 204, the empty body
  // and the unreached handler are the same for both.
  for (const auto& c : {Case{{}, false}, Case{{"https://app.example"}, true}}) {
    CORSConfig cfg;
    cfg.AllowedOrigins = c.allowed;
    auto reached = std::make_shared<std::atomic<int>>(0);
    auto w = Serve(CORS(cfg)(Terminal(reached)), withOrigin("OPTIONS", "https://app.example"));
    EXPECT_EQ(*reached, 0);
    EXPECT_EQ(w.status(), 204);
    EXPECT_EQ(w.body(), "");
    EXPECT_EQ(w.header().has("Access-Control-Allow-Origin"), c.corsHeaders);
    EXPECT_FALSE(w.header().has("Vary"));
    EXPECT_FALSE(w.header().has("Access-Control-Allow-Credentials"));
  }
  // Only the exact method name is a preflight.
  auto reached = std::make_shared<std::atomic<int>>(0);
  // Method names are case-sensitive in HTTP, so "options" is passed on and the 200 comes from the
  // wrapped handler.
  auto w = Serve(CORS({})(Terminal(reached)), withOrigin("options", ""));
  EXPECT_EQ(*reached, 1);
  EXPECT_EQ(w.status(), 200);
}

}  // namespace
}  // namespace quarn::middleware
