/*
 * One thread serves the listener, its connections and a wake-up pipe from a single poll loop.
 * Bytes from each connection gather in a buffer of its own, TakeCommand cuts whole commands off
 * it, and the replies to one read go out together. The mode and the command counter, which a test
 * touches while the loop runs, are atomic.
 */
#include "tests/soak/fake_valkey.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace quarn::soak {

namespace {

// Takes one complete command (an array of bulk strings) off the front of
// `buf`; its first argument in upper case, or "" when the buffer holds no
// complete command yet. A buffer that is not the protocol is dropped.
std::string TakeCommand(std::string& buf) {
  if (buf.empty()) return {};
  if (buf[0] != '*') {
    buf.clear();
    return {};
  }
  std::size_t pos = buf.find("\r\n");
  if (pos == std::string::npos) return {};
  long count = std::strtol(buf.c_str() + 1, nullptr, 10);
  pos += 2;
  std::string first;
  for (long i = 0; i < count; ++i) {
    if (pos >= buf.size() || buf[pos] != '$') return {};
    std::size_t eol = buf.find("\r\n", pos);
    if (eol == std::string::npos) return {};
    long len = std::strtol(buf.c_str() + pos + 1, nullptr, 10);
    std::size_t start = eol + 2;
    // The 2 covers the line end after the data: in "*1\r\n$4\r\nPING\r\n" the data starts at 8, so
    // 14 bytes must be there.
    if (len < 0 || buf.size() < start + static_cast<std::size_t>(len) + 2) return {};
    if (i == 0) first = buf.substr(start, static_cast<std::size_t>(len));
    pos = start + static_cast<std::size_t>(len) + 2;
  }
  // Cutting comes last, so a command still arriving stays whole and is parsed from its start after
  // the next read.
  buf.erase(0, pos);
  for (char& c : first) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An empty result would end the caller's loop, so a command without a name, such as "*0\r\n",
  // becomes "?".
  return first.empty() ? std::string("?") : first;
}

}  // namespace

Result<std::unique_ptr<FakeValkey>> FakeValkey::Start() {
  std::unique_ptr<FakeValkey> f(new FakeValkey());
  f->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (f->listen_fd_ < 0) return Fail(fmt::format("socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is still 0 here, so the kernel picks a free one and getsockname reads it back.
  if (::bind(f->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(f->listen_fd_, 512) != 0 || ::getsockname(f->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return Fail(fmt::format("listen: {}", std::strerror(errno)));
  f->port_ = ntohs(addr.sin_port);
  if (::pipe2(f->wake_, O_CLOEXEC) != 0) return Fail(fmt::format("pipe: {}", std::strerror(errno)));
  // Started last, so run() finds the descriptors ready.
  f->thread_ = std::thread([p = f.get()] { p->run(); });
  return f;
}

FakeValkey::~FakeValkey() {
  // Joining comes before closing, so the loop never polls a descriptor already closed.
  if (thread_.joinable()) {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
  }
  for (int fd : {listen_fd_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

std::string FakeValkey::address() const { return fmt::format("127.0.0.1:{}", port_); }

void FakeValkey::run() {
  std::map<int, std::string> conns;  // descriptor -> bytes not yet taken
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    for (const auto& [fd, buf] : conns) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) conns.emplace(c, std::string());
    }
    // Walks fds, not conns, so erasing a closed connection is harmless; one accepted in this pass
    // is first polled in the next.
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ::close(fd);
        conns.erase(fd);
        continue;
      }
      std::string& buf = conns[fd];
      buf.append(chunk, static_cast<std::size_t>(n));
      std::string reply;
      for (std::string cmd = TakeCommand(buf); !cmd.empty(); cmd = TakeCommand(buf)) {
        if (cmd == "PING") {
          reply += "+PONG\r\n";
          continue;
        }
        ++commands_;
        // Read for each command, so setMode also affects connections already open.
        switch (static_cast<ValkeyMisbehavior>(mode_.load())) {
          case ValkeyMisbehavior::NotProtocol: reply += "\x01\x02 hello there\r\n"; break;
          case ValkeyMisbehavior::HugeValue: reply += "$4000000000\r\n"; break;
          case ValkeyMisbehavior::HalfReply: reply += "$100\r\n0123456789"; break;
          case ValkeyMisbehavior::Silence: break;
        }
      }
      // A peer that has gone must not raise SIGPIPE, and one that does not read must not block the
      // only thread.
      if (!reply.empty()) (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
  for (const auto& [fd, buf] : conns) ::close(fd);
}

}  // namespace quarn::soak
