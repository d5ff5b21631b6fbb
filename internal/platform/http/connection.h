// One accepted connection of the server: its keep-alive requests read,
// handed to the handler and answered in turn, with every wait bounded by
// the server's time-outs (see server.h for the promises).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>
#include <string>

#include "internal/platform/http/server.h"
#include "internal/platform/http/types.h"

namespace quarn::http {

// What the connections of one worker share: the handler, the options, the
// worker's event loop, its count of open connections, and the requests
// whose peer watch may start (made by the first connection).
struct ConnectionHost {
  const Handler& handler;
  const ServerOptions& opts;
  boost::asio::io_context& io;
  std::size_t open = 0;
  std::shared_ptr<void> watch_sweep = nullptr;
};

// Serves `socket`, accepted from `remote` ("ip:port"), on host.io until the
// connection ends. host must outlive the event loop's pending work.
void StartConnection(ConnectionHost& host, boost::asio::ip::tcp::socket socket, std::string remote);

}  // namespace quarn::http
