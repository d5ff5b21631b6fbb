// Stand-in until the bing_images engine is built.
#include "internal/engines/engine_factories.h"
#include "internal/engines/placeholder_engine.h"

namespace quarn::engines {

std::shared_ptr<const Engine> NewBingImagesEngine(const EngineEnv&) { return std::make_shared<PlaceholderEngine>("bing_images"); }

}  // namespace quarn::engines
