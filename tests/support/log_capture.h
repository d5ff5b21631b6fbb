// A logger for tests whose lines are kept in memory, to be read back as
// text, counted by a fragment, or parsed as records. Safe for use from any
// thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/json/value.h"
#include "internal/platform/log/log.h"

namespace quarn::testsupport {

class LogCapture {
 public:
  // A logger at `level` writing into this capture, which must outlive it.
  log::Logger logger(log::Level level = log::Level::Debug);

  std::vector<std::string> lines() const;
  // Every line so far, one after the other.
  std::string text() const;
  // The lines holding `fragment`.
  int count(std::string_view fragment) const;
  // The lines that are JSON records with message `msg`, parsed.
  std::vector<json::Value> records(std::string_view msg) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace quarn::testsupport
