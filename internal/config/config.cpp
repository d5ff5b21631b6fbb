#include "internal/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <toml++/toml.h>

#include "internal/engines/table.h"
#include "internal/config/duration.h"
#include "internal/util/text.h"
#include "internal/util/url_safety.h"

namespace quarn::config {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// A configuration file is small; this only stops a wrong path (a device,
// a huge log) from being read without end.
constexpr std::size_t kMaxFileBytes = 16 << 20;

nanoseconds DurationOr(const std::string& text, nanoseconds fallback) {
  auto d = ParseDuration(text);
  if (!d || *d <= nanoseconds::zero()) return fallback;
  return *d;
}

// ---- reading the file --------------------------------------------------

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(fmt::format("read {}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
      ::close(fd);
      return Fail(fmt::format("read {}: file is larger than {} bytes", path, kMaxFileBytes));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// ---- decoding onto the record --------------------------------------------

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The node under `key`: the exact name first, then the same name in
// another letter case.
const toml::node* Lookup(const toml::table& table, std::string_view key) {
  if (const toml::node* n = table.get(key)) return n;
  for (const auto& [k, v] : table) {
    if (AsciiEqualFold(k.str(), key)) return &v;
  }
  return nullptr;
}

std::string_view TypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    default: return "none";
  }
}

std::unexpected<Error> TypeError(const toml::node& n, std::string_view key, std::string_view want) {
  return Fail(fmt::format("line {}: {}: incompatible types: TOML value has type {}; the setting needs {}",
                          n.source().begin.line, key, TypeName(n), want));
}

// Decodes the keys of one table. Each Read* leaves the field alone when the
// key is absent.
class TableReader {
 public:
  TableReader(const toml::table* table, std::string prefix) : table_(table), prefix_(std::move(prefix)) {}

  Result<void> Int(std::string_view key, std::int64_t& out) const {
    const toml::node* n = Find(key);
    if (!n) return {};
    if (!n->is_integer()) return TypeError(*n, Name(key), "an integer");
    out = n->as_integer()->get();
    return {};
  }

  Result<void> Text(std::string_view key, std::string& out) const {
    const toml::node* n = Find(key);
    if (!n) return {};
    if (!n->is_string()) return TypeError(*n, Name(key), "a string");
    out = n->as_string()->get();
    return {};
  }

  Result<void> List(std::string_view key, std::vector<std::string>& out) const {
    const toml::node* n = Find(key);
    if (!n) return {};
    if (!n->is_array()) return TypeError(*n, Name(key), "an array of strings");
    std::vector<std::string> items;
    for (const toml::node& item : *n->as_array()) {
      if (!item.is_string()) return TypeError(item, Name(key), "an array of strings");
      items.push_back(item.as_string()->get());
    }
    out = std::move(items);
    return {};
  }

  // The sub-table under `key`; a reader over nothing when it is absent.
  Result<TableReader> Table(std::string_view key) const {
    const toml::node* n = Find(key);
    if (!n) return TableReader(nullptr, Name(key));
    if (!n->is_table()) return TypeError(*n, Name(key), "a table");
    return TableReader(n->as_table(), Name(key));
  }

 private:
  const toml::node* Find(std::string_view key) const { return table_ ? Lookup(*table_, key) : nullptr; }
  std::string Name(std::string_view key) const {
    return prefix_.empty() ? std::string(key) : prefix_ + "." + std::string(key);
  }

  const toml::table* table_;
  std::string prefix_;
};

#define QUARN_TRY(expr)                                 \
  do {                                                  \
    if (auto _r = (expr); !_r) return std::unexpected(_r.error()); \
  } while (0)

#define QUARN_TABLE(var, parent, key)      \
  auto var##_r = (parent).Table(key);      \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  const TableReader& var = *var##_r

struct EndpointField {
  std::string_view key;
  std::string EndpointsConfig::*field;
};

constexpr EndpointField kEndpointFields[] = {
    {"google", &EndpointsConfig::google},
    {"bing", &EndpointsConfig::bing},
    {"duckduckgo", &EndpointsConfig::duckduckgo},
    {"duckduckgo_lite", &EndpointsConfig::duckduckgo_lite},
    {"brave", &EndpointsConfig::brave},
    {"brave_api", &EndpointsConfig::brave_api},
    {"qwant_api", &EndpointsConfig::qwant_api},
    {"qwant_lite", &EndpointsConfig::qwant_lite},
    {"wikipedia", &EndpointsConfig::wikipedia},
    {"arxiv", &EndpointsConfig::arxiv},
    {"crossref", &EndpointsConfig::crossref},
    {"github", &EndpointsConfig::github},
    {"reddit", &EndpointsConfig::reddit},
    {"youtube_api", &EndpointsConfig::youtube_api},
    {"youtube", &EndpointsConfig::youtube},
    {"favicon", &EndpointsConfig::favicon},
};

Result<void> Decode(const toml::table& root, Config& cfg) {
  const TableReader top(&root, "");

  QUARN_TABLE(server, top, "server");
  QUARN_TRY(server.Int("port", cfg.Server.Port));
  QUARN_TRY(server.Text("http_timeout", cfg.Server.HTTPTimeout));
  QUARN_TRY(server.Text("base_url", cfg.Server.BaseURL));
  QUARN_TRY(server.Text("source_url", cfg.Server.SourceURL));

  QUARN_TABLE(upstream, top, "upstream");
  QUARN_TRY(upstream.Text("url", cfg.Upstream.URL));

  QUARN_TABLE(engines, top, "engines");
  QUARN_TRY(engines.List("local_ported", cfg.Engines.LocalPorted));
  QUARN_TABLE(brave, engines, "brave");
  QUARN_TRY(brave.Text("api_key", cfg.Engines.Brave.APIKey));
  QUARN_TRY(brave.Text("access_token", cfg.Engines.Brave.AccessToken));
  QUARN_TABLE(qwant, engines, "qwant");
  QUARN_TRY(qwant.Text("category", cfg.Engines.Qwant.Category));
  QUARN_TRY(qwant.Int("results_per_page", cfg.Engines.Qwant.ResultsPerPage));
  QUARN_TABLE(youtube, engines, "youtube");
  QUARN_TRY(youtube.Text("api_key", cfg.Engines.YouTube.APIKey));

  QUARN_TABLE(cache, top, "cache");
  QUARN_TRY(cache.Text("address", cfg.Cache.Address));
  QUARN_TRY(cache.Text("password", cfg.Cache.Password));
  QUARN_TRY(cache.Int("db", cfg.Cache.DB));
  QUARN_TRY(cache.Text("default_ttl", cfg.Cache.DefaultTTL));

  QUARN_TABLE(cors, top, "cors");
  QUARN_TRY(cors.List("allowed_origins", cfg.CORS.AllowedOrigins));
  QUARN_TRY(cors.List("allowed_methods", cfg.CORS.AllowedMethods));
  QUARN_TRY(cors.List("allowed_headers", cfg.CORS.AllowedHeaders));
  QUARN_TRY(cors.List("exposed_headers", cfg.CORS.ExposedHeaders));
  QUARN_TRY(cors.Int("max_age", cfg.CORS.MaxAge));

  QUARN_TABLE(rate, top, "rate_limit");
  QUARN_TRY(rate.Int("requests", cfg.RateLimit.Requests));
  QUARN_TRY(rate.Text("window", cfg.RateLimit.Window));
  QUARN_TRY(rate.Text("cleanup_interval", cfg.RateLimit.CleanupInterval));
  QUARN_TRY(rate.List("trusted_proxies", cfg.RateLimit.TrustedProxies));

  QUARN_TABLE(global, top, "global_rate_limit");
  QUARN_TRY(global.Int("requests", cfg.GlobalRateLimit.Requests));
  QUARN_TRY(global.Text("window", cfg.GlobalRateLimit.Window));

  QUARN_TABLE(burst, top, "burst_rate_limit");
  QUARN_TRY(burst.Int("burst", cfg.BurstRateLimit.Burst));
  QUARN_TRY(burst.Text("burst_window", cfg.BurstRateLimit.BurstWindow));
  QUARN_TRY(burst.Int("sustained", cfg.BurstRateLimit.Sustained));
  QUARN_TRY(burst.Text("sustained_window", cfg.BurstRateLimit.SustainedWindow));

  QUARN_TABLE(endpoints, top, "endpoints");
  for (const EndpointField& f : kEndpointFields) {
    QUARN_TRY(endpoints.Text(f.key, cfg.Endpoints.*f.field));
  }
  return {};
}

Result<void> DecodeFile(const std::string& path, Config& cfg) {
  auto text = ReadFile(path);
  if (!text) return std::unexpected(text.error());
  toml::table root;
  try {
    root = toml::parse(*text, std::string_view(path));
  } catch (const toml::parse_error& e) {
    return Fail(fmt::format("line {}, column {}: {}", e.source().begin.line, e.source().begin.column,
                            e.description()));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return Decode(root, cfg);
}

// ---- environment ---------------------------------------------------------

// The variable's value, or nothing when it is unset or empty.
const char* EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

void EnvText(const char* name, std::string& field) {
  if (const char* v = EnvValue(name)) field = v;
}

// A decimal integer read from the start of the text: blanks other than
// line breaks skipped, an optional sign, then the longest run of digits;
// whatever follows is ignored. No digit, or a value outside 64 bits, keeps
// the earlier value.
void EnvInt(const char* name, std::int64_t& field) {
  const char* v = EnvValue(name);
  if (!v) return;
  std::string_view s(v);
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\v' || s[0] == '\f')) s.remove_prefix(1);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  std::size_t digits = 0;
  for (; digits < s.size() && s[digits] >= '0' && s[digits] <= '9'; ++digits) {
    const auto d = static_cast<std::uint64_t>(s[digits] - '0');
    if (magnitude > (kLimit - d) / 10) return;
    magnitude = magnitude * 10 + d;
  }
  if (digits == 0) return;
  if (negative) {
    field = static_cast<std::int64_t>(0 - magnitude);
  } else {
    if (magnitude > kLimit - 1) return;
    field = static_cast<std::int64_t>(magnitude);
  }
}

std::string EndpointEnvName(std::string_view key) {
  std::string name = "QUARN_ENDPOINT_";
  for (char c : key) name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return name;
}

void StripTrailingSlash(std::string& s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
}

}  // namespace

std::vector<std::string> DefaultLocalPorted() {
  return {engines::kDefaultLocalEngines.begin(), engines::kDefaultLocalEngines.end()};
}

std::string EndpointsConfig::WikipediaURL(std::string_view lang) const {
  std::string out;
  std::string_view rest = wikipedia;
  for (std::size_t at; (at = rest.find("{lang}")) != std::string_view::npos;) {
    out.append(rest.substr(0, at));
    out.append(lang);
    rest.remove_prefix(at + 6);
  }
  out.append(rest);
  return out;
}

nanoseconds Config::HTTPTimeout() const { return DurationOr(Server.HTTPTimeout, 10s); }
nanoseconds Config::CacheTTL() const { return DurationOr(Cache.DefaultTTL, 5min); }
nanoseconds Config::RateLimitWindow() const { return DurationOr(RateLimit.Window, 1min); }
nanoseconds Config::RateLimitCleanupInterval() const { return DurationOr(RateLimit.CleanupInterval, 5min); }
nanoseconds Config::GlobalRateLimitWindow() const { return DurationOr(GlobalRateLimit.Window, 1min); }
nanoseconds Config::BurstWindow() const { return DurationOr(BurstRateLimit.BurstWindow, 5s); }
nanoseconds Config::SustainedWindow() const { return DurationOr(BurstRateLimit.SustainedWindow, 1min); }

std::string Config::LocalPortedCSV() const {
  std::string out;
  for (const std::string& name : Engines.LocalPorted) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

Config defaultConfig() { return Config{}; }

std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = util::TrimSpace(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

void applyEnvOverrides(Config& cfg) {
  EnvInt("PORT", cfg.Server.Port);
  EnvText("HTTP_TIMEOUT", cfg.Server.HTTPTimeout);
  EnvText("UPSTREAM_SEARXNG_URL", cfg.Upstream.URL);
  if (const char* v = EnvValue("LOCAL_PORTED_ENGINES")) {
    auto names = splitCSV(v);
    if (!names.empty()) cfg.Engines.LocalPorted = std::move(names);
  }
  EnvText("BRAVE_API_KEY", cfg.Engines.Brave.APIKey);
  EnvText("BRAVE_ACCESS_TOKEN", cfg.Engines.Brave.AccessToken);
  EnvText("YOUTUBE_API_KEY", cfg.Engines.YouTube.APIKey);
  EnvText("VALKEY_ADDRESS", cfg.Cache.Address);
  EnvText("VALKEY_PASSWORD", cfg.Cache.Password);
  EnvInt("VALKEY_DB", cfg.Cache.DB);
  EnvText("VALKEY_CACHE_TTL", cfg.Cache.DefaultTTL);
  if (const char* v = EnvValue("CORS_ALLOWED_ORIGINS")) cfg.CORS.AllowedOrigins = splitCSV(v);
  EnvInt("RATE_LIMIT_REQUESTS", cfg.RateLimit.Requests);
  EnvText("RATE_LIMIT_WINDOW", cfg.RateLimit.Window);
  EnvText("RATE_LIMIT_CLEANUP_INTERVAL", cfg.RateLimit.CleanupInterval);
  EnvInt("GLOBAL_RATE_LIMIT_REQUESTS", cfg.GlobalRateLimit.Requests);
  EnvText("GLOBAL_RATE_LIMIT_WINDOW", cfg.GlobalRateLimit.Window);
  EnvInt("BURST_RATE_LIMIT_BURST", cfg.BurstRateLimit.Burst);
  EnvText("BURST_RATE_LIMIT_BURST_WINDOW", cfg.BurstRateLimit.BurstWindow);
  EnvInt("BURST_RATE_LIMIT_SUSTAINED", cfg.BurstRateLimit.Sustained);
  EnvText("BURST_RATE_LIMIT_SUSTAINED_WINDOW", cfg.BurstRateLimit.SustainedWindow);
  for (const EndpointField& f : kEndpointFields) {
    EnvText(EndpointEnvName(f.key).c_str(), cfg.Endpoints.*f.field);
  }
  EnvText("BASE_URL", cfg.Server.BaseURL);
}

Result<void> validateConfig(const Config& cfg) {
  if (!cfg.Server.BaseURL.empty()) {
    if (auto r = util::ValidatePublicURL(cfg.Server.BaseURL); !r) return Wrap(r.error(), "server.base_url");
  }
  if (!cfg.Server.SourceURL.empty()) {
    if (auto r = util::ValidatePublicURL(cfg.Server.SourceURL); !r) {
      return Wrap(r.error(), "server.source_url");
    }
  }
  if (!cfg.Upstream.URL.empty()) {
    if (auto r = util::SafeURLScheme(cfg.Upstream.URL); !r) return Wrap(r.error(), "upstream.url");
  }
  for (const EndpointField& f : kEndpointFields) {
    // The edition placeholder is not a host character; check a real form.
    std::string value = cfg.Endpoints.*f.field;
    if (f.field == &EndpointsConfig::wikipedia) value = cfg.Endpoints.WikipediaURL("en");
    if (auto r = util::SafeURLScheme(value); !r) return Wrap(r.error(), fmt::format("endpoints.{}", f.key));
  }
  return {};
}

Result<Config> Load(const std::string& path) {
  Config cfg = defaultConfig();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (auto r = DecodeFile(path, cfg); !r) return Wrap(r.error(), fmt::format("parse config {}", path));
  }
  applyEnvOverrides(cfg);
  for (const EndpointField& f : kEndpointFields) StripTrailingSlash(cfg.Endpoints.*f.field);
  if (auto r = validateConfig(cfg); !r) return Wrap(r.error(), "invalid configuration");
  return cfg;
}

}  // namespace quarn::config
