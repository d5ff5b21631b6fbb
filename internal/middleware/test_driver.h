// Test helpers of this module: runs one request through a handler on a
// private event loop, a terminal handler that counts what reaches it, a
// logger that keeps its records, and the set-up the per-client limiters'
// tests share. No sockets are involved.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/middleware/clock.h"
#include "internal/platform/http/types.h"
#include "internal/platform/log/log.h"
#include "tests/support/log_capture.h"

namespace quarn::middleware::mwtest {

inline http::Request MakeRequest(std::string remote = "192.0.2.1:40000", std::string method = "GET",
                                 std::string path = "/search",
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request r;
  r.method = std::move(method);
  r.path = path;
  r.raw_path = path;
  r.target = std::move(path);
  r.remote_addr = std::move(remote);
  for (auto& [k, v] : headers) r.header.add(k, v);
  return r;
}

// Runs `h` on `r` to completion on `io` and returns what it wrote.
inline http::ResponseWriter Serve(boost::asio::io_context& io, const http::Handler& h, http::Request& r) {
  http::ResponseWriter w;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, h(w, r), [&](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return w;
}

inline http::ResponseWriter Serve(const http::Handler& h, http::Request r) {
  boost::asio::io_context io;
  return Serve(io, h, r);
}

// A handler that answers 200 "ok" and counts the requests that reach it.
inline http::Handler Terminal(std::shared_ptr<std::atomic<int>> reached) {
  return [reached](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
    reached->fetch_add(1);
    w.write("ok");
    co_return;
  };
}

using testsupport::LogCapture;

// A limiter in front of a counting terminal, on a manual clock, logging
// into memory. A test derives from it and builds `handler` from `clock`
// and `logger` in its constructor.
struct LimiterFixture {
  ManualClock clock;
  LogCapture logs;
  log::Logger logger = logs.logger();
  std::shared_ptr<std::atomic<int>> reached = std::make_shared<std::atomic<int>>(0);
  http::Handler handler;
  boost::asio::io_context io;

  http::ResponseWriter send(std::string remote = "192.0.2.1:40000",
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = MakeRequest(std::move(remote), "GET", "/search", std::move(headers));
    return Serve(io, handler, r);
  }
  // Sends `n` requests and returns how many passed.
  int passed(int n, const std::string& remote = "192.0.2.1:40000") {
    int ok = 0;
    for (int i = 0; i < n; ++i) ok += send(remote).status() == 200;
    return ok;
  }
};

// Polls `done` until it holds or ten seconds pass; for results of
// background threads. Returns whether it held.
inline bool Eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The header names of `h` in order.
inline std::vector<std::string> Names(const http::Header& h) {
  std::vector<std::string> out;
  for (const auto& [k, v] : h.entries()) out.push_back(k);
  return out;
}

}  // namespace quarn::middleware::mwtest
