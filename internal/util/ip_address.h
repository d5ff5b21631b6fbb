// IP addresses and networks: parsing of address text and CIDR text,
// network membership, and the split of a "host:port" address. The URL rules
// and the protection layers share them. Parsing never allocates, so it can
// run on every request.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/platform/error.h"

namespace quarn::util {

// An IPv4 or IPv6 address. IPv4 addresses are held in their IPv4-mapped
// IPv6 form, so "10.1.2.3" and "::ffff:10.1.2.3" fall in the same networks.
struct IPAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const IPAddress&) const = default;
};

// Parses dotted-quad IPv4 or RFC 4291 IPv6 text (no brackets, no zone, no
// port); nothing else.
[[nodiscard]] std::optional<IPAddress> ParseIP(std::string_view text);

// A network: the leading `bits` of `base` (IPv4 networks count the 96
// bits of the mapped prefix).
struct IPNetwork {
  IPAddress base;
  int bits = 0;
  [[nodiscard]] bool contains(const IPAddress& ip) const;
};

// Parses "address/prefix-length", IPv4 (0..32) or IPv6 (0..128). Host bits
// of the address are cleared. A bare address is an error.
[[nodiscard]] Result<IPNetwork> ParseCIDR(std::string_view text);

// Splits "host:port" or "[host]:port"; the host comes back without its
// brackets. Empty when the text has no port or a malformed host part.
[[nodiscard]] std::optional<std::string_view> SplitHostPort(std::string_view addr);

}  // namespace quarn::util
