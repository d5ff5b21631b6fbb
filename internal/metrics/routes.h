// The operator's routes and the layers that count requests: GET /metrics
// (the text exposition), GET /stats (a page for people), both behind an
// optional bearer token compared in constant time; a layer that counts
// every answer by route and status, and one that counts the refusals of a
// rate limiter it wraps.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/health/suspensions.h"
#include "internal/metrics/metrics.h"
#include "internal/platform/http/types.h"

namespace quarn::metrics {

// True when `token` is empty, or the first Authorization header is
// "Bearer " followed by `token` (blanks around it ignored).
[[nodiscard]] bool BearerMatches(const http::Request& r, std::string_view token);

// "/metrics": 200 with the exposition; 401 without the token.
[[nodiscard]] http::Handler MetricsRoute(std::shared_ptr<const Metrics> metrics, std::string token);

struct StatsSources {
  std::shared_ptr<const Metrics> metrics;
  std::shared_ptr<const health::Suspensions> suspensions;  // null: suspension is off
  std::string sourceURL;
};

// "/stats": 200 with the page; 401 without the token.
[[nodiscard]] http::Handler StatsRoute(StatsSources sources, std::string token);

// The route label of a path: the exact route it names, the prefix route it
// falls under, else "/" (the root route takes every other path).
class RouteLabels {
 public:
  RouteLabels(std::vector<std::string> exact, std::vector<std::string> prefixes)
      : exact_(std::move(exact)), prefixes_(std::move(prefixes)) {}
  [[nodiscard]] std::string_view labelOf(std::string_view path) const;

 private:
  std::vector<std::string> exact_;
  std::vector<std::string> prefixes_;
};

// Counts every answer of the wrapped handler by route and status.
[[nodiscard]] http::Middleware CountHTTP(std::shared_ptr<Metrics> metrics, RouteLabels routes);

// `limiter` whose refusals (answers given without calling the layer
// inside) count as `name`.
[[nodiscard]] http::Middleware CountRefusals(http::Middleware limiter, std::string name,
                                             std::shared_ptr<Metrics> metrics);

}  // namespace quarn::metrics
