/*
 * Builds the engine map by walking kEngines and calling each row's build function. The settings
 * are gathered once into env, from the configuration or else from environment variables, and only
 * env.client changes from row to row. The single-client function wraps its client in a callback
 * and delegates to the per-engine one.
 */
#include "internal/engines/catalogue.h"

#include <cstdlib>

#include "internal/engines/adapters/adapter.h"
#include "internal/engines/table.h"

namespace quarn::engines {
namespace {

std::string envOrEmpty(const char* var) {
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  const char* v = std::getenv(var);
  return v ? std::string(v) : std::string();
}

}  // namespace

EngineMap NewDefaultPortedEngines(std::shared_ptr<const http::Client> client, const config::Config* cfg) {
  if (!client) {
    http::ClientOptions opts;
    opts.timeout = std::chrono::seconds(10);
    client = std::make_shared<const http::Client>(opts);
  }
  // Capturing by reference is enough, as the callback is used only during this call.
  return NewDefaultPortedEnginesWithClients([&client](std::string_view) { return client; }, cfg);
}

EngineMap NewDefaultPortedEnginesWithClients(const ClientForEngine& clientFor, const config::Config* cfg) {
  adapters::EngineEnv env;
  if (cfg) {
    // The configuration already holds the environment's overrides.
    env.endpoints = cfg->Endpoints;
    env.braveAPIKey = cfg->Engines.Brave.APIKey;
    env.braveAccessToken = cfg->Engines.Brave.AccessToken;
    env.youtubeAPIKey = cfg->Engines.YouTube.APIKey;
    // The operator may pick the Qwant mode and page size; the defaults are
    // the lite mode with 10 results.
    if (!cfg->Engines.Qwant.Category.empty()) env.qwantCategory = cfg->Engines.Qwant.Category;
    if (cfg->Engines.Qwant.ResultsPerPage > 0)
      env.qwantResultsPerPage = static_cast<int>(cfg->Engines.Qwant.ResultsPerPage);
  } else {
    env.braveAPIKey = envOrEmpty("BRAVE_API_KEY");
    env.braveAccessToken = envOrEmpty("BRAVE_ACCESS_TOKEN");
    env.youtubeAPIKey = envOrEmpty("YOUTUBE_API_KEY");
  }

  EngineMap map;
  for (const auto& row : kEngines) {
    // Calling an empty std::function would throw, so it is tested first.
    env.client = clientFor ? clientFor(row.name) : nullptr;
    if (!env.client) {
      http::ClientOptions opts;
      opts.timeout = std::chrono::seconds(10);
      env.client = std::make_shared<const http::Client>(opts);
    }
    auto engine = row.build(env);
    // std::move is only a cast here, so Name() still sees a valid pointer.
    map.emplace(engine->Name(), std::move(engine));
  }
  return map;
}

}  // namespace quarn::engines
