// Stand-in until the bing engine is built.
#include "internal/engines/engine_factories.h"
#include "internal/engines/placeholder_engine.h"

namespace quarn::engines {

std::shared_ptr<const Engine> NewBingEngine(const EngineEnv&) { return std::make_shared<PlaceholderEngine>("bing"); }

}  // namespace quarn::engines
