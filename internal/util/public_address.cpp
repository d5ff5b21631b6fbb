/*
 * Classifies addresses as public or loopback and converts socket addresses to the form both checks
 * take. An address is public only if it misses the shared private list as well as the second list
 * kept here. AddressOf lets a caller test the address of a socket with the same functions.
 */
#include "internal/util/public_address.h"

#include <netinet/in.h>

#include <cstring>
#include <vector>

namespace quarn::util {
namespace {

const std::vector<IPNetwork>& nonPublicRanges() {
  static const std::vector<IPNetwork> nets = [] {
    std::vector<IPNetwork> out;
    for (const char* cidr : {
             "0.0.0.0/8",        // "this network"; 0.0.0.0 reaches the host itself
             "192.0.0.0/24",     // IETF protocol assignments
             "192.0.2.0/24",     // documentation
             "198.18.0.0/15",    // benchmarking
             "198.51.100.0/24",  // documentation
             "203.0.113.0/24",   // documentation
             "224.0.0.0/4",      // multicast
             "240.0.0.0/4",      // reserved, broadcast included
             "::/128",           // unspecified
             "::/96",            // IPv4-compatible (deprecated)
             "64:ff9b::/96",     // NAT64
             "64:ff9b:1::/48",   // local-use NAT64
             "100::/64",         // discard
             "2001::/23",        // IETF protocol assignments, Teredo included
             "2001:db8::/32",    // documentation
             "2002::/16",        // 6to4
             "ff00::/8",         // multicast
         })
      out.push_back(mustParseCIDR(cidr));
    return out;
  }();
  return nets;
}

}  // namespace

bool IsPublicAddress(const IPAddress& addr) {
  if (isPrivateIPAddr(addr)) return false;
  for (const auto& net : nonPublicRanges())
    if (net.contains(addr)) return false;
  return true;
}

bool IsLoopbackAddress(const IPAddress& addr) {
  static const IPNetwork v4 = mustParseCIDR("127.0.0.0/8");
  static const IPNetwork v6 = mustParseCIDR("::1/128");
  return v4.contains(addr) || v6.contains(addr);
}

std::optional<IPAddress> AddressOf(const sockaddr* addr, socklen_t len) {
  if (addr == nullptr) return std::nullopt;
  IPAddress out;
  // The length is checked before the cast, so the larger structure is read only when the caller's
  // buffer holds it.
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    out.bytes[10] = 0xFF;
    out.bytes[11] = 0xFF;
    std::memcpy(out.bytes.data() + 12, &in->sin_addr, 4);
    return out;
  }
  if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    std::memcpy(out.bytes.data(), &in6->sin6_addr, 16);
    return out;
  }
  return std::nullopt;
}

}  // namespace quarn::util
