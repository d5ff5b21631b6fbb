#include "internal/search/trace.h"

#include <fmt/format.h>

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
  return "error";
}

std::string TimingMillis(std::chrono::nanoseconds d) {
  if (d < std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds::zero();
  std::string text = fmt::format("{:.1f}", static_cast<double>(d.count()) / 1e6);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

std::string ServerTiming(const SearchTrace& trace) {
  std::string out;
  auto add = [&out](std::string_view entry) {
    if (!out.empty()) out += ", ";
    out += entry;
  };
  for (const auto& e : trace.engines) {
    if (e.ran) add(fmt::format("{};dur={}", e.name, TimingMillis(e.duration)));
  }
  if (trace.upstream) add(fmt::format("upstream;dur={}", TimingMillis(*trace.upstream)));
  if (trace.cache == CacheTrace::kHit) add("cache;desc=hit");
  add(fmt::format("total;dur={}", TimingMillis(trace.total)));
  return out;
}

}  // namespace quarn::search
