// The usual figures of the running process, read from /proc when asked:
// resident memory, open descriptors, CPU time and start time.
#pragma once

#include <string>

namespace quarn::metrics {

struct ProcessFigures {
  double residentBytes = 0;
  double openFDs = 0;
  double cpuSeconds = 0;
  double startTimeSeconds = 0;  // since the Unix epoch
};

// Figures that cannot be read stay 0.
[[nodiscard]] ProcessFigures ReadProcessFigures();

// The four process_* families.
void RenderProcess(std::string& out, const ProcessFigures& f);

}  // namespace quarn::metrics
