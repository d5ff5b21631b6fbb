// The CORS layer: answers cross-origin questions of browser clients. A
// request whose Origin is allowed gets the Access-Control headers; every
// OPTIONS request is answered 204 here and goes no further. All header text
// is finished at construction; no Vary and no credentials header is sent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/http/types.h"

namespace quarn::middleware {

struct CORSConfig {
  std::vector<std::string> AllowedOrigins;  // exact origins, or "*"; empty allows none
  std::vector<std::string> AllowedMethods;  // "GET", "POST", "OPTIONS" when empty
  std::vector<std::string> AllowedHeaders;  // the search API's token headers when empty
  std::vector<std::string> ExposedHeaders;  // no expose header when empty
  std::int64_t MaxAge = 0;                  // seconds; 3600 when not positive
};

// The CORS layer. The request's first Origin header is matched against the
// allowed origins in order, exactly and case-sensitively; a "*" entry
// allows every request, with or without Origin.
[[nodiscard]] http::Middleware CORS(const CORSConfig& cfg);

}  // namespace quarn::middleware
