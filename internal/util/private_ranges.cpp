#include "internal/util/private_ranges.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/platform/url/quote.h"

namespace quarn::util {
namespace {

IPAddr FromV4(const unsigned char* b4) {
  IPAddr a;
  a.bytes[10] = 0xFF;
  a.bytes[11] = 0xFF;
  std::memcpy(a.bytes.data() + 12, b4, 4);
  return a;
}

bool PrefixEqual(const IPAddr& a, const IPAddr& b, int bits) {
  int i = 0;
  for (; bits >= 8; bits -= 8, ++i) {
    if (a.bytes[i] != b.bytes[i]) return false;
  }
  if (bits == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - bits));
  return (a.bytes[i] & mask) == (b.bytes[i] & mask);
}

[[noreturn]] void StopBadCIDR(std::string_view text, std::string_view why) {
  std::fprintf(stderr, "validate: invalid CIDR %s: %.*s\n", url::Quote(text).c_str(),
               static_cast<int>(why.size()), why.data());
  std::abort();
}

}  // namespace

bool IPNet::Contains(const IPAddr& addr) const { return PrefixEqual(addr, ip, bits); }

std::optional<IPAddr> ParseIP(std::string_view text) {
  const boost::urls::string_view sv(text.data(), text.size());
  if (text.find(':') == std::string_view::npos) {
    auto v4 = boost::urls::parse_ipv4_address(sv);
    if (!v4) return std::nullopt;
    const auto b = v4->to_bytes();
    return FromV4(b.data());
  }
  auto v6 = boost::urls::parse_ipv6_address(sv);
  if (!v6) return std::nullopt;
  IPAddr a;
  const auto b = v6->to_bytes();
  std::memcpy(a.bytes.data(), b.data(), 16);
  return a;
}

IPNet mustParseCIDR(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) StopBadCIDR(text, "missing prefix length");
  const auto addr = ParseIP(text.substr(0, slash));
  if (!addr) StopBadCIDR(text, "malformed address");
  const std::string_view len_text = text.substr(slash + 1);
  int len = -1;
  const auto [end, ec] = std::from_chars(len_text.data(), len_text.data() + len_text.size(), len);
  const bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  if (ec != std::errc() || end != len_text.data() + len_text.size() || len < 0 || len > (v4 ? 32 : 128) ||
      len_text.empty() || (len_text.size() > 1 && len_text[0] == '0')) {
    StopBadCIDR(text, "malformed prefix length");
  }
  IPNet net;
  net.bits = v4 ? len + 96 : len;
  // Clear the host bits so that Contains compares network numbers.
  for (int i = 0; i < 16; ++i) {
    const int keep = std::clamp(net.bits - i * 8, 0, 8);
    const auto mask = static_cast<std::uint8_t>(keep == 0 ? 0 : 0xFF << (8 - keep));
    net.ip.bytes[i] = addr->bytes[i] & mask;
  }
  return net;
}

const std::vector<IPNet>& privateRanges() {
  static const std::vector<IPNet> ranges = [] {
    std::vector<IPNet> r;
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

bool isPrivateIPAddr(const IPAddr& addr) {
  for (const IPNet& net : privateRanges()) {
    if (net.Contains(addr)) return true;
  }
  return false;
}

std::vector<IPAddr> lookupHost(std::string_view name) {
  if (auto ip = ParseIP(name)) return {*ip};
  // An embedded NUL would cut the name short at the resolver.
  if (name.empty() || name.find('\0') != std::string_view::npos) return {};
  const std::string host(name);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return {};
  std::vector<IPAddr> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      out.push_back(FromV4(reinterpret_cast<const unsigned char*>(&sin->sin_addr)));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      IPAddr a;
      std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
      out.push_back(a);
    }
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace quarn::util
