/*
 * Runs the life cycle of a group of worker threads, each with its own event loop. listen() binds
 * the workers' sockets, run() starts an accept loop and a thread for each worker and then blocks,
 * and stop() or a recorded failure wakes it. The two sides meet in the shared state, whose mutex
 * and condition variable guard that wake-up.
 */
#include "internal/platform/http/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <sched.h>

#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "internal/platform/http/listener.h"
#include "internal/platform/log/log.h"

namespace quarn::http {

namespace asio = boost::asio;

struct Server::Impl {
  // Declared before the workers, so it is destroyed after them.
  ServerShared shared;
  std::vector<std::unique_ptr<Worker>> workers;
  bool listening = false;
  bool running = false;
};

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->shared.handler = std::move(handler);
  impl_->shared.opts = std::move(options);
  if (impl_->shared.opts.threads <= 0) {
    // The cores this process may run on (taskset, cgroup cpusets), not all
    // the machine has.
    int n = 0;
    cpu_set_t set;
    // If the affinity call fails, hardware_concurrency() is asked, and as that may return 0 the
    // last resort is one thread.
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
    if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
    impl_->shared.opts.threads = n <= 0 ? 1 : n;
  }
}

Server::~Server() {
  stop();
  for (auto& w : impl_->workers)
    if (w->thread.joinable()) w->thread.join();
  // Each event loop is destroyed with its pending connections before the
  // next, while the handler they refer to is still alive.
  impl_->workers.clear();
}

Result<std::uint16_t> Server::listen() {
  if (impl_->listening) return Fail("http: server already listening");
  auto port = BindWorkers(impl_->shared, impl_->workers);
  if (!port) return port;
  impl_->listening = true;
  return port;
}

Error Server::run() {
  if (!impl_->listening) return Error("http: server is not listening");
  if (impl_->running) return Error("http: server already running");
  impl_->running = true;
  auto& shared = impl_->shared;
  for (auto& wp : impl_->workers) {
    Worker* w = wp.get();
    // Spawned before the thread starts: io.run() returns at once when its loop has no work.
    asio::co_spawn(w->io, AcceptLoop(*w), asio::detached);
    w->thread = std::thread([w] {
      for (;;) {
        // After an exception has left io.run(), it may be called again without a restart, so the
        // worker goes on with its other connections.
        try {
          w->io.run();
          return;
        } catch (const std::exception& e) {
          log::Default().error("http: event loop error", {{"error", std::string_view(e.what())}});
        }
      }
    });
  }
  Error result;
  {
    std::unique_lock lock(shared.mu);
    // The condition is tested before sleeping, so a stop() made before run() is not missed. A
    // failure takes precedence as the reason.
    shared.cv.wait(lock, [&] { return shared.failure.has_value() || shared.stopping.load(); });
    result = shared.failure ? *shared.failure : Error("http: server stopped");
  }
  stop();
  for (auto& w : impl_->workers)
    if (w->thread.joinable()) w->thread.join();
  return result;
}

void Server::stop() {
  auto& shared = impl_->shared;
  {
    // Setting the flag under the mutex keeps the wake-up from falling between run()'s test and its
    // sleep.
    std::lock_guard lock(shared.mu);
    shared.stopping = true;
    shared.cv.notify_all();
  }
  for (auto& w : impl_->workers) w->io.stop();
}

}  // namespace quarn::http
