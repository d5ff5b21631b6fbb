// Small forward proxies on loopback for tests: an HTTP proxy (absolute-form
// requests and CONNECT tunnels) and a SOCKS5 proxy (no authentication or
// user and password), each relaying to the address the client names. They
// record what they were asked, and can be told to refuse the handshake.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarn::testsupport {

enum class ProxyKind { Http, Socks5 };

// One relayed connection as the proxy saw it.
struct ProxiedRequest {
  std::string target;              // "127.0.0.1:8080", or the host name a socks5h client sent
  bool hostName = false;           // SOCKS5: the client sent a name, not an address
  std::string firstLine;           // HTTP: the request line as received
  std::string proxyAuthorization;  // HTTP: the Proxy-Authorization header
  std::string user, password;      // SOCKS5: the credentials offered
};

class FakeProxy {
 public:
  // Starts listening on a free loopback port at once.
  explicit FakeProxy(ProxyKind kind);
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" or "socks5://127.0.0.1:<port>"
  std::string url(std::string_view scheme = {}) const;

  // SOCKS5: demand these credentials (method 2); HTTP: ignored.
  void requireLogin(std::string user, std::string password);
  // Refuse every handshake (SOCKS5: no acceptable method; HTTP: close).
  void refuse(bool on) { refuse_ = on; }

  std::vector<ProxiedRequest> requests() const;

 private:
  void acceptLoop();
  void serve(int fd);
  void serveHttp(int fd);
  void serveSocks(int fd);
  void record(ProxiedRequest r);

  ProxyKind kind_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> refuse_{false};
  mutable std::mutex mu_;
  std::string user_, password_;
  std::vector<ProxiedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace quarn::testsupport
