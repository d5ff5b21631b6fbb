/*
 * Holds the private network list, the test against it and the resolver call that supplies
 * addresses for names. Resolver results are brought into the same 16-byte form that ParseCIDR
 * gives the networks, so one comparison serves both families. The list is built on first use and
 * shared by later calls.
 */
#include "internal/util/private_ranges.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/platform/url/quote.h"

namespace quarn::util {
namespace {

IPAddress FromV4(const unsigned char* b4) {
  IPAddress a;
  a.bytes[10] = 0xFF;
  a.bytes[11] = 0xFF;
  std::memcpy(a.bytes.data() + 12, b4, 4);
  return a;
}

}  // namespace

IPNetwork mustParseCIDR(std::string_view text) {
  auto net = ParseCIDR(text);
  if (!net) {
    const std::string why = net.error().message();
    std::fprintf(stderr, "validate: invalid CIDR %s: %s\n", url::Quote(text).c_str(), why.c_str());
    std::abort();
  }
  return *net;
}

const std::vector<IPNetwork>& privateRanges() {
  // A function-local static is initialised once even when several threads arrive together, and the
  // returned reference stays valid for later callers.
  static const std::vector<IPNetwork> ranges = [] {
    std::vector<IPNetwork> r;
    for (const char* text : {
             "127.0.0.0/8",           // IPv4 loopback
             "::1/128",               // IPv6 loopback
             "10.0.0.0/8",            // IPv4 private
             "172.16.0.0/12",         // IPv4 private
             "192.168.0.0/16",        // IPv4 private
             "100.64.0.0/10",         // carrier-grade shared address space
             "169.254.0.0/16",        // IPv4 link-local
             "fe80::/10",             // IPv6 link-local
             "fc00::/7",              // IPv6 unique local
             "::ffff:127.0.0.0/104",  // IPv4-mapped loopback
         }) {
      r.push_back(mustParseCIDR(text));
    }
    return r;
  }();
  return ranges;
}

bool isPrivateIPAddr(const IPAddress& addr) {
  for (const IPNetwork& net : privateRanges()) {
    if (net.contains(addr)) return true;
  }
  return false;
}

std::vector<IPAddress> lookupHost(std::string_view name) {
  if (auto ip = ParseIP(name)) return {*ip};
  // An embedded NUL would cut the name short at the resolver.
  if (name.empty() || name.find('\0') != std::string_view::npos) return {};
  const std::string host(name);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // On failure there is no list to free, so returning here leaks nothing.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return {};
  std::vector<IPAddress> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      out.push_back(FromV4(reinterpret_cast<const unsigned char*>(&sin->sin_addr)));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      IPAddress a;
      // An IPv4-mapped answer already has the form the networks use, so the bytes are copied
      // unchanged.
      std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
      out.push_back(a);
    }
  }
  // The addresses were copied into the result, so nothing points into the list any more.
  freeaddrinfo(list);
  return out;
}

}  // namespace quarn::util
