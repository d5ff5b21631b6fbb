#include "internal/middleware/client_ip.h"

#include <algorithm>

namespace quarn::middleware {
namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool inAny(const IPAddress& ip, std::span<const IPNetwork> nets) {
  return std::any_of(nets.begin(), nets.end(), [&](const IPNetwork& n) { return n.contains(ip); });
}

enum class Walk { Found, Exhausted, Broken };

// Walks one X-Forwarded-For value from its right end. Found sets `out`.
Walk walkForwarded(std::string_view value, std::span<const IPNetwork> trusted, std::string_view& out) {
  std::size_t end = value.size();
  for (;;) {
    auto comma = value.rfind(',', end == 0 ? 0 : end - 1);
    bool last = comma == std::string_view::npos || end == 0;
    std::size_t begin = last ? 0 : comma + 1;
    auto entry = trim(value.substr(begin, end - begin));
    // Blank entries (a stray comma, an empty header) carry no claim.
    if (!entry.empty()) {
      auto ip = ParseIP(entry);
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

std::string_view extractIP(const http::Request& r, std::span<const IPNetwork> trusted) {
  std::string_view remote = r.remote_addr;
  if (auto host = SplitHostPort(remote)) remote = *host;
  if (trusted.empty()) return remote;
  auto remote_ip = ParseIP(remote);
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
  if (!real.empty() && ParseIP(real)) return real;
  return remote;
}

}  // namespace quarn::middleware
