#include "internal/util/url_safety.h"

#include "internal/platform/url/quote.h"
#include "internal/util/private_ranges.h"

namespace quarn::util {
namespace {

bool WebScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

std::unexpected<Error> SchemeError(std::string_view scheme) {
  return Fail("URL must use http or https, got " + url::Quote(scheme));
}

// Splits "host:port" and "[v6]:port"; anything else (no port, too many
// colons, stray brackets) does not split.
bool SplitHostPort(std::string_view host_port, std::string_view& host) {
  const std::size_t last = host_port.rfind(':');
  if (last == std::string_view::npos) return false;
  std::size_t j = 0, k = 0;
  if (host_port.front() == '[') {
    const std::size_t end = host_port.find(']');
    if (end == std::string_view::npos || end + 1 != last) return false;
    host = host_port.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = host_port.substr(0, last);
    if (host.find(':') != std::string_view::npos) return false;
  }
  if (host_port.find('[', j) != std::string_view::npos) return false;
  if (host_port.find(']', k) != std::string_view::npos) return false;
  return true;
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
  std::string_view name = host;
  if (std::string_view split; SplitHostPort(host, split)) name = split;
  const std::vector<IPAddr> addrs = lookupHost(name);
  // A name that does not resolve can't be shown to be public.
  if (addrs.empty()) return true;
  for (const IPAddr& a : addrs) {
    if (isPrivateIPAddr(a)) return true;
  }
  return false;
}

std::string SanitizeResultURL(std::string_view raw) {
  if (raw.empty()) return {};
  auto u = url::Parse(raw);
  if (!u) return {};
  const std::string& scheme = u->scheme();
  if (scheme.empty() || WebScheme(scheme)) return std::string(raw);
  return {};
}

}  // namespace quarn::util
