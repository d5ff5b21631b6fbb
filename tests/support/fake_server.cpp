/*
 * Serves HTTP/1.1 on a loopback port, answering from handlers registered by path, and can break
 * the protocol on request. One thread runs an event loop whose coroutines accept connections and
 * serve each of them; test threads reach the routes, the request log and the counters through a
 * mutex. A request is read in full and recorded before its handler runs, so a waiting test can see
 * it before any answer exists. Handlers run on the loop thread, so one that blocks holds up every
 * connection.
 */
#include "tests/support/fake_server.h"

// g++ 12 with sanitizers misreads the allocation of Asio's coroutine frames
// (their own operator new and delete) as a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <fcntl.h>

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

namespace quarn::testsupport {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

// Sockets of the fake stay out of the processes a test starts (a quarn under
// test would otherwise hold the fake's port and connections open).
void closeOnExec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// Makes awaited operations return their error code as part of a tuple instead of throwing, so each
// call site decides what an error means.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPiece = 64 * 1024;

std::string StatusLine(int status) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
  line.append(reason.data(), reason.size());
  line += "\r\n";
  return line;
}

bool EqualsIgnoreCase(boost::beast::string_view a, std::string_view b) {
  return http::EqualFold(std::string_view(a.data(), a.size()), b);
}

void FillGenerated(std::string& out, std::uint64_t offset, std::size_t n) {
  out.resize(n);
  // Bytes depend on their position in the whole body, not in the piece, so the content is the same
  // however it is cut up.
  for (std::size_t i = 0; i < n; ++i) out[i] = GeneratedBodyByte(offset + i);
}

}  // namespace

FakeResponse FakeResponse::Text(int status, std::string body, std::string content_type) {
  FakeResponse r;
  r.status = status;
  r.header.set("Content-Type", content_type);
  r.body = std::move(body);
  return r;
}

FakeResponse FakeResponse::Json(std::string body, int status) {
  return Text(status, std::move(body), "application/json");
}

FakeResponse FakeResponse::Redirect(std::string location, int status) {
  FakeResponse r;
  r.status = status;
  r.header.set("Location", location);
  return r;
}

FakeResponse FakeResponse::Misbehaving(Misbehavior how) {
  FakeResponse r;
  r.misbehavior = how;
  return r;
}

// `mu` guards the routes, the fallback, the request log and both counters. `port` needs no lock,
// as it is written before the loop thread starts.
struct FakeServer::Impl {
  // Declared before the event loop so they outlive the coroutine frames
  // that the loop destroys when it goes away.
  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  // std::less<> allows lookups by string_view without building a string.
  std::map<std::string, FakeHandler, std::less<>> routes;
  FakeHandler fallback;
  std::vector<RecordedRequest> requests;
  std::size_t connections = 0;
  std::size_t open = 0;
  std::uint16_t port = 0;

  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  // Returns a copy, so the handler runs without the lock. It may therefore call back into the
  // server, and replacing its route meanwhile does not pull it away.
  FakeHandler handlerFor(std::string_view path) {
    std::lock_guard lock(mu);
    if (auto it = routes.find(path); it != routes.end()) return it->second;
    return fallback;
  }

  void record(const RecordedRequest& r) {
    {
      std::lock_guard lock(mu);
      requests.push_back(r);
    }
    // Notified after the lock is released, so a woken waiter can take it at once.
    arrived.notify_all();
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) {
        // A closed acceptor or a cancelled wait means shutdown; other errors are retried.
        if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
        // Out of descriptors or similar: back off instead of spinning.
        asio::steady_timer t(ioc, std::chrono::milliseconds(10));
        co_await t.async_wait(kTuple);
        continue;
      }
      {
        std::lock_guard lock(mu);
        ++connections;
        // Counted before the session starts; the guard inside the session takes it back.
        ++open;
      }
      closeOnExec(sock.native_handle());
      boost::system::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(ioc, session(std::move(sock)), asio::detached);
    }
  }

  // Waits until the peer closes or the server stops, reading and dropping
  // whatever arrives.
  static asio::awaitable<void> idle(tcp::socket& sock) {
    char scratch[4096];
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(scratch), kTuple);
      if (ec) co_return;
    }
  }

  static asio::awaitable<bool> send(tcp::socket& sock, std::string_view data) {
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(data.data(), data.size()), kTuple);
    co_return !ec;
  }

  asio::awaitable<void> session(tcp::socket sock) {
    // Lowers the count however the session ends, including when its suspended frame is destroyed
    // along with the loop.
    struct OpenGuard {
      Impl* impl;
      ~OpenGuard() {
        std::lock_guard lock(impl->mu);
        --impl->open;
      }
    } guard{this};

    // Lives across requests, because a read may already hold the start of the next one on a
    // kept-alive connection.
    boost::beast::flat_buffer buffer;
    for (;;) {
      // A parser handles a single message, so each request gets a new one. Headers over 1 MiB or
      // bodies over 64 MiB end the session without an answer.
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(1u << 20);
      parser.body_limit(64u << 20);
      // The header is read on its own first, since a client that sent "Expect: 100-continue" may
      // hold back its body until it gets the interim reply.
      auto [hec, hn] = co_await bhttp::async_read_header(sock, buffer, parser, kTuple);
      if (hec) co_return;
      if (EqualsIgnoreCase(parser.get()[bhttp::field::expect], "100-continue")) {
        if (!co_await send(sock, "HTTP/1.1 100 Continue\r\n\r\n")) co_return;
      }
      auto [ec, n] = co_await bhttp::async_read(sock, buffer, parser, kTuple);
      if (ec) co_return;
      auto& msg = parser.get();

      RecordedRequest rec;
      rec.method = std::string(msg.method_string());
      rec.target = std::string(msg.target());
      // "/a?b=1" gives the path "/a" and the query "b=1". Without a question mark, the path is the
      // whole target.
      auto q = rec.target.find('?');
      rec.path = rec.target.substr(0, q);
      if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
      for (const auto& field : msg) rec.header.add(field.name_string(), field.value());
      rec.body = msg.body();
      const bool keep_alive = msg.keep_alive();
      record(rec);

      FakeResponse resp;
      if (auto handler = handlerFor(rec.path)) {
        // A throwing handler becomes a 500 whose body carries the message, so the test sees the
        // reason and the connection goes on.
        try {
          resp = handler(rec);
        } catch (const std::exception& e) {
          resp = FakeResponse::Text(500, std::string("fake handler threw: ") + e.what());
        }
      } else {
        resp = FakeResponse::Text(404, "not found");
      }

      if (resp.delay > std::chrono::milliseconds::zero()) {
        // Waits on a timer rather than sleeping, so other connections are served during the delay.
        asio::steady_timer t(ioc, resp.delay);
        co_await t.async_wait(kTuple);
      }

      // Runs after the delay and before the first byte of the answer, also when the response goes
      // on to misbehave.
      if (resp.on_answer) resp.on_answer();
      switch (resp.misbehavior) {
        case Misbehavior::NoAnswer: co_await idle(sock); co_return;
        case Misbehavior::CloseWithoutAnswer: sock.close(); co_return;
        default: break;
      }

      // Raw bytes go out exactly as given; the status, headers, body and remaining misbehaviors
      // are not looked at.
      if (!resp.raw.empty()) {
        if (!co_await send(sock, resp.raw)) co_return;
        if (resp.close || !keep_alive) co_return;
        continue;
      }

      const bool endless = resp.misbehavior == Misbehavior::EndlessBody;
      const bool generated = resp.generated_body_size > 0;
      // A generated size takes precedence over `body`. HEAD announces this length too, but sends
      // no body.
      const std::uint64_t length = generated ? resp.generated_body_size : resp.body.size();
      std::string head = StatusLine(resp.status);
      for (const auto& [k, v] : resp.header.entries()) head += k + ": " + v + "\r\n";
      if (endless) {
        if (!resp.header.has("Transfer-Encoding")) head += "Transfer-Encoding: chunked\r\n";
      } else if (!resp.header.has("Content-Length")) {
        head += "Content-Length: " + std::to_string(length) + "\r\n";
      }
      if (resp.close || !keep_alive) head += "Connection: close\r\n";
      head += "\r\n";
      const bool head_only = rec.method == "HEAD";
      // For a reset, half is sent while the header still announces it all: of 1001 bytes, 500 go
      // out before the connection breaks.
      const std::uint64_t to_send = resp.misbehavior == Misbehavior::ResetMidBody ? length / 2 : length;
      // A fixed body goes out with the headers in one write.
      const bool one_write = !generated && !endless && !head_only && resp.misbehavior == Misbehavior::None;
      if (one_write) head += resp.body;
      if (!co_await send(sock, head)) co_return;

      // The headers promised a body that never comes; the connection stays open until the client
      // gives up.
      if (resp.misbehavior == Misbehavior::StallAfterHeaders) {
        co_await idle(sock);
        co_return;
      }
      if (endless) {
        std::string piece;
        FillGenerated(piece, 0, kPiece);
        char size_line[32];
        // A chunk starts with its size in hexadecimal, here "10000" for 65536 bytes. The
        // terminating empty chunk is never sent, so the body ends only when a send fails.
        int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
        std::string chunk(size_line, static_cast<std::size_t>(len));
        chunk += piece;
        chunk += "\r\n";
        while (co_await send(sock, chunk)) {}
        co_return;
      }

      if (!one_write && !head_only) {
        if (generated) {
          std::string piece;
          // The step uses the size of the piece just sent: 150000 bytes go out as 65536, 65536 and
          // 18928.
          for (std::uint64_t off = 0; off < to_send; off += piece.size()) {
            FillGenerated(piece, off, static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, to_send - off)));
            if (!co_await send(sock, piece)) co_return;
          }
        } else if (!co_await send(sock, std::string_view(resp.body).substr(0, to_send))) {
          co_return;
        }
      }
      if (resp.misbehavior == Misbehavior::ResetMidBody) {
        // A zero linger time makes close() send a reset instead of a FIN.
        boost::system::error_code ignored;
        sock.set_option(asio::socket_base::linger(true, 0), ignored);
        sock.close(ignored);
        co_return;
      }
      if (resp.close || !keep_alive) {
        boost::system::error_code ignored;
        // Ends only the sending side and then drains. Closing with unread input could trigger a
        // reset, which may cost the client the end of the answer.
        sock.shutdown(tcp::socket::shutdown_send, ignored);
        co_await idle(sock);
        co_return;
      }
    }
  }
};

// Binds to port 0 so that the system picks a free one, and is already listening on return, so
// clients can connect right away. The accept loop is queued before the thread starts; otherwise
// run() would find no work and return.
FakeServer::FakeServer() : impl_(std::make_unique<Impl>()) {
  auto& a = impl_->acceptor;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  a.open(ep.protocol());
  closeOnExec(a.native_handle());
  a.set_option(asio::socket_base::reuse_address(true));
  a.bind(ep);
  a.listen(asio::socket_base::max_listen_connections);
  impl_->port = a.local_endpoint().port();
  asio::co_spawn(impl_->ioc, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

// Stops the loop without waiting for open sessions. The join must come before `impl_` is
// destroyed, because the thread uses it; suspended coroutines go away with the loop.
FakeServer::~FakeServer() {
  impl_->ioc.stop();
  impl_->thread.join();
}

void FakeServer::route(std::string path, FakeResponse response) {
  // The handler hands out a copy per request, so the stored response stays as it was registered.
  route(std::move(path), [response = std::move(response)](const RecordedRequest&) { return response; });
}

void FakeServer::route(std::string path, FakeHandler handler) {
  std::lock_guard lock(impl_->mu);
  // Replaces an earlier handler for the same path. Requests that already fetched the old one
  // finish with it.
  impl_->routes[std::move(path)] = std::move(handler);
}

void FakeServer::fallback(FakeResponse response) {
  fallback([response = std::move(response)](const RecordedRequest&) { return response; });
}

void FakeServer::fallback(FakeHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

std::uint16_t FakeServer::port() const { return impl_->port; }

std::string FakeServer::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::string FakeServer::url(std::string_view path_and_query) const {
  std::string u = origin();
  u.append(path_and_query);
  return u;
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t FakeServer::requestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

std::vector<RecordedRequest> FakeServer::requestsFor(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests)
    if (r.path == path) out.push_back(r);
  return out;
}

RecordedRequest FakeServer::lastRequest() const {
  std::lock_guard lock(impl_->mu);
  // Yields a default-constructed request when none has been recorded.
  return impl_->requests.empty() ? RecordedRequest{} : impl_->requests.back();
}

void FakeServer::clearRequests() {
  std::lock_guard lock(impl_->mu);
  // The connection counters are left alone, but waitForRequests counts from zero again after this.
  impl_->requests.clear();
}

bool FakeServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // `n` is the total in the log, not the number of new arrivals, so the wait returns at once if
  // enough are there. The result is false when time runs out first.
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

std::size_t FakeServer::connectionCount() const {
  std::lock_guard lock(impl_->mu);
  // Connections accepted since the start, including closed ones; several requests on one
  // kept-alive connection count once.
  return impl_->connections;
}

std::size_t FakeServer::openConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

}  // namespace quarn::testsupport
