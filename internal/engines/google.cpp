// Stand-in until the google engine is built.
#include "internal/engines/engine_factories.h"
#include "internal/engines/placeholder_engine.h"

namespace quarn::engines {

std::shared_ptr<const Engine> NewGoogleEngine(const EngineEnv&) { return std::make_shared<PlaceholderEngine>("google"); }

}  // namespace quarn::engines
