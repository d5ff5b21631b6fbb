// Stand-in until the crossref engine is built.
#include "internal/engines/engine_factories.h"
#include "internal/engines/placeholder_engine.h"

namespace quarn::engines {

std::shared_ptr<const Engine> NewCrossrefEngine(const EngineEnv&) { return std::make_shared<PlaceholderEngine>("crossref"); }

}  // namespace quarn::engines
