// The assembled handler chain served on a loopback port and spoken to over
// sockets: the route table, the router rules, the static files, the plain
// error answers, the protection layers in their order, and the start line.
// Every outside address of the configuration points at a local fake.
#include "cmd/quarn/assembly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "internal/platform/http/server.h"
#include "internal/platform/json/reader.h"
#include "tests/support/fake_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/net.h"
#include "tests/support/redis_server.h"

namespace quarn::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::FakeResponse;
using testsupport::FakeServer;
using testsupport::HTTPResponse;

// A configuration whose every outside address is `fake`.
config::Config LoopbackConfig(const FakeServer& fake) {
  // Starts from the configuration's own defaults, so each test states only the settings it depends
  // on.
  config::Config cfg;
  auto& e = cfg.Endpoints;
  // The list holds pointers into cfg, so the assignment writes straight into the endpoint fields.
  // An endpoint added to the configuration has to be listed here too, or it keeps its default
  // address.
  for (std::string* field :
       {&e.google, &e.bing, &e.duckduckgo, &e.duckduckgo_lite, &e.brave, &e.brave_api, &e.qwant_api, &e.qwant_lite,
        &e.arxiv, &e.crossref, &e.github, &e.reddit, &e.youtube_api, &e.youtube, &e.favicon})
    *field = fake.origin();
  // The language becomes the first path segment: a lookup in English reaches the fake as
  // /en/w/api.php, the path the autocompleter test registers.
  e.wikipedia = fake.origin() + "/{lang}";
  // Out of the way of tests that send many requests; the layer tests set
  // their own allowance.
  cfg.RateLimit.Requests = 10000;
  return cfg;
}

// The chain of Assemble, served by the real server on 127.0.0.1.
class Served {
 public:
  // Assembles the chain, binds the port, and only then starts the thread. Because listen() has
  // returned before any test sends, port_ is known and no request has to wait for the thread to
  // come up.
  explicit Served(const config::Config& cfg) {
    auto chain = Assemble(cfg, captured_.logger(log::Level::Info));
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow. The streamed message is evaluated only when the check fails, so error() is not
    // called on a result that holds a value.
    EXPECT_TRUE(chain) << chain.error().message();
    http::ServerOptions o;
    o.host = "127.0.0.1";
    o.threads = 2;
    server_ = std::make_unique<http::Server>(std::move(*chain), o);
    auto port = server_->listen();
    EXPECT_TRUE(port) << port.error().message();
    port_ = port.value_or(0);
    // run() blocks until stop() is called, so it needs its own thread. The lambda captures this,
    // so the object must stay at one address while the thread runs; its thread member already
    // makes it impossible to copy.
    thread_ = std::thread([this] { (void)server_->run(); });
  }
  // The order matters: stop() makes run() return, and join() waits for that. Joining first would
  // wait forever, and destroying a thread that is still joinable would terminate the process.
  ~Served() {
    server_->stop();
    thread_.join();
  }

  // Writes the request by hand, so odd targets such as //healthz or /a/../search go out exactly as
  // given, with no client library to normalise them. Each call opens its own connection.
  // extraHeaders is pasted in as is, so every header in it must end with its own \r\n.
  HTTPResponse send(std::string method, std::string target, std::string extraHeaders = "", std::string body = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: quarn.test\r\nConnection: close\r\n" + extraHeaders;
    if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    // Starts as an error because a default-constructed Result would count as a success with an
    // empty response.
    Result<HTTPResponse> resp = std::unexpected(Error("not sent"));
    // Variables declared in an if condition stay in scope through the else branches, so conn is
    // still open when the last branch reads the answer.
    if (auto conn = testsupport::Conn::Dial(port_); !conn) {
      resp = std::unexpected(conn.error());
    } else if (auto sent = conn->send(req); !sent) {
      resp = std::unexpected(sent.error());
    } else {
      // An answer to HEAD may announce a length but carries no body. Without the flag the reader
      // could wait for bytes that never come.
      resp = conn->readResponse(10s, method == "HEAD");
    }
    EXPECT_TRUE(resp) << method << " " << target << ": " << resp.error().message();
    // A failed exchange is already recorded as a test failure above; the empty response lets the
    // caller carry on with its remaining checks.
    return resp.value_or(HTTPResponse{});
  }
  HTTPResponse get(std::string target, std::string extraHeaders = "") {
    return send("GET", std::move(target), std::move(extraHeaders));
  }
  std::string log() { return captured_.text(); }

 private:
  // Declared first and so destroyed last: the server and its handlers, which log into it, are gone
  // before the capture is.
  testsupport::LogCapture captured_;
  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The marker keeps an absent header apart from one sent with an empty value, and lets both be
// compared as plain strings.
std::string Header(const HTTPResponse& r, std::string_view name) { return r.header(name).value_or("<none>"); }

class AssemblyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Everything the fake has not been told about is unknown.
    fake_.fallback(FakeResponse::Text(404, "no such fixture"));
  }
  // The test framework builds a new fixture for each test, so recorded requests and routes do not
  // carry over from one test to another.
  FakeServer fake_;
};

TEST_F(AssemblyTest, RouteTable) {
  fake_.route("/autocompleter", FakeResponse::Json(R"(["ca",["cats","cars"]])"));
  auto cfg = LoopbackConfig(fake_);
  // The added slash is deliberate: the fake records /autocompleter only if the slash is dropped
  // before the path is joined.
  cfg.Upstream.URL = fake_.origin() + "/";
  cfg.Server.SourceURL = "https://src.example/quarn";
  Served s(cfg);

  struct Case {
    std::string method, target;
    int status;
    std::string contentType;  // "" when none may be sent
    // A lone "=" demands an empty body, while "" accepts any body, since every string contains the
    // empty string.
    std::string body;         // a part of the body; "=text" for the whole body
    std::string location = "";
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "home-container"},
      {"HEAD", "/", 200, "text/html; charset=utf-8", "=", ""},
      {"POST", "/", 200, "text/html; charset=utf-8", "home-container"},
      {"GET", "/index.html", 404, "text/plain; charset=utf-8", "=404 page not found\n"},
      {"GET", "/search/", 404, "text/plain; charset=utf-8", "=404 page not found\n"},
      {"GET", "/healthz/", 404, "text/plain; charset=utf-8", "=404 page not found\n"},
      {"GET", "/search", 302, "text/html; charset=utf-8", "", "/"},
      {"GET", "/search?q=&format=json", 400, "text/plain; charset=utf-8", "=missing required parameter: q\n"},
      {"GET", "/search?q=x&format=json&pageno=0", 400, "text/plain; charset=utf-8", "=invalid parameter: pageno\n"},
      {"GET", "/preferences", 200, "text/html; charset=utf-8", "preferences-container"},
      {"POST", "/preferences", 302, "", "", "/preferences"},
      {"GET", "/healthz", 200, "text/plain; charset=utf-8", "=OK"},
      {"PUT", "/healthz", 200, "text/plain; charset=utf-8", "=OK"},
      {"GET", "/autocompleter?q=ca", 200, "application/json; charset=utf-8", "=[\"cats\",\"cars\"]\n"},
      {"GET", "/autocompleter?q=%20", 400, "", "="},
      {"GET", "/opensearch.xml", 200, "application/opensearchdescription+xml; charset=utf-8", "<ShortName>quarn"},
      {"GET", "/config", 200, "application/json; charset=utf-8", "\"instance_name\":\"quarn\""},
      {"GET", "/config/", 404, "text/plain; charset=utf-8", "=404 page not found\n"},
      {"GET", "/?q=x&format=json", 308, "text/html; charset=utf-8", "", "/search?q=x&format=json"},
      // Router rules: the prefix without its slash, unclean paths with their
      // query, and an escaped slash that keeps a path out of the prefix.
      {"GET", "/static", 301, "text/html; charset=utf-8", "", "/static/"},
      {"GET", "/a/../search?q=x&format=json", 301, "text/html; charset=utf-8", "", "/search?q=x&format=json"},
      {"GET", "//healthz", 301, "text/html; charset=utf-8", "", "/healthz"},
      {"GET", "/static/./css/quarn.css", 301, "text/html; charset=utf-8", "", "/static/css/quarn.css"},
      {"GET", "/static%2Fcss/quarn.css", 404, "text/plain; charset=utf-8", "=404 page not found\n"},
      // The static tree.
      {"GET", "/static/", 200, "text/html; charset=utf-8", "<a href=\"css/\">css/</a>"},
      {"GET", "/static/css/quarn.css", 200, "text/css; charset=utf-8", "--accent"},
      {"GET", "/static/js/settings.js", 200, "text/javascript; charset=utf-8", "quarn_prefs"},
      {"GET", "/static/img/favicon.svg", 200, "image/svg+xml", "<svg"},
      {"GET", "/static/img/nope.svg", 404, "text/plain; charset=utf-8", "=404 page not found\n"},
      {"GET", "/static/css/index.html", 301, "text/html; charset=utf-8", "", "./"},
  };
  for (const auto& c : cases) {
    // Names the failing row, because all rows share the same check lines.
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = s.send(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Header(r, "Content-Type"), c.contentType.empty() ? "<none>" : c.contentType);
    // For "=OK" the body must equal OK exactly; for "=" alone substr(1) is empty, which is how the
    // HEAD row checks that no body follows.
    if (c.body.starts_with("=")) {
      EXPECT_EQ(r.body, c.body.substr(1));
    } else {
      EXPECT_THAT(r.body, HasSubstr(c.body));
    }
    // Rows without a location leave the header unchecked; they do not claim that it is absent.
    if (!c.location.empty()) {
      EXPECT_EQ(Header(r, "Location"), c.location);
    }
    // Every routed answer carries the security headers.
    EXPECT_EQ(Header(r, "X-Frame-Options"), "DENY");
    EXPECT_THAT(Header(r, "Content-Security-Policy"), StartsWith("default-src 'self'; "));
    EXPECT_EQ(Header(r, "Last-Modified"), "<none>");
  }
  // The footer links the configured source address.
  EXPECT_THAT(s.get("/").body, HasSubstr("https://src.example/quarn"));
  // The upstream instance was asked without the trailing slash.
  ASSERT_EQ(fake_.requestsFor("/autocompleter").size(), 1u);
  // The table asks for suggestions twice, but the blank query %20 is answered with 400 before
  // anything is sent on, so the one recorded request is the one for "ca".
  EXPECT_EQ(fake_.requestsFor("/autocompleter")[0].query, "q=ca");
  EXPECT_TRUE(fake_.requestsFor("/w/api.php").empty());
}

TEST_F(AssemblyTest, StaticFilesHonourRangesAndConditions) {
  Served s(LoopbackConfig(fake_));
  auto full = s.get("/static/img/favicon.svg");
  ASSERT_EQ(full.status, 200);
  std::string etag = Header(full, "ETag");
  ASSERT_NE(etag, "<none>");
  EXPECT_EQ(s.get("/static/img/favicon.svg", "If-None-Match: " + etag + "\r\n").status, 304);
  // Both ends of a byte range are inclusive, so 0-3 asks for four bytes, matching substr(0, 4)
  // below.
  auto part = s.get("/static/img/favicon.svg", "Range: bytes=0-3\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, full.body.substr(0, 4));
  // Found files may be kept for a day; a missing one is not cached.
  EXPECT_EQ(Header(full, "Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(Header(part, "Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(Header(s.get("/static/img/favicon.svg", "If-None-Match: " + etag + "\r\n"), "Cache-Control"),
            "public, max-age=86400");
  EXPECT_EQ(Header(s.get("/static/img/none.png"), "Cache-Control"), "<none>");
}

TEST_F(AssemblyTest, AssetsAreNotCountedPerClient) {
  auto cfg = LoopbackConfig(fake_);
  // The loop sends 30 requests, far above either limit, so a single counted asset route would fail
  // it. Afterwards two pages use up the allowance of 2 and the third is refused. That third page
  // is still within the burst of 3, so the refusal comes from the per-client limit.
  cfg.RateLimit.Requests = 2;
  cfg.BurstRateLimit.Burst = 3;
  cfg.BurstRateLimit.Sustained = 3;
  Served s(cfg);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(s.get("/static/css/quarn.css").status, 200) << i;
    ASSERT_EQ(s.get("/healthz").status, 200) << i;
    ASSERT_EQ(s.get("/opensearch.xml").status, 200) << i;
  }
  EXPECT_EQ(s.get("/").status, 200);
  EXPECT_EQ(s.get("/preferences").status, 200);
  EXPECT_EQ(s.get("/").status, 429);
}

TEST_F(AssemblyTest, WikipediaAutocompleterWithoutUpstream) {
  // The answer is an array of arrays: the typed text, then the titles, then two lists that are not
  // used. Only the titles come back to the client.
  fake_.route("/en/w/api.php", FakeResponse::Json(R"(["foo",["Foo","Foo Fighters"],["",""],["",""]])"));
  Served s(LoopbackConfig(fake_));
  auto r = s.get("/autocompleter?q=foo+f");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[\"Foo\",\"Foo Fighters\"]\n");
  ASSERT_EQ(fake_.requestsFor("/en/w/api.php").size(), 1u);
  EXPECT_EQ(fake_.requestsFor("/en/w/api.php")[0].query,
            "action=opensearch&format=json&formatversion=2&limit=10&namespace=0&search=foo+f");
  // The instance description names the source.
  const std::string description = s.get("/config").body;
  EXPECT_THAT(description, HasSubstr("\"autocomplete\":\"wikipedia\""));
  // Without an upstream instance every engine runs here, so every one is on.
  EXPECT_THAT(description, ::testing::Not(HasSubstr("\"enabled\":false")));
  EXPECT_THAT(description, HasSubstr("\"name\":\"bing_images\",\"categories\":[\"images\"],\"enabled\":true"));
}

TEST_F(AssemblyTest, FaviconAddressComesFromTheEndpoints) {
  // Results come from the upstream fake; the page points their icons at the
  // configured favicon service.
  fake_.route("/search", FakeResponse::Json(R"({"query":"q","number_of_results":1,"results":[
      {"url":"https://site.example/a","title":"A","content":"c","engine":"bing"}]})"));
  auto cfg = LoopbackConfig(fake_);
  cfg.Engines.LocalPorted = {"github"};
  cfg.Upstream.URL = fake_.origin();
  cfg.Endpoints.favicon = "https://icons.example";
  {
    // The inner block stops and joins this server before the setting changes and the second one
    // starts.
    Served s(cfg);
    auto page = s.get("/search?q=q&format=html");
    EXPECT_EQ(page.status, 200);
    // By default the page points at a path on this host, so the browser is never told the address
    // of the icon service.
    EXPECT_THAT(page.body, HasSubstr("src=\"/favicon/site.example\""));
    EXPECT_THAT(page.body, ::testing::Not(HasSubstr("icons.example")));
  }
  cfg.Privacy.Favicons = "direct";
  Served s(cfg);
  auto page = s.get("/search?q=q&format=html");
  EXPECT_EQ(page.status, 200);
  // The ampersand appears as &amp; because the address is written into an HTML attribute.
  EXPECT_THAT(page.body, HasSubstr("https://icons.example/s2/favicons?domain=site.example&amp;sz=32"));
  // Without the proxy there is no favicon route.
  EXPECT_EQ(s.get("/favicon/site.example").status, 404);
}

// The layers in the order a request meets them: burst, global, per-client,
// CORS, security headers. Each pair of requests shows one layer outside the
// next: the second request is refused by the outer one.
TEST_F(AssemblyTest, ProtectionLayersInTheirOrder) {
  const std::vector<std::string> layerHeaders = {"X-Frame-Options", "Content-Security-Policy",
                                                 "Access-Control-Allow-Origin"};
  {
    auto cfg = LoopbackConfig(fake_);
    // The first request uses up both the burst of 1 and the global allowance of 1. A second one
    // would get 503 if the global layer came first; 429 with the burst reason shows that it does
    // not.
    cfg.BurstRateLimit.Burst = 1;
    cfg.BurstRateLimit.Sustained = 10;
    cfg.GlobalRateLimit.Requests = 1;
    Served s(cfg);
    EXPECT_EQ(s.get("/").status, 200);
    auto r = s.get("/");
    EXPECT_EQ(r.status, 429) << "burst before global";
    EXPECT_EQ(Header(r, "X-RateLimit-Reason"), "burst limit exceeded");
    for (const auto& h : layerHeaders) EXPECT_EQ(Header(r, h), "<none>") << h;
  }
  {
    // Again one request exhausts two limits at once, and the status tells them apart: 503 belongs
    // to the global layer, 429 to the per-client one.
    auto cfg = LoopbackConfig(fake_);
    cfg.GlobalRateLimit.Requests = 1;
    cfg.RateLimit.Requests = 1;
    Served s(cfg);
    EXPECT_EQ(s.get("/").status, 200);
    auto r = s.get("/");
    EXPECT_EQ(r.status, 503) << "global before per-client";
    EXPECT_EQ(r.body, "503 Service Unavailable — global rate limit exceeded\n");
    for (const auto& h : layerHeaders) EXPECT_EQ(Header(r, h), "<none>") << h;
  }
  {
    auto cfg = LoopbackConfig(fake_);
    cfg.RateLimit.Requests = 1;
    cfg.CORS.AllowedOrigins = {"*"};
    Served s(cfg);
    // The CORS layer answers OPTIONS itself with 204. The second one gets 429 instead, so
    // preflight requests count against the client's allowance too.
    EXPECT_EQ(s.send("OPTIONS", "/search").status, 204);
    auto r = s.send("OPTIONS", "/search");
    EXPECT_EQ(r.status, 429) << "per-client before CORS";
    EXPECT_EQ(r.body, "429 Too Many Requests\n");
    EXPECT_EQ(Header(r, "Retry-After"), "60");
    for (const auto& h : layerHeaders) EXPECT_EQ(Header(r, h), "<none>") << h;
  }
  {
    auto cfg = LoopbackConfig(fake_);
    cfg.CORS.AllowedOrigins = {"https://app.example"};
    cfg.CORS.MaxAge = 7200;
    Served s(cfg);
    auto pre = s.send("OPTIONS", "/search", "Origin: https://app.example\r\n");
    EXPECT_EQ(pre.status, 204) << "CORS before security headers and the router";
    EXPECT_EQ(Header(pre, "Access-Control-Allow-Origin"), "https://app.example");
    EXPECT_EQ(Header(pre, "Access-Control-Max-Age"), "7200");
    // The preflight is answered before the inner layers run, so it lacks their headers; the routed
    // request below passes through both layers and carries both sets.
    EXPECT_EQ(Header(pre, "X-Frame-Options"), "<none>");
    auto routed = s.get("/healthz", "Origin: https://app.example\r\n");
    EXPECT_EQ(Header(routed, "Access-Control-Allow-Origin"), "https://app.example");
    EXPECT_EQ(Header(routed, "X-Frame-Options"), "DENY");
  }
}

TEST_F(AssemblyTest, StartLine) {
  struct Case {
    bool withCache;
    std::int64_t rateLimit;
    std::string want;
  } cases[] = {
      {false, 0, R"("msg":"quarn starting","addr":":8080","cache":false,"rate_limit":false})"},
      {true, 7, R"("msg":"quarn starting","addr":":8080","cache":true,"rate_limit":true})"},
  };
  // Lives outside the loop so that the cache server outlasts the service that connects to it in
  // the same pass.
  std::unique_ptr<testsupport::RedisServer> redis;
  for (const auto& c : cases) {
    auto cfg = LoopbackConfig(fake_);
    cfg.RateLimit.Requests = c.rateLimit;
    if (c.withCache) {
      auto started = testsupport::RedisServer::Start();
      ASSERT_TRUE(started) << started.error().message();
      redis = std::move(*started);
      cfg.Cache.Address = redis->address();
    }
    // The start line is logged during assembly, so it can be read as soon as the constructor
    // returns, without sending a request. Its addr shows the configured port, not the loopback
    // port this server is bound to.
    Served s(cfg);
    // The expected text ends with the closing brace, so it also pins rate_limit as the last field
    // of the record.
    EXPECT_THAT(s.log(), HasSubstr(c.want));
  }
}

}  // namespace
}  // namespace quarn::cmd
