// A strict reader of the Prometheus text exposition format (0.0.4) for
// tests: it refuses what a standard scraper refuses (bad names, bad escapes,
// a TYPE after the family's samples, families split in two, duplicate
// samples, histograms whose buckets are not cumulative or lack +Inf) and
// gives the samples by name and labels.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace quarn::testsupport {

struct PromSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct PromFamily {
  std::string type;  // "counter", "gauge", "histogram", "summary", "untyped"
  std::string help;
  bool hasHelp = false;
  std::vector<PromSample> samples;
};

struct PromExposition {
  std::map<std::string, PromFamily> families;
  // The value of the sample, or nothing when there is none.
  [[nodiscard]] std::optional<double> value(std::string_view name,
                                            const std::map<std::string, std::string>& labels = {}) const;
};

[[nodiscard]] Result<PromExposition> ParsePromText(std::string_view text);

}  // namespace quarn::testsupport
