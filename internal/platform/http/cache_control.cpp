/*
 * Wraps a handler so that the caching header is decided after it has run, from the headers it left
 * on the writer.
 */
#include "internal/platform/http/cache_control.h"

#include <memory>
#include <utility>

namespace quarn::http {
namespace {

// Holding `route` by value keeps the handler alive while this coroutine is suspended.
boost::asio::awaitable<void> serveCached(std::shared_ptr<const std::pair<std::string, Handler>> route,
                                         ResponseWriter& w, Request& r) {
  co_await route->second(w, r);
  if (w.header().has("ETag")) w.header().set("Cache-Control", route->first);
}

}  // namespace

Handler WithCacheControl(std::string value, Handler next) {
  auto route = std::make_shared<const std::pair<std::string, Handler>>(std::move(value), std::move(next));
  return [route](ResponseWriter& w, Request& r) { return serveCached(route, w, r); };
}

}  // namespace quarn::http
