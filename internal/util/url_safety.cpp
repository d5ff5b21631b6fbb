/*
 * Applies the scheme and host rules to URL text. ValidatePublicURL adds a name lookup to the
 * scheme check, while the other two URL functions only parse.
 */
#include "internal/util/url_safety.h"

#include "internal/platform/url/quote.h"
#include "internal/util/private_ranges.h"

namespace quarn::util {
namespace {

bool WebScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

std::unexpected<Error> SchemeError(std::string_view scheme) {
  return Fail("URL must use http or https, got " + url::Quote(scheme));
}

}  // namespace

Result<url::URL> SafeURLScheme(std::string_view raw) {
  auto u = url::Parse(raw);
  if (!u) return u;
  if (!WebScheme(u->scheme())) return SchemeError(u->scheme());
  return u;
}

Result<void> ValidatePublicURL(std::string_view raw) {
  auto u = url::Parse(raw);
  if (!u) return Wrap(u.error(), "invalid URL");
  if (!WebScheme(u->scheme())) return SchemeError(u->scheme());
  if (u->host().empty()) return Fail("URL must have a host");
  if (IsPrivateIP(u->host())) return Fail("URL points to a private or reserved address: " + u->host());
  return {};
}

bool IsPrivateIP(std::string_view host) {
  // An address such as "::1" doesn't split, so the whole text is looked up and is recognised as a
  // literal.
  const std::string_view name = SplitHostPort(host).value_or(host);
  const std::vector<IPAddress> addrs = lookupHost(name);
  // A name that does not resolve can't be shown to be public.
  if (addrs.empty()) return true;
  for (const IPAddress& a : addrs) {
    // One private address among several is enough to refuse the name.
    if (isPrivateIPAddr(a)) return true;
  }
  return false;
}

std::string SanitizeResultURL(std::string_view raw) {
  if (raw.empty()) return {};
  auto u = url::Parse(raw);
  if (!u) return {};
  const std::string& scheme = u->scheme();
  // The caller's text is returned rather than a rebuilt URL, so its spelling and letter case
  // survive.
  if (scheme.empty() || WebScheme(scheme)) return std::string(raw);
  return {};
}

}  // namespace quarn::util
