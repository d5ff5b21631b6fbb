/*
 * Opens the listening sockets of all workers on one port and feeds accepted connections to them.
 * BindWorkers tries the address with a throwaway socket, then opens one socket per worker on the
 * port that socket received. AcceptLoop afterwards runs per worker and passes each socket to
 * StartConnection together with the client's address as text. Bind errors go back to the caller as
 * a Result, while a lasting accept error is recorded in ServerShared, whose `stopping` flag also
 * ends the loops.
 */
#include "internal/platform/http/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace quarn::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Awaiting with this token yields the error code as a value instead of throwing, so AcceptLoop can
// sort errors with plain tests.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Error texts read like the rest of the service's: lower case first letter.
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string FormatRemote(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// True for errors that concern one connection or a passing shortage, after which the listening
// socket can still be used. Any other error ends the accept loop.
bool TemporaryAcceptError(const error_code& ec) {
  namespace err = asio::error;
  return ec == err::no_descriptors || ec == err::no_buffer_space || ec == err::no_memory ||
         ec == err::connection_aborted || ec == err::connection_reset || ec == err::interrupted ||
         ec == err::try_again || ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
}

// The address text used in listen errors: ":8080" for every interface.
std::string ListenText(const std::string& host, std::uint16_t port) {
  if (host.empty()) return fmt::format(":{}", port);
  // A colon in the host marks an IPv6 literal: "::1" with port 8080 becomes "[::1]:8080".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

Result<std::uint16_t> BindWorkers(ServerShared& shared, std::vector<std::unique_ptr<Worker>>& workers) {
  const ServerOptions& opts = shared.opts;
  const std::string text = ListenText(opts.host, opts.port);
  // Clearing the list destroys the workers made so far and closes their sockets, so no port stays
  // half bound.
  auto fail = [&](std::string_view step, const error_code& ec) {
    workers.clear();
    return Fail(fmt::format("listen tcp {}: {}: {}", text, step, LowerFirst(ec.message())));
  };

  error_code ec;
  tcp::endpoint ep;
  if (opts.host.empty()) {
    // The IPv6 wildcard also takes IPv4 clients, because open_bind turns v6_only off when the host
    // is empty.
    ep = tcp::endpoint(tcp::v6(), opts.port);
  } else {
    // Accepts only a literal address; a host name such as "localhost" is not looked up and fails
    // here.
    auto addr = asio::ip::make_address(opts.host, ec);
    if (ec) return Fail(fmt::format("listen tcp {}: invalid address", text));
    ep = tcp::endpoint(addr, opts.port);
  }

  // A socket of the same program elsewhere, sharing the port through
  // SO_REUSEPORT, would silently split the traffic: bind once without it
  // first so a port that is taken in any way fails here.
  asio::io_context probe_io(1);
  tcp::acceptor probe(probe_io);
  // Reports through two channels: `ec` holds the error and the return value names the step that
  // failed. Callers test `ec`, since the name only serves the message.
  auto open_bind = [&](tcp::acceptor& a, const tcp::endpoint& at, bool reuse_port) -> std::string_view {
    a.open(at.protocol(), ec);
    if (ec) return "socket";
    if (at.address().is_v6() && opts.host.empty()) a.set_option(asio::ip::v6_only(false), ec);
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (reuse_port) {
      int one = 1;
      if (::setsockopt(a.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        ec = error_code(errno, boost::system::system_category());
        return "setsockopt";
      }
    }
    a.bind(at, ec);
    if (ec) return "bind";
    return {};
  };
  auto step = open_bind(probe, ep, false);
  if (ec && step == "socket" && opts.host.empty()) {
    // No IPv6 on this machine: every interface means every IPv4 interface.
    ep = tcp::endpoint(tcp::v4(), opts.port);
    error_code ignored;
    probe.close(ignored);
    step = open_bind(probe, ep, false);
  }
  if (ec) return fail(step, ec);
  // With port 0 the system chooses a port at bind time. It is read back and put into `ep` so that
  // all workers bind that same port instead of each getting a different one.
  auto port = probe.local_endpoint(ec).port();
  if (ec) return fail("getsockname", ec);
  probe.close(ec);
  ep.port(port);

  for (int i = 0; i < opts.threads; ++i) {
    auto w = std::make_unique<Worker>(shared);
    step = open_bind(w->acceptor, ep, true);
    if (ec) return fail(step, ec);
    w->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    workers.push_back(std::move(w));
  }
  return port;
}

asio::awaitable<void> AcceptLoop(Worker& w) {
  auto backoff = std::chrono::milliseconds(0);
  asio::steady_timer pause(w.io);
  for (;;) {
    auto [ec, sock] = co_await w.acceptor.async_accept(kTuple);
    // Tested before `ec`, so an accept that ends with an error during shutdown is not reported as
    // a failure.
    if (w.shared.stopping) co_return;
    if (ec) {
      if (TemporaryAcceptError(ec)) {
        // Out of descriptors or a connection gone before accept: wait a
        // little instead of spinning, then try again.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        // Successive failures wait 5, 10, 20 and so on up to 640 ms, then 1000 ms each time.
        pause.expires_after(backoff);
        (void)co_await pause.async_wait(kTuple);
        continue;
      }
      error_code ignored;
      auto local = w.acceptor.local_endpoint(ignored);
      w.shared.fail(Error(fmt::format("accept tcp {}: {}", FormatRemote(local), LowerFirst(ec.message()))));
      co_return;
    }
    // A successful accept ends the series, so the next shortage starts again at 5 ms.
    backoff = std::chrono::milliseconds(0);
    // The limit counts per worker, so 4 workers with a limit of 100 hold up to 400 connections;
    // zero turns it off. A connection over the limit is accepted and closed at once rather than
    // left waiting in the queue.
    if (w.shared.opts.max_connections_per_worker > 0 && w.conns.open >= w.shared.opts.max_connections_per_worker) {
      error_code ignored;
      sock.close(ignored);
      continue;
    }
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto remote = sock.remote_endpoint(ignored);
    StartConnection(w.conns, std::move(sock), FormatRemote(remote));
  }
}

}  // namespace quarn::http
