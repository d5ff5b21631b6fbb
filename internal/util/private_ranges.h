// IP addresses, networks and the fixed list of private and reserved
// networks behind IsPrivateIP. Every address is held in 16-byte form, an
// IPv4 address as its IPv4-mapped IPv6 form (::ffff:a.b.c.d) and an IPv4
// network a.b.c.d/n as ::ffff:a.b.c.d/(96+n); so an IPv4 address and its
// mapped form match the same networks, and a network written in mapped
// form matches exactly the IPv4 addresses it covers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::util {

struct IPAddr {
  std::array<std::uint8_t, 16> bytes{};

  friend bool operator==(const IPAddr&, const IPAddr&) = default;
};

struct IPNet {
  IPAddr ip;   // network address, host bits cleared
  int bits = 0;  // prefix length in the 16-byte form

  [[nodiscard]] bool Contains(const IPAddr& addr) const;
};

// Parses a dotted IPv4 address or an IPv6 address (with an embedded IPv4
// tail allowed). No zones, no brackets.
[[nodiscard]] std::optional<IPAddr> ParseIP(std::string_view text);

// Parses "address/prefix". A malformed text is a programming error: the
// process stops with "validate: invalid CIDR %q: %v".
IPNet mustParseCIDR(std::string_view text);

// The ten private and reserved networks, parsed once, in search order.
const std::vector<IPNet>& privateRanges();

// True when `addr` lies in one of privateRanges().
[[nodiscard]] bool isPrivateIPAddr(const IPAddr& addr);

// Addresses of `name` from the system resolver; an IP literal yields itself
// without a query. Empty when the name does not resolve.
[[nodiscard]] std::vector<IPAddr> lookupHost(std::string_view name);

}  // namespace quarn::util
