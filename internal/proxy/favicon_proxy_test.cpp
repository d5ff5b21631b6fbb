/*
 * Runs two favicon proxies against one loopback favicon service and one Redis server, and checks
 * what the two share, how long it is kept and what a failure leaves behind. The ask helper builds
 * a bare GET request and drives Serve to its end, so each call yields a finished response. The
 * order of the requests matters, because the fake's request count runs on through the whole test.
 */
#include "internal/proxy/favicon_proxy.h"

#include <gtest/gtest.h>

#include "tests/support/fake_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/run_coroutine.h"

namespace quarn::proxy {
namespace {

using testsupport::FakeResponse;
using testsupport::FakeServer;

http::ResponseWriter ask(const FaviconProxy& proxy, const std::string& path) {
  return testsupport::RunCoroutine([&]() -> boost::asio::awaitable<http::ResponseWriter> {
    http::Request r;
    r.method = "GET";
    r.path = r.raw_path = r.target = path;
    http::ResponseWriter w;
    co_await proxy.Serve(w, r);
    co_return w;
  }());
}

// With a cache configured the icons live in Valkey for a day, so every
// process sharing it asks the favicon service once per host.
TEST(FaviconProxy, KeepsIconsInTheCacheForADay) {
  auto started = testsupport::RedisServer::Start();
  ASSERT_TRUE(started) << started.error().message();
  auto& redis = *started;
  FakeServer service;
  // The six-byte signature marks the format; the zero bytes after it show that binary content
  // comes back from the store uncut.
  const std::string icon = std::string("GIF89a") + std::string(20, '\0');
  FakeResponse answer = FakeResponse::Text(200, icon, "image/gif");
  service.route("/s2/favicons", answer);

  cache::Config cc;
  cc.Address = redis->address();
  FaviconSettings settings;
  settings.endpoint = service.origin();
  settings.cache = cache::New(cc);
  ASSERT_TRUE(settings.cache.Enabled());
  FaviconProxy first(settings), second(settings);

  auto w = ask(first, "/favicon/example.org");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.header().get("Content-Type"), "image/gif");
  EXPECT_EQ(w.body(), icon);
  EXPECT_EQ(ask(second, "/favicon/example.org").body(), icon);
  EXPECT_EQ(service.requestsFor("/s2/favicons").size(), 1u);
  auto ttl = redis->Call({"TTL", "quarn:favicon:example.org"});
  ASSERT_TRUE(ttl);
  // TTL counts down from 86400, so a few minutes may pass between storing and checking.
  EXPECT_GT(std::stoi(ttl->text), 86000);
  EXPECT_LE(std::stoi(ttl->text), 86400);

  // Failures are not kept: the next request asks again.
  service.route("/s2/favicons", FakeResponse::Text(500, "down"));
  EXPECT_EQ(ask(first, "/favicon/other.example").status(), 404);
  EXPECT_EQ(ask(first, "/favicon/other.example").status(), 404);
  // One request for example.org plus two for other.example.
  EXPECT_EQ(service.requestsFor("/s2/favicons").size(), 3u);
}

}  // namespace
}  // namespace quarn::proxy
