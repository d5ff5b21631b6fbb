/*
 * Turns finished searches, HTTP answers and limiter refusals into labelled counters and
 * histograms, and reads them back as exposition text or as per-engine figures. The constructor
 * seeds known label values at 0. recordSearch feeds the families and, for engines that ran, a
 * per-engine window of recent times that engineFigures alone reads. The families lock themselves,
 * while windowMu_ guards just the windows.
 */
#include "internal/metrics/metrics.h"

#include <algorithm>
#include <cmath>

#include "internal/metrics/process.h"

namespace quarn::metrics {
namespace {

using search::EngineOutcome;

constexpr auto kWindow = std::chrono::hours(1);
// Bound on the remembered times of one engine, whatever its traffic.
constexpr std::size_t kMaxWindowSamples = 20000;

// Upper bounds in seconds, ascending because HistogramFamily::observe takes the first bound that
// fits.
std::vector<double> durationBuckets() { return {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30}; }

double seconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

// The value at quantile q of sorted values (nearest rank).
double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  // For 100 samples and q = 0.95 the rank is 95, so index 94 is returned. The clamps keep the
  // index inside the vector when q or rounding would push it out.
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  if (rank < 1) rank = 1;
  return sorted[std::min(rank, sorted.size()) - 1];
}

}  // namespace

const std::vector<std::string>& OutcomeNames() {
  // Built once, on the first call, and kept for the life of the process, so the returned reference
  // stays valid.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (auto o : {EngineOutcome::kOk, EngineOutcome::kError, EngineOutcome::kTimeout, EngineOutcome::kBlocked,
                   EngineOutcome::kSuspended, EngineOutcome::kDeadline})
      v.emplace_back(search::OutcomeName(o));
    return v;
  }();
  return names;
}

Metrics::Metrics(std::vector<std::string> engines)
    : engines_(std::move(engines)),
      searches_("quarn_searches_total", "Searches answered, cache hits included, by output format.", {"format"}),
      searchDuration_("quarn_search_duration_seconds", "Time to answer a search.", {}, durationBuckets()),
      engineRequests_("quarn_engine_requests_total", "Engine calls of searches, by engine and outcome.",
                      {"engine", "outcome"}),
      engineDuration_("quarn_engine_duration_seconds", "Time of one engine call.", {"engine"}, durationBuckets()),
      cacheRequests_("quarn_cache_requests_total", "Result cache lookups by result.", {"result"}),
      rateLimited_("quarn_rate_limited_total", "Requests refused by a rate limiter.", {"limiter"}),
      httpRequests_("quarn_http_requests_total", "HTTP answers by route and status code.", {"route", "code"}) {
  // Seeded combinations are written as 0 before their first event. Search times and HTTP answers
  // are not seeded and start with just their HELP and TYPE lines.
  for (const char* f : {"html", "json", "csv", "rss"}) searches_.touch({f});
  for (const auto& e : engines_)
    for (const auto& o : OutcomeNames()) engineRequests_.touch({e, o});
  for (const char* r : {"hit", "miss", "error"}) cacheRequests_.touch({r});
  for (const char* l : {"client", "global", "burst"}) rateLimited_.touch({l});
}

void Metrics::recordSearch(std::string_view format, const search::SearchTrace& trace) {
  searches_.add({std::string(format)});
  searchDuration_.observe({}, seconds(trace.total));
  // A trace marked kNone leaves the lookup counters alone, so their sum can be lower than the
  // number of searches.
  switch (trace.cache) {
    case search::CacheTrace::kHit: cacheRequests_.add({"hit"}); break;
    case search::CacheTrace::kMiss: cacheRequests_.add({"miss"}); break;
    case search::CacheTrace::kError: cacheRequests_.add({"error"}); break;
    case search::CacheTrace::kNone: break;
  }
  for (const auto& e : trace.engines) {
    engineRequests_.add({e.name, std::string(search::OutcomeName(e.outcome))});
    // An engine that did not run is counted by outcome but adds no time, which would otherwise
    // pull its percentiles towards 0.
    if (!e.ran) continue;
    engineDuration_.observe({e.name}, seconds(e.duration));
    remember(e.name, static_cast<double>(e.duration.count()) / 1e6);
  }
}

void Metrics::recordHTTP(std::string_view route, int code) {
  httpRequests_.add({std::string(route), std::to_string(code)});
}

void Metrics::recordRateLimited(std::string_view limiter) { rateLimited_.add({std::string(limiter)}); }

void Metrics::remember(const std::string& engine, double ms) {
  const auto now = Clock::now();
  std::lock_guard lock(windowMu_);
  // The first call for an engine creates its window. Trimming happens just here, so an idle engine
  // keeps old samples until its next call.
  auto& w = windows_[engine].samples;
  w.emplace_back(now, ms);
  while (!w.empty() && (w.size() > kMaxWindowSamples || now - w.front().first > kWindow)) w.pop_front();
}

std::string Metrics::Render() const {
  std::string out;
  searches_.render(out);
  searchDuration_.render(out);
  engineRequests_.render(out);
  engineDuration_.render(out);
  cacheRequests_.render(out);
  rateLimited_.render(out);
  httpRequests_.render(out);
  RenderProcess(out, ReadProcessFigures());
  return out;
}

// Counters and windows are read under separate locks, so a search recorded meanwhile may show in
// one and not yet in the other.
std::vector<EngineFigures> Metrics::engineFigures() const {
  std::vector<EngineFigures> out;
  const auto now = Clock::now();
  for (const auto& name : engines_) {
    EngineFigures f;
    f.name = name;
    for (const auto& o : OutcomeNames()) {
      const auto n = engineRequests_.value({name, o});
      f.outcomes[o] = n;
      // Compared by text, so this must match the name OutcomeName gives. With 3 ok, 1 timeout and
      // 2 suspended, requests is 4 while the outcomes add up to 6.
      if (o != "suspended") f.requests += n;
    }
    std::vector<double> times;
    {
      // The lock covers the copy alone, and sorting happens after it is released. Age is checked
      // again because remember may not have trimmed this window lately.
      std::lock_guard lock(windowMu_);
      if (auto it = windows_.find(name); it != windows_.end()) {
        for (const auto& [at, ms] : it->second.samples)
          if (now - at <= kWindow) times.push_back(ms);
      }
    }
    std::sort(times.begin(), times.end());
    f.windowSamples = times.size();
    f.medianMs = quantile(times, 0.5);
    f.p95Ms = quantile(times, 0.95);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace quarn::metrics
