/*
 * Builds a limiter's refusal by putting the headers on the writer first and then having
 * http::PlainError write the status and text.
 */
#include "internal/middleware/refusal.h"

namespace quarn::middleware {

void writeRefusal(http::ResponseWriter& w, int status, std::string_view retryAfter, std::string_view message,
                  std::string_view reason) {
  auto& h = w.header();
  h.set("Retry-After", retryAfter);
  h.set("Content-Type", "text/plain; charset=utf-8");
  if (!reason.empty()) h.set("X-RateLimit-Reason", reason);
  http::PlainError(w, status, message);
}

}  // namespace quarn::middleware
