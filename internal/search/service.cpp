#include "internal/search/service.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/engines/catalogue.h"
#include "internal/platform/http/client.h"
#include "internal/platform/log/log.h"
#include "internal/search/merge.h"

// g++ 12 pairs the coroutine frames' class-specific operator delete with
// the aligned_alloc inside Asio's operator new and warns about a mismatch
// that is not there (fixed in g++ 13).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quarn::search {
namespace {

namespace asio = boost::asio;

// One local engine's outcome inside one search; a failure is already a
// response holding its pair.
struct engineResult {
  std::string name;
  contracts::SearchResponse resp;
};

// What the engine tasks of one search share: the outcomes in the order the
// engines finished, appended under the lock, and whoever watches the search.
struct searchState {
  std::mutex mu;
  std::vector<engineResult> results;
  std::shared_ptr<const SearchObserver> observer;

  void append(std::string name, contracts::SearchResponse resp) {
    std::lock_guard lock(mu);
    // Told under the lock, so the observer hears the answers in list order.
    if (observer && observer->answered) observer->answered(name, resp);
    results.push_back(engineResult{std::move(name), std::move(resp)});
  }
};

// The text recorded for an exception that escaped a source.
std::string abnormalFailure(std::string_view source, std::exception_ptr e) {
  std::string what;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
    what = "unknown exception";
  }
  log::Default().warn("search source failed abnormally", {{"source", source}, {"error", what}});
  return fmt::format("{} failed unexpectedly: {}", source, what);
}

// The task of one local engine. Everything it uses is its own copy or
// shared ownership, so it depends on nothing in the caller's frame.
asio::awaitable<void> runEngine(std::shared_ptr<searchState> state, std::string name,
                                std::shared_ptr<const engines::Engine> engine, http::Context ctx,
                                contracts::SearchRequest req) {
  std::string query = req.Query;
  // Spawned so that an exception escaping the engine arrives as a value.
  auto [failure, outcome] = co_await asio::co_spawn(co_await asio::this_coro::executor,
                                                    engine->Search(ctx, std::move(req)),
                                                    asio::as_tuple(asio::use_awaitable));
  if (failure) {
    state->append(name, contracts::UnresponsiveResponse(query, name, abnormalFailure(name, failure)));
  } else if (!outcome) {
    state->append(name, contracts::UnresponsiveResponse(query, name, outcome.error().message()));
  } else {
    state->append(std::move(name), std::move(*outcome));
  }
}

std::chrono::nanoseconds effectiveTimeout(std::chrono::nanoseconds t) {
  return t.count() > 0 ? t : std::chrono::nanoseconds(std::chrono::seconds(10));
}

}  // namespace

bool shouldFallbackToUpstream(std::string_view name, const contracts::SearchResponse& resp) {
  return name == "qwant" && resp.Results.empty() && resp.Answers.empty() && resp.Infoboxes.empty();
}

Service::Service(std::optional<upstream::Client> upstreamClient, Planner planner,
                 engines::EngineMap localEngines, cache::Cache cache)
    : upstreamClient_(std::move(upstreamClient)),
      planner_(std::move(planner)),
      localEngines_(std::move(localEngines)),
      cache_(std::move(cache)) {}

std::shared_ptr<Service> NewService(const ServiceConfig& cfg) {
  auto timeout = effectiveTimeout(cfg.HTTPTimeout);
  http::ClientOptions options;
  options.timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  auto client = std::make_shared<const http::Client>(options);

  std::optional<upstream::Client> up;
  if (!cfg.UpstreamURL.empty()) {
    if (auto built = upstream::NewClient(cfg.UpstreamURL, timeout)) up.emplace(std::move(*built));
  }
  return std::make_shared<Service>(std::move(up), Planner::NewPlannerFromConfig(cfg.EnginesConfig),
                                   engines::NewDefaultPortedEngines(client, cfg.EnginesConfig), cfg.Cache);
}

asio::awaitable<Result<contracts::SearchResponse>> Service::Search(const http::Context& ctx,
                                                                   contracts::SearchRequest req,
                                                                   std::shared_ptr<const SearchObserver> observer) const {
  std::string key;
  if (cache_.Enabled()) {
    key = cache::Cache::Key(req);
    auto hit = co_await cache_.Get(ctx, key);
    if (hit) co_return std::move(*hit);
  }
  auto merged = co_await executeSearch(ctx, req, std::move(observer));
  if (!merged) co_return std::move(merged);
  // A search cut short because the client went away holds cancellation
  // errors instead of answers; storing it would serve that to the next
  // identical request.
  if (cache_.Enabled() && !ctx.cancelled()) co_await cache_.Set(ctx, std::move(key), *merged);
  co_return std::move(merged);
}

asio::awaitable<Result<contracts::SearchResponse>> Service::executeSearch(
    const http::Context& ctx, const contracts::SearchRequest& req,
    std::shared_ptr<const SearchObserver> observer) const {
  Plan plan = planner_.PlanRequest(req);
  auto state = std::make_shared<searchState>();
  state->observer = observer;
  const bool upstreamPlanned = upstreamClient_ && !plan.upstreamEngines.empty();
  const std::size_t planned = plan.localEngines.size() + (upstreamPlanned ? 1 : 0);
  if (observer && observer->planned) observer->planned(planned);
  auto executor = co_await asio::this_coro::executor;

  using Task = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Task> tasks;
  tasks.reserve(plan.localEngines.size());
  for (const auto& name : plan.localEngines) {
    auto it = localEngines_.find(name);
    if (it == localEngines_.end() || !it->second) {
      state->append(name, contracts::UnresponsiveResponse(req.Query, name, "engine_not_registered"));
      continue;
    }
    tasks.push_back(asio::co_spawn(executor, runEngine(state, name, it->second, ctx, req), asio::deferred));
  }

  if (!tasks.empty()) {
    // The engines' HTTP transfers stop by themselves when the context is
    // cancelled; the signal also stops engines that wait on anything else.
    // It is emitted from the loop, after the wait has begun, so a context
    // cancelled before this point is not missed.
    struct stopper {
      asio::cancellation_signal signal;
      bool waiting = true;
    };
    auto stop = std::make_shared<stopper>();
    auto onCancel = ctx.onCancel([stop, executor] {
      asio::post(executor, [stop] {
        if (stop->waiting) stop->signal.emit(asio::cancellation_type::terminal);
      });
    });
    co_await asio::experimental::make_parallel_group(std::move(tasks))
        .async_wait(asio::experimental::wait_for_all(),
                    asio::bind_cancellation_slot(stop->signal.slot(), asio::use_awaitable));
    stop->waiting = false;
  }

  std::vector<contracts::SearchResponse> responses;
  std::vector<std::string> upstreamNames = std::move(plan.upstreamEngines);
  {
    std::lock_guard lock(state->mu);
    responses.reserve(state->results.size() + 1);
    for (auto& r : state->results) {
      if (shouldFallbackToUpstream(r.name, r.resp) &&
          std::find(upstreamNames.begin(), upstreamNames.end(), r.name) == upstreamNames.end())
        upstreamNames.push_back(r.name);
      responses.push_back(std::move(r.resp));
    }
  }

  // Only after every local engine: the qwant fallback depends on them.
  if (upstreamClient_ && !upstreamNames.empty()) {
    if (!upstreamPlanned && observer && observer->planned) observer->planned(planned + 1);
    auto [failure, up] = co_await asio::co_spawn(executor, upstreamClient_->SearchJSON(ctx, req, std::move(upstreamNames)),
                                                 asio::as_tuple(asio::use_awaitable));
    if (failure) {
      responses.push_back(contracts::UnresponsiveResponse(req.Query, "upstream", abnormalFailure("upstream", failure)));
    } else if (!up) {
      responses.push_back(contracts::UnresponsiveResponse(req.Query, "upstream", up.error().message()));
    } else {
      responses.push_back(std::move(*up));
    }
    if (observer && observer->answered) observer->answered("upstream", responses.back());
  }

  if (responses.empty()) co_return contracts::EmptyResponse(req.Query);
  auto merged = MergeResponses(responses);
  if (merged.Query.empty()) merged.Query = req.Query;
  co_return std::move(merged);
}

}  // namespace quarn::search
