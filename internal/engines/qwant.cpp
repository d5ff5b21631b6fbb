// Stand-in until the qwant engine is built.
#include "internal/engines/engine_factories.h"
#include "internal/engines/placeholder_engine.h"

namespace quarn::engines {

std::shared_ptr<const Engine> NewQwantEngine(const EngineEnv&) { return std::make_shared<PlaceholderEngine>("qwant"); }

}  // namespace quarn::engines
