// Stand-in until the github engine is built.
#include "internal/engines/engine_factories.h"
#include "internal/engines/placeholder_engine.h"

namespace quarn::engines {

std::shared_ptr<const Engine> NewGitHubEngine(const EngineEnv&) { return std::make_shared<PlaceholderEngine>("github"); }

}  // namespace quarn::engines
