/*
 * Serves site icons under /favicon/ followed by a host name, fetching them through a configured
 * icon service. Serve checks the path and host, answers from the store if it can, and otherwise
 * takes one of a limited number of fetch slots and calls fetch. An icon passes acceptIcon before
 * it is stored and sent; when a fetch fails, the client gets a 404 and nothing is stored.
 */
#include "internal/proxy/favicon_proxy.h"

#include <utility>

#include "internal/platform/url/values.h"
#include "internal/proxy/fetch_limit.h"
#include "internal/proxy/image_types.h"
#include "internal/proxy/peer_rule.h"
#include "internal/proxy/route.h"
#include "internal/util/link_host.h"

// g++ 12 pairs the coroutine frames' class-specific operator delete with
// the aligned_alloc inside Asio's operator new and warns about a mismatch
// that is not there (fixed in g++ 13).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quarn::proxy {
namespace {

constexpr std::string_view kPrefix = "/favicon/";
constexpr int kMaxFetches = 32;
constexpr auto kKeep = std::chrono::hours(24);
// 86400 seconds is the same 24 hours as kKeep, so change the two together.
constexpr std::string_view kCacheControl = "public, max-age=86400";

http::ClientRequest iconRequest(std::string url) {
  http::ClientRequest req;
  req.url = std::move(url);
  req.header.set("Accept", "image/png,image/x-icon,image/gif,image/jpeg,image/webp;q=0.9,image/*;q=0.5");
  req.limitBody(kMaxIconBytes, 0, http::SuccessStatus::Only200);
  return req;
}

Result<Icon> acceptIcon(const http::ClientResponse& resp) {
  if (resp.status != 200) return Fail("favicon: status " + std::to_string(resp.status));
  // The size in this message is written by hand and does not follow kMaxIconBytes.
  if (resp.truncated) return Fail("favicon: larger than 64 KiB");
  if (!IsAcceptedImageType(MediaType(resp.header.get("Content-Type")))) return Fail("favicon: not a raster image");
  auto format = SniffRasterType(resp.body);
  if (!format) return Fail("favicon: not a raster image");
  // The declared type only has to be acceptable; the type passed on to the browser is the one
  // found in the bytes.
  return Icon{std::string(*format), resp.body};
}

void serveIcon(http::ResponseWriter& w, const Icon& icon) {
  w.header().set("Content-Type", icon.mediaType);
  w.header().set("Cache-Control", kCacheControl);
  w.writeHeader(200);
  w.write(icon.bytes);
}

void notFound(http::ResponseWriter& w) { http::PlainError(w, 404, "404 page not found"); }

}  // namespace

// client_ and store_ read settings_, not the moved-from parameter, so settings_ must be declared
// before them in the class.
FaviconProxy::FaviconProxy(FaviconSettings settings)
    : settings_(std::move(settings)),
      client_(FetchClientOptions(settings_.timeout)),
      store_(settings_.cache, std::chrono::duration_cast<std::chrono::seconds>(kKeep)) {}

boost::asio::awaitable<void> FaviconProxy::Serve(http::ResponseWriter& w, http::Request& r) const {
  if (!r.path.starts_with(kPrefix)) {
    notFound(w);
    co_return;
  }
  const std::string host = r.path.substr(kPrefix.size());
  // This check comes before host is used as a store key or put into an outgoing URL.
  if (!util::IsFaviconHost(host)) {
    notFound(w);
    co_return;
  }
  if (auto kept = co_await store_.Get(r.context, host)) {
    serveIcon(w, *kept);
    co_return;
  }
  // Taken after the store lookup, so stored icons are served even when all 32 slots are busy. The
  // slot is a local and lives until the coroutine ends.
  FetchSlot slot(inFlight_, kMaxFetches);
  if (!slot.taken()) {
    w.header().set("Retry-After", "1");
    http::PlainError(w, 503, "too many favicon fetches at once");
    co_return;
  }
  auto icon = co_await fetch(r.context, host);
  if (!icon) {
    notFound(w);
    co_return;
  }
  co_await store_.Put(r.context, host, *icon);
  serveIcon(w, *icon);
}

boost::asio::awaitable<Result<Icon>> FaviconProxy::fetch(const http::Context& ctx, const std::string& host) const {
  // The configured service is asked as it stands; where it sends the
  // request on must be a public address.
  http::ClientRequest first =
      iconRequest(settings_.endpoint + "/s2/favicons?domain=" + url::QueryEscape(host) + "&sz=32");
  // The redirect has to come back here, because the address rule is attached only to the second
  // request.
  first.follow_redirects = false;
  auto resp = co_await client_.Do(std::move(first), ctx);
  if (!resp) co_return std::unexpected(resp.error());
  // A 3xx answer without a target, such as a 304, skips this block and is refused by the status
  // check in acceptIcon.
  if (resp->status >= 300 && resp->status <= 399 && !resp->redirect_url.empty()) {
    http::ClientRequest next = iconRequest(resp->redirect_url);
    next.allow_address = PublicPeersOnly(settings_.allowLoopback, nullptr);
    resp = co_await client_.Do(std::move(next), ctx);
    if (!resp) co_return std::unexpected(resp.error());
  }
  co_return acceptIcon(*resp);
}

}  // namespace quarn::proxy
