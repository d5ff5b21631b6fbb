// The service's figures for operators: searches by format and their time,
// engine calls by outcome and their time, cache lookups, refusals of the
// rate limiters and HTTP answers by route and status, plus the process
// figures; written out in the Prometheus text format. It also keeps each
// engine's times of the last hour for the stats page.
//
// One instance serves the whole process; every operation is safe from any
// thread and every count is exact.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/registry.h"
#include "internal/search/trace.h"

namespace quarn::metrics {

// One engine's figures for the stats page.
struct EngineFigures {
  std::string name;
  std::uint64_t requests = 0;                     // calls made (suspended searches not counted)
  std::map<std::string, std::uint64_t> outcomes;  // every outcome name, 0 included
  std::size_t windowSamples = 0;                  // times behind the percentiles
  double medianMs = 0;
  double p95Ms = 0;
};

class Metrics {
 public:
  // `engines`: the catalogue's names, listed at 0 from the start.
  explicit Metrics(std::vector<std::string> engines);

  // One finished search of `format` (html, json, csv, rss).
  void recordSearch(std::string_view format, const search::SearchTrace& trace);
  void recordHTTP(std::string_view route, int code);
  // limiter: client, global, burst.
  void recordRateLimited(std::string_view limiter);

  // The whole exposition, process figures included.
  [[nodiscard]] std::string Render() const;

  // Per engine, in the catalogue's order, with the percentiles of the
  // calls of the last hour.
  [[nodiscard]] std::vector<EngineFigures> engineFigures() const;

  const std::vector<std::string>& engines() const { return engines_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Window {
    std::deque<std::pair<Clock::time_point, double>> samples;  // (when, ms)
  };
  void remember(const std::string& engine, double ms);

  std::vector<std::string> engines_;
  CounterFamily searches_;
  HistogramFamily searchDuration_;
  CounterFamily engineRequests_;
  HistogramFamily engineDuration_;
  CounterFamily cacheRequests_;
  CounterFamily rateLimited_;
  CounterFamily httpRequests_;

  mutable std::mutex windowMu_;
  std::map<std::string, Window> windows_;
};

// The outcome label values, in order.
[[nodiscard]] const std::vector<std::string>& OutcomeNames();

}  // namespace quarn::metrics
