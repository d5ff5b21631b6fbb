// The configuration of the whole service: one record filled in three
// layers, later ones winning (built-in defaults, the TOML file, environment
// variables), validated once by Load and then read without locking for the
// life of the process.
//
// A default-constructed Config holds the built-in defaults; keys.cpp names
// the TOML key and the environment variable of every field. Durations are
// kept as duration text ("10s", "1h30m") and converted only by the
// accessors, which never return zero or less: an empty, unreadable, zero
// or negative text gives the accessor's fallback.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace quarn::config {

struct ServerConfig {
  std::int64_t Port = 8080;
  std::string HTTPTimeout = "10s";
  std::string BaseURL;
  std::string SourceURL;
  // Key of the image proxy's signatures; empty: a random key made at
  // start-up (signed addresses then last until the process ends).
  std::string SecretKey;
};

// What result pages load from other sites.
struct PrivacyConfig {
  // Result favicons: "proxy" (fetched by this service and served from
  // "/favicon/<host>"), "direct" (the favicon service, sent the host only)
  // or "off".
  std::string Favicons = "proxy";
  // Thumbnails and image-grid pictures through "/image_proxy".
  bool ProxyImages = false;
  // For tests only: lets both proxies fetch from loopback addresses.
  bool ProxyAllowLoopback = false;
};

// How results are put together.
struct UIConfig {
  // ui.progressive, UI_PROGRESSIVE: send the results page in parts as the
  // engines answer instead of all at once when the slowest has.
  bool Progressive = false;
};

struct UpstreamConfig {
  std::string URL;
};

struct BraveConfig {
  std::string APIKey;
  std::string AccessToken;
};

struct QwantConfig {
  std::string Category = "web-lite";
  std::int64_t ResultsPerPage = 10;
};

struct YouTubeConfig {
  std::string APIKey;
};

// The documented default of engines.local_ported: the engines that run
// inside the process unless a request says otherwise, in catalogue order.
// Every name is a row of the engine table, which checks this list at
// compile time (internal/engines/table.h).
inline constexpr std::array<std::string_view, 11> kDefaultLocalPorted = {
    "wikipedia", "arxiv",  "crossref", "braveapi", "qwant",  "duckduckgo",
    "github",    "reddit", "bing",     "google",   "youtube"};

// kDefaultLocalPorted as the field holds it.
std::vector<std::string> DefaultLocalPorted();

struct EnginesConfig {
  std::vector<std::string> LocalPorted = DefaultLocalPorted();
  BraveConfig Brave;
  QwantConfig Qwant;
  YouTubeConfig YouTube;
  // engines.suspend_blocked, ENGINES_SUSPEND_BLOCKED: skip an engine for a
  // while after it answered with a block (403, 429, a CAPTCHA page).
  bool SuspendBlocked = false;
  std::string SuspendTime = "60s";    // engines.suspend_time, ENGINES_SUSPEND_TIME
  std::string MaxSuspendTime = "1h";  // engines.max_suspend_time, ENGINES_MAX_SUSPEND_TIME
  // engines.<name>.proxies: an engine's own proxy list, replacing
  // outgoing.proxies for it (an empty list means direct connections).
  std::map<std::string, std::vector<std::string>> Proxies;
};

struct CacheConfig {
  std::string Address;                 // host:port
  std::vector<std::string> Sentinels;  // host:port each; when set, Address is not used
  std::string MasterName;
  std::string Password;
  std::int64_t DB = 0;
  std::string DefaultTTL = "5m";
  bool SearchLock = false;  // replicas wait for an identical search another one runs
};

struct CORSConfig {
  std::vector<std::string> AllowedOrigins;
  std::vector<std::string> AllowedMethods;
  std::vector<std::string> AllowedHeaders;
  std::vector<std::string> ExposedHeaders;
  std::int64_t MaxAge = 0;  // seconds
};

struct RateLimitConfig {
  std::int64_t Requests = 0;
  std::string Window = "1m";
  std::string CleanupInterval = "5m";
  std::vector<std::string> TrustedProxies;  // networks
  bool Shared = false;
};

struct GlobalRateLimitConfig {
  std::int64_t Requests = 0;
  std::string Window;
};

struct BurstRateLimitConfig {
  std::int64_t Burst = 0;
  std::string BurstWindow;
  std::int64_t Sustained = 0;
  std::string SustainedWindow;
};

struct SearchConfig {
  std::string Deadline;  // search.deadline, SEARCH_DEADLINE; empty: none
  // Fold rows of different engines for the same link and rank by score.
  bool FoldDuplicates = false;
};

struct OutgoingConfig {
  // outgoing.proxies, OUTGOING_PROXIES (comma list): proxy URLs taken in
  // turn for outside requests; empty: direct connections.
  std::vector<std::string> Proxies;
};

struct MetricsConfig {
  bool Enabled = false;  // metrics.enabled, METRICS_ENABLED
  std::string Token;     // metrics.token, METRICS_TOKEN; empty: no token needed
};

// Base addresses of the outside services, table [endpoints]. Field names
// are the TOML keys. Each value is scheme, host, optional port and optional
// path prefix without a trailing slash; callers append their own path and
// query. Overridable by QUARN_ENDPOINT_<KEY> (key in upper case).
struct EndpointsConfig {
  std::string google = "https://www.google.com";
  std::string bing = "https://www.bing.com";
  std::string duckduckgo = "https://duckduckgo.com";
  std::string duckduckgo_lite = "https://lite.duckduckgo.com";
  std::string brave = "https://search.brave.com";
  std::string brave_api = "https://api.search.brave.com";
  std::string qwant_api = "https://api.qwant.com";
  std::string qwant_lite = "https://lite.qwant.com";
  // "{lang}" stands for the edition code; see WikipediaURL.
  std::string wikipedia = "https://{lang}.wikipedia.org";
  std::string arxiv = "https://export.arxiv.org";
  std::string crossref = "https://api.crossref.org";
  std::string github = "https://api.github.com";
  std::string reddit = "https://www.reddit.com";
  std::string youtube_api = "https://www.googleapis.com";
  std::string youtube = "https://www.youtube.com";
  std::string favicon = "https://www.google.com";

  // `wikipedia` with every "{lang}" replaced by `lang`.
  [[nodiscard]] std::string WikipediaURL(std::string_view lang) const;
};

// One API key: an entry of [[api.keys]] or of API_KEYS ("name:key").
struct APIKeyConfig {
  std::string Name;
  std::string Key;
  std::int64_t Requests = 0;  // the per-client limiter's allowance when not positive
  std::string Window;         // duration text; the per-client limiter's window when empty or unreadable

  // The window, or zero when the text is empty, unreadable, zero or negative.
  [[nodiscard]] std::chrono::nanoseconds WindowDuration() const;
};

struct APIConfig {
  bool RequireKey = false;
  std::vector<APIKeyConfig> Keys;  // [[api.keys]], then those of API_KEYS
};

struct Config {
  ServerConfig Server;
  UpstreamConfig Upstream;
  EnginesConfig Engines;
  CacheConfig Cache;
  CORSConfig CORS;
  RateLimitConfig RateLimit;
  GlobalRateLimitConfig GlobalRateLimit;
  BurstRateLimitConfig BurstRateLimit;
  EndpointsConfig Endpoints;
  UIConfig UI;
  APIConfig API;
  SearchConfig Search;
  OutgoingConfig Outgoing;
  MetricsConfig Metrics;
  PrivacyConfig Privacy;

  // Duration accessors: the field's duration, or the fallback named when
  // the text is empty, unreadable, zero or negative.
  [[nodiscard]] std::chrono::nanoseconds HTTPTimeout() const;               // 10s
  [[nodiscard]] std::chrono::nanoseconds CacheTTL() const;                  // 5m
  [[nodiscard]] std::chrono::nanoseconds RateLimitWindow() const;           // 1m
  [[nodiscard]] std::chrono::nanoseconds RateLimitCleanupInterval() const;  // 5m
  [[nodiscard]] std::chrono::nanoseconds GlobalRateLimitWindow() const;     // 1m
  [[nodiscard]] std::chrono::nanoseconds BurstWindow() const;               // 5s
  [[nodiscard]] std::chrono::nanoseconds SustainedWindow() const;           // 1m
  [[nodiscard]] std::chrono::nanoseconds SuspendTime() const;               // 60s
  // Never below SuspendTime.
  [[nodiscard]] std::chrono::nanoseconds MaxSuspendTime() const;  // 1h
  // The search deadline; none when the text is empty, unreadable, zero or
  // negative.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> SearchDeadline() const;
  // The proxy list of engine `name`: its own when configured, else
  // outgoing.proxies.
  [[nodiscard]] const std::vector<std::string>& ProxiesFor(std::string_view name) const;

  // Engines.LocalPorted joined by single commas, no blanks.
  [[nodiscard]] std::string LocalPortedCSV() const;
};

// Defaults, then the TOML file at `path` (skipped when the file system has
// no status for it), then the environment, then validation. Errors:
// "parse config <path>: <decoder error>" and "invalid configuration: <check>".
[[nodiscard]] Result<Config> Load(const std::string& path);

// The steps of Load, in order, for start-up and tests.
[[nodiscard]] Config defaultConfig();
void applyEnvOverrides(Config& cfg);
// Adds the keys of API_KEYS, a comma list of name:key pairs; an entry
// without a name or a key fails with a message naming the variable.
[[nodiscard]] Result<void> applyEnvAPIKeys(Config& cfg);
// The first failing check, prefixed with its key ("server.base_url: ...").
[[nodiscard]] Result<void> validateConfig(const Config& cfg);

}  // namespace quarn::config
