// Loopback networking for tests: free ports, waiting for a listener, and a
// small blocking TCP client that sends raw bytes and reads HTTP/1.1
// answers with time limits. Everything here talks to 127.0.0.1 only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.h"

namespace quarn::testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0,
// read, closed). Another process may take it before it is used.
[[nodiscard]] Result<std::uint16_t> FreePort();

// Waits until a connection to 127.0.0.1:port succeeds or `limit` passes.
[[nodiscard]] bool WaitForPort(std::uint16_t port, std::chrono::milliseconds limit);
// True once process `pid` itself holds a listening TCP socket on `port`
// (read from /proc), so a test never mistakes another process that took
// the same free port for the one it started.
[[nodiscard]] bool WaitForOwnListener(int pid, std::uint16_t port, std::chrono::milliseconds limit);

// A listening socket on 127.0.0.1 held for as long as the object lives,
// e.g. to make a port busy. Port 0 picks a free one.
class HeldPort {
 public:
  [[nodiscard]] static Result<HeldPort> Listen(std::uint16_t port = 0);
  HeldPort(HeldPort&&) noexcept;
  HeldPort& operator=(HeldPort&&) noexcept;
  ~HeldPort();
  std::uint16_t port() const { return port_; }
  // The listening socket, e.g. to accept on it; it stays owned here.
  int fd() const { return fd_; }

 private:
  HeldPort(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// One parsed HTTP/1.1 answer.
struct HTTPResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in order received
  std::string body;                                          // after removing chunked framing, if any

  // First value of the header (case-insensitive name), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

// A blocking TCP client connection to 127.0.0.1.
class Conn {
 public:
  [[nodiscard]] static Result<Conn> Dial(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(5));
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();

  // Sends all of `data`.
  [[nodiscard]] Result<void> send(std::string_view data);

  // Reads one answer. Set `head` when it answers a HEAD request (no body
  // follows its headers). Fails on time-out, on a closed connection before
  // a complete answer, or on bytes that are not an HTTP answer.
  [[nodiscard]] Result<HTTPResponse> readResponse(std::chrono::milliseconds limit = std::chrono::seconds(5),
                                                  bool head = false);

  // True when the peer closed the connection (EOF or reset) within `limit`;
  // any bytes that arrive first are appended to `got` if it is given.
  [[nodiscard]] bool waitClosed(std::chrono::milliseconds limit, std::string* got = nullptr);

  // Closes the sending side only.
  void shutdownWrite();
  // Closes the connection at once with a reset rather than an orderly close.
  void reset();
  int fd() const { return fd_; }

 private:
  explicit Conn(int fd) : fd_(fd) {}
  Result<void> fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;  // received, not yet parsed
};

// Dials, sends `request` (a full raw request), reads one answer, closes.
[[nodiscard]] Result<HTTPResponse> RoundTrip(std::uint16_t port, std::string_view request,
                                             std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace quarn::testsupport
