#include "internal/middleware/client_ip.h"

#include <algorithm>

#include "internal/platform/text/text.h"

namespace quarn::middleware {
namespace {

// Forwarding headers are trimmed of ASCII white space only.
std::string_view trim(std::string_view s) { return text::TrimBytes(s, " \t\r\n\v\f"); }

bool inAny(const util::IPAddress& ip, std::span<const util::IPNetwork> nets) {
  return std::any_of(nets.begin(), nets.end(), [&](const util::IPNetwork& n) { return n.contains(ip); });
}

enum class Walk { Found, Exhausted, Broken };

// Walks one X-Forwarded-For value from its right end. Found sets `out`.
Walk walkForwarded(std::string_view value, std::span<const util::IPNetwork> trusted, std::string_view& out) {
  std::size_t end = value.size();
  for (;;) {
    auto comma = value.rfind(',', end == 0 ? 0 : end - 1);
    bool last = comma == std::string_view::npos || end == 0;
    std::size_t begin = last ? 0 : comma + 1;
    auto entry = trim(value.substr(begin, end - begin));
    // Blank entries (a stray comma, an empty header) carry no claim.
    if (!entry.empty()) {
      auto ip = util::ParseIP(entry);
      if (!ip) return Walk::Broken;
      if (!inAny(*ip, trusted)) {
        out = entry;
        return Walk::Found;
      }
    }
    if (last) return Walk::Exhausted;
    end = comma;
  }
}

}  // namespace

std::string_view extractIP(const http::Request& r, std::span<const util::IPNetwork> trusted) {
  std::string_view remote = r.remote_addr;
  if (auto host = util::SplitHostPort(remote)) remote = *host;
  if (trusted.empty()) return remote;
  auto remote_ip = util::ParseIP(remote);
  if (!remote_ip || !inAny(*remote_ip, trusted)) return remote;

  // A proxy that appends may add its entry to the last header line or as a
  // line of its own, so the lines are read as one list, last line last.
  const auto& entries = r.header.entries();
  bool broken = false;
  for (auto it = entries.rbegin(); it != entries.rend() && !broken; ++it) {
    if (!http::EqualFold(it->first, "X-Forwarded-For")) continue;
    std::string_view found;
    switch (walkForwarded(it->second, trusted, found)) {
      case Walk::Found: return found;
      case Walk::Broken: broken = true; break;
      case Walk::Exhausted: break;
    }
  }
  auto real = trim(r.header.get("X-Real-IP"));
  if (!real.empty() && util::ParseIP(real)) return real;
  return remote;
}

}  // namespace quarn::middleware
