/*
 * Chooses for each request between the bare handler and the same handler behind a limiter, by its
 * path alone.
 */
#include "internal/middleware/asset_exemption.h"

#include <memory>
#include <utility>

#include "internal/platform/http/router.h"

namespace quarn::middleware {

bool IsUncountedAsset(const http::Request& r) {
  const std::string_view path = r.raw_path;
  const bool asset = path.starts_with("/static/") || path.starts_with("/favicon/") || path == "/healthz" ||
                     path == "/opensearch.xml" || path == "/image_proxy";
  return asset && http::IsCleanPath(path);
}

http::Middleware ExceptAssets(http::Middleware limiter) {
  return [limiter = std::move(limiter)](http::Handler next) -> http::Handler {
    // Wrapped once at set-up, not per request. next is copied here because the exempt branch below
    // needs it too.
    auto limited = std::make_shared<const http::Handler>(limiter(next));
    return [limited, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      return IsUncountedAsset(r) ? next(w, r) : (*limited)(w, r);
    };
  };
}

}  // namespace quarn::middleware
