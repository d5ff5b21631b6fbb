// Stand-in until the duckduckgo engine is built.
#include "internal/engines/engine_factories.h"
#include "internal/engines/placeholder_engine.h"

namespace quarn::engines {

std::shared_ptr<const Engine> NewDuckDuckGoEngine(const EngineEnv&) { return std::make_shared<PlaceholderEngine>("duckduckgo"); }

}  // namespace quarn::engines
