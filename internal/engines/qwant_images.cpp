// Stand-in until the qwant_images engine is built.
#include "internal/engines/engine_factories.h"
#include "internal/engines/placeholder_engine.h"

namespace quarn::engines {

std::shared_ptr<const Engine> NewQwantImagesEngine(const EngineEnv&) { return std::make_shared<PlaceholderEngine>("qwant_images"); }

}  // namespace quarn::engines
