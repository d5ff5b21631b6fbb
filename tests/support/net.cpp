/*
 * Provides loopback sockets for tests, with failures returned as results instead of thrown.
 * Listening sockets and client connections each own one descriptor, with -1 meaning none, and
 * moving an object hands the descriptor over. Client sockets are non-blocking underneath: a call
 * tries the operation first and polls only when it would block, against a deadline fixed at its
 * start. Received bytes gather in a buffer from which one answer at a time is cut, so what follows
 * an answer is kept for the next read. Listener ownership is found by matching socket inodes of a
 * process with the kernel's TCP tables.
 */
#include "tests/support/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/platform/text/text.h"

namespace quarn::testsupport {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::string Errno(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Never negative, since poll takes a negative time-out as "wait for ever"; 0 makes it check once
// and return.
int Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

Result<std::uint16_t> FreePort() {
  auto held = HeldPort::Listen(0);
  if (!held) return std::unexpected(held.error());
  // The number is copied out before held is destroyed, which closes the socket and frees the port.
  return held->port();
}

namespace {
// The socket inodes among the open descriptors of `pid`.
std::set<std::string> socketInodes(int pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  // With ec given, a directory that cannot be opened, e.g. because the process has gone, yields an
  // empty range and so an empty set.
  for (const auto& fd : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    // Strips the 8 characters of "socket:[" and the closing bracket: "socket:[12345]" has 14
    // characters, so substr(8, 5) gives "12345".
    if (target.starts_with("socket:[") && target.ends_with("]")) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// True when a line of /proc/net/tcp or tcp6 is a listener on `port` whose
// inode is one of `inodes`.
bool listensOn(const std::set<std::string>& inodes, std::uint16_t port) {
  // The tables print ports as four upper-case hex digits after the address, so 8080 is looked for
  // as ":1F90".
  const std::string hexPort = fmt::format(":{:04X}", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // State 0A is LISTEN. Without that test an established connection with the same local port
      // would match, and without the inode test another process's listener would.
      if (state == "0A" && local.ends_with(hexPort) && inodes.contains(inode)) return true;
    }
  }
  return false;
}
}  // namespace

bool WaitForOwnListener(int pid, std::uint16_t port, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  do {
    // The descriptors are read anew in each round, as the process may open its socket at any time.
    // The loop checks before it looks at the clock, so even a zero limit gives one try.
    if (listensOn(socketInodes(pid), port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (Clock::now() < deadline);
  return false;
}

bool WaitForPort(std::uint16_t port, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  do {
    // A successful probe is closed again on return, so the server sees a connection that sends
    // nothing. One try may take 200 ms, so the wait can run slightly past its limit.
    auto c = Conn::Dial(port, std::chrono::milliseconds(200));
    if (c) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (Clock::now() < deadline);
  return false;
}

Result<HeldPort> HeldPort::Listen(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errno("socket"));
  auto addr = Loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    // Format the message first: close may change errno.
    auto e = Errno("bind");
    ::close(fd);
    return Fail(e);
  }
  // Ask the kernel for the port, since for port 0 it chose one during bind.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return HeldPort(fd, ntohs(addr.sin_port));
}

// The source gives up its descriptor, or both destructors would close the same number.
HeldPort::HeldPort(HeldPort&& o) noexcept : fd_(o.fd_), port_(o.port_) { o.fd_ = -1; }
HeldPort& HeldPort::operator=(HeldPort&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    port_ = o.port_;
    o.fd_ = -1;
  }
  return *this;
}
HeldPort::~HeldPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> HTTPResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (text::EqualFoldASCII(k, name)) return v;
  return std::nullopt;
}

Result<Conn> Conn::Dial(std::uint16_t port, std::chrono::milliseconds limit) {
  // Non-blocking, so that connect returns at once and poll can apply the limit.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Errno("socket"));
  // From here c owns the descriptor, and the failing returns below close it.
  Conn c(fd);
  auto addr = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return Fail(Errno("connect"));
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (r <= 0) return Fail("connect: timed out");
    // Becoming writable only means that the attempt has ended; SO_ERROR tells whether it
    // succeeded, e.g. ECONNREFUSED when nothing listens.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Fail(fmt::format("connect: {}", std::strerror(err)));
  }
  // Sends small writes at once instead of holding them back to be merged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return c;
}

Conn::Conn(Conn&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)) { o.fd_ = -1; }
Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    buf_ = std::move(o.buf_);
    o.fd_ = -1;
  }
  return *this;
}
Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> Conn::send(std::string_view data) {
  // One deadline for the whole of data, however many partial writes it takes.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // could end the test program.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, Remaining(deadline)) <= 0) return Fail("send: timed out");
      continue;
    }
    return Fail(Errno("send"));
  }
  return {};
}

// Reads more bytes into buf_; fails on time-out, EOF or error.
Result<void> Conn::fill(Clock::time_point deadline) {
  for (;;) {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf_.append(tmp, static_cast<std::size_t>(n));
      return {};
    }
    // readResponse compares this exact text to tell the end of an unframed body from a failure, so
    // change both together.
    if (n == 0) return Fail("connection closed");
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(Errno("recv"));
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, Remaining(deadline)) <= 0) return Fail("recv: timed out");
  }
}

// Parses from buf_ and calls fill whenever it runs short, all under one deadline. Only the bytes
// of this answer are removed, so a second answer that arrived with it is found by the next call.
Result<HTTPResponse> Conn::readResponse(std::chrono::milliseconds limit, bool head) {
  auto deadline = Clock::now() + limit;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (buf_.size() > (1 << 20)) return Fail("header block too large");
    if (auto r = fill(deadline); !r) return std::unexpected(r.error());
  }
  // This view and those cut from it point into buf_, so everything needed is copied into resp
  // before the erase below.
  std::string_view block(buf_.data(), end);
  HTTPResponse resp;
  auto line_end = block.find("\r\n");
  std::string_view status_line = block.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the code takes positions 9 to 11 and the reason starts at 13. Twelve
  // characters are the least that hold a code; the reason may be missing.
  if (status_line.substr(0, 5) != "HTTP/" || status_line.size() < 12) return Fail("bad status line");
  resp.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  if (status_line.size() > 13) resp.reason = std::string(status_line.substr(13));
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : block.substr(line_end + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    auto line = rest.substr(0, e);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return Fail("bad header line");
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    // The last header line has no line break of its own, as block stops before the blank line.
    if (e == std::string_view::npos) break;
    rest.remove_prefix(e + 2);
  }
  buf_.erase(0, end + 4);

  // Such answers have no body even if they carry a Content-Length, as an answer to HEAD may;
  // waiting for one would run into the deadline.
  bool no_body = head || resp.status == 204 || resp.status == 304 || (resp.status >= 100 && resp.status < 200);
  if (no_body) return resp;
  auto te = resp.header("Transfer-Encoding");
  // Checked before Content-Length, so chunked framing wins when both are present.
  if (te && te->find("chunked") != std::string::npos) {
    for (;;) {
      std::size_t le;
      while ((le = buf_.find("\r\n")) == std::string::npos)
        if (auto r = fill(deadline); !r) return std::unexpected(r.error());
      std::size_t size = 0;
      // Parsing stops at the first character that is not a hex digit, so "1a;x=y" gives 26 and the
      // extension is ignored.
      if (std::from_chars(buf_.data(), buf_.data() + le, size, 16).ec != std::errc()) return Fail("bad chunk size");
      buf_.erase(0, le + 2);
      // The data is followed by its own line break: for "5", "hello" and the break make 7 bytes.
      // The closing chunk of size 0 waits for 2.
      while (buf_.size() < size + 2)
        if (auto r = fill(deadline); !r) return std::unexpected(r.error());
      resp.body.append(buf_, 0, size);
      buf_.erase(0, size + 2);
      if (size == 0) return resp;
    }
  }
  if (auto cl = resp.header("Content-Length")) {
    std::size_t size = 0;
    if (std::from_chars(cl->data(), cl->data() + cl->size(), size).ec != std::errc()) return Fail("bad Content-Length");
    while (buf_.size() < size)
      if (auto r = fill(deadline); !r) return std::unexpected(r.error());
    resp.body = buf_.substr(0, size);
    buf_.erase(0, size);
    return resp;
  }
  // No length: the body runs to the end of the connection.
  for (;;) {
    auto r = fill(deadline);
    if (!r) {
      // Here a close is the normal end of the body; a time-out or socket error still fails.
      if (r.error().message() == "connection closed") break;
      return std::unexpected(r.error());
    }
  }
  resp.body = std::move(buf_);
  buf_.clear();
  return resp;
}

// Reads straight from the socket, so bytes that an earlier readResponse left in buf_ do not show
// up in got.
bool Conn::waitClosed(std::chrono::milliseconds limit, std::string* got) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n == 0) return true;
    if (n > 0) {
      if (got != nullptr) got->append(tmp, static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return true;  // reset counts as closed
    pollfd p{fd_, POLLIN, 0};
    int left = Remaining(deadline);
    if (left == 0 || ::poll(&p, 1, left) <= 0) return false;
  }
}

void Conn::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void Conn::reset() {
  // Lingering for zero seconds makes close drop unsent data and send a reset. Setting fd_ to -1
  // afterwards keeps the destructor from closing the number again.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = -1;
}

// The limit applies to dialling and to reading separately, and send has its own ten seconds, so
// the whole call may take longer than limit.
Result<HTTPResponse> RoundTrip(std::uint16_t port, std::string_view request, std::chrono::milliseconds limit) {
  auto c = Conn::Dial(port, limit);
  if (!c) return std::unexpected(c.error());
  if (auto r = c->send(request); !r) return std::unexpected(r.error());
  bool head = request.substr(0, 5) == "HEAD ";
  return c->readResponse(limit, head);
}

}  // namespace quarn::testsupport
