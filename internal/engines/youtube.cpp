// Stand-in until the youtube engine is built.
#include "internal/engines/engine_factories.h"
#include "internal/engines/placeholder_engine.h"

namespace quarn::engines {

std::shared_ptr<const Engine> NewYouTubeEngine(const EngineEnv&) { return std::make_shared<PlaceholderEngine>("youtube"); }

}  // namespace quarn::engines
