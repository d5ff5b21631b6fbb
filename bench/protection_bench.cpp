// Cost of the protection chain per request: burst, global and per-client
// limiters, CORS and security headers around a trivial handler, against
// the bare handler measured in the same run. Every request is admitted
// (the limits are far above what a run sends), so this is the hot path
// every served request pays. The "vs_bare" counter is the ratio of a
// case's time per request to the bare handler's.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "internal/middleware/burst_rate_limit.h"
#include "internal/middleware/cors.h"
#include "internal/middleware/global_rate_limit.h"
#include "internal/middleware/rate_limit.h"
#include "internal/middleware/security_headers.h"

namespace {

using namespace quarn;
using namespace quarn::middleware;
using namespace std::chrono_literals;

constexpr std::int64_t kHuge = std::int64_t{1} << 60;

http::Handler trivial() {
  return [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
    w.write("ok");
    co_return;
  };
}

const log::Logger& quiet() {
  static const log::Logger logger([](std::string_view) {}, log::Level::Info);
  return logger;
}

// The three limiters alone, to tell their share from the header layers'.
http::Handler limiters() {
  auto h = RateLimit({kHuge, 60s, 5min, {"10.0.0.0/8"}}, &quiet())(trivial());
  h = GlobalRateLimit({kHuge, 60s}, &quiet())(h);
  return BurstRateLimit({kHuge, 5s, kHuge, 60s}, &quiet())(h);
}

http::Handler chain(bool corsOrigin) {
  CORSConfig cors;
  if (corsOrigin) cors.AllowedOrigins = {"https://app.example"};
  auto h = SecurityHeaders({})(trivial());
  h = CORS(cors)(h);
  h = RateLimit({kHuge, 60s, 5min, {"10.0.0.0/8"}}, &quiet())(h);
  h = GlobalRateLimit({kHuge, 60s}, &quiet())(h);
  return BurstRateLimit({kHuge, 5s, kHuge, 60s}, &quiet())(h);
}

std::vector<http::Request> requests(int clients, bool origin, int net = 0) {
  std::vector<http::Request> out(clients);
  for (int i = 0; i < clients; ++i) {
    auto& r = out[i];
    r.method = "GET";
    r.target = r.path = r.raw_path = "/search";
    r.raw_query = "q=test&format=json";
    r.remote_addr =
        "198." + std::to_string(net) + "." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":40000";
    r.header.add("Host", "search.example");
    r.header.add("User-Agent", "bench/1.0");
    r.header.add("Accept", "application/json");
    if (origin) r.header.add("Origin", "https://app.example");
  }
  return out;
}

// Time per request of the bare handler, by thread count.
std::atomic<double> bareNanos[65];

// Runs `h` over `reqs` round-robin, one request per iteration, each on the
// thread's own event loop like a connection's request.
double drive(benchmark::State& state, const http::Handler& h, std::vector<http::Request>& reqs) {
  boost::asio::io_context io;
  std::size_t i = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    http::ResponseWriter w;
    auto& r = reqs[i++ % reqs.size()];
    boost::asio::co_spawn(io, h(w, r), boost::asio::detached);
    io.run();
    io.restart();
    benchmark::DoNotOptimize(w.body().data());
  }
  auto elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  state.SetItemsProcessed(state.iterations());
  return state.iterations() ? elapsed / static_cast<double>(state.iterations()) : 0;
}

void report(benchmark::State& state, double nanos) {
  double bare = bareNanos[state.threads()].load();
  if (bare > 0) state.counters["vs_bare"] = benchmark::Counter(nanos / bare, benchmark::Counter::kAvgThreads);
}

void BM_BareHandler(benchmark::State& state) {
  auto h = trivial();
  auto reqs = requests(1, false);
  double nanos = drive(state, h, reqs);
  if (state.thread_index() == 0) bareNanos[state.threads()] = nanos;
  report(state, nanos);
}

// The service's defaults: no CORS origin configured, one client.
void BM_Chain(benchmark::State& state) {
  static const http::Handler h = chain(false);
  auto reqs = requests(1, false);
  report(state, drive(state, h, reqs));
}

// A browser client of an allowed origin: CORS writes its five headers too.
void BM_ChainCORSOrigin(benchmark::State& state) {
  static const http::Handler h = chain(true);
  auto reqs = requests(1, true);
  report(state, drive(state, h, reqs));
}

void BM_LimitersOnly(benchmark::State& state) {
  static const http::Handler h = limiters();
  auto reqs = requests(1, false);
  report(state, drive(state, h, reqs));
}

// Many distinct clients, and with several threads every thread has its own
// clients, as connections of different people would.
void BM_ChainManyClients(benchmark::State& state) {
  static const http::Handler h = chain(false);
  auto reqs = requests(4096, false, state.thread_index());
  report(state, drive(state, h, reqs));
}

BENCHMARK(BM_BareHandler);
BENCHMARK(BM_Chain);
BENCHMARK(BM_ChainCORSOrigin);
BENCHMARK(BM_ChainManyClients);
BENCHMARK(BM_LimitersOnly);
BENCHMARK(BM_BareHandler)->Threads(4)->UseRealTime();
BENCHMARK(BM_ChainManyClients)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
