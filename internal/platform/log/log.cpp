/*
 * Turns a log call into one line of JSON and hands it to the logger's sink. Both log overloads
 * check the level first, then stamp the current time and let FormatRecord build the line, with
 * strings escaped by the JSON writer. A mutex-guarded holder keeps the process-wide logger that
 * Default returns and SetDefault replaces.
 */
#include "internal/platform/log/log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

#include "internal/platform/json/writer.h"

namespace quarn::log {
namespace {

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only by a Level cast from a number that matches no enumerator, which is labelled INFO.
  return "INFO";
}

void appendString(std::string& out, std::string_view s) { json::AppendString(out, s, json::InvalidUTF8::kReplace); }

void appendValue(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          appendString(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += fmt::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no literal for infinities or NaN, so they go out as quoted strings and the
          // line still parses.
          if (std::isfinite(x)) out += fmt::format("{}", x);
          else appendString(out, std::isnan(x) ? "NaN" : (x > 0 ? "+Inf" : "-Inf"));
        } else {
          // The one alternative left is nanoseconds, written as a bare count.
          out += fmt::to_string(x.count());
        }
      },
      v);
}

struct DefaultHolder {
  std::mutex mu;
  std::shared_ptr<const Logger> logger = std::make_shared<const Logger>();
};

DefaultHolder& holder() {
  static DefaultHolder h;
  return h;
}

}  // namespace

std::string FormatRecord(std::chrono::system_clock::time_point when, Level level, std::string_view msg,
                         const std::vector<Attr>& attrs) {
  std::string out;
  out.reserve(96 + msg.size());
  // Whole seconds and the remainder are split so that %T prints no fraction of its own: 12.345678
  // s after the epoch gives 12 and 345, the finer digits cut off.
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(when);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when - secs).count();
  out += "{\"time\":\"";
  out += fmt::format("{:%FT%T}.{:03d}Z", secs, millis);
  out += "\",\"level\":\"";
  out += levelName(level);
  out += "\",\"msg\":";
  appendString(out, msg);
  // Keys are not checked for duplicates: an attribute named "msg" adds a second "msg" member.
  for (const auto& a : attrs) {
    out += ',';
    appendString(out, a.key);
    out += ':';
    appendValue(out, a.value);
  }
  out += "}\n";
  return out;
}

Logger::Logger()
    : Logger(
          [](std::string_view line) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
          },
          Level::Info) {}

Logger::Logger(Sink sink, Level min_level) : sink_(std::move(sink)), min_level_(min_level) {}

void Logger::log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!enabled(level)) return;
  sink_(FormatRecord(std::chrono::system_clock::now(), level, msg, std::vector<Attr>(attrs)));
}

void Logger::log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const {
  if (!enabled(level)) return;
  // The sink runs on the calling thread with no lock held here, so a sink shared between threads
  // must do its own locking.
  sink_(FormatRecord(std::chrono::system_clock::now(), level, msg, attrs));
}

const Logger& Default() {
  auto& h = holder();
  std::lock_guard lock(h.mu);
  // Loggers are never torn down before the process ends, so handing out a
  // reference to the current one is safe even if SetDefault runs later:
  // replaced loggers are kept alive below.
  return *h.logger;
}

void SetDefault(Logger logger) {
  auto& h = holder();
  static std::vector<std::shared_ptr<const Logger>> retired;
  std::lock_guard lock(h.mu);
  // Keeps the outgoing logger owned before the pointer is overwritten; otherwise references
  // already returned by Default would dangle. The list grows by one with each call and is guarded
  // by the same mutex.
  retired.push_back(h.logger);
  h.logger = std::make_shared<const Logger>(std::move(logger));
}

}  // namespace quarn::log
