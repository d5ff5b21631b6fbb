#include "internal/platform/log/log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

namespace quarn::log {
namespace {

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

void appendValue(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendJSONString(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += fmt::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isfinite(x)) out += fmt::format("{}", x);
          else AppendJSONString(out, std::isnan(x) ? "NaN" : (x > 0 ? "+Inf" : "-Inf"));
        } else {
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

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    if (seq == "\xE2\x80\xA8") out += "\\u2028";
    else if (seq == "\xE2\x80\xA9") out += "\\u2029";
    else out += seq;
    i += n;
  }
  out += '"';
}

std::string FormatRecord(std::chrono::system_clock::time_point when, Level level, std::string_view msg,
                         const std::vector<Attr>& attrs) {
  std::string out;
  out.reserve(96 + msg.size());
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(when);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when - secs).count();
  out += "{\"time\":\"";
  out += fmt::format("{:%FT%T}.{:03d}Z", secs, millis);
  out += "\",\"level\":\"";
  out += levelName(level);
  out += "\",\"msg\":";
  AppendJSONString(out, msg);
  for (const auto& a : attrs) {
    out += ',';
    AppendJSONString(out, a.key);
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
  retired.push_back(h.logger);
  h.logger = std::make_shared<const Logger>(std::move(logger));
}

}  // namespace quarn::log
