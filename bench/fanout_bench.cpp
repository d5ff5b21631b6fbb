// Fan-out overhead of the search service: what a search costs beyond its
// slowest engine. Eleven engines, each behind its own local fake server that
// answers ten rows after a fixed delay, are searched through the real HTTP
// client by the real service, on worker threads that each run their own
// event loop, as the server does. A search's latency is compared with
//   - the fixed delay of the fake engines (the reference every engine
//     waits at least), and
//   - the slowest engine's own time inside the same search (start of its
//     Search to its answer), which leaves only what the service adds:
//     starting the tasks, waiting for them, merging.
// Ratios are overhead / delay. Separately it times merging 11 x 10 rows
// and a whole search whose engines answer at once from memory.
//
//   fanout_bench [--engines N] [--delay-ms D] [--workers W] [--rounds R]
//                [--concurrency 1,64] [--cpus 0,1]
//
// --cpus pins the worker threads (not the fake servers) to those CPUs.
#include <pthread.h>
#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "internal/engines/engine.h"
#include "internal/engines/adapters/adapter.h"
#include "internal/search/planner.h"
#include "internal/platform/http/client.h"
#include "internal/platform/log/log.h"
#include "internal/search/merge.h"
#include "internal/search/service.h"
#include "tests/support/fake_server.h"

namespace {

namespace asio = boost::asio;
using namespace quarn;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

struct Options {
  int engines = 11;
  int delayMs = 50;
  int workers = 2;
  int rounds = 30;
  std::vector<int> concurrency = {1, 64};
  std::vector<int> cpus;
};

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--engines") o.engines = std::atoi(v);
    else if (k == "--delay-ms") o.delayMs = std::atoi(v);
    else if (k == "--workers") o.workers = std::atoi(v);
    else if (k == "--rounds") o.rounds = std::atoi(v);
    else if (k == "--concurrency") o.concurrency = bench::parseInts(v);
    else if (k == "--cpus") o.cpus = bench::parseInts(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      std::exit(2);
    }
  }
  return o;
}

// Ten rows as a search service answers them.
std::string tenRowsJSON(const std::string& engine) {
  std::string out = R"({"results":[)";
  for (int i = 0; i < 10; ++i) {
    if (i) out += ',';
    out += fmt::format(
        R"({{"title":"{0} result {1} about the query","url":"https://{0}.example/articles/{1}?ref=q",)"
        R"("content":"A snippet of some length that {0} found for the query, number {1}, as engines give them."}})",
        engine, i);
  }
  out += "]}";
  return out;
}

// Records, per query, the longest time any engine took inside that search.
class EngineTimes {
 public:
  void record(const std::string& query, Micros took) {
    std::lock_guard lock(mu_);
    auto& slot = slowest_[query];
    slot = std::max(slot, took);
  }
  Micros take(const std::string& query) {
    std::lock_guard lock(mu_);
    auto it = slowest_.find(query);
    Micros v = it == slowest_.end() ? Micros(0) : it->second;
    if (it != slowest_.end()) slowest_.erase(it);
    return v;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Micros> slowest_;
};

// An engine shaped like the JSON engines of the catalogue: one GET through
// the shared client, the status rule, the rows read from the body.
class HttpFakeEngine final : public engines::Engine {
 public:
  HttpFakeEngine(std::string name, std::shared_ptr<const http::Client> client, std::string url, EngineTimes* times)
      : name_(std::move(name)), client_(std::move(client)), url_(std::move(url)), times_(times) {}
  std::string Name() const override { return name_; }

  asio::awaitable<Result<contracts::SearchResponse>> Search(const http::Context& ctx,
                                                            const contracts::SearchRequest& req) const override {
    auto start = Clock::now();
    engines::adapters::StatusRule rule{http::SuccessStatus::Only200, 4096, 1u << 20, name_ + " error: "};
    auto resp = co_await engines::adapters::fetchChecked(*client_, engines::adapters::newGet(url_, rule), rule, ctx);
    if (!resp) co_return std::unexpected(resp.error());
    boost::system::error_code ec;
    auto doc = boost::json::parse(resp->body, ec);
    if (ec || !doc.is_object()) co_return std::unexpected(Error(name_ + ": bad body"));
    auto out = contracts::EmptyResponse(req.Query);
    if (const auto* results = doc.get_object().if_contains("results"); results && results->is_array()) {
      for (const auto& r : results->get_array()) {
        if (!r.is_object()) continue;
        const auto& o = r.get_object();
        auto row = engines::adapters::newResult(name_, "general", "default.html");
        if (auto* t = o.if_contains("title"); t && t->is_string()) row.Title = t->get_string();
        if (auto* u = o.if_contains("url"); u && u->is_string()) row.URL = std::string(u->get_string());
        if (auto* c = o.if_contains("content"); c && c->is_string()) row.Content = c->get_string();
        out.Results.push_back(std::move(row));
      }
    }
    times_->record(req.Query, Clock::now() - start);
    co_return engines::adapters::finishResponse(std::move(out));
  }

 private:
  std::string name_;
  std::shared_ptr<const http::Client> client_;
  std::string url_;
  EngineTimes* times_;
};

// An engine that answers ten rows at once, from memory.
class MemoryEngine final : public engines::Engine {
 public:
  explicit MemoryEngine(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  asio::awaitable<Result<contracts::SearchResponse>> Search(const http::Context&,
                                                            const contracts::SearchRequest& req) const override {
    auto out = contracts::EmptyResponse(req.Query);
    for (int i = 0; i < 10; ++i) {
      auto row = engines::adapters::newResult(name_, "general", "default.html");
      row.Title = fmt::format("{} result {} about the query", name_, i);
      row.URL = fmt::format("https://{}.example/articles/{}?ref=q", name_, i);
      row.Content = "A snippet of some length that the engine found for the query, as engines give them.";
      out.Results.push_back(std::move(row));
    }
    co_return engines::adapters::finishResponse(std::move(out));
  }

 private:
  std::string name_;
};

class Workers {
 public:
  Workers(int n, const std::vector<int>& cpus) {
    for (int i = 0; i < n; ++i) loops_.push_back(std::make_unique<asio::io_context>(1));
    for (int i = 0; i < n; ++i) {
      guards_.emplace_back(asio::make_work_guard(*loops_[i]));
      threads_.emplace_back([this, i] { loops_[i]->run(); });
      pthread_setname_np(threads_.back().native_handle(), "fanout-worker");
      bench::pinThread(threads_.back().native_handle(), cpus);
    }
  }
  ~Workers() {
    guards_.clear();
    for (auto& l : loops_) l->stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& loop(int i) { return *loops_[i % loops_.size()]; }
  int size() const { return static_cast<int>(loops_.size()); }

 private:
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

struct Sample {
  Micros latency;
  Micros slowestEngine;
  std::size_t rows;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / v.size();
}

// `concurrency` searches in flight at once, each slot running `rounds`
// searches one after the other, spread over the workers.
std::vector<Sample> runLoad(const search::Service& svc, Workers& workers, EngineTimes& times,
                            const std::vector<std::string>& names, int concurrency, int rounds,
                            const std::string& tag) {
  std::mutex mu;
  std::vector<Sample> samples;
  std::vector<std::future<void>> done;
  for (int slot = 0; slot < concurrency; ++slot) {
    auto finished = std::make_shared<std::promise<void>>();
    done.push_back(finished->get_future());
    asio::co_spawn(
        workers.loop(slot),
        [&, slot, finished]() -> asio::awaitable<void> {
          for (int r = 0; r < rounds; ++r) {
            contracts::SearchRequest req;
            req.Format = contracts::OutputFormat("json");
            req.Query = fmt::format("{} {} {}", tag, slot, r);
            req.Engines = names;
            req.Categories = {"general"};
            http::Context ctx;
            auto start = Clock::now();
            auto resp = co_await svc.Search(ctx, req);
            Micros took = Clock::now() - start;
            Sample s{took, times.take(req.Query), resp ? resp->Results.size() : 0};
            if (resp && !resp->UnresponsiveEngines.empty())
              std::fprintf(stderr, "unresponsive: %s: %s\n", resp->UnresponsiveEngines[0].first.c_str(),
                           resp->UnresponsiveEngines[0].second.c_str());
            std::lock_guard lock(mu);
            samples.push_back(s);
          }
          finished->set_value();
        },
        asio::detached);
  }
  for (auto& f : done) f.wait();
  return samples;
}

// Times `fn` over enough iterations; the median of five batches, per call.
template <class Fn>
Micros timePerCall(Fn&& fn, int iterations) {
  std::vector<double> batches;
  for (int b = 0; b < 5; ++b) {
    auto start = Clock::now();
    for (int i = 0; i < iterations; ++i) fn();
    batches.push_back(Micros(Clock::now() - start).count() / iterations);
  }
  return Micros(percentile(batches, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parseArgs(argc, argv);
  bench::silenceLogs();

  std::vector<std::unique_ptr<testsupport::FakeServer>> servers;
  std::vector<std::string> names;
  EngineTimes times;
  auto client = std::make_shared<const http::Client>(http::ClientOptions{});
  engines::EngineMap httpEngines, memoryEngines;
  for (int i = 0; i < opt.engines; ++i) {
    std::string name = fmt::format("engine{:02}", i);
    auto server = std::make_unique<testsupport::FakeServer>();
    auto answer = testsupport::FakeResponse::Json(tenRowsJSON(name));
    answer.delay = std::chrono::milliseconds(opt.delayMs);
    server->route("/search", answer);
    httpEngines[name] = std::make_shared<HttpFakeEngine>(name, client, server->url("/search"), &times);
    memoryEngines[name] = std::make_shared<MemoryEngine>(name);
    names.push_back(name);
    servers.push_back(std::move(server));
  }
  search::Service svc(std::nullopt, search::Planner::NewPlanner(names), httpEngines, cache::Cache());
  search::Service memSvc(std::nullopt, search::Planner::NewPlanner(names), memoryEngines, cache::Cache());

  std::printf("fan-out: %d engines answering 10 rows after %d ms, %d worker loops%s\n", opt.engines, opt.delayMs,
              opt.workers, opt.cpus.empty() ? "" : fmt::format(" pinned to {} CPUs", opt.cpus.size()).c_str());
  Workers workers(opt.workers, opt.cpus);

  // Warm up: every loop opens its connections to every fake server.
  int warmSlots = 64;
  if (!opt.concurrency.empty()) warmSlots = *std::max_element(opt.concurrency.begin(), opt.concurrency.end());
  runLoad(svc, workers, times, names, warmSlots, 2, "warm");
  for (auto& s : servers) s->clearRequests();

  const double delayUs = opt.delayMs * 1000.0;
  std::printf("\n%-11s %8s %10s %10s %10s %12s %12s %14s %14s\n", "concurrent", "searches", "mean ms", "p50 ms",
              "p99 ms", "over delay", "ratio", "over slowest", "ratio");
  for (int c : opt.concurrency) {
    std::size_t connsBefore = 0, connsAfter = 0;
    for (auto& s : servers) connsBefore += s->connectionCount();
    auto samples = runLoad(svc, workers, times, names, c, opt.rounds, fmt::format("c{}", c));
    for (auto& s : servers) {
      connsAfter += s->connectionCount();
      s->clearRequests();
    }
    std::vector<double> lat, overDelay, overSlowest;
    std::size_t short_ = 0;
    for (const auto& s : samples) {
      lat.push_back(s.latency.count());
      overDelay.push_back(s.latency.count() - delayUs);
      overSlowest.push_back((s.latency - s.slowestEngine).count());
      if (s.rows != static_cast<std::size_t>(opt.engines) * 10) ++short_;
    }
    std::printf("%-11d %8zu %10.2f %10.2f %10.2f %9.3f ms %11.2f%% %11.3f ms %13.2f%%\n", c, samples.size(),
                mean(lat) / 1000, percentile(lat, 0.5) / 1000, percentile(lat, 0.99) / 1000, mean(overDelay) / 1000,
                100 * mean(overDelay) / delayUs, mean(overSlowest) / 1000, 100 * mean(overSlowest) / delayUs);
    if (short_) std::printf("  warning: %zu searches had fewer rows than expected\n", short_);
    if (connsAfter != connsBefore)
      std::printf("  note: %zu new connections during the run\n", connsAfter - connsBefore);
  }

  // Merging alone: 11 responses of 10 rows each.
  std::vector<contracts::SearchResponse> parts;
  {
    for (const auto& name : names) {
      asio::io_context io;
      MemoryEngine one(name);
      contracts::SearchRequest req;
      req.Query = "q";
      http::Context ctx;
      asio::co_spawn(io, one.Search(ctx, req), [&](std::exception_ptr, Result<contracts::SearchResponse> r) {
        if (r) parts.push_back(std::move(*r));
      });
      io.run();
    }
  }
  std::size_t sink = 0;
  Micros merge = timePerCall([&] { sink += search::MergeResponses(parts).Results.size(); }, 2000);

  // A whole search without network: the engines answer from memory, so
  // this is the service's own work per search (tasks, wait, merge).
  Micros whole(0);
  {
    asio::io_context io;
    const int n = 2000;
    auto loop = [&]() -> asio::awaitable<void> {
      contracts::SearchRequest req;
      req.Format = contracts::OutputFormat("json");
      req.Query = "q";
      req.Engines = names;
      req.Categories = {"general"};
      std::vector<double> batches;
      for (int b = 0; b < 5; ++b) {
        auto start = Clock::now();
        for (int i = 0; i < n; ++i) {
          http::Context ctx;
          auto r = co_await memSvc.Search(ctx, req);
          sink += r ? r->Results.size() : 0;
        }
        batches.push_back(Micros(Clock::now() - start).count() / n);
      }
      whole = Micros(percentile(batches, 0.5));
    };
    asio::co_spawn(io, loop(), asio::detached);
    io.run();
  }
  std::printf("\nmerge of %zu x 10 rows: %.1f us per merge\n", parts.size(), merge.count());
  std::printf("whole search, engines answering from memory: %.1f us per search\n", whole.count());
  if (sink == 0) std::printf("warning: no rows were merged\n");
  return 0;
}
