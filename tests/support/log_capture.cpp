/*
 * Collects log lines in a vector under one mutex: the logger's sink appends while readers take the
 * same lock and return copies, so a result stays valid as logging goes on.
 */
#include "tests/support/log_capture.h"

#include <utility>

#include "internal/platform/json/reader.h"

namespace quarn::testsupport {

log::Logger LogCapture::logger(log::Level level) {
  return log::Logger(
      [this](std::string_view line) {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
      },
      level);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string LogCapture::text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l;
  return out;
}

// Counts lines, not occurrences: a line holding the fragment twice adds one.
int LogCapture::count(std::string_view fragment) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& l : lines_)
    if (l.find(fragment) != std::string::npos) ++n;
  return n;
}

std::vector<json::Value> LogCapture::records(std::string_view msg) const {
  std::lock_guard lock(mu_);
  std::vector<json::Value> out;
  for (const auto& l : lines_) {
    auto v = json::Parse(l);
    // Lines that are not valid JSON are passed over, so plain text may be mixed with records.
    if (!v) continue;
    if (auto* m = v->find("msg"); m && m->if_string() && *m->if_string() == msg) out.push_back(std::move(*v));
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

}  // namespace quarn::testsupport
