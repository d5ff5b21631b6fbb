// What the limiters share for refusing a request: the plain-text refusal
// answer. A layer that has answered itself returns http::Answered().
#pragma once

#include <string_view>

#include "internal/platform/http/types.h"

namespace quarn::middleware {

// Sets Retry-After to `retryAfter`, then writes the plain error answer
// (`status`, `message` and one line feed). `reason`, when not empty, goes
// out as X-RateLimit-Reason.
void writeRefusal(http::ResponseWriter& w, int status, std::string_view retryAfter, std::string_view message,
                  std::string_view reason = {});

}  // namespace quarn::middleware
