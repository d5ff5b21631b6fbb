// The fixed list of private and reserved networks behind IsPrivateIP, and
// the name lookup it uses. Addresses are held as ip_address.h holds them, an
// IPv4 address in its IPv4-mapped form, so an IPv4 address and its mapped
// form match the same networks, and a network written in mapped form
// matches exactly the IPv4 addresses it covers.
#pragma once

#include <string_view>
#include <vector>

#include "internal/util/ip_address.h"

namespace quarn::util {

// Parses "address/prefix" as ParseCIDR does. A malformed text is a
// programming error: the process stops with the message
// validate: invalid CIDR "<text>": <the parser's error>
IPNetwork mustParseCIDR(std::string_view text);

// The ten private and reserved networks, parsed once, in search order.
const std::vector<IPNetwork>& privateRanges();

// True when `addr` lies in one of privateRanges().
[[nodiscard]] bool isPrivateIPAddr(const IPAddress& addr);

// Addresses of `name` from the system resolver; an IP literal yields itself
// without a query. Empty when the name does not resolve.
[[nodiscard]] std::vector<IPAddress> lookupHost(std::string_view name);

}  // namespace quarn::util
