/*
 * Turns the trace of a search into the text of a Server-Timing header. ServerTiming walks the
 * engines in their stored order and builds one string, and appendMillis writes each number
 * straight onto its end. TimingMillis gives the same number format on its own.
 */
#include "internal/search/trace.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <iterator>

namespace quarn::search {

std::string_view OutcomeName(EngineOutcome o) {
  switch (o) {
    case EngineOutcome::kOk: return "ok";
    case EngineOutcome::kError: return "error";
    case EngineOutcome::kTimeout: return "timeout";
    case EngineOutcome::kBlocked: return "blocked";
    case EngineOutcome::kSuspended: return "suspended";
    case EngineOutcome::kDeadline: return "deadline";
  }
  // Reached only by a value outside the enumerators, which then reads as an error.
  return "error";
}

namespace {

// Appends `d` in milliseconds with one decimal, without a trailing ".0".
void appendMillis(std::string& out, std::chrono::nanoseconds d) {
  if (d < std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds::zero();
  fmt::format_to(std::back_inserter(out), FMT_COMPILE("{:.1f}"), static_cast<double>(d.count()) / 1e6);
  // Trimming comes after rounding, so 2.96 ms becomes "3.0" and then "3".
  if (out.ends_with(".0")) out.resize(out.size() - 2);
}

}  // namespace

std::string TimingMillis(std::chrono::nanoseconds d) {
  std::string text;
  appendMillis(text, d);
  return text;
}

std::string ServerTiming(const SearchTrace& trace) {
  std::string out;
  out.reserve(64 + 32 * trace.engines.size());
  auto entry = [&out](std::string_view name, std::string_view rest = {}) {
    // An empty string marks the first entry, which gets no separator.
    if (!out.empty()) out += ", ";
    out += name;
    out += rest;
  };
  for (const auto& e : trace.engines) {
    if (!e.ran) continue;
    entry(e.name, ";dur=");
    appendMillis(out, e.duration);
  }
  if (trace.upstream) {
    entry("upstream;dur=");
    appendMillis(out, *trace.upstream);
  }
  if (trace.cache == CacheTrace::kHit) entry("cache;desc=hit");
  entry("total;dur=");
  appendMillis(out, trace.total);
  return out;
}

}  // namespace quarn::search
