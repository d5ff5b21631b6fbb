// Stand-in until the arxiv engine is built.
#include "internal/engines/engine_factories.h"
#include "internal/engines/placeholder_engine.h"

namespace quarn::engines {

std::shared_ptr<const Engine> NewArxivEngine(const EngineEnv&) { return std::make_shared<PlaceholderEngine>("arxiv"); }

}  // namespace quarn::engines
