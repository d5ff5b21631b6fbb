#include "internal/search/inflight.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <vector>

#include "internal/platform/log/log.h"

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quarn::search {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// One search waiting for a run, on its own event loop. `timer` is used on
// that loop only; the run wakes it by posting a cancel there.
struct InFlight::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : executor(ex), timer(ex) {
    timer.expires_at(Clock::time_point::max());
  }
  asio::any_io_executor executor;
  asio::steady_timer timer;
  bool left = false;   // under the flight's lock
  bool taker = false;  // was waiting when the run ended, so takes its answer once
};

// One run and the searches waiting for it. Everything but `ctx` is guarded
// by `mu`; `ctx` is used on `executor` (the run's loop) only.
struct InFlight::Flight {
  std::mutex mu;
  asio::any_io_executor executor;
  http::Context ctx;
  std::vector<std::shared_ptr<Waiter>> waiters;
  bool done = false;
  bool abandoned = false;  // every waiter left; the run is being cancelled
  SharedSearch result;
  std::size_t takers = 0;  // waiters that have yet to take `result`

  void wakeAll() {
    takers = waiters.size();
    for (auto& w : waiters) {
      w->taker = true;
      asio::post(w->executor, [w] { w->timer.cancel(); });
    }
    waiters.clear();
  }

  // The answer for `w`, under the lock, once the run is done: the last
  // waiter to take it gets the run's own copy, the others a copy of it
  // (nearly always there is a single waiter, whose answer is then never
  // copied). A waiter that had left before the end gets nothing.
  std::optional<SharedSearch> take(Waiter& w) {
    if (!w.taker) return std::nullopt;
    w.taker = false;
    if (--takers == 0) return std::move(result);
    return result;
  }
};

InFlight::InFlight() = default;
InFlight::~InFlight() = default;

std::size_t InFlight::size() const {
  std::lock_guard lock(mu_);
  return flights_.size();
}

asio::awaitable<void> InFlight::runFlight(std::shared_ptr<InFlight> table, std::string key,
                                          std::shared_ptr<Flight> flight, Run run) {
  SharedSearch result;
  try {
    result = co_await run(flight->ctx);
  } catch (const std::exception& e) {
    // The run is built never to throw; should it, the waiters still get an
    // answer instead of waiting for ever.
    log::Default().warn("shared search failed abnormally", {{"error", e.what()}});
  }
  {
    std::lock_guard lock(table->mu_);
    auto it = table->flights_.find(key);
    if (it != table->flights_.end() && it->second == flight) table->flights_.erase(it);
  }
  std::lock_guard lock(flight->mu);
  flight->result = std::move(result);
  flight->done = true;
  flight->wakeAll();
}

asio::awaitable<std::optional<SharedSearch>> InFlight::Join(const http::Context& ctx, std::string key, Run run) {
  auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lock(mu_);
    auto& slot = flights_[key];
    if (slot) {
      std::lock_guard flightLock(slot->mu);
      if (slot->done) co_return slot->result;
      if (!slot->abandoned) {
        slot->waiters.push_back(waiter);
        flight = slot;
      }
    }
    if (!flight) {
      flight = std::make_shared<Flight>();
      flight->executor = executor;
      flight->waiters.push_back(waiter);
      slot = flight;
      leader = true;
    }
  }
  if (leader) asio::co_spawn(executor, runFlight(shared_from_this(), key, flight, std::move(run)), asio::detached);

  // Leaving: a waiter that is not the last goes at once; the last one
  // cancels the run and, unless `force`, stays for its prompt end.
  auto leave = [flight, waiter](bool force) {
    std::lock_guard lock(flight->mu);
    if (flight->done) return;
    auto& ws = flight->waiters;
    if (ws.size() > 1 || force) {
      ws.erase(std::remove(ws.begin(), ws.end(), waiter), ws.end());
      waiter->left = true;
      waiter->timer.cancel();  // runs on the waiter's loop
    }
    if (ws.empty() || (ws.size() == 1 && ws.front() == waiter)) {
      flight->abandoned = true;
      asio::post(flight->executor, [flight] { flight->ctx.cancel(); });
    }
  };
  // The client going away.
  auto onCancel = ctx.onCancel([leave] { leave(false); });

  // Checked before every wait: a context cancelled before Join left at once,
  // and a cancel of a timer nobody waits on yet is lost.
  for (;;) {
    {
      std::lock_guard lock(flight->mu);
      if (flight->done) co_return flight->take(*waiter);
      if (waiter->left) co_return std::nullopt;
    }
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Cancelled by the coroutine's caller rather than by the client: the
    // next wait would throw, so leave for good.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      leave(true);
      std::lock_guard lock(flight->mu);
      if (flight->done) co_return flight->take(*waiter);
      co_return std::nullopt;
    }
  }
}

}  // namespace quarn::search
