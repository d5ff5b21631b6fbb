/*
 * Opens loopback TCP connections and speaks HTTP over them by hand, with poll doing the waiting
 * because the sockets are non-blocking. Dial connects and hands the descriptor to its caller;
 * StatusFrom builds on it, sends a request, takes the status from the first line and then drains
 * the connection. SendWhileReading works on the test client's connection instead, borrowing its
 * descriptor to write the body while it watches for an early answer. Both senders fix a deadline
 * before connecting, and their later waits share what is left of it.
 */
#include "tests/soak/raw_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace quarn::soak {

using Clock = std::chrono::steady_clock;

namespace {

std::string Errno(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Clamps at zero because poll takes a negative timeout as "wait forever"; once the deadline has
// passed, poll just checks and returns.
int Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::string LoopbackSource(std::size_t n) {
  // For example, n = 258 becomes 65794, or 0x010102, which prints as 127.1.1.2.
  n += 65536;  // start at 127.1.0.0
  return fmt::format("127.{}.{}.{}", (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
}

Result<int> Dial(std::uint16_t port, std::string_view source, int rcvbuf, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Errno("socket"));
  auto fail = [&](std::string why) {
    ::close(fd);
    return Fail(std::move(why));
  };
  // Set before connect, since the handshake fixes the TCP window scale from the buffer size of
  // that moment.
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, std::string(source).c_str(), &local.sin_addr) != 1)
      return fail(fmt::format("bad source address {}", source));
    // The port is chosen at connect, per destination, so a stream of
    // clients does not hold every local port of the machine.
    int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail(Errno("bind"));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // A non-blocking connect normally reports EINPROGRESS and finishes in the background; other
    // errors are final.
    if (errno != EINPROGRESS) return fail(Errno("connect"));
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return fail("connect: timed out");
    // Becoming writable only means that the attempt has ended. SO_ERROR tells whether it
    // succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(fmt::format("connect: {}", std::strerror(err)));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

Result<int> StatusFrom(std::string_view source, std::uint16_t port, std::string_view request,
                       std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto dialed = Dial(port, source, 0, limit);
  if (!dialed) return std::unexpected(dialed.error());
  const int fd = *dialed;
  // Dial passed ownership of the descriptor to this function, so the guard closes it on every
  // return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  while (!request.empty()) {
    ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n > 0) {
      request.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // EAGAIN means the send buffer is full: wait until there is room, then retry with the bytes
    // still left in `request`.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, Remaining(deadline)) <= 0) return Fail("send: timed out");
      continue;
    }
    return Fail(Errno("send"));
  }
  std::string got;
  // The status line may arrive split over several reads, so bytes are gathered until the first
  // line end.
  while (got.find("\r\n") == std::string::npos) {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return Fail("closed before an answer");
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(Errno("recv"));
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, Remaining(deadline)) <= 0) return Fail("recv: timed out");
  }
  // "HTTP/1.1 200" is 12 characters long, with the status at offsets 9 to 11.
  if (got.rfind("HTTP/1.", 0) != 0 || got.size() < 12) return Fail("not an HTTP answer: " + got.substr(0, 40));
  const int status = std::atoi(got.substr(9, 3).c_str());
  // Read to the server's close, so that the server ends the connection
  // first and the waiting state after it stays on the server's side.
  for (std::size_t total = got.size(); total < (1u << 20);) {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      continue;
    }
    // The status is already known here, so a close, an error or a timeout only ends the draining.
    // The 1 MiB cap bounds an answer that does not end.
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, Remaining(deadline)) <= 0) break;
  }
  return status;
}

Result<testsupport::HTTPResponse> SendWhileReading(std::uint16_t port, std::string_view head, std::size_t body_size,
                                                   const std::function<void(std::size_t, std::string&)>& fill,
                                                   std::size_t* sent, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto conn = testsupport::Conn::Dial(port, limit);
  if (!conn) return std::unexpected(conn.error());
  if (auto r = conn->send(head); !r) return std::unexpected(r.error());
  const int fd = conn->fd();
  std::string piece;
  std::size_t offset = 0, in_piece = 0;
  while (offset < body_size) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, Remaining(deadline)) <= 0) return Fail("timed out while sending the body");
    // Tested before sending, so an early answer stops the body even when the socket could take
    // more.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) break;  // an answer (or the end) came first
    // `fill` is asked for more only when the last piece has gone out completely, so `offset` is
    // then the exact position in the body.
    if (in_piece == piece.size()) {
      piece.clear();
      fill(offset, piece);
      // With 10 bytes left, a 16-byte piece is cut to 10 and an empty one becomes ten 'a's, so the
      // loop always advances and never exceeds `body_size`.
      if (piece.empty() || piece.size() > body_size - offset) piece.resize(body_size - offset, 'a');
      in_piece = 0;
    }
    ssize_t n = ::send(fd, piece.data() + in_piece, piece.size() - in_piece, MSG_NOSIGNAL);
    if (n > 0) {
      in_piece += static_cast<std::size_t>(n);
      offset += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Not reported as a failure, because an answer may still be waiting to be read.
    break;  // the server stopped reading and closed
  }
  if (sent != nullptr) *sent = offset;
  // At least 1 ms is passed on, even if the body used up the whole limit.
  return conn->readResponse(std::chrono::milliseconds(std::max(1, Remaining(deadline))));
}

}  // namespace quarn::soak
