/*
 * Builds the address check as a closure that also refuses an address AddressOf cannot read, and
 * raises the caller's flag, if there is one, without ever clearing it.
 */
#include "internal/proxy/peer_rule.h"

#include <utility>

#include "internal/util/public_address.h"

namespace quarn::proxy {

std::function<bool(const sockaddr*, socklen_t)> PublicPeersOnly(bool allowLoopback, RefusalFlag refused) {
  return [allowLoopback, refused = std::move(refused)](const sockaddr* addr, socklen_t len) {
    auto ip = util::AddressOf(addr, len);
    const bool ok = ip && (util::IsPublicAddress(*ip) || (allowLoopback && util::IsLoopbackAddress(*ip)));
    if (!ok && refused) refused->store(true);
    return ok;
  };
}

}  // namespace quarn::proxy
