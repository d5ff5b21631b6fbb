/*
 * Keeps raw samples and works out the order statistics when asked, on a sorted copy, so the sample
 * itself is never reordered. The numeric Figure formats its value and hands it to the text one.
 */
#include "tests/soak/figures.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quarn::soak {

void Latencies::merge(const Latencies& other) {
  samples_.insert(samples_.end(), other.samples_.begin(), other.samples_.end());
}

double Latencies::percentile(double p) const {
  if (samples_.empty()) return 0;
  std::vector<double> sorted = samples_;
  std::sort(sorted.begin(), sorted.end());
  auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  // With 10 samples p99 gives ceil(9.9) = 10, the largest, and p50 the fifth; p = 0 gives rank 0,
  // which the clamp lifts to 1.
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

double Latencies::max() const { return samples_.empty() ? 0 : *std::max_element(samples_.begin(), samples_.end()); }

std::string Latencies::summary() const {
  return fmt::format("n={} p50={:.1f}ms p99={:.1f}ms max={:.1f}ms", count(), percentile(50), percentile(99), max());
}

void Figure(std::string_view name, std::string_view value) {
  std::printf("SOAK-FIGURE %.*s = %.*s\n", static_cast<int>(name.size()), name.data(), static_cast<int>(value.size()),
              value.data());
  std::fflush(stdout);
  // Outside a running test there is nothing to record on, so the figure is just printed.
  if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr)
    ::testing::Test::RecordProperty(std::string(name), std::string(value));
}

void Figure(std::string_view name, double value, std::string_view unit) {
  Figure(name, fmt::format("{:.1f} {}", value, unit));
}

std::string MiB(std::size_t kib) { return fmt::format("{:.1f} MiB", static_cast<double>(kib) / 1024.0); }

}  // namespace quarn::soak
