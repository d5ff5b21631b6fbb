// Stand-in until the ddg_images engine is built.
#include "internal/engines/engine_factories.h"
#include "internal/engines/placeholder_engine.h"

namespace quarn::engines {

std::shared_ptr<const Engine> NewDuckDuckGoImagesEngine(const EngineEnv&) { return std::make_shared<PlaceholderEngine>("ddg_images"); }

}  // namespace quarn::engines
