// Caching instructions for answers that name a stored representation.
#pragma once

#include <string>

#include "internal/platform/http/types.h"

namespace quarn::http {

// `next`, with Cache-Control set to `value` on every answer that carries an
// ETag (a file that was found, whole, partial or not modified); errors and
// redirects stay uncached.
[[nodiscard]] Handler WithCacheControl(std::string value, Handler next);

}  // namespace quarn::http
