#include "cmd/quarn/assembly.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "internal/autocomplete/service.h"
#include "internal/cache/cache.h"
#include "internal/cache/valkey_client.h"
#include "internal/contracts/output_format.h"
#include "internal/health/suspensions.h"
#include "internal/search/planner.h"
#include "internal/httpapi/handler.h"
#include "internal/middleware/api_keys.h"
#include "internal/metrics/metrics.h"
#include "internal/metrics/routes.h"
#include "internal/middleware/asset_exemption.h"
#include "internal/middleware/burst_rate_limit.h"
#include "internal/middleware/cors.h"
#include "internal/middleware/global_rate_limit.h"
#include "internal/middleware/rate_limit.h"
#include "internal/middleware/security_headers.h"
#include "internal/middleware/shared_counters.h"
#include "internal/platform/http/cache_control.h"
#include "internal/platform/http/client.h"
#include "internal/platform/http/file_server.h"
#include "internal/platform/http/router.h"
#include "internal/proxy/favicon_proxy.h"
#include "internal/proxy/image_proxy.h"
#include "internal/proxy/route.h"
#include "internal/proxy/url_signer.h"
#include "internal/search/form.h"
#include "internal/search/request_parser.h"
#include "internal/search/service.h"
#include "internal/views/render.h"
#include "internal/views/static_files.h"

// g++ 12 pairs the coroutine frames' class-specific operator delete with
// the aligned_alloc inside Asio's operator new and warns about a mismatch
// that is not there (fixed in g++ 13).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quarn::cmd {
namespace {

// The protection layers' settings records, filled from the configuration.
middleware::CORSConfig corsSettings(const config::Config& cfg) {
  middleware::CORSConfig c;
  c.AllowedOrigins = cfg.CORS.AllowedOrigins;
  c.AllowedMethods = cfg.CORS.AllowedMethods;
  c.AllowedHeaders = cfg.CORS.AllowedHeaders;
  c.ExposedHeaders = cfg.CORS.ExposedHeaders;
  c.MaxAge = cfg.CORS.MaxAge;
  return c;
}

middleware::RateLimitConfig rateLimitSettings(const config::Config& cfg) {
  middleware::RateLimitConfig c;
  c.Requests = cfg.RateLimit.Requests;
  c.Window = cfg.RateLimitWindow();
  c.CleanupInterval = cfg.RateLimitCleanupInterval();
  c.TrustedProxies = cfg.RateLimit.TrustedProxies;
  return c;
}

middleware::GlobalRateLimitConfig globalRateLimitSettings(const config::Config& cfg) {
  middleware::GlobalRateLimitConfig c;
  c.Requests = cfg.GlobalRateLimit.Requests;
  c.Window = cfg.GlobalRateLimitWindow();
  return c;
}

middleware::BurstRateLimitConfig burstRateLimitSettings(const config::Config& cfg) {
  middleware::BurstRateLimitConfig c;
  c.Burst = cfg.BurstRateLimit.Burst;
  c.BurstWindow = cfg.BurstWindow();
  c.Sustained = cfg.BurstRateLimit.Sustained;
  c.SustainedWindow = cfg.SustainedWindow();
  return c;
}

// One search through the service, counted when there are figures to keep.
boost::asio::awaitable<Result<contracts::SearchResponse>> countedSearch(
    std::shared_ptr<const search::Service> svc, std::shared_ptr<metrics::Metrics> figures, const http::Context& ctx,
    contracts::SearchRequest req, std::shared_ptr<const search::SearchObserver> observer, search::SearchTrace* trace) {
  const std::string format = req.Format.str();
  search::SearchTrace own;
  if (trace == nullptr) trace = &own;
  auto resp = co_await svc->Search(ctx, std::move(req), std::move(observer), trace);
  if (figures) figures->recordSearch(format, *trace);
  co_return resp;
}

// One format=json search through the service, counted like countedSearch.
boost::asio::awaitable<Result<std::string>> countedSearchJSON(std::shared_ptr<const search::Service> svc,
                                                              std::shared_ptr<metrics::Metrics> figures,
                                                              const http::Context& ctx, contracts::SearchRequest req,
                                                              search::SearchTrace* trace) {
  const std::string format = req.Format.str();
  search::SearchTrace own;
  if (trace == nullptr) trace = &own;
  auto body = co_await svc->SearchJSON(ctx, std::move(req), trace);
  if (figures) figures->recordSearch(format, *trace);
  co_return body;
}

// The limiters' counters in the cache server, when they are to be shared
// and there is a server; null (local counting) otherwise.
std::shared_ptr<const middleware::SharedCounters> sharedCounters(const config::Config& cfg,
                                                                 const cache::Config& cacheCfg,
                                                                 const log::Logger& logger) {
  if (!cfg.RateLimit.Shared) return nullptr;
  if (cacheCfg.Address.empty()) {
    logger.warn("rate_limit.shared is set but no cache server is configured; rate limits are counted locally");
    return nullptr;
  }
  // A client of their own: a slow limiter call ends its connection, which
  // must not fail the cache's commands in flight.
  auto client = std::make_shared<cache::ValkeyClient>(cache::ClientOptions(cacheCfg));
  return std::make_shared<const middleware::SharedCounters>(std::move(client), logger);
}

std::shared_ptr<const middleware::APIKeys> apiKeys(const config::Config& cfg, const log::Logger& logger) {
  if (cfg.API.RequireKey && cfg.API.Keys.empty())
    logger.warn("api.require_key is set but no API key is configured; data searches are refused");
  if (cfg.API.Keys.empty()) return nullptr;
  std::vector<middleware::APIKey> keys;
  for (const auto& k : cfg.API.Keys) keys.push_back({k.Name, k.Key, k.Requests, k.WindowDuration()});
  return std::make_shared<const middleware::APIKeys>(std::move(keys));
}

// Searches answered as data (JSON, CSV, RSS), however the format was chosen.
bool wantsData(const http::Request& r) {
  if (r.path != "/search") return false;
  return search::ChooseFormat(r, search::ReadForm(r)) != contracts::kFormatHTML;
}

// Every configured proxy must be one the client can use; the texts never
// repeat the address, which may hold a password.
Result<void> checkProxies(const config::Config& cfg) {
  for (std::size_t i = 0; i < cfg.Outgoing.Proxies.size(); ++i) {
    if (auto p = http::ParseProxy(cfg.Outgoing.Proxies[i]); !p)
      return Wrap(p.error(), fmt::format("outgoing.proxies[{}]", i));
  }
  for (const auto& [engine, list] : cfg.Engines.Proxies) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (auto p = http::ParseProxy(list[i]); !p)
        return Wrap(p.error(), fmt::format("engines.{}.proxies[{}]", engine, i));
    }
  }
  return {};
}

}  // namespace

Result<http::Handler> Assemble(const config::Config& cfgIn, const log::Logger& logger) {
  // The engines keep a pointer to the configuration: the chain owns it.
  auto cfg = std::make_shared<const config::Config>(cfgIn);

  // 1. The result cache; one that cannot reach its server comes back disabled.
  cache::Config cacheCfg;
  cacheCfg.Address = cfg->Cache.Address;
  cacheCfg.Sentinels = cfg->Cache.Sentinels;
  cacheCfg.MasterName = cfg->Cache.MasterName;
  cacheCfg.Password = cfg->Cache.Password;
  cacheCfg.DB = cfg->Cache.DB;
  cacheCfg.DefaultTTL = cfg->CacheTTL();
  cache::Cache resultCache = cache::New(cacheCfg, &logger);

  // 2. The search service with its client, upstream client, planner and engines.
  search::ServiceConfig serviceCfg;
  serviceCfg.UpstreamURL = cfg->Upstream.URL;
  serviceCfg.HTTPTimeout = cfg->HTTPTimeout();
  serviceCfg.Cache = resultCache;
  serviceCfg.SearchLock = cfg->Cache.SearchLock;
  serviceCfg.EnginesConfig = cfg.get();
  serviceCfg.Options.deadline = cfg->SearchDeadline();
  if (cfg->Engines.SuspendBlocked) {
    // Kept beside the result cache when there is a server, so replicas
    // sharing it skip the same engines.
    std::shared_ptr<cache::ValkeyClient> valkey;
    if (!cfg->Cache.Address.empty()) {
      cache::ValkeyOptions o;
      o.address = cfg->Cache.Address;
      o.password = cfg->Cache.Password;
      o.db = cfg->Cache.DB;
      valkey = std::make_shared<cache::ValkeyClient>(std::move(o));
    }
    serviceCfg.Options.suspensions = std::make_shared<const health::Suspensions>(
        health::SuspensionSettings{cfg->SuspendTime(), cfg->MaxSuspendTime()}, std::move(valkey), logger);
  }
  if (auto ok = checkProxies(*cfg); !ok) return std::unexpected(ok.error());
  serviceCfg.Options.foldDuplicates = cfg->Search.FoldDuplicates;
  std::shared_ptr<const search::Service> searchSvc = search::NewService(serviceCfg);
  // A proxy list under a name that is no engine would leave the engine
  // meant by it connecting directly.
  for (const auto& [engine, list] : cfg->Engines.Proxies) {
    if (!searchSvc->localEngines().contains(engine))
      return Fail(fmt::format("engines.{}.proxies: no engine is named {}", engine, engine));
  }

  // 3. The autocompleter.
  auto suggester = std::make_shared<const autocomplete::Service>(autocomplete::NewService(
      cfg->Upstream.URL, cfg->HTTPTimeout(), cfg->Endpoints.WikipediaURL("en"), cfg->Outgoing.Proxies));

  // 4. The handler set, over templates compiled before anything is served.
  // Favicons and pictures of outside hosts, fetched here when so configured.
  const bool faviconProxy = cfg->Privacy.Favicons == "proxy";
  const bool imageProxy = cfg->Privacy.ProxyImages;
  auto signer = std::make_shared<const proxy::URLSigner>(cfg->Server.SecretKey);
  const auto fetchTimeout = std::chrono::ceil<std::chrono::milliseconds>(cfg->HTTPTimeout());

  views::Settings viewSettings;
  viewSettings.favicon_base = cfg->Endpoints.favicon;
  viewSettings.favicons = cfg->Privacy.Favicons;
  if (imageProxy) viewSettings.image_url = [signer](std::string_view u) { return signer->ProxiedURL(u); };
  if (auto ok = views::Init(viewSettings); !ok) return Fail("failed to load templates: " + ok.error().message());
  httpapi::AutocompleteFunc suggest = [suggester](const http::Context& ctx, std::string query) {
    return suggester->Suggestions(ctx, std::move(query));
  };
  // With metrics on, every search is counted from what it did.
  std::shared_ptr<metrics::Metrics> figures;
  if (cfg->Metrics.Enabled) {
    std::vector<std::string> names;
    for (const auto& [name, engine] : searchSvc->localEngines()) names.push_back(name);
    std::sort(names.begin(), names.end());
    figures = std::make_shared<metrics::Metrics>(std::move(names));
  }
  httpapi::SearchFunc runSearch = [searchSvc, figures](const http::Context& ctx, contracts::SearchRequest req,
                                                       search::SearchTrace* trace) {
    return countedSearch(searchSvc, figures, ctx, std::move(req), nullptr, trace);
  };
  httpapi::PageOptions pages;
  pages.progressive = cfg->UI.Progressive;
  // Folding re-ranks the merged rows, so a streamed page cannot send them
  // as each engine answers.
  pages.holdRows = cfg->Search.FoldDuplicates;
  httpapi::ObservedSearchFunc streamed;
  if (pages.progressive) {
    streamed = [searchSvc, figures](const http::Context& ctx, contracts::SearchRequest req,
                                    std::shared_ptr<const search::SearchObserver> observer) {
      return countedSearch(searchSvc, figures, ctx, std::move(req), std::move(observer), nullptr);
    };
  }
  // format=json answers a cache hit with the stored bytes where it can.
  httpapi::SearchJSONFunc runSearchJSON = [searchSvc, figures](const http::Context& ctx, contracts::SearchRequest req,
                                                               search::SearchTrace* trace) {
    return countedSearchJSON(searchSvc, figures, ctx, std::move(req), trace);
  };
  auto handler =
      std::make_shared<const httpapi::Handler>(std::move(runSearch), std::move(suggest), cfg->Server.SourceURL,
                                               std::move(streamed), pages.holdRows, std::move(runSearchJSON));

  httpapi::InstanceInfo info;
  info.autocomplete = std::string(suggester->source());
  info.httpTimeout = cfg->HTTPTimeout();
  // The service's planner was built from the same configuration just now.
  // Without an upstream instance every engine of the catalogue runs here.
  info.localEngines = search::Planner::NewPlannerFromConfig(cfg.get()).PortedSet;
  if (!searchSvc->hasUpstream())
    for (const auto& [name, _] : searchSvc->localEngines()) info.localEngines.insert(name);
  auto configRoute = handler->Config(info);
  if (!configRoute) return Fail("failed to describe the instance: " + configRoute.error().message());

  // 5. The routes.
  using H = httpapi::Handler;
  http::Router router;
  router.handle("/", H::Bind(handler, &H::Index));
  router.handle("/search", H::Bind(handler, &H::Search));
  router.handle("/preferences", H::Bind(handler, &H::Preferences));
  router.handle("/healthz", H::Bind(handler, &H::Healthz));
  router.handle("/autocompleter", H::Bind(handler, &H::Autocompleter));
  router.handle("/opensearch.xml", handler->OpenSearch(cfg->Server.BaseURL));
  router.handle("/config", std::move(*configRoute));
  if (figures) {
    router.handle("/metrics", metrics::MetricsRoute(figures, cfg->Metrics.Token));
    router.handle("/stats", metrics::StatsRoute({figures, serviceCfg.Options.suspensions, cfg->Server.SourceURL},
                                                cfg->Metrics.Token));
  }
  if (faviconProxy) {
    proxy::FaviconSettings fs;
    fs.endpoint = cfg->Endpoints.favicon;
    fs.timeout = fetchTimeout;
    fs.allowLoopback = cfg->Privacy.ProxyAllowLoopback;
    fs.cache = resultCache;
    router.handle("/favicon/", proxy::RouteOf(std::make_shared<const proxy::FaviconProxy>(std::move(fs))));
  }
  if (imageProxy) {
    proxy::ImageProxySettings is;
    is.signer = signer;
    is.timeout = fetchTimeout;
    is.allowLoopback = cfg->Privacy.ProxyAllowLoopback;
    router.handle("/image_proxy", proxy::RouteOf(std::make_shared<const proxy::ImageProxy>(std::move(is))));
  }
  auto staticTree = http::SubTree(views::StaticFS(), "static");
  if (!staticTree) return Fail("failed to load static files: " + staticTree.error().message());
  router.handle("/static/",
                http::WithCacheControl("public, max-age=86400",
                                       http::StripPrefix("/static/", http::FileServer(std::move(*staticTree)))));

  // 6. The protection layers, innermost first; a request meets them in the
  // order burst, global, per-client, API key gate, CORS, security headers,
  // router. The gate sits inside the limiters, so guessed keys are counted.
  auto shared = sharedCounters(*cfg, cacheCfg, logger);
  auto keys = apiKeys(*cfg, logger);
  middleware::APIKeyGateConfig gate;
  gate.RequireKey = cfg->API.RequireKey;
  gate.NeedsKey = wantsData;
  auto perClient = rateLimitSettings(*cfg);
  perClient.Shared = shared;
  perClient.Keys = keys;
  auto global = globalRateLimitSettings(*cfg);
  global.Shared = shared;
  auto burst = burstRateLimitSettings(*cfg);
  burst.Shared = shared;
  burst.Keys = keys;

  http::Handler chain = router.handler();
  // With no picture loaded from elsewhere, pages may only show their own.
  middleware::SecurityHeadersConfig headers;
  if (cfg->Privacy.Favicons != "direct" && imageProxy) headers.ImgSrc = "'self' data:";
  chain = middleware::SecurityHeaders(headers)(std::move(chain));
  chain = middleware::CORS(corsSettings(*cfg))(std::move(chain));
  chain = middleware::APIKeyGate(keys, std::move(gate))(std::move(chain));
  // Assets, the health check and the OpenSearch description are not
  // counted per client; the global limiter still counts every request.
  http::Middleware perClientLayer = middleware::ExceptAssets(middleware::RateLimit(perClient, &logger));
  http::Middleware globalLayer = middleware::GlobalRateLimit(global, &logger);
  http::Middleware burstLayer = middleware::ExceptAssets(middleware::BurstRateLimit(burst, &logger));
  if (figures) {
    perClientLayer = metrics::CountRefusals(std::move(perClientLayer), "client", figures);
    globalLayer = metrics::CountRefusals(std::move(globalLayer), "global", figures);
    burstLayer = metrics::CountRefusals(std::move(burstLayer), "burst", figures);
  }
  chain = perClientLayer(std::move(chain));
  chain = globalLayer(std::move(chain));
  chain = burstLayer(std::move(chain));
  if (figures) {
    metrics::RouteLabels routes({"/search", "/preferences", "/healthz", "/autocompleter", "/opensearch.xml", "/config",
                                 "/metrics", "/stats", "/static"},
                                {"/static/"});
    chain = metrics::CountHTTP(figures, std::move(routes))(std::move(chain));
  }

  // 7. The start line.
  logger.info("quarn starting", {{"addr", fmt::format(":{}", cfg->Server.Port)},
                                 {"cache", resultCache.Enabled()},
                                 {"rate_limit", cfg->RateLimit.Requests > 0}});

  // 8. The chain keeps the configuration alive with everything else.
  return http::Handler(
      [cfg, chain = std::move(chain)](http::ResponseWriter& w, http::Request& r) { return chain(w, r); });
}

}  // namespace quarn::cmd
