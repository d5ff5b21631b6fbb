// Counters and histograms with labels, written in the Prometheus text
// exposition format (version 0.0.4). Every family is declared up front and
// listed, with its HELP and TYPE lines, even before it has a sample.
// Updates are exact under any amount of concurrency: each family guards its
// samples with one lock, held only for the update or the copy.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::metrics {

using Labels = std::vector<std::string>;

class CounterFamily {
 public:
  CounterFamily(std::string name, std::string help, std::vector<std::string> labelNames);

  // Adds `n` to the sample of `labels` (one value per label name).
  void add(const Labels& labels, std::uint64_t n = 1);
  // Makes the sample exist at 0, so it is listed before its first event.
  void touch(const Labels& labels) { add(labels, 0); }
  [[nodiscard]] std::uint64_t value(const Labels& labels) const;
  void render(std::string& out) const;

 private:
  std::string name_, help_;
  std::vector<std::string> labelNames_;
  mutable std::mutex mu_;
  std::map<Labels, std::uint64_t> samples_;
};

class HistogramFamily {
 public:
  // `bounds`: upper bounds of the buckets in seconds, ascending; +Inf is
  // added.
  HistogramFamily(std::string name, std::string help, std::vector<std::string> labelNames, std::vector<double> bounds);

  void observe(const Labels& labels, double seconds);
  void render(std::string& out) const;

 private:
  struct Sample {
    std::vector<std::uint64_t> counts;  // per bucket, not cumulative
    double sum = 0;
    std::uint64_t count = 0;
  };
  std::string name_, help_;
  std::vector<std::string> labelNames_;
  std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::map<Labels, Sample> samples_;
};

// A family without labels whose one value is read when it is written out.
void RenderGauge(std::string& out, std::string_view name, std::string_view type, std::string_view help, double value);

// `{a="x",b="y"}` with the values escaped; "" without labels.
[[nodiscard]] std::string LabelText(const std::vector<std::string>& names, const Labels& values,
                                    std::string_view extraName = {}, std::string_view extraValue = {});

// A number as the format writes it: integers without a point, "+Inf".
[[nodiscard]] std::string FormatValue(double v);

}  // namespace quarn::metrics
