#include "cmd/quarn/assembly.h"

#include <fmt/format.h>

namespace quarn::cmd {

Result<http::Handler> Assemble(const config::Config& cfg, const log::Logger& logger) {
  // Until the routes exist every request is answered 404.
  http::Handler chain = [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
    http::PlainError(w, 404, "404 page not found");
    co_return;
  };
  logger.info("quarn starting", {{"addr", fmt::format(":{}", cfg.Server.Port)},
                                 {"cache", false},
                                 {"rate_limit", cfg.RateLimit.Requests > 0}});
  return chain;
}

}  // namespace quarn::cmd
