// The engine catalogue: one instance of every engine of the engine table,
// built around one shared HTTP client, keyed by engine name. Built once at
// start-up and only read afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "internal/config/config.h"
#include "internal/engines/engine.h"
#include "internal/platform/http/client.h"

namespace quarn::engines {

// The fifteen engines. Without a client one with a 10 s time-out is made.
// The engine settings come from the configuration, which already holds the
// environment's overrides (config::Load); without a configuration the Brave
// keys and the YouTube key come from BRAVE_API_KEY, BRAVE_ACCESS_TOKEN and
// YOUTUBE_API_KEY.
EngineMap NewDefaultPortedEngines(std::shared_ptr<const http::Client> client, const config::Config* cfg);

// The same engines, each with the client that `clientFor` gives for its
// name (a null answer: a client with a 10 s time-out).
using ClientForEngine = std::function<std::shared_ptr<const http::Client>(std::string_view name)>;
EngineMap NewDefaultPortedEnginesWithClients(const ClientForEngine& clientFor, const config::Config* cfg);

}  // namespace quarn::engines
