// Lets the requests a page makes for its own assets (stylesheet, scripts,
// icons, result favicons, proxied pictures), the health check and the
// OpenSearch description
// pass a limiter without being counted, so a reader's allowance is spent
// on searches, not on what each page pulls in.
#pragma once

#include <string_view>

#include "internal/platform/http/types.h"

namespace quarn::middleware {

// True for a request whose path, as the client escaped it, is in clean
// form and lies under "/static/" or "/favicon/", or is exactly "/healthz",
// "/opensearch.xml" or "/image_proxy" (an image grid is dozens of them). A path that the router would redirect first is
// not exempt, so nothing but the asset routes can be reached uncounted.
[[nodiscard]] bool IsUncountedAsset(const http::Request& r);

// `limiter` around the handler for every request but the uncounted ones,
// which go straight to the handler.
[[nodiscard]] http::Middleware ExceptAssets(http::Middleware limiter);

}  // namespace quarn::middleware
