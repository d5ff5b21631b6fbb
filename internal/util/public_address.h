// Whether an address is one that the service may fetch from on behalf of
// a visitor: a public unicast address. Everything the private ranges hold
// is refused, and so are the addresses that only look public: 0.0.0.0/8
// (which reaches the host itself on Linux), the unspecified IPv6 address,
// multicast, broadcast and reserved space, and the IPv6 forms that carry an
// IPv4 address inside (IPv4-compatible, NAT64, 6to4, Teredo).
#pragma once

#include <sys/socket.h>

#include "internal/util/private_ranges.h"

namespace quarn::util {

[[nodiscard]] bool IsPublicAddress(const IPAddress& addr);

// True for 127.0.0.0/8, ::1 and their IPv4-mapped forms.
[[nodiscard]] bool IsLoopbackAddress(const IPAddress& addr);

// The address of an AF_INET or AF_INET6 socket address; nothing for any
// other family or a length too short for it.
[[nodiscard]] std::optional<IPAddress> AddressOf(const sockaddr* addr, socklen_t len);

}  // namespace quarn::util
