// The listening side of the server: one socket per worker on one port
// (shared through SO_REUSEPORT once the port is proven free), and the
// accept loop that hands each connection to its worker's event loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/http/connection.h"
#include "internal/platform/http/server.h"

namespace quarn::http {

// What every worker of one server shares.
struct ServerShared {
  Handler handler;
  ServerOptions opts;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> failure;

  // Records the first failure and wakes Server::run().
  void fail(Error e) {
    std::lock_guard lock(mu);
    if (!failure) failure = std::move(e);
    cv.notify_all();
  }
};

// One worker thread: its event loop, its listening socket and its
// connections.
struct Worker {
  explicit Worker(ServerShared& s) : shared(s), io(1), acceptor(io), conns{s.handler, s.opts, io} {}
  ServerShared& shared;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor;
  ConnectionHost conns;
  std::thread thread;
};

// Binds and listens on one socket per worker (shared.opts.threads of them)
// at shared.opts' address. Returns the bound port, or the error text of
// the failed step, e.g. "listen tcp :8080: bind: address already in use";
// on failure `workers` is left empty.
Result<std::uint16_t> BindWorkers(ServerShared& shared, std::vector<std::unique_ptr<Worker>>& workers);

// Accepts connections on w.acceptor until the server stops or the socket
// fails for good (reported through w.shared.fail).
boost::asio::awaitable<void> AcceptLoop(Worker& w);

}  // namespace quarn::http
