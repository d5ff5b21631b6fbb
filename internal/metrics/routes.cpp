/*
 * Guards the operator pages with an optional bearer token and wraps handlers in layers that count
 * what they answered. The public functions run at set-up: they move their settings into
 * shared_ptrs and return closures, and a request then starts the coroutines in the unnamed
 * namespace. Those take the shared_ptrs by value so the data outlives a suspension, while handler,
 * writer and request come by reference and must live until the coroutine ends. Both counting
 * layers record after the inner call, when the outcome is known.
 */
#include "internal/metrics/routes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <ctime>
#include <mutex>
#include <unordered_set>

#include "internal/platform/text/text.h"
#include "internal/views/stats_page.h"

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quarn::metrics {
namespace {

using namespace std::chrono;

// SHA-256 of `s`; both sides are hashed first so the comparison takes the
// same time whatever the texts' lengths and contents.
std::array<unsigned char, 32> digest(std::string_view s) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

void unauthorized(http::ResponseWriter& w) {
  w.header().set("WWW-Authenticate", "Bearer");
  http::PlainError(w, 401, "401 Unauthorized");
}

boost::asio::awaitable<void> serveMetrics(std::shared_ptr<const Metrics> metrics,
                                          std::shared_ptr<const std::string> token, http::ResponseWriter& w,
                                          http::Request& r) {
  if (!BearerMatches(r, *token)) {
    unauthorized(w);
    co_return;
  }
  w.header().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  w.write(metrics->Render());
}

// gmtime_r fills a tm on this stack, so threads rendering at once do not share gmtime's static
// one. With a four-digit year the text is 23 characters, well inside the buffer.
std::string wallText(system_clock::time_point t) {
  const std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// Without samples in the window a figure of 0 would read as a real time, so a dash stands in. From
// 100 ms up the decimals go: 250.4 gives "250 ms", 12.34 gives "12.3 ms".
std::string millisText(const EngineFigures& f, double ms) {
  if (f.windowSamples == 0) return "\xE2\x80\x94";  // an em dash
  if (ms >= 100) return fmt::format("{:.0f} ms", ms);
  return fmt::format("{:.1f} ms", ms);
}

boost::asio::awaitable<void> serveStats(std::shared_ptr<const StatsSources> src,
                                        std::shared_ptr<const std::string> token, http::ResponseWriter& w,
                                        http::Request& r) {
  if (!BearerMatches(r, *token)) {
    unauthorized(w);
    co_return;
  }
  auto figures = src->metrics->engineFigures();
  // Stays empty when suspension is off, which is also what keeps the loop below from dereferencing
  // a null src->suspensions.
  std::unordered_map<std::string, health::EngineState> states;
  if (src->suspensions) states = co_await src->suspensions->Check(src->metrics->engines());

  views::StatsPage page;
  page.sourceURL = src->sourceURL;
  page.generatedAt = wallText(system_clock::now());
  page.windowNote = "Counts since start; times over the last hour";
  for (const auto& f : figures) {
    views::StatsRow row;
    row.name = f.name;
    row.requests = std::to_string(f.requests);
    auto count = [&f](const char* o) {
      auto it = f.outcomes.find(o);
      return std::to_string(it == f.outcomes.end() ? 0 : it->second);
    };
    row.ok = count("ok");
    row.error = count("error");
    row.timeout = count("timeout");
    row.blocked = count("blocked");
    row.deadline = count("deadline");
    row.suspendedSkips = count("suspended");
    row.medianMs = millisText(f, f.medianMs);
    row.p95Ms = millisText(f, f.p95Ms);
    // An engine without a state fails the first test, and its row keeps the default suspension
    // fields.
    if (auto it = states.find(f.name); it != states.end() && src->suspensions->SuspendedReason(it->second)) {
      row.suspendedUntil = wallText(it->second.until);
      row.suspendedReason = it->second.reason;
    }
    page.rows.push_back(std::move(row));
  }
  w.header().set("Cache-Control", "no-store");
  if (auto ok = views::RenderStats(w, page); !ok) http::PlainError(w, 500, ok.error().message());
}

// Requests that have passed a limiter; keyed by the request's address,
// which is unique while it is in flight.
struct passedSet {
  std::mutex mu;
  std::unordered_set<const http::Request*> passed;
  void mark(const http::Request* r) {
    std::lock_guard lock(mu);
    passed.insert(r);
  }
  // Erasing while testing makes the mark single-use, so a later request allocated at the same
  // address starts unmarked.
  bool take(const http::Request* r) {
    std::lock_guard lock(mu);
    return passed.erase(r) > 0;
  }
};

boost::asio::awaitable<void> markPassed(std::shared_ptr<passedSet> set, const http::Handler& inner,
                                        http::ResponseWriter& w, http::Request& r) {
  set->mark(&r);
  co_await inner(w, r);
}

boost::asio::awaitable<void> countRefusal(std::shared_ptr<passedSet> set, std::shared_ptr<Metrics> metrics,
                                          std::shared_ptr<const std::string> name, const http::Handler& layered,
                                          http::ResponseWriter& w, http::Request& r) {
  co_await layered(w, r);
  // No mark means the limiter answered by itself. A 429 written by the inner handler is therefore
  // not taken for a refusal, which a check of the status could not tell apart.
  if (!set->take(&r)) metrics->recordRateLimited(*name);
}

boost::asio::awaitable<void> countAnswer(std::shared_ptr<Metrics> metrics, std::shared_ptr<const RouteLabels> routes,
                                         const http::Handler& inner, http::ResponseWriter& w, http::Request& r) {
  // Copied before the call so the label rests on the path as it arrived, even if inner rewrites
  // the request.
  const std::string path = r.raw_path.empty() ? r.path : r.raw_path;
  co_await inner(w, r);
  metrics->recordHTTP(routes->labelOf(path), w.status());
}

}  // namespace

bool BearerMatches(const http::Request& r, std::string_view token) {
  if (token.empty()) return true;
  std::string_view auth = r.header.get("Authorization");
  // "Bearer " is 7 characters, so a header with nothing after the scheme fails here. The scheme is
  // matched with its case.
  if (auth.size() <= 7 || !auth.starts_with("Bearer ")) return false;
  const auto given = digest(text::TrimSpace(auth.substr(7)));
  const auto want = digest(token);
  return CRYPTO_memcmp(given.data(), want.data(), given.size()) == 0;
}

http::Handler MetricsRoute(std::shared_ptr<const Metrics> metrics, std::string token) {
  auto t = std::make_shared<const std::string>(std::move(token));
  return [metrics = std::move(metrics), t](http::ResponseWriter& w, http::Request& r) {
    return serveMetrics(metrics, t, w, r);
  };
}

http::Handler StatsRoute(StatsSources sources, std::string token) {
  auto src = std::make_shared<const StatsSources>(std::move(sources));
  auto t = std::make_shared<const std::string>(std::move(token));
  return [src, t](http::ResponseWriter& w, http::Request& r) { return serveStats(src, t, w, r); };
}

// Among prefixes the first listed wins: with "/a/" before "/a/b/", the path "/a/b/c" gets "/a/".
// The result views this object's strings or a literal, so it must not outlive the object. Unlisted
// paths share "/", which bounds the number of labels.
std::string_view RouteLabels::labelOf(std::string_view path) const {
  for (const auto& e : exact_)
    if (path == e) return e;
  for (const auto& p : prefixes_)
    if (path.starts_with(p)) return p;
  return "/";
}

http::Middleware CountHTTP(std::shared_ptr<Metrics> metrics, RouteLabels routes) {
  auto labels = std::make_shared<const RouteLabels>(std::move(routes));
  return [metrics = std::move(metrics), labels](http::Handler inner) -> http::Handler {
    auto shared = std::make_shared<const http::Handler>(std::move(inner));
    return [metrics, labels, shared](http::ResponseWriter& w, http::Request& r) {
      return countAnswer(metrics, labels, *shared, w, r);
    };
  };
}

http::Middleware CountRefusals(http::Middleware limiter, std::string name, std::shared_ptr<Metrics> metrics) {
  auto n = std::make_shared<const std::string>(std::move(name));
  return [limiter = std::move(limiter), n, metrics = std::move(metrics)](http::Handler inner) -> http::Handler {
    // One set for each wrapped handler. A request runs through countRefusal, the limiter,
    // markPassed and inner in that order, and the set is how the innermost layer tells the
    // outermost that the limiter let it through.
    auto set = std::make_shared<passedSet>();
    auto innerShared = std::make_shared<const http::Handler>(std::move(inner));
    http::Handler marking = [set, innerShared](http::ResponseWriter& w, http::Request& r) {
      return markPassed(set, *innerShared, w, r);
    };
    auto layered = std::make_shared<const http::Handler>(limiter(std::move(marking)));
    return [set, metrics, n, layered](http::ResponseWriter& w, http::Request& r) {
      return countRefusal(set, metrics, n, *layered, w, r);
    };
  };
}

}  // namespace quarn::metrics
