// Runs one coroutine to completion on a fresh event loop and returns its
// value, for tests of code that is written as Asio coroutines.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace quarn::testsupport {

template <class T>
T RunCoroutine(boost::asio::awaitable<T> coro, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(coro), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  io.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  if (!out) throw std::runtime_error("coroutine did not finish in time");
  return std::move(*out);
}

}  // namespace quarn::testsupport
