#include "internal/search/service.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/engines/catalogue.h"
#include "internal/platform/http/client.h"
#include "internal/platform/log/log.h"
#include "internal/search/engine_outcome.h"
#include "internal/search/fold.h"
#include "internal/search/local_fallback.h"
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

constexpr std::string_view kDeadlineExceeded = "search deadline exceeded";

// One planned local engine inside one search. A failure is already a
// response holding its pair; `error` keeps the engine's own error text.
struct engineSlot {
  std::string name;
  std::chrono::steady_clock::time_point start{};
  std::chrono::steady_clock::time_point end{};
  std::chrono::system_clock::time_point startWall{};
  bool done = false;
  bool cut = false;  // ended by the deadline
  std::optional<std::string> error;
  contracts::SearchResponse resp;
};

// What the engine tasks of one search share: the request, a slot per
// started engine and the order in which they finished, written under the
// lock.
struct searchState {
  explicit searchState(const contracts::SearchRequest& r) : req(r) {}
  // Every engine of the search reads this one copy.
  const contracts::SearchRequest req;
  std::mutex mu;
  std::vector<engineSlot> slots;
  std::vector<std::size_t> order;  // indexes of `slots`, in finishing order
  bool cut = false;                // the deadline has passed
  std::shared_ptr<const SearchObserver> observer;

  // Told under the lock, so the observer hears the answers in list order.
  void tell(std::string_view name, const contracts::SearchResponse& resp) const {
    if (observer && observer->answered) observer->answered(name, resp);
  }

  void finish(std::size_t i, std::optional<std::string> error, contracts::SearchResponse resp) {
    std::lock_guard lock(mu);
    auto& slot = slots[i];
    if (slot.done) return;  // already cut by the deadline
    slot.done = true;
    slot.end = std::chrono::steady_clock::now();
    slot.error = std::move(error);
    slot.resp = std::move(resp);
    order.push_back(i);
    tell(slot.name, slot.resp);
  }

  // Ends every engine still running with the deadline pair.
  void cutRunning() {
    std::lock_guard lock(mu);
    cut = true;
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < slots.size(); ++i) {
      auto& slot = slots[i];
      if (slot.done) continue;
      slot.done = true;
      slot.cut = true;
      slot.end = now;
      slot.resp = contracts::UnresponsiveResponse(req.Query, slot.name, kDeadlineExceeded);
      order.push_back(i);
      tell(slot.name, slot.resp);
    }
  }
};

// A context that ends with its parent or, when there is one, at the
// deadline; `onExpire` runs first when the deadline ends it. Only for the
// event loop of the parent.
class deadlineScope {
 public:
  deadlineScope(const asio::any_io_executor& ex, const http::Context& parent,
                std::optional<std::chrono::steady_clock::time_point> at, std::function<void()> onExpire)
      : state_(std::make_shared<State>(ex)) {
    state_->onExpire = std::move(onExpire);
    auto child = state_->child;
    parentReg_ = parent.onCancel([child] { child.cancel(); });
    if (!at) return;
    state_->timer.expires_at(*at);
    state_->timer.async_wait([st = state_](boost::system::error_code ec) {
      if (ec || st->over) return;
      st->expired = true;
      if (st->onExpire) st->onExpire();
      st->child.cancel();
    });
  }
  deadlineScope(const deadlineScope&) = delete;
  deadlineScope& operator=(const deadlineScope&) = delete;
  ~deadlineScope() {
    state_->over = true;
    state_->timer.cancel();
  }

  const http::Context& context() const { return state_->child; }
  bool expired() const { return state_->expired; }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    http::Context child;
    std::function<void()> onExpire;
    bool expired = false;
    bool over = false;
  };
  std::shared_ptr<State> state_;
  http::Context::Registration parentReg_;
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

// The task of one local engine. What it uses is its own or shared: the
// request and the engine's name are the search's state, so it depends on
// nothing in the caller's frame. The engine's search is awaited in this
// frame rather than spawned on its own.
asio::awaitable<void> runEngine(std::shared_ptr<searchState> state, std::size_t slot,
                                std::shared_ptr<const engines::Engine> engine, http::Context ctx) {
  // The slots are not added to or moved once the engines have started.
  const std::string& name = state->slots[slot].name;
  const std::string& query = state->req.Query;
  bool returned = false;
  // An exception escaping the engine arrives as its failure; one from
  // recording its answer is not the engine's.
  try {
    auto outcome = co_await engine->Search(ctx, state->req);
    returned = true;
    if (!outcome) {
      state->finish(slot, outcome.error().message(),
                    contracts::UnresponsiveResponse(query, name, outcome.error().message()));
    } else {
      state->finish(slot, std::nullopt, std::move(*outcome));
    }
  } catch (...) {
    if (returned) throw;
    auto text = abnormalFailure(name, std::current_exception());
    state->finish(slot, text, contracts::UnresponsiveResponse(query, name, text));
  }
}

// The upstream instance's answer for `names`, asked within what is left
// of the deadline; a failure is an answer holding its error. A coroutine
// of its own, so that what it holds is not part of the search's frame
// while the local engines run.
asio::awaitable<contracts::SearchResponse> askUpstream(const upstream::Client& client,
                                                      const asio::any_io_executor& executor,
                                                      const http::Context& ctx, const contracts::SearchRequest& req,
                                                      std::vector<std::string> names,
                                                      std::optional<std::chrono::steady_clock::time_point> deadline,
                                                      SearchTrace& trace) {
  // Less than a millisecond is no time to ask anything in.
  if (deadline && std::chrono::steady_clock::now() + std::chrono::milliseconds(1) >= *deadline) {
    trace.deadlineHit = true;
    co_return contracts::UnresponsiveResponse(req.Query, "upstream", kDeadlineExceeded);
  }
  contracts::SearchRequest upReq = req;
  if (deadline) {
    // The instance is told how much time is left, so it can answer in it.
    const std::chrono::duration<double> left = *deadline - std::chrono::steady_clock::now();
    if (!upReq.TimeoutLimit || left.count() < *upReq.TimeoutLimit) upReq.TimeoutLimit = left.count();
  }
  deadlineScope scope(executor, ctx, deadline, {});
  const auto t0 = std::chrono::steady_clock::now();
  auto [failure, up] =
      co_await asio::co_spawn(executor, client.SearchJSON(scope.context(), std::move(upReq), std::move(names)),
                              asio::as_tuple(asio::use_awaitable));
  trace.upstream = std::chrono::steady_clock::now() - t0;
  if (scope.expired()) {
    trace.deadlineHit = true;
    co_return contracts::UnresponsiveResponse(req.Query, "upstream", kDeadlineExceeded);
  }
  if (failure) co_return contracts::UnresponsiveResponse(req.Query, "upstream", abnormalFailure("upstream", failure));
  if (!up) co_return contracts::UnresponsiveResponse(req.Query, "upstream", up.error().message());
  co_return std::move(*up);
}

// What the suspensions must hear of one engine's end.
struct healthUpdate {
  std::string name;
  EngineVerdict verdict;
  std::chrono::system_clock::time_point startWall;
  bool hadState;
};
// What a search's engines ended with: their answers, those answered at
// once first and then in finishing order; the names to ask the upstream
// instance for; and what the suspensions must hear.
struct engineEnds {
  std::vector<contracts::SearchResponse> responses;
  std::vector<std::string> upstreamNames;
  std::vector<healthUpdate> updates;
};

// Takes the engines' answers out of the search's state and lists the
// engines in `trace` in plan order. A plain function, so that what it uses
// on the way is no part of the search's coroutine frame.
engineEnds collectEnds(searchState& st, std::vector<std::pair<std::string, contracts::SearchResponse>>& early,
                       std::vector<EngineTrace>& traces, std::vector<std::string> upstreamNames,
                       const std::unordered_map<std::string, health::EngineState>& healthStates,
                       const ServiceOptions& options, const std::vector<std::string>& planOrder, SearchTrace& trace) {
  engineEnds ends;
  auto& responses = ends.responses;
  auto& updates = ends.updates;
  // What each engine's end means, for the trace and the suspensions.
  {
    std::lock_guard lock(st.mu);
    responses.reserve(early.size() + st.order.size() + 1);
    auto take = [&](const std::string& name, contracts::SearchResponse& resp) {
      if (shouldFallbackToUpstream(name, resp) &&
          std::find(upstreamNames.begin(), upstreamNames.end(), name) == upstreamNames.end())
        upstreamNames.push_back(name);
      responses.push_back(std::move(resp));
    };
    for (auto& [name, resp] : early) take(name, resp);
    for (auto& slot : st.slots) {
      EngineTrace et{slot.name, EngineOutcome::kDeadline, true, slot.end - slot.start};
      if (!slot.cut) {
        std::optional<health::BlockNotes::Note> note;
        if (options.notes) note = options.notes->since(slot.name, slot.start);
        auto verdict = classifyEngine(slot.name, slot.error, &slot.resp, note);
        et.outcome = verdict.outcome;
        const bool hadState = healthStates.contains(slot.name);
        if (options.suspensions &&
            (verdict.outcome == EngineOutcome::kBlocked || (verdict.outcome == EngineOutcome::kOk && hadState)))
          updates.push_back(healthUpdate{slot.name, std::move(verdict), slot.startWall, hadState});
      }
      traces.push_back(std::move(et));
    }
    for (std::size_t i : st.order) take(st.slots[i].name, st.slots[i].resp);
  }
  // The trace lists the engines in plan order.
  for (const auto& name : planOrder) {
    for (auto& et : traces) {
      if (et.name == name && !et.name.empty()) {
        trace.engines.push_back(std::move(et));
        et.name.clear();
        break;
      }
    }
  }
  ends.upstreamNames = std::move(upstreamNames);
  return ends;
}

std::chrono::nanoseconds effectiveTimeout(std::chrono::nanoseconds t) {
  return t.count() > 0 ? t : std::chrono::nanoseconds(std::chrono::seconds(10));
}

}  // namespace

bool shouldFallbackToUpstream(std::string_view name, const contracts::SearchResponse& resp) {
  return name == "qwant" && resp.Results.empty() && resp.Answers.empty() && resp.Infoboxes.empty();
}

Service::Service(std::optional<upstream::Client> upstreamClient, Planner planner, engines::EngineMap localEngines,
                 cache::Cache cache, ServiceOptions options)
    : upstreamClient_(std::move(upstreamClient)),
      planner_(std::move(planner)),
      localEngines_(std::move(localEngines)),
      cache_(std::move(cache)),
      options_(std::move(options)),
      inflight_(std::make_shared<InFlight>()) {}

std::shared_ptr<Service> NewService(const ServiceConfig& cfg) {
  auto timeout = effectiveTimeout(cfg.HTTPTimeout);
  ServiceOptions options = cfg.Options;
  auto notes = std::make_shared<health::BlockNotes>();
  options.notes = notes;
  static const std::vector<std::string> kNoProxies;
  auto clientFor = [&](std::string_view name) {
    http::ClientOptions o;
    o.timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout);
    o.proxies = cfg.EnginesConfig ? cfg.EnginesConfig->ProxiesFor(name) : kNoProxies;
    o.observe = notes->observer(std::string(name));
    return std::make_shared<const http::Client>(std::move(o));
  };

  std::optional<upstream::Client> up;
  if (!cfg.UpstreamURL.empty()) {
    const auto& proxies = cfg.EnginesConfig ? cfg.EnginesConfig->Outgoing.Proxies : kNoProxies;
    if (auto built = upstream::NewClient(cfg.UpstreamURL, timeout, proxies)) up.emplace(std::move(*built));
  }
  auto svc = std::make_shared<Service>(std::move(up), Planner::NewPlannerFromConfig(cfg.EnginesConfig),
                                       engines::NewDefaultPortedEnginesWithClients(clientFor, cfg.EnginesConfig),
                                       cfg.Cache, std::move(options));
  if (cfg.SearchLock) svc->UseSearchLock(std::chrono::ceil<std::chrono::milliseconds>(timeout));
  return svc;
}

namespace {
// How a cache lookup shows in the search's trace.
CacheTrace cacheTrace(cache::LookupOutcome outcome) {
  return outcome == cache::LookupOutcome::kHit    ? CacheTrace::kHit
         : outcome == cache::LookupOutcome::kMiss ? CacheTrace::kMiss
                                                  : CacheTrace::kError;
}

// The JSON answer's body: the writer's text and one line feed.
Result<std::string> jsonBody(const contracts::SearchResponse& resp) {
  std::string body;
  if (auto r = contracts::WriteSearchResponseJSON(resp, body); !r) return std::unexpected(r.error());
  body += '\n';
  return body;
}
}  // namespace

asio::awaitable<Result<contracts::SearchResponse>> Service::Search(const http::Context& ctx,
                                                                   contracts::SearchRequest req,
                                                                   std::shared_ptr<const SearchObserver> observer,
                                                                   SearchTrace* trace) const {
  const auto start = std::chrono::steady_clock::now();
  SearchTrace own;
  SearchTrace& t = trace ? *trace : own;
  t = SearchTrace{};

  std::string key;
  if (cache_.Enabled()) {
    key = cache::Cache::Key(req);
    auto found = co_await cache_.Find(ctx, key);
    t.cache = cacheTrace(found.outcome);
    if (found.response) {
      if (options_.foldDuplicates) FoldDuplicates(*found.response);
      t.total = std::chrono::steady_clock::now() - start;
      co_return std::move(*found.response);
    }
  }
  co_return co_await searchAndStore(ctx, req, std::move(key), std::move(observer), start, t);
}

asio::awaitable<Result<std::string>> Service::SearchJSON(const http::Context& ctx, contracts::SearchRequest req,
                                                         SearchTrace* trace) const {
  // Stored bytes keep every engine's rows, so a folding service writes
  // each answer afresh.
  if (options_.foldDuplicates) return foldedJSON(ctx, std::move(req), trace);
  return storedJSON(ctx, std::move(req), trace);
}

asio::awaitable<Result<std::string>> Service::foldedJSON(const http::Context& ctx, contracts::SearchRequest req,
                                                         SearchTrace* trace) const {
  auto folded = co_await Search(ctx, std::move(req), nullptr, trace);
  if (!folded) co_return std::unexpected(folded.error());
  co_return jsonBody(*folded);
}

asio::awaitable<Result<std::string>> Service::storedJSON(const http::Context& ctx, contracts::SearchRequest req,
                                                         SearchTrace* trace) const {
  const auto start = std::chrono::steady_clock::now();
  SearchTrace own;
  SearchTrace& t = trace ? *trace : own;
  t = SearchTrace{};

  std::string key;
  if (cache_.Enabled()) {
    key = cache::Cache::Key(req);
    auto found = co_await cache_.FindJSON(ctx, key);
    t.cache = cacheTrace(found.outcome);
    if (found.json) {
      *found.json += '\n';
      t.total = std::chrono::steady_clock::now() - start;
      co_return std::move(*found.json);
    }
  }
  auto merged = co_await searchAndStore(ctx, req, std::move(key), nullptr, start, t);
  if (!merged) co_return std::unexpected(merged.error());
  co_return jsonBody(*merged);
}

asio::awaitable<Result<contracts::SearchResponse>> Service::searchAndStore(
    const http::Context& ctx, const contracts::SearchRequest& req, std::string key,
    std::shared_ptr<const SearchObserver> observer, TimePoint start, SearchTrace& t) const {
  // A request's own time-out can shorten the deadline, never lengthen it.
  std::optional<TimePoint> deadline;
  if (options_.deadline) {
    auto limit = *options_.deadline;
    if (req.TimeoutLimit && *req.TimeoutLimit > 0) {
      const std::chrono::duration<double> asked(*req.TimeoutLimit);
      if (asked < limit) limit = std::chrono::duration_cast<std::chrono::nanoseconds>(asked);
    }
    deadline = start + limit;
  }
  // Identical searches share one run under the cache key, with or without
  // a cache.
  if (key.empty()) key = cache::Cache::Key(req);
  // A search watched source by source (a streamed page) runs on its own:
  // a shared run could not show it the sources that answered before it
  // joined.
  if (observer) return watchedSearch(ctx, req, std::move(key), std::move(observer), deadline, start, t);
  return sharedSearch(ctx, req, std::move(key), deadline, start, t);
}

asio::awaitable<Result<contracts::SearchResponse>> Service::sharedSearch(const http::Context& ctx,
                                                                         const contracts::SearchRequest& req,
                                                                         std::string key,
                                                                         std::optional<TimePoint> deadline,
                                                                         TimePoint start, SearchTrace& t) const {
  std::string query = req.Query;
  // Identical searches arriving while this one runs wait for its answer;
  // the run has its own context, so this client going away does not cut
  // it short for the others. The first one's deadline bounds the run.
  InFlight::Run run = [this, key, deadline, req](const http::Context& runCtx) -> asio::awaitable<SharedSearch> {
    SharedSearch out;
    if (searchLock_.count() > 0 && cache_.Enabled() && co_await answeredElsewhere(runCtx, key, out.response))
      co_return out;
    auto merged = co_await executeSearch(runCtx, req, nullptr, deadline, out.trace);
    out.response = merged ? std::move(*merged) : contracts::EmptyResponse(req.Query);
    // Cut short by every client leaving, or by the deadline: not stored.
    if (cache_.Enabled() && !runCtx.cancelled() && !out.trace.deadlineHit)
      co_await cache_.Set(runCtx, key, out.response);
    co_return out;
  };
  auto shared = co_await inflight_->Join(ctx, key, std::move(run));
  const auto cacheOutcome = t.cache;
  if (shared) t = std::move(shared->trace);
  t.cache = cacheOutcome;
  t.total = std::chrono::steady_clock::now() - start;
  // Nothing comes back only to a client that has gone away.
  if (!shared) co_return contracts::EmptyResponse(query);
  // Each search holds its own copy of the shared answer; the cache keeps
  // every engine's rows, whatever this process's setting.
  if (options_.foldDuplicates) FoldDuplicates(shared->response);
  co_return std::move(shared->response);
}

asio::awaitable<Result<contracts::SearchResponse>> Service::watchedSearch(
    const http::Context& ctx, const contracts::SearchRequest& req, std::string key,
    std::shared_ptr<const SearchObserver> observer, std::optional<TimePoint> deadline, TimePoint start,
    SearchTrace& t) const {
  auto merged = co_await executeSearch(ctx, req, std::move(observer), deadline, t);
  if (!merged) co_return std::move(merged);
  // A search cut short because the client went away holds cancellation
  // errors instead of answers, and one cut by the deadline lacks what the
  // slow engines would have found; storing either would serve that to the
  // next identical request.
  if (cache_.Enabled() && !ctx.cancelled() && !t.deadlineHit) co_await cache_.Set(ctx, std::move(key), *merged);
  t.total = std::chrono::steady_clock::now() - start;
  // The cache keeps every engine's rows, whatever this process's setting.
  if (options_.foldDuplicates) FoldDuplicates(*merged);
  co_return std::move(merged);
}

asio::awaitable<bool> Service::answeredElsewhere(const http::Context& ctx, const std::string& key,
                                                contracts::SearchResponse& out) const {
  if (co_await cache_.TryLock(ctx, key, searchLock_)) co_return false;
  // Another replica runs this search: take its answer once stored.
  auto stored = co_await cache_.WaitFor(ctx, key, searchLock_);
  if (!stored) co_return false;
  out = std::move(*stored);
  co_return true;
}

asio::awaitable<Result<contracts::SearchResponse>> Service::executeSearch(
    const http::Context& ctx, const contracts::SearchRequest& req, std::shared_ptr<const SearchObserver> observer,
    std::optional<TimePoint> deadline, SearchTrace& trace) const {
  Plan plan = planner_.PlanRequest(req);
  auto state = std::make_shared<searchState>(req);
  // Nothing can go upstream: what the catalogue holds runs here instead,
  // and every other name is reported rather than silently dropped.
  std::vector<std::string> unavailable;
  if (!upstreamClient_) {
    LocalOnlyPlan localOnly = planWithoutUpstream(plan, localEngines_);
    plan.localEngines = std::move(localOnly.localEngines);
    plan.upstreamEngines.clear();
    unavailable = std::move(localOnly.unavailable);
  }
  state->observer = observer;
  const bool upstreamPlanned = upstreamClient_ && !plan.upstreamEngines.empty();
  const std::size_t planned = plan.localEngines.size() + unavailable.size() + (upstreamPlanned ? 1 : 0);
  if (observer && observer->planned) observer->planned(planned);
  auto executor = co_await asio::this_coro::executor;

  std::unordered_map<std::string, health::EngineState> healthStates;
  if (options_.suspensions) healthStates = co_await options_.suspensions->Check(plan.localEngines);

  // Suspended and unknown engines are answered at once, in plan order.
  std::vector<std::pair<std::string, contracts::SearchResponse>> early;
  std::vector<EngineTrace> traces;  // of the engines not started
  struct startable {
    std::size_t slot;
    std::shared_ptr<const engines::Engine> engine;
  };
  std::vector<startable> toStart;
  for (const auto& name : unavailable) {
    early.emplace_back(name, contracts::UnresponsiveResponse(req.Query, name, kEngineNotAvailable));
    state->tell(name, early.back().second);
  }
  for (const auto& name : plan.localEngines) {
    auto it = localEngines_.find(name);
    if (it == localEngines_.end() || !it->second) {
      early.emplace_back(name, contracts::UnresponsiveResponse(req.Query, name, "engine_not_registered"));
      state->tell(name, early.back().second);
      continue;
    }
    if (auto h = healthStates.find(name); h != healthStates.end()) {
      if (auto why = options_.suspensions->SuspendedReason(h->second)) {
        early.emplace_back(name, contracts::UnresponsiveResponse(req.Query, name, *why));
        state->tell(name, early.back().second);
        traces.push_back(EngineTrace{name, EngineOutcome::kSuspended, false, {}});
        continue;
      }
    }
    engineSlot slot;
    slot.name = name;
    state->slots.push_back(std::move(slot));
    toStart.push_back(startable{state->slots.size() - 1, it->second});
  }

  if (!toStart.empty()) {
    // The engines' HTTP transfers stop by themselves when their context is
    // cancelled; the signal also stops engines that wait on anything else.
    // It is emitted from the loop, after the wait has begun, so a context
    // cancelled before this point is not missed.
    struct stopper {
      asio::cancellation_signal signal;
      bool waiting = true;
    };
    auto stop = std::make_shared<stopper>();
    deadlineScope scope(executor, ctx, deadline, [state, stop] {
      state->cutRunning();
      if (stop->waiting) stop->signal.emit(asio::cancellation_type::terminal);
    });
    auto onCancel = ctx.onCancel([stop, executor] {
      asio::post(executor, [stop] {
        if (stop->waiting) stop->signal.emit(asio::cancellation_type::terminal);
      });
    });

    using Task = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
    std::vector<Task> tasks;
    tasks.reserve(toStart.size());
    for (const auto& p : toStart) {
      auto& slot = state->slots[p.slot];
      slot.start = std::chrono::steady_clock::now();
      slot.startWall = std::chrono::system_clock::now();
      if (options_.suspensions) slot.startWall = options_.suspensions->now();
      tasks.push_back(asio::co_spawn(executor, runEngine(state, p.slot, p.engine, scope.context()),
                                     asio::deferred));
    }
    co_await asio::experimental::make_parallel_group(std::move(tasks))
        .async_wait(asio::experimental::wait_for_all(),
                    asio::bind_cancellation_slot(stop->signal.slot(), asio::use_awaitable));
    stop->waiting = false;
    if (scope.expired()) trace.deadlineHit = true;
  }

  auto ends = collectEnds(*state, early, traces, std::move(plan.upstreamEngines), healthStates, options_,
                          plan.localEngines, trace);
  auto& responses = ends.responses;
  auto& upstreamNames = ends.upstreamNames;
  auto& updates = ends.updates;
  for (auto& u : updates) {
    if (u.verdict.outcome == EngineOutcome::kBlocked) {
      co_await options_.suspensions->RecordBlock(u.name, u.verdict.blockReason, u.verdict.retryAfter, u.startWall);
    } else {
      co_await options_.suspensions->RecordSuccess(u.name);
    }
  }

  // Only after every local engine: the qwant fallback depends on them.
  if (upstreamClient_ && !upstreamNames.empty()) {
    if (!upstreamPlanned && observer && observer->planned) observer->planned(planned + 1);
    responses.push_back(co_await askUpstream(*upstreamClient_, executor, ctx, req, std::move(upstreamNames), deadline,
                                             trace));
    if (observer && observer->answered) observer->answered("upstream", responses.back());
  }

  if (responses.empty()) co_return contracts::EmptyResponse(req.Query);
  auto merged = MergeResponses(std::move(responses));
  if (merged.Query.empty()) merged.Query = req.Query;
  co_return std::move(merged);
}

}  // namespace quarn::search
