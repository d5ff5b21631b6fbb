// The figures a soak case reports: latency percentiles over a sample and
// one line per figure on standard output, "SOAK-FIGURE <name> = <value>",
// which scripts/soak.sh collects into its summary. Each figure is also
// recorded as a property of the running GoogleTest case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::soak {

// Latencies in milliseconds with their order statistics.
class Latencies {
 public:
  void add(double ms) { samples_.push_back(ms); }
  void merge(const Latencies& other);
  std::size_t count() const { return samples_.size(); }
  // The p-th percentile (0..100), nearest rank; 0 for an empty sample.
  double percentile(double p) const;
  double max() const;
  // "n=… p50=…ms p99=…ms max=…ms"
  std::string summary() const;

 private:
  std::vector<double> samples_;
};

// Prints "SOAK-FIGURE <name> = <value>" and records it on the test.
void Figure(std::string_view name, std::string_view value);
void Figure(std::string_view name, double value, std::string_view unit);

// Kibibytes as "12.3 MiB".
std::string MiB(std::size_t kib);

}  // namespace quarn::soak
