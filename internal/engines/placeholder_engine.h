// A stand-in for an engine that is not built yet: every non-blank search
// fails with "<name> engine not implemented", which the search service
// reports as that engine's unresponsive pair.
#pragma once

#include <string>

#include "internal/engines/engine.h"

namespace quarn::engines {

class PlaceholderEngine final : public Engine {
 public:
  explicit PlaceholderEngine(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  boost::asio::awaitable<Result<contracts::SearchResponse>> Search(const http::Context& ctx,
                                                                   contracts::SearchRequest req) const override;

 private:
  std::string name_;
};

}  // namespace quarn::engines
