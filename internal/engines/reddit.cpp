// Stand-in until the reddit engine is built.
#include "internal/engines/engine_factories.h"
#include "internal/engines/placeholder_engine.h"

namespace quarn::engines {

std::shared_ptr<const Engine> NewRedditEngine(const EngineEnv&) { return std::make_shared<PlaceholderEngine>("reddit"); }

}  // namespace quarn::engines
