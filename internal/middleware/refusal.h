// What the limiters share for refusing a request: the plain-text refusal
// answer and the already-finished awaitable a layer returns when it has
// answered itself and the wrapped handler is not to run.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "internal/platform/http/types.h"

namespace quarn::middleware {

// Sets Retry-After to `retryAfter`, then writes the plain error answer
// (`status`, `message` and one line feed). `reason`, when not empty, goes
// out as X-RateLimit-Reason.
void writeRefusal(http::ResponseWriter& w, int status, std::string_view retryAfter, std::string_view message,
                  std::string_view reason = {});

// An awaitable that completes at once, for a layer that answered itself.
[[nodiscard]] boost::asio::awaitable<void> answered();

}  // namespace quarn::middleware
