// The rule both proxies apply to every connection they open: only public
// addresses (and, for tests, loopback when asked), checked on the address
// actually connected to, so neither a name that resolves to an inside
// address nor a redirect there gets through.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>

namespace quarn::proxy {

// Records whether the rule refused a connection of one fetch.
using RefusalFlag = std::shared_ptr<std::atomic<bool>>;

// The client's address rule; sets `*refused` when it says no.
[[nodiscard]] std::function<bool(const sockaddr*, socklen_t)> PublicPeersOnly(bool allowLoopback, RefusalFlag refused);

}  // namespace quarn::proxy
