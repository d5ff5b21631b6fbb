/*
 * Holds the settings table as constant data and hands out a read-only view of it. Each row joins a
 * dotted path and an environment variable, which is empty where there is no override, to a small
 * function that picks one field out of whatever Config it is given. The rows hold no Config and no
 * values, so the same table serves any instance. The explicit "auto&" return type matters: without
 * it the function would return a copy and would not convert to the pointer type the row builders
 * take. A field of the wrong type for its builder likewise fails to compile.
 */
#include "internal/config/keys.h"

namespace quarn::config {
namespace {

// The order of the rows is the order of the checks (validateConfig reports
// the first failing key), so keep server first and the endpoints last.
// clang-format off
constexpr Key kKeys[] = {
    Integer("server.port", "PORT", [](Config& c) -> auto& { return c.Server.Port; }),
    Text("server.http_timeout", "HTTP_TIMEOUT", [](Config& c) -> auto& { return c.Server.HTTPTimeout; }),
    Text("server.base_url", "BASE_URL", [](Config& c) -> auto& { return c.Server.BaseURL; }, Check::kPublicURL),
    Text("server.source_url", "", [](Config& c) -> auto& { return c.Server.SourceURL; }, Check::kPublicURL),
    Text("server.secret_key", "SECRET_KEY", [](Config& c) -> auto& { return c.Server.SecretKey; }),

    Text("privacy.favicons", "", [](Config& c) -> auto& { return c.Privacy.Favicons; }, Check::kFaviconMode),
    Bool("privacy.proxy_images", "PROXY_IMAGES", [](Config& c) -> auto& { return c.Privacy.ProxyImages; }),
    Bool("privacy.proxy_allow_loopback", "", [](Config& c) -> auto& { return c.Privacy.ProxyAllowLoopback; }),

    Bool("search.fold_duplicates", "SEARCH_FOLD_DUPLICATES", [](Config& c) -> auto& { return c.Search.FoldDuplicates; }),

    Text("upstream.url", "UPSTREAM_SEARXNG_URL", [](Config& c) -> auto& { return c.Upstream.URL; }, Check::kWebURL),

    Names("engines.local_ported", "LOCAL_PORTED_ENGINES", [](Config& c) -> auto& { return c.Engines.LocalPorted; }),
    Text("engines.brave.api_key", "BRAVE_API_KEY", [](Config& c) -> auto& { return c.Engines.Brave.APIKey; }),
    Text("engines.brave.access_token", "BRAVE_ACCESS_TOKEN",
         [](Config& c) -> auto& { return c.Engines.Brave.AccessToken; }),
    Text("engines.qwant.category", "", [](Config& c) -> auto& { return c.Engines.Qwant.Category; }),
    Integer("engines.qwant.results_per_page", "", [](Config& c) -> auto& { return c.Engines.Qwant.ResultsPerPage; }),
    Text("engines.youtube.api_key", "YOUTUBE_API_KEY", [](Config& c) -> auto& { return c.Engines.YouTube.APIKey; }),
    Bool("engines.suspend_blocked", "ENGINES_SUSPEND_BLOCKED", [](Config& c) -> auto& { return c.Engines.SuspendBlocked; }),
    Text("engines.suspend_time", "ENGINES_SUSPEND_TIME", [](Config& c) -> auto& { return c.Engines.SuspendTime; }),
    Text("engines.max_suspend_time", "ENGINES_MAX_SUSPEND_TIME",
         [](Config& c) -> auto& { return c.Engines.MaxSuspendTime; }),

    Text("search.deadline", "SEARCH_DEADLINE", [](Config& c) -> auto& { return c.Search.Deadline; }),

    List("outgoing.proxies", "OUTGOING_PROXIES", [](Config& c) -> auto& { return c.Outgoing.Proxies; }),

    Bool("metrics.enabled", "METRICS_ENABLED", [](Config& c) -> auto& { return c.Metrics.Enabled; }),
    Text("metrics.token", "METRICS_TOKEN", [](Config& c) -> auto& { return c.Metrics.Token; }),

    Text("cache.address", "VALKEY_ADDRESS", [](Config& c) -> auto& { return c.Cache.Address; }),
    List("cache.sentinels", "VALKEY_SENTINELS", [](Config& c) -> auto& { return c.Cache.Sentinels; }),
    Text("cache.master_name", "VALKEY_MASTER_NAME", [](Config& c) -> auto& { return c.Cache.MasterName; }),
    Text("cache.password", "VALKEY_PASSWORD", [](Config& c) -> auto& { return c.Cache.Password; }),
    Integer("cache.db", "VALKEY_DB", [](Config& c) -> auto& { return c.Cache.DB; }),
    Text("cache.default_ttl", "VALKEY_CACHE_TTL", [](Config& c) -> auto& { return c.Cache.DefaultTTL; }),
    Bool("cache.search_lock", "VALKEY_SEARCH_LOCK", [](Config& c) -> auto& { return c.Cache.SearchLock; }),

    List("cors.allowed_origins", "CORS_ALLOWED_ORIGINS", [](Config& c) -> auto& { return c.CORS.AllowedOrigins; }),
    List("cors.allowed_methods", "", [](Config& c) -> auto& { return c.CORS.AllowedMethods; }),
    List("cors.allowed_headers", "", [](Config& c) -> auto& { return c.CORS.AllowedHeaders; }),
    List("cors.exposed_headers", "", [](Config& c) -> auto& { return c.CORS.ExposedHeaders; }),
    Integer("cors.max_age", "", [](Config& c) -> auto& { return c.CORS.MaxAge; }),

    Integer("rate_limit.requests", "RATE_LIMIT_REQUESTS", [](Config& c) -> auto& { return c.RateLimit.Requests; }),
    Text("rate_limit.window", "RATE_LIMIT_WINDOW", [](Config& c) -> auto& { return c.RateLimit.Window; }),
    Text("rate_limit.cleanup_interval", "RATE_LIMIT_CLEANUP_INTERVAL",
         [](Config& c) -> auto& { return c.RateLimit.CleanupInterval; }),
    List("rate_limit.trusted_proxies", "", [](Config& c) -> auto& { return c.RateLimit.TrustedProxies; }),
    Bool("rate_limit.shared", "RATE_LIMIT_SHARED", [](Config& c) -> auto& { return c.RateLimit.Shared; }),

    Integer("global_rate_limit.requests", "GLOBAL_RATE_LIMIT_REQUESTS",
            [](Config& c) -> auto& { return c.GlobalRateLimit.Requests; }),
    Text("global_rate_limit.window", "GLOBAL_RATE_LIMIT_WINDOW",
         [](Config& c) -> auto& { return c.GlobalRateLimit.Window; }),

    Integer("burst_rate_limit.burst", "BURST_RATE_LIMIT_BURST", [](Config& c) -> auto& { return c.BurstRateLimit.Burst; }),
    Text("burst_rate_limit.burst_window", "BURST_RATE_LIMIT_BURST_WINDOW",
         [](Config& c) -> auto& { return c.BurstRateLimit.BurstWindow; }),
    Integer("burst_rate_limit.sustained", "BURST_RATE_LIMIT_SUSTAINED",
            [](Config& c) -> auto& { return c.BurstRateLimit.Sustained; }),
    Text("burst_rate_limit.sustained_window", "BURST_RATE_LIMIT_SUSTAINED_WINDOW",
         [](Config& c) -> auto& { return c.BurstRateLimit.SustainedWindow; }),

    Bool("ui.progressive", "UI_PROGRESSIVE", [](Config& c) -> auto& { return c.UI.Progressive; }),
    Bool("api.require_key", "API_REQUIRE_KEY", [](Config& c) -> auto& { return c.API.RequireKey; }),

    Text("endpoints.google", "QUARN_ENDPOINT_GOOGLE", [](Config& c) -> auto& { return c.Endpoints.google; },
         Check::kEndpoint),
    Text("endpoints.bing", "QUARN_ENDPOINT_BING", [](Config& c) -> auto& { return c.Endpoints.bing; },
         Check::kEndpoint),
    Text("endpoints.duckduckgo", "QUARN_ENDPOINT_DUCKDUCKGO", [](Config& c) -> auto& { return c.Endpoints.duckduckgo; },
         Check::kEndpoint),
    Text("endpoints.duckduckgo_lite", "QUARN_ENDPOINT_DUCKDUCKGO_LITE",
         [](Config& c) -> auto& { return c.Endpoints.duckduckgo_lite; }, Check::kEndpoint),
    Text("endpoints.brave", "QUARN_ENDPOINT_BRAVE", [](Config& c) -> auto& { return c.Endpoints.brave; },
         Check::kEndpoint),
    Text("endpoints.brave_api", "QUARN_ENDPOINT_BRAVE_API", [](Config& c) -> auto& { return c.Endpoints.brave_api; },
         Check::kEndpoint),
    Text("endpoints.qwant_api", "QUARN_ENDPOINT_QWANT_API", [](Config& c) -> auto& { return c.Endpoints.qwant_api; },
         Check::kEndpoint),
    Text("endpoints.qwant_lite", "QUARN_ENDPOINT_QWANT_LITE", [](Config& c) -> auto& { return c.Endpoints.qwant_lite; },
         Check::kEndpoint),
    Text("endpoints.wikipedia", "QUARN_ENDPOINT_WIKIPEDIA", [](Config& c) -> auto& { return c.Endpoints.wikipedia; },
         Check::kEditionEndpoint),
    Text("endpoints.arxiv", "QUARN_ENDPOINT_ARXIV", [](Config& c) -> auto& { return c.Endpoints.arxiv; },
         Check::kEndpoint),
    Text("endpoints.crossref", "QUARN_ENDPOINT_CROSSREF", [](Config& c) -> auto& { return c.Endpoints.crossref; },
         Check::kEndpoint),
    Text("endpoints.github", "QUARN_ENDPOINT_GITHUB", [](Config& c) -> auto& { return c.Endpoints.github; },
         Check::kEndpoint),
    Text("endpoints.reddit", "QUARN_ENDPOINT_REDDIT", [](Config& c) -> auto& { return c.Endpoints.reddit; },
         Check::kEndpoint),
    Text("endpoints.youtube_api", "QUARN_ENDPOINT_YOUTUBE_API",
         [](Config& c) -> auto& { return c.Endpoints.youtube_api; }, Check::kEndpoint),
    Text("endpoints.youtube", "QUARN_ENDPOINT_YOUTUBE", [](Config& c) -> auto& { return c.Endpoints.youtube; },
         Check::kEndpoint),
    Text("endpoints.favicon", "QUARN_ENDPOINT_FAVICON", [](Config& c) -> auto& { return c.Endpoints.favicon; },
         Check::kEndpoint),
};
// clang-format on

}  // namespace

// The span takes its length from the array, so a new row is included with no count to update.
// Nothing is copied: the view points at static storage and stays valid for the whole run, as do
// the path and variable names, which are string literals. Callers cannot change the rows, but
// calling a row's field function with a Config gives a writable reference into that Config. That
// function sits in a variant, so a caller has to pick the alternative that fits the row's kind;
// kList and kNames share the same one.
std::span<const Key> Keys() { return kKeys; }

}  // namespace quarn::config
