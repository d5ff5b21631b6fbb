// Stand-in until the brave engine is built.
#include "internal/engines/engine_factories.h"
#include "internal/engines/placeholder_engine.h"

namespace quarn::engines {

std::shared_ptr<const Engine> NewBraveEngine(const EngineEnv&) { return std::make_shared<PlaceholderEngine>("brave"); }

}  // namespace quarn::engines
