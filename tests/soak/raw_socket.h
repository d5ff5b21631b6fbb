// Loopback sockets beyond what the shared test client offers: connecting
// from a chosen 127.x.y.z source address (the whole 127.0.0.0/8 network
// is this machine, so every address there is a distinct client), a small
// receive buffer for clients that never read, and sending a large body
// while watching for the answer that may come before the body is done.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "tests/support/net.h"

namespace quarn::soak {

// The `n`-th loopback source address, skipping 127.0.0.x: 127.1.0.0,
// 127.1.0.1, ... (n below 2^24 - 65536).
std::string LoopbackSource(std::size_t n);

// A connected, non-blocking TCP socket to 127.0.0.1:port. `source` binds
// the local address first when not empty; `rcvbuf` > 0 shrinks the
// receive buffer before connecting. The caller owns the descriptor.
[[nodiscard]] Result<int> Dial(std::uint16_t port, std::string_view source = {}, int rcvbuf = 0,
                               std::chrono::milliseconds limit = std::chrono::seconds(5));

// Sends `request` (which should ask to close the connection) from `source`,
// reads the answer to the server's close and returns its status.
[[nodiscard]] Result<int> StatusFrom(std::string_view source, std::uint16_t port, std::string_view request,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10));

// Sends `head`, then `body_size` bytes made by `fill` (called with the
// offset and a buffer to fill), stopping early as soon as an answer starts
// to arrive or the server stops taking bytes; then reads that answer.
// `sent` receives the number of body bytes that went out.
[[nodiscard]] Result<testsupport::HTTPResponse> SendWhileReading(
    std::uint16_t port, std::string_view head, std::size_t body_size,
    const std::function<void(std::size_t offset, std::string& piece)>& fill, std::size_t* sent = nullptr,
    std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace quarn::soak
