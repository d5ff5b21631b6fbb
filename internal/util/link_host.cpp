/*
 * Reduces a link to a lower-case host name, or to the empty text when it has none that qualifies.
 * LinkHost parses the link, checks the scheme, normalises the host and lets IsFaviconHost decide,
 * which checks the name label by label.
 */
#include "internal/util/link_host.h"

#include "internal/platform/url/url.h"

namespace quarn::util {
namespace {

bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (unsigned char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c >= 0x80;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool IsFaviconHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  while (!host.empty()) {
    const std::size_t dot = host.find('.');
    if (!validLabel(host.substr(0, dot))) return false;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
    // Without this, "a." would leave the loop with nothing left to check and pass.
    if (host.empty()) return false;
  }
  return true;
}

std::string LinkHost(std::string_view link) {
  auto parsed = url::Parse(link);
  if (!parsed) return {};
  if (!parsed->scheme().empty() && parsed->scheme() != "http" && parsed->scheme() != "https") return {};
  std::string host = parsed->hostname();
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Only one root dot is dropped, so "a.." becomes "a." and is then refused.
  if (!host.empty() && host.back() == '.') host.pop_back();
  return IsFaviconHost(host) ? host : std::string();
}

}  // namespace quarn::util
