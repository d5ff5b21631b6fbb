// Test helpers of this module: runs a coroutine of the client or the cache
// to its end on a private event loop, and starts a real server for a test.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "tests/support/redis_server.h"

namespace quarn::cache::cachetest {

// Runs `coro` on a fresh event loop until it finishes (at most `limit`) and
// then ends the loop, whatever timers are still set.
template <class T>
T run(boost::asio::awaitable<T> coro, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(coro), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
    io.stop();
  });
  io.run_for(limit);
  if (!out) throw std::runtime_error("coroutine did not finish in time");
  return std::move(*out);
}

inline void run(boost::asio::awaitable<void> coro) {
  run([](boost::asio::awaitable<void> c) -> boost::asio::awaitable<bool> {
    co_await std::move(c);
    co_return true;
  }(std::move(coro)));
}

// A server of its own for one test; nullptr, with the test failed, when it
// cannot start.
inline std::unique_ptr<testsupport::RedisServer> startServer(testsupport::RedisServerOptions o = {}) {
  auto s = testsupport::RedisServer::Start(std::move(o));
  if (!s) ADD_FAILURE() << s.error().message();
  return s ? std::move(*s) : nullptr;
}

}  // namespace quarn::cache::cachetest
