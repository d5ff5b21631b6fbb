// The model of the stats page: one row per engine with its calls, its
// failures by kind, its median and 95th-percentile times and whether it is
// suspended. Every text is escaped by the template.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/http/types.h"

namespace quarn::views {

struct StatsRow {
  std::string name;
  std::string requests;
  std::string ok, error, timeout, blocked, deadline, suspendedSkips;
  std::string medianMs;  // "—" when there is no call in the window
  std::string p95Ms;
  std::string suspendedUntil;  // empty: not suspended
  std::string suspendedReason;
};

struct StatsPage {
  std::vector<StatsRow> rows;
  std::string generatedAt;  // "2026-12-20 16:40:00 UTC"
  std::string windowNote;   // what the times cover
  std::string sourceURL;
};

// The stats page in the site's frame.
[[nodiscard]] Result<void> RenderStats(http::ResponseWriter& w, const StatsPage& page);

}  // namespace quarn::views
