// Structured logging: one JSON object per line, holding "time", "level",
// "msg" and then the record's attributes in the order given. Records below
// the logger's level (INFO by default) are dropped. Safe to use from any
// thread; each record is written with one call to the sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarn::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One attribute value. Durations are written as integer nanoseconds.
using Value = std::variant<std::string, std::int64_t, double, bool, std::chrono::nanoseconds>;

struct Attr {
  std::string key;
  Value value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, int v) : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}
  Attr(std::string k, long v) : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}
  Attr(std::string k, long long v) : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}
  Attr(std::string k, unsigned v) : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}
  Attr(std::string k, unsigned long v) : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  template <class Rep, class Period>
  Attr(std::string k, std::chrono::duration<Rep, Period> d)
      : key(std::move(k)), value(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
};

// Receives one finished line (with its trailing line feed).
using Sink = std::function<void(std::string_view line)>;

class Logger {
 public:
  // Writes to standard output at level INFO.
  Logger();
  Logger(Sink sink, Level min_level);

  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const;
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Debug, msg, attrs); }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Warn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Error, msg, attrs); }

  bool enabled(Level level) const { return level >= min_level_; }

 private:
  Sink sink_;
  Level min_level_;
};

// The process-wide logger. Until SetDefault is called it writes JSON to
// standard output at INFO.
const Logger& Default();
void SetDefault(Logger logger);

// Builds one record line without writing it (exposed for tests).
std::string FormatRecord(std::chrono::system_clock::time_point when, Level level, std::string_view msg,
                         const std::vector<Attr>& attrs);

}  // namespace quarn::log
