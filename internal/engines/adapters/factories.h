// One constructor per local engine, each defined in that engine's own file.
// The engine table (internal/engines/table.h) names each one in its row.
// Declarations only, so that the table stays a header of plain data.
#pragma once

#include <memory>

namespace quarn::engines {
class Engine;
}  // namespace quarn::engines

namespace quarn::engines::adapters {

struct EngineEnv;

std::shared_ptr<const Engine> NewWikipediaEngine(const EngineEnv& env);
std::shared_ptr<const Engine> NewArxivEngine(const EngineEnv& env);
std::shared_ptr<const Engine> NewCrossrefEngine(const EngineEnv& env);
std::shared_ptr<const Engine> NewBraveAPIEngine(const EngineEnv& env);
std::shared_ptr<const Engine> NewBraveEngine(const EngineEnv& env);
std::shared_ptr<const Engine> NewQwantEngine(const EngineEnv& env);
std::shared_ptr<const Engine> NewDuckDuckGoEngine(const EngineEnv& env);
std::shared_ptr<const Engine> NewGitHubEngine(const EngineEnv& env);
std::shared_ptr<const Engine> NewRedditEngine(const EngineEnv& env);
std::shared_ptr<const Engine> NewBingEngine(const EngineEnv& env);
std::shared_ptr<const Engine> NewGoogleEngine(const EngineEnv& env);
std::shared_ptr<const Engine> NewYouTubeEngine(const EngineEnv& env);
std::shared_ptr<const Engine> NewBingImagesEngine(const EngineEnv& env);
std::shared_ptr<const Engine> NewDuckDuckGoImagesEngine(const EngineEnv& env);
std::shared_ptr<const Engine> NewQwantImagesEngine(const EngineEnv& env);

}  // namespace quarn::engines::adapters
