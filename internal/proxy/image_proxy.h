// "/image_proxy?url=<address>&h=<signature>": thumbnails and image-grid
// pictures fetched by this service, so a visitor's browser only ever talks
// to this origin. Only addresses this service signed are fetched (403
// otherwise), over http or https (400 otherwise), and only from public
// addresses, checked on every connection actually made, redirects
// included (403 otherwise). What comes back must be a 200 with an image
// type other than SVG and at most 5 MiB (502 otherwise); it is passed on
// with its type and a day of Cache-Control.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>

#include "internal/platform/http/client.h"
#include "internal/platform/http/types.h"
#include "internal/proxy/url_signer.h"

namespace quarn::proxy {

inline constexpr std::size_t kMaxImageBytes = 5u << 20;

struct ImageProxySettings {
  std::shared_ptr<const URLSigner> signer;
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  // For tests: loopback addresses count as public.
  bool allowLoopback = false;
};

class ImageProxy {
 public:
  explicit ImageProxy(ImageProxySettings settings);

  [[nodiscard]] boost::asio::awaitable<void> Serve(http::ResponseWriter& w, http::Request& r) const;

 private:
  ImageProxySettings settings_;
  http::Client client_;
  mutable std::atomic<int> inFlight_{0};
};

}  // namespace quarn::proxy
