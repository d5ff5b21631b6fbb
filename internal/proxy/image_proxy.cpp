/*
 * Answers an image request in two rounds of checks around one outgoing fetch. Signature, URL form,
 * literal address and a free slot are settled before anything is sent; the peer rule, status, size
 * and content are judged once the client returns. The first check that fails writes its error and
 * ends the request, so the success headers are set only after all have passed.
 */
#include "internal/proxy/image_proxy.h"

#include <utility>

#include "internal/platform/url/url.h"
#include "internal/platform/url/values.h"
#include "internal/proxy/fetch_limit.h"
#include "internal/proxy/image_types.h"
#include "internal/proxy/peer_rule.h"
#include "internal/proxy/route.h"
#include "internal/util/public_address.h"

// g++ 12 pairs the coroutine frames' class-specific operator delete with
// the aligned_alloc inside Asio's operator new and warns about a mismatch
// that is not there (fixed in g++ 13).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quarn::proxy {
namespace {

// Each fetch may hold up to 5 MiB until it is answered.
constexpr int kMaxFetches = 16;
constexpr std::string_view kCacheControl = "public, max-age=86400";

// False for an IP literal the rule would refuse anyway; names are left to
// the check of the connected address.
bool literalAllowed(const url::URL& u, bool allowLoopback) {
  auto ip = util::ParseIP(u.hostname());
  if (!ip) return true;
  return util::IsPublicAddress(*ip) || (allowLoopback && util::IsLoopbackAddress(*ip));
}

}  // namespace

ImageProxy::ImageProxy(ImageProxySettings settings)
    : settings_(std::move(settings)), client_(FetchClientOptions(settings_.timeout)) {}

boost::asio::awaitable<void> ImageProxy::Serve(http::ResponseWriter& w, http::Request& r) const {
  const url::Values query = url::ParseQuery(r.raw_query).values;
  const std::string target = query.get("url");
  // Without a signer every request is refused. The signature covers the unescaped address, the
  // same string that ProxiedURL signs.
  if (target.empty() || !settings_.signer || !settings_.signer->Valid(target, query.get("h"))) {
    http::PlainError(w, 403, "invalid image signature");
    co_return;
  }
  auto parsed = url::Parse(target);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->hostname().empty()) {
    http::PlainError(w, 400, "image address must be an http or https URL");
    co_return;
  }
  if (!literalAllowed(*parsed, settings_.allowLoopback)) {
    http::PlainError(w, 403, "image address is not public");
    co_return;
  }
  // Held until the coroutine ends, so it spans the fetch and the writing of the answer. With 16
  // slots in use, the next request gets the 503.
  FetchSlot slot(inFlight_, kMaxFetches);
  if (!slot.taken()) {
    w.header().set("Retry-After", "1");
    http::PlainError(w, 503, "too many image fetches at once");
    co_return;
  }

  // Shared because the rule moves into the client with the request while this coroutine still has
  // to read the flag.
  auto refused = std::make_shared<std::atomic<bool>>(false);
  http::ClientRequest req;
  req.url = target;
  req.header.set("Accept", "image/avif,image/webp,image/png,image/jpeg,image/gif,image/*;q=0.8");
  req.limitBody(kMaxImageBytes, 0, http::SuccessStatus::Only200);
  req.allow_address = PublicPeersOnly(settings_.allowLoopback, refused);
  auto resp = co_await client_.Do(std::move(req), r.context);
  // Read before resp, so a refused address gives 403 and not the 502 of a failed fetch.
  if (refused->load()) {
    http::PlainError(w, 403, "image address is not public");
    co_return;
  }
  if (!resp) {
    http::PlainError(w, 502, "image fetch failed");
    co_return;
  }
  if (resp->status != 200) {
    http::PlainError(w, 502, "image fetch failed: status " + std::to_string(resp->status));
    co_return;
  }
  // A body cut off at the limit is refused, not passed on as a partial picture.
  if (resp->truncated) {
    http::PlainError(w, 502, "image larger than 5 MiB");
    co_return;
  }
  const std::string type = MediaType(resp->header.get("Content-Type"));
  // The declared type is only the sender's claim: a body starting with "<svg" is refused even when
  // labelled image/png.
  if (!IsAcceptedImageType(type) || LooksLikeMarkup(resp->body)) {
    http::PlainError(w, 502, "not an image");
    co_return;
  }
  // Sends the normalised type: "IMAGE/JPEG; charset=binary" goes out as "image/jpeg".
  w.header().set("Content-Type", type);
  w.header().set("Cache-Control", kCacheControl);
  w.writeHeader(200);
  w.write(resp->body);
}

}  // namespace quarn::proxy
