/*
 * Checks that the default catalogue holds every engine under its own name, and where the Brave
 * keys come from. The second test builds a fresh catalogue per case and runs a search on its
 * braveapi engine, judging the keys by whether a request reaches the fake server and with which
 * token.
 */
#include "internal/engines/catalogue.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/engines/table.h"
#include "tests/support/fake_server.h"
#include "tests/support/run_coroutine.h"

namespace quarn::engines {
namespace {

TEST(Catalogue, FifteenEnginesKeyedByName) {
  // Neither client nor configuration is given, so this also covers the built-in fallbacks.
  auto map = NewDefaultPortedEngines(nullptr, nullptr);
  ASSERT_EQ(map.size(), 15u);
  for (std::string_view name : kAllEngines) {
    auto it = map.find(std::string(name));
    ASSERT_NE(it, map.end()) << name;
    EXPECT_EQ(it->second->Name(), name);
  }
}

// The Brave keys come from the configuration, which holds the environment's
// overrides (an empty variable overrides nothing; a value of white space
// counts as set); without a configuration both come from the environment.
// Observed through what the braveapi engine then does.
TEST(Catalogue, BraveKeysFromConfigurationElseEnvironment) {
  testsupport::FakeServer fake;
  fake.fallback(testsupport::FakeResponse::Json("{}"));
  // A null variable is unset, while "" is set but empty. The gate "gate" ends in unauthorized,
  // whereas a gate of one space lets the request out.
  struct Case {
    const char* name;
    bool withConfig;
    const char *cfgKey, *cfgGate;
    const char *envKey, *envGate;
    const char* wantPair;  // nullptr: the request goes out
    const char* wantToken;
  } cases[] = {
      {"empty key overridden by the environment", true, "", "", "envkey", nullptr, nullptr, "envkey"},
      {"blank key counts as set", true, " ", "", nullptr, nullptr, "missing_api_key", nullptr},
      {"empty variable overrides nothing", true, "k", "", "", nullptr, nullptr, "k"},
      {"blank gate counts as set", true, "k", " ", nullptr, nullptr, nullptr, "k"},
      {"empty gate overridden by the environment", true, "k", "", nullptr, "gate", "unauthorized", nullptr},
      {"no configuration: both from the environment", false, "", "", "envkey", "gate", "unauthorized", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.envKey ? setenv("BRAVE_API_KEY", c.envKey, 1) : unsetenv("BRAVE_API_KEY");
    c.envGate ? setenv("BRAVE_ACCESS_TOKEN", c.envGate, 1) : unsetenv("BRAVE_ACCESS_TOKEN");
    config::Config cfg;
    cfg.Engines.Brave.APIKey = c.cfgKey;
    cfg.Engines.Brave.AccessToken = c.cfgGate;
    // Has to run while the variables are set, and before the endpoint is assigned, so that no
    // override can replace the fake server's address.
    config::applyEnvOverrides(cfg);
    cfg.Endpoints.brave_api = fake.origin();
    auto map = NewDefaultPortedEngines(std::make_shared<const http::Client>(), c.withConfig ? &cfg : nullptr);
    // Cleared before the search, so the outcome depends on the values taken when the map was
    // built, and nothing leaks into the next case.
    unsetenv("BRAVE_API_KEY");
    unsetenv("BRAVE_ACCESS_TOKEN");

    // The server is shared by all cases, so requests are counted from here.
    const std::size_t before = fake.requestCount();
    contracts::SearchRequest req;
    req.Query = "q";
    auto resp = testsupport::RunCoroutine(map.at("braveapi")->Search(http::Context(), req));
    ASSERT_TRUE(resp) << resp.error().message();
    // A refusal is still a successful response: the reason stands beside the engine in
    // UnresponsiveEngines, and no request is sent.
    if (c.wantPair) {
      ASSERT_EQ(resp->UnresponsiveEngines.size(), 1u);
      EXPECT_EQ(resp->UnresponsiveEngines[0].second, c.wantPair);
      EXPECT_EQ(fake.requestCount(), before);
    } else {
      ASSERT_EQ(fake.requestCount(), before + 1);
      EXPECT_EQ(fake.lastRequest().header.get("X-Subscription-Token"), c.wantToken);
    }
  }
}

}  // namespace
}  // namespace quarn::engines
