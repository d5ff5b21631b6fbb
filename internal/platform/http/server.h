// The HTTP/1.1 server: plain TCP, one event loop per worker thread, each
// with its own listening socket on the same port, one coroutine per
// connection handling its keep-alive requests in turn. Every request goes
// to one http::Handler on the connection's event loop.
//
// Promises: a slow, idle or oversized client never ties up the service:
// the header block, the header-read time, the idle time between requests,
// the body size and the body-read time are all bounded. A client that goes
// away while its request is being handled cancels the request's Context
// (noticed within about 40 ms; a request answered sooner is not watched).
// A handler may stream its answer (ResponseWriter::flush): each flush sends
// what was written so far as one chunk and waits until the client has taken
// it, so a streamed answer holds one part in memory; a part the client does
// not take within the write time-out ends the connection and cancels the
// request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/platform/error.h"
#include "internal/platform/http/types.h"

namespace quarn::http {

struct ServerOptions {
  // Address to listen on; "" means every interface (IPv6 and IPv4).
  std::string host;
  // 0 picks a free port; listen() reports the one it got.
  std::uint16_t port = 0;
  // Worker threads, each with its own event loop; 0 means one per core
  // that the process may run on.
  int threads = 0;
  // Largest request line plus header block; a larger one is answered 431.
  std::size_t max_header_bytes = 64 * 1024;
  // Largest body that is read. A larger one is not read: the handler sees
  // an empty body with Request::body_too_large set, and the connection is
  // closed after the answer.
  std::size_t max_body_bytes = 10485760;
  // From the first byte of a request until its header block is complete.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  // Waiting for the first byte of the next request on a kept-alive
  // connection (and of the first request on a new one).
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // From the end of the header block until the whole body is read.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(30);
  // Writing one answer.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
  // Open connections per worker; past it new connections are accepted and
  // closed at once. 0 means no limit.
  std::size_t max_connections_per_worker = 0;
};

class Server {
 public:
  // `handler` is called for every request, possibly from several worker
  // threads at once (each call on the thread that owns its connection).
  Server(Handler handler, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening sockets. Returns the bound port, or the error text
  // of the failed bind, e.g. "listen tcp :8080: bind: address already in use".
  [[nodiscard]] Result<std::uint16_t> listen();

  // Serves until a listening socket fails or stop() is called; returns the
  // reason. listen() must have succeeded first.
  [[nodiscard]] Error run();

  // Makes run() return; safe to call from any thread, also before run().
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::http
