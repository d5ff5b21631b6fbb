/*
 * Runs a small proxy with one accepting thread and one more thread per client. Each connection
 * goes through the HTTP or SOCKS5 handshake, which notes what the client asked for, dials the
 * target and then copies bytes both ways until one side ends. The mutex covers the credentials,
 * the request log and the lists of descriptors and threads, while the stop and refuse flags are
 * atomic. Client descriptors are shut down when their thread is done but closed only by the
 * destructor, after all threads have been joined.
 */
#include "tests/support/fake_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string_view>

namespace quarn::testsupport {
namespace {

// A single recv may return fewer bytes than asked for, so this loops until `n` have arrived. An
// end of stream before that counts as failure.
bool readExact(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Connects to host:port on loopback; only loopback targets are relayed.
int dialLoopback(const std::string& host, std::uint16_t port) {
  if (host != "127.0.0.1" && host != "localhost") return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes both ways until either side closes.
void relay(int a, int b, std::string pendingToB = {}) {
  // These bytes were already read from the client, so they must reach the target before anything
  // the loop copies.
  if (!pendingToB.empty() && !writeAll(b, pendingToB)) return;
  char buf[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  // Ten seconds without traffic in either direction also end the relay.
  while (::poll(fds, 2, 10000) > 0) {
    for (int i = 0; i < 2; ++i) {
      // A hangup or error sets `revents` too; the recv below then reports it and ends the relay.
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!writeAll(fds[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
  }
}

bool splitHostPort(std::string_view hp, std::string& host, std::uint16_t& port) {
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(hp.substr(0, colon));
  port = static_cast<std::uint16_t>(std::stoi(std::string(hp.substr(colon + 1))));
  return true;
}

}  // namespace

FakeProxy::FakeProxy(ProxyKind kind) : kind_(kind) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("fake proxy: cannot listen");
  // The address was bound with port 0, so the system picked a free port, which is read back here.
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, when the socket is listening and `port_` is set.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeProxy::~FakeProxy() {
  // The flag is set before the shutdown wakes accept, so the loop sees it and returns. Once the
  // acceptor is joined, neither list can grow any more.
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mu_);
    // Wakes the threads that are blocked reading from their client; without this the joins below
    // could wait for a long time.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  // Closed only after the joins, so no descriptor number can be reused while a thread still works
  // with it.
  for (int fd : open_fds_) ::close(fd);
}

std::string FakeProxy::url(std::string_view scheme) const {
  std::string s = scheme.empty() ? (kind_ == ProxyKind::Http ? "http" : "socks5") : std::string(scheme);
  return s + "://127.0.0.1:" + std::to_string(port_);
}

void FakeProxy::requireLogin(std::string user, std::string password) {
  std::lock_guard lock(mu_);
  user_ = std::move(user);
  password_ = std::move(password);
}

std::vector<ProxiedRequest> FakeProxy::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeProxy::record(ProxiedRequest r) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(r));
}

void FakeProxy::acceptLoop() {
  while (!stop_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeProxy::serve(int fd) {
  // SOCKS5 carries on even when refusing, because its handshake has a proper reply for that; an
  // HTTP client just sees the connection end.
  if (!refuse_ || kind_ == ProxyKind::Socks5) {
    if (kind_ == ProxyKind::Http) {
      serveHttp(fd);
    } else {
      serveSocks(fd);
    }
  }
  ::shutdown(fd, SHUT_RDWR);
}

void FakeProxy::serveHttp(int fd) {
  // The request head, byte by byte up to the blank line.
  std::string head;
  char c;
  while (head.size() < 65536 && !head.ends_with("\r\n\r\n")) {
    // Reading single bytes leaves everything after the blank line in the socket, where relay picks
    // it up as tunnel data or request body.
    if (::recv(fd, &c, 1, 0) != 1) return;
    head += c;
  }
  ProxiedRequest r;
  r.firstLine = head.substr(0, head.find("\r\n"));
  if (auto at = head.find("\r\nProxy-Authorization: "); at != std::string::npos) {
    // 23 is the length of the searched text, line end and trailing space included. The header is
    // found only in exactly this spelling.
    auto start = at + 23;
    r.proxyAuthorization = head.substr(start, head.find("\r\n", start) - start);
  }
  std::string host;
  std::uint16_t port = 0;
  const bool tunnel = r.firstLine.starts_with("CONNECT ");
  if (tunnel) {
    auto hp = r.firstLine.substr(8, r.firstLine.find(' ', 8) - 8);
    if (!splitHostPort(hp, host, port)) return;
  } else {
    // "GET http://host:port/path HTTP/1.1": forward in origin form.
    auto sp = r.firstLine.find(' ');
    auto url = r.firstLine.substr(sp + 1, r.firstLine.rfind(' ') - sp - 1);
    if (!url.starts_with("http://")) return;
    auto rest = url.substr(7);
    auto slash = rest.find('/');
    // The port must be written out in the URL; without a colon the split fails and the connection
    // is dropped.
    if (!splitHostPort(rest.substr(0, slash), host, port)) return;
    std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    head = r.firstLine.substr(0, sp) + " " + path + " HTTP/1.1" + head.substr(r.firstLine.size());
  }
  r.target = host + ":" + std::to_string(port);
  // Recorded before dialing, so requests for unreachable targets show up as well.
  record(r);
  int up = dialLoopback(host, port);
  if (up < 0) {
    writeAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (tunnel) {
    writeAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    relay(fd, up);
  } else {
    relay(fd, up, head);
  }
  ::close(up);
}

void FakeProxy::serveSocks(int fd) {
  unsigned char hello[2];
  if (!readExact(fd, hello, 2) || hello[0] != 5) return;
  // The second greeting byte counts the authentication methods on offer, one byte each.
  std::string methods(hello[1], '\0');
  if (!readExact(fd, methods.data(), methods.size())) return;
  std::string user, password;
  {
    // Copied under the lock, so a requireLogin during the handshake cannot change what this client
    // is checked against.
    std::lock_guard lock(mu_);
    user = user_;
    password = password_;
  }
  // Without a configured user the proxy picks method 0, no authentication; otherwise it insists on
  // 2, user and password.
  const unsigned char want = user.empty() ? 0 : 2;
  if (refuse_ || methods.find(static_cast<char>(want)) == std::string::npos) {
    writeAll(fd, std::string("\x05\xFF", 2));
    return;
  }
  writeAll(fd, std::string{'\x05', static_cast<char>(want)});
  ProxiedRequest r;
  if (want == 2) {
    unsigned char ver, ulen, plen;
    if (!readExact(fd, &ver, 1) || !readExact(fd, &ulen, 1)) return;
    r.user.resize(ulen);
    if (!readExact(fd, r.user.data(), ulen) || !readExact(fd, &plen, 1)) return;
    r.password.resize(plen);
    if (!readExact(fd, r.password.data(), plen)) return;
    const bool ok = r.user == user && r.password == password;
    writeAll(fd, std::string{'\x01', ok ? '\x00' : '\x01'});
    if (!ok) {
      // A failed login is recorded with its credentials and an empty target, as the client never
      // got to name one.
      record(r);
      return;
    }
  }
  unsigned char req[4];
  // Command 1 is CONNECT, the only one served.
  if (!readExact(fd, req, 4) || req[0] != 5 || req[1] != 1) return;
  std::string host;
  if (req[3] == 1) {
    unsigned char a[4];
    if (!readExact(fd, a, 4)) return;
    host = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
  } else if (req[3] == 3) {
    unsigned char n;
    if (!readExact(fd, &n, 1)) return;
    host.resize(n);
    if (!readExact(fd, host.data(), n)) return;
    r.hostName = true;
  } else {
    return;
  }
  unsigned char p[2];
  if (!readExact(fd, p, 2)) return;
  // The port comes high byte first: 0x1F 0x90 is 31 * 256 + 144 = 8080.
  const std::uint16_t port = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
  r.target = host + ":" + std::to_string(port);
  record(r);
  int up = dialLoopback(host, port);
  // Reply: succeeded (0) or connection refused (5), bound address 0.0.0.0:0.
  std::string reply{'\x05', up < 0 ? '\x05' : '\x00', '\x00', '\x01', '\x00', '\x00', '\x00', '\x00', '\x00', '\x00'};
  writeAll(fd, reply);
  if (up < 0) return;
  relay(fd, up);
  ::close(up);
}

}  // namespace quarn::testsupport
