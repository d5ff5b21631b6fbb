/*
 * Stores labelled samples in ordered maps and writes them as exposition text. Updates find or
 * create a sample under the family's lock. Rendering copies the map under that lock and formats
 * the copy afterwards, so slow formatting does not hold up updates. Both families and the gauges
 * share the header, label and number helpers.
 */
#include "internal/metrics/registry.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace quarn::metrics {
namespace {

std::string escapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Quotes stay as they are, because help text is not quoted in the format, unlike label values.
std::string escapeHelp(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, escapeHelp(help), name, type);
}

}  // namespace

std::string FormatValue(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  // Whole numbers are written through an integer, and the limit of 1e15 keeps the cast well within
  // range. So 5.0 becomes "5", while 0.25 goes to the line below.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<std::int64_t>(v));
  return fmt::format("{}", v);
}

std::string LabelText(const std::vector<std::string>& names, const Labels& values, std::string_view extraName,
                      std::string_view extraValue) {
  std::string out;
  // Stops at the shorter of the two lists, so a surplus name or value is left out.
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
    out += out.empty() ? "{" : ",";
    out += fmt::format("{}=\"{}\"", names[i], escapeLabelValue(values[i]));
  }
  // The histogram passes its bucket bound this way: engine "bing" with le "0.5" gives
  // {engine="bing",le="0.5"}.
  if (!extraName.empty()) {
    out += out.empty() ? "{" : ",";
    out += fmt::format("{}=\"{}\"", extraName, escapeLabelValue(extraValue));
  }
  if (!out.empty()) out += "}";
  return out;
}

void RenderGauge(std::string& out, std::string_view name, std::string_view type, std::string_view help, double value) {
  header(out, name, type, help);
  out += fmt::format("{} {}\n", name, FormatValue(value));
}

CounterFamily::CounterFamily(std::string name, std::string help, std::vector<std::string> labelNames)
    : name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)) {}

void CounterFamily::add(const Labels& labels, std::uint64_t n) {
  std::lock_guard lock(mu_);
  // A missing sample is created at 0 first, which is why touch can add 0 to make it appear.
  samples_[labels] += n;
}

std::uint64_t CounterFamily::value(const Labels& labels) const {
  std::lock_guard lock(mu_);
  // Looks up without inserting, so asking for unknown labels gives 0 and does not add them to the
  // output.
  auto it = samples_.find(labels);
  return it == samples_.end() ? 0 : it->second;
}

void CounterFamily::render(std::string& out) const {
  std::map<Labels, std::uint64_t> copy;
  {
    std::lock_guard lock(mu_);
    copy = samples_;
  }
  header(out, name_, "counter", help_);
  for (const auto& [labels, v] : copy) out += fmt::format("{}{} {}\n", name_, LabelText(labelNames_, labels), v);
}

HistogramFamily::HistogramFamily(std::string name, std::string help, std::vector<std::string> labelNames,
                                 std::vector<double> bounds)
    : name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)), bounds_(std::move(bounds)) {}

void HistogramFamily::observe(const Labels& labels, double seconds) {
  if (!(seconds >= 0)) seconds = 0;  // NaN and negatives count as 0
  // Starts at the extra last slot, meant for values above every bound. Bounds are inclusive: with
  // 0.05, 0.1 and 0.25, a value of 0.1 goes to index 1 and 60 to index 3.
  std::size_t bucket = bounds_.size();
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    if (seconds <= bounds_[i]) {
      bucket = i;
      break;
    }
  }
  std::lock_guard lock(mu_);
  auto& s = samples_[labels];
  // A new sample has no slots yet. They are made before the first count, and render relies on
  // there being one more than the bounds.
  if (s.counts.empty()) s.counts.assign(bounds_.size() + 1, 0);
  ++s.counts[bucket];
  s.sum += seconds;
  ++s.count;
}

void HistogramFamily::render(std::string& out) const {
  std::map<Labels, Sample> copy;
  {
    std::lock_guard lock(mu_);
    copy = samples_;
  }
  header(out, name_, "histogram", help_);
  for (const auto& [labels, s] : copy) {
    // Slots are stored singly but the format wants running totals: counts 2, 0, 1 are written as
    // 2, 2, 3. The +Inf line therefore equals the _count line.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i <= bounds_.size(); ++i) {
      cumulative += s.counts[i];
      const std::string le = i < bounds_.size() ? FormatValue(bounds_[i]) : "+Inf";
      out += fmt::format("{}_bucket{} {}\n", name_, LabelText(labelNames_, labels, "le", le), cumulative);
    }
    out += fmt::format("{}_sum{} {}\n", name_, LabelText(labelNames_, labels), FormatValue(s.sum));
    out += fmt::format("{}_count{} {}\n", name_, LabelText(labelNames_, labels), s.count);
  }
}

}  // namespace quarn::metrics
