// What the two proxies share: their outgoing client's settings and the
// route handler that keeps a proxy alive for as long as the route exists.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <utility>

#include "internal/platform/http/client.h"
#include "internal/platform/http/types.h"

namespace quarn::proxy {

// The overall time-out per fetch, redirects included, and at most five
// redirects.
inline http::ClientOptions FetchClientOptions(std::chrono::milliseconds timeout) {
  http::ClientOptions o;
  o.timeout = timeout;
  o.max_redirects = 5;
  return o;
}

namespace detail {
template <class Proxy>
boost::asio::awaitable<void> serveShared(std::shared_ptr<const Proxy> proxy, http::ResponseWriter& w,
                                         http::Request& r) {
  co_await proxy->Serve(w, r);
}
}  // namespace detail

// `proxy`'s Serve as a route handler.
template <class Proxy>
http::Handler RouteOf(std::shared_ptr<const Proxy> proxy) {
  return [proxy = std::move(proxy)](http::ResponseWriter& w, http::Request& r) {
    return detail::serveShared(proxy, w, r);
  };
}

}  // namespace quarn::proxy
