// Which client a request counts for. The per-client and burst limiters key
// their counts on this text.
#pragma once

#include <span>
#include <string_view>

#include "internal/platform/http/types.h"
#include "internal/util/ip_address.h"

namespace quarn::middleware {

// The client key of `r`: an IP address as text.
//
// The connection's own address (host part, IPv6 without brackets; the
// whole remote address when it has no port) is the key unless it lies in
// one of `trusted`. For a request that a trusted proxy passes on, the key
// is the right-most X-Forwarded-For entry that is not itself in a trusted
// network, walking leftwards over the trusted proxies. The walk gives up at
// an entry that is not an IP address (nothing left of it can be believed);
// when it gives up or every entry is trusted, a valid X-Real-IP is the key,
// else the connection's own address. Entries come back as written, trimmed.
//
// The result views into `r` (its remote address or a header value) and is
// valid while `r` and its headers are unchanged.
[[nodiscard]] std::string_view extractIP(const http::Request& r, std::span<const util::IPNetwork> trusted);

}  // namespace quarn::middleware
