// Stand-in until the braveapi engine is built.
#include "internal/engines/engine_factories.h"
#include "internal/engines/placeholder_engine.h"

namespace quarn::engines {

std::shared_ptr<const Engine> NewBraveAPIEngine(const EngineEnv&) { return std::make_shared<PlaceholderEngine>("braveapi"); }

}  // namespace quarn::engines
