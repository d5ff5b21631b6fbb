#include "internal/platform/http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <optional>
#include <thread>

#include "internal/platform/http/curl_loop.h"
#include "tests/support/fake_proxy.h"
#include "tests/support/fake_server.h"
#include "tests/support/net.h"

namespace quarn::http {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::FakeResponse;
using testsupport::FakeServer;
using testsupport::Misbehavior;
using testsupport::RecordedRequest;

// Runs `task` on a fresh loop until it finishes. The loop is bounded so a
// transfer that never ends fails the test instead of hanging it.
template <class T>
T RunLoop(std::function<asio::awaitable<T>()> task) {
  asio::io_context ioc;
  std::optional<T> out;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { out = co_await task(); }, asio::detached);
  ioc.run_for(std::chrono::seconds(30));
  if (!out) ADD_FAILURE() << "loop did not finish";
  return out ? std::move(*out) : T{};
}

Result<ClientResponse> Fetch(const Client& client, ClientRequest req, Context ctx = {}) {
  return RunLoop<Result<ClientResponse>>([&]() -> asio::awaitable<Result<ClientResponse>> {
    auto r = co_await client.Do(std::move(req), ctx);
    co_return r;
  });
}

ClientRequest GetOf(std::string url) {
  ClientRequest req;
  req.url = std::move(url);
  return req;
}

std::string ErrorOf(const Result<ClientResponse>& r) { return r ? std::string("<success>") : r.error().message(); }

TEST(ClientTest, GetSendsHeadersCookiesAndDefaultUserAgent) {
  FakeServer server;
  FakeResponse answer = FakeResponse::Text(200, "hello");
  answer.header.add("X-Answer", "one");
  answer.header.add("X-Answer", "two");
  server.route("/page", answer);
  Client client(ClientOptions{.user_agent = "quarn/0.1"});

  auto req = GetOf(server.url("/page?q=a+b&x=%26"));
  req.header.set("Accept", "*/*");
  req.header.set("Accept-Language", "en");
  req.cookies.emplace_back("CONSENT", "YES+");
  auto r = Fetch(client, req);
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(r->final_url, server.url("/page?q=a+b&x=%26"));
  EXPECT_EQ(r->header.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_THAT(r->header.values("x-answer"), ::testing::ElementsAre("one", "two"));

  RecordedRequest got = server.lastRequest();
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/page?q=a+b&x=%26");
  EXPECT_EQ(got.query, "q=a+b&x=%26");
  EXPECT_EQ(got.header.get("User-Agent"), "quarn/0.1");
  EXPECT_EQ(got.header.get("Accept"), "*/*");
  EXPECT_EQ(got.header.get("Accept-Language"), "en");
  EXPECT_EQ(got.header.get("Cookie"), "CONSENT=YES+");
  EXPECT_THAT(std::string(got.header.get("Accept-Encoding")), HasSubstr("gzip"));
  EXPECT_FALSE(got.header.has("Expect"));

  // A User-Agent of the request replaces the client's.
  auto custom = GetOf(server.url("/page"));
  custom.header.set("User-Agent", "Browser/1.0");
  ASSERT_TRUE(Fetch(client, custom));
  EXPECT_EQ(server.lastRequest().header.get("User-Agent"), "Browser/1.0");
  EXPECT_EQ(server.lastRequest().header.values("User-Agent").size(), 1u);
}

// Records every request's bytes as they arrive, header block and body,
// and answers each with a redirect (for "/hop") or a short page.
class RawRecorder {
 public:
  RawRecorder() {
    auto held = testsupport::HeldPort::Listen();
    if (!held) throw std::runtime_error(held.error().message());
    port_ = held->port();
    listener_.emplace(std::move(*held));
    thread_ = std::thread([this] { serve(); });
  }
  ~RawRecorder() {
    ::shutdown(listener_->fd(), SHUT_RDWR);
    thread_.join();
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(requests_, {});
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept(listener_->fd(), nullptr, nullptr);
      if (fd < 0) return;
      std::string in;
      char buf[4096];
      for (;;) {
        const auto end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
          std::size_t length = 0;
          if (auto at = in.find("Content-Length: "); at != std::string::npos && at < end)
            length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
          if (in.size() >= end + 4 + length) {
            const std::string request = in.substr(0, end + 4 + length);
            in.erase(0, request.size());
            {
              std::lock_guard lock(mu_);
              requests_.push_back(request);
            }
            const std::string answer =
                request.find(" /hop ") != std::string::npos
                    ? "HTTP/1.1 302 Found\r\nLocation: /done\r\nContent-Length: 0\r\n\r\n"
                    : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
            continue;
          }
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
    }
  }

  std::uint16_t port_ = 0;
  std::optional<testsupport::HeldPort> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// Sets an environment variable for as long as it lives.
struct ScopedEnv {
  ScopedEnv(const char* name, const char* value) : name(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name); }
  const char* name;
};

// Sent straight to the server, the default header lines are handed to curl
// among the request's own; a proxy named in the environment makes curl
// write them itself. Every request of every shape goes out as the same
// bytes either way.
TEST(ClientTest, RequestBytesDoNotDependOnWhoWritesTheDefaultLines) {
  RawRecorder server;
  Client client(ClientOptions{.user_agent = "quarn/0.1 (compatible; test)"});
  auto shapes = [&] {
    std::vector<ClientRequest> out;
    out.push_back(GetOf(server.url("/plain?q=a+b")));
    auto headed = GetOf(server.url("/search?q=1&format=json"));
    headed.header.set("Accept", "application/json");
    headed.header.set("X-Subscription-Token", "k");
    headed.header.set("Accept-Language", "en-US,en;q=0.9");
    headed.header.set("X-Blank", "  ");
    headed.cookies.emplace_back("CONSENT", "YES+");
    out.push_back(std::move(headed));
    auto agent = GetOf(server.url("/hop"));
    agent.header.set("user-agent", " Browser/1.0 ");
    agent.header.set("accept", "*/*");
    out.push_back(std::move(agent));
    auto many = GetOf(server.url("/plain?many=1"));
    for (int i = 0; i < 10; ++i) many.header.add(fmt::format("X-Line-{}", i), std::string(20 * i, 'v'));
    out.push_back(std::move(many));
    auto blank_agent = GetOf(server.url("/plain"));
    blank_agent.header.set("User-Agent", " ");
    out.push_back(std::move(blank_agent));
    ClientRequest post;
    post.method = "POST";
    post.url = server.url("/form");
    post.body = "a=1&b=2";
    post.header.set("Content-Type", "application/x-www-form-urlencoded");
    out.push_back(std::move(post));
    ClientRequest head;
    head.method = "HEAD";
    head.url = server.url("/plain");
    out.push_back(std::move(head));
    return out;
  };
  auto send_all = [&] {
    for (auto& req : shapes()) {
      auto r = Fetch(client, std::move(req));
      EXPECT_TRUE(r) << ErrorOf(r);
    }
    return server.take();
  };
  const auto listed = send_all();
  std::vector<std::string> written;
  {
    // Not taken for an http:// address, but it makes the loop leave the
    // default lines to curl.
    ScopedEnv proxy("https_proxy", "http://127.0.0.1:9");
    written = send_all();
  }
  ASSERT_EQ(listed.size(), 8u);
  EXPECT_EQ(listed, written);
  EXPECT_THAT(listed[0], StartsWith("GET /plain?q=a+b HTTP/1.1\r\nHost: "));
  EXPECT_THAT(listed[0], HasSubstr("\r\nUser-Agent: quarn/0.1 (compatible; test)\r\nAccept: */*\r\nAccept-Encoding: "));

  // An address with a fragment is handed to curl as text, the others parsed
  // from a kept beginning: the request line is the same.
  for (const char* target : {"/search?q=a+b&x=%2F", "/search?q=%2E.", "/hop?q=1"}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(Fetch(client, GetOf(server.url(target))));
    ASSERT_TRUE(Fetch(client, GetOf(server.url(target) + "#f")));
    const auto both = server.take();
    ASSERT_EQ(both.size() % 2, 0u);
    const std::vector<std::string> parsed(both.begin(), both.begin() + both.size() / 2);
    EXPECT_THAT(parsed, ::testing::ElementsAreArray(both.begin() + both.size() / 2, both.end()));
    EXPECT_THAT(both[0], StartsWith("GET " + std::string(target) + " HTTP/1.1\r\n"));
  }
}

TEST(ClientTest, FormPostSendsBodyByteForByte) {
  FakeServer server;
  server.route("/search", FakeResponse::Json("{}"));
  Client client;
  ClientRequest req;
  req.method = "POST";
  req.url = server.url("/search");
  req.header.set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  // Long enough that a client asking for 100-continue would pause first.
  req.body = "categories=general&format=json&q=foo+bar%26baz&x=" + std::string(3000, 'y');
  auto r = Fetch(client, req);
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_EQ(r->status, 200);
  auto got = server.lastRequest();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.body, req.body);
  EXPECT_EQ(got.header.get("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(got.header.get("Content-Length"), std::to_string(req.body.size()));
}

TEST(ClientTest, FollowsRedirectsAndReportsTheFinalAddress) {
  FakeServer server;
  server.route("/a", FakeResponse::Redirect("/b", 301));
  FakeResponse b = FakeResponse::Redirect(server.url("/c?x=1"), 302);
  b.header.set("X-Hop", "b");
  server.route("/b", b);
  server.route("/c", FakeResponse::Text(200, "landed"));
  Client client;

  auto r = Fetch(client, GetOf(server.url("/a")));
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "landed");
  EXPECT_EQ(r->final_url, server.url("/c?x=1"));
  EXPECT_FALSE(r->header.has("X-Hop")) << "headers must be those of the last answer";
  EXPECT_EQ(server.requestCount(), 3u);

  // Not following gives the redirect itself.
  auto req = GetOf(server.url("/b"));
  req.follow_redirects = false;
  r = Fetch(client, req);
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header.get("Location"), server.url("/c?x=1"));
  EXPECT_EQ(r->final_url, server.url("/b"));
  EXPECT_EQ(r->redirect_url, server.url("/c?x=1"));
  // A relative target comes back resolved.
  req = GetOf(server.url("/a"));
  req.follow_redirects = false;
  r = Fetch(client, req);
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_EQ(r->redirect_url, server.url("/b"));
}

TEST(ClientTest, AddressRuleIsAskedForEveryConnectionRedirectsIncluded) {
  FakeServer target;
  target.route("/img", FakeResponse::Text(200, "pixels"));
  FakeServer hop;
  hop.route("/go", FakeResponse::Redirect(target.url("/img"), 302));
  Client client;

  std::vector<int> portsAsked;
  auto ruleAllowing = [&](std::uint16_t allowed) {
    return [&portsAsked, allowed](const sockaddr* addr, socklen_t) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
      if (addr->sa_family != AF_INET) return false;
      portsAsked.push_back(ntohs(in->sin_port));
      return ntohs(in->sin_port) == allowed;
    };
  };
  // Twice, so a connection pooled by the first transfer cannot skip the rule.
  for (int round = 0; round < 2; ++round) {
    portsAsked.clear();
    auto req = GetOf(target.url("/img"));
    req.allow_address = ruleAllowing(target.port());
    auto ok = Fetch(client, req);
    ASSERT_TRUE(ok) << ErrorOf(ok);
    EXPECT_EQ(ok->body, "pixels");
    EXPECT_EQ(portsAsked, std::vector<int>{target.port()});
  }
  EXPECT_EQ(target.connectionCount(), 2u);

  // The first hop is allowed, the redirect's target is not.
  auto req = GetOf(hop.url("/go"));
  req.allow_address = ruleAllowing(hop.port());
  auto refused = Fetch(client, req);
  EXPECT_THAT(ErrorOf(refused), HasSubstr("address refused"));
  EXPECT_EQ(target.requestsFor("/img").size(), 2u) << "no request may reach a refused address";
}

TEST(ClientTest, PostRedirectedWith303BecomesGet) {
  FakeServer server;
  server.route("/form", FakeResponse::Redirect("/done", 303));
  server.route("/done", FakeResponse::Text(200, "ok"));
  Client client;
  ClientRequest req;
  req.method = "POST";
  req.url = server.url("/form");
  req.body = "a=1";
  auto r = Fetch(client, req);
  ASSERT_TRUE(r) << ErrorOf(r);
  auto done = server.requestsFor("/done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].method, "GET");
  EXPECT_EQ(done[0].body, "");
}

TEST(ClientTest, RedirectLoopStopsAtTheLimit) {
  FakeServer server;
  server.route("/ping", FakeResponse::Redirect("/pong"));
  server.route("/pong", FakeResponse::Redirect("/ping"));
  Client client(ClientOptions{.max_redirects = 10});
  auto r = Fetch(client, GetOf(server.url("/ping")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "GET " + server.url("/ping") + ": stopped after 10 redirects");
  EXPECT_EQ(server.requestCount(), 11u);
}

TEST(ClientTest, CookieIsNotCarriedToAnotherHost) {
  FakeServer first, second;
  second.route("/land", FakeResponse::Text(200, "there"));
  first.route("/go", FakeResponse::Redirect(second.url("/land")));
  Client client;
  auto req = GetOf(first.url("/go"));
  req.cookies.emplace_back("session", "secret");
  auto r = Fetch(client, req);
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_EQ(r->body, "there");
  EXPECT_EQ(first.lastRequest().header.get("Cookie"), "session=secret");
  EXPECT_FALSE(second.lastRequest().header.has("Cookie"));
}

TEST(ClientTest, RedirectToAnotherSchemeIsRefused) {
  FakeServer server;
  server.route("/file", FakeResponse::Redirect("file:///etc/passwd"));
  Client client;
  auto r = Fetch(client, GetOf(server.url("/file")));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("GET " + server.url("/file") + ": "));
}

TEST(ClientTest, BodyLimits) {
  FakeServer server;
  server.route("/ok", FakeResponse::Text(200, std::string(10000, 'x')));
  server.route("/exact", FakeResponse::Text(200, std::string(4096, 'x')));
  server.route("/created", FakeResponse::Text(201, std::string(10000, 'x')));
  server.route("/error", FakeResponse::Text(503, std::string(10000, 'e')));
  FakeResponse huge;
  huge.generated_body_size = 1ull << 32;  // 4 GiB, never held anywhere
  server.route("/huge", huge);
  FakeResponse endless = FakeResponse::Misbehaving(Misbehavior::EndlessBody);
  server.route("/endless", endless);
  Client client;

  struct Case {
    const char* path;
    std::size_t max_body, max_error_body;
    SuccessStatus rule;
    int status;
    std::size_t kept;
    bool truncated;
  };
  const Case cases[] = {
      {"/ok", 4096, 16, SuccessStatus::Any2xx, 200, 4096, true},
      {"/ok", 20000, 16, SuccessStatus::Any2xx, 200, 10000, false},
      {"/exact", 4096, 16, SuccessStatus::Any2xx, 200, 4096, false},
      {"/created", 4096, 16, SuccessStatus::Any2xx, 201, 4096, true},
      {"/created", 4096, 16, SuccessStatus::Only200, 201, 16, true},
      {"/error", 131072, 4096, SuccessStatus::Any2xx, 503, 4096, true},
      {"/error", 131072, 0, SuccessStatus::Any2xx, 503, 0, true},
      {"/huge", 131072, 16, SuccessStatus::Any2xx, 200, 131072, true},
      {"/endless", 2097152, 16, SuccessStatus::Any2xx, 200, 2097152, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " max " + std::to_string(c.max_body) + "/" + std::to_string(c.max_error_body));
    auto req = GetOf(server.url(c.path));
    req.limitBody(c.max_body, c.max_error_body, c.rule);
    auto r = Fetch(client, req);
    ASSERT_TRUE(r) << ErrorOf(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body.size(), c.kept);
    EXPECT_EQ(r->truncated, c.truncated);
  }
  // The cut keeps the leading bytes of a generated body.
  auto req = GetOf(server.url("/huge"));
  req.limitBody(30, 0);
  auto r = Fetch(client, req);
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_EQ(r->body, "abcdefghijklmnopqrstuvwxyzabcd");
}

TEST(ClientTest, TimeOutEndsTransfersThatStall) {
  FakeServer server;
  server.route("/never", FakeResponse::Misbehaving(Misbehavior::NoAnswer));
  FakeResponse stall = FakeResponse::Text(200, "never sent");
  stall.misbehavior = Misbehavior::StallAfterHeaders;
  server.route("/stall", stall);
  FakeResponse late = FakeResponse::Text(200, "late");
  late.delay = std::chrono::seconds(20);
  server.route("/late", late);
  Client client(ClientOptions{.timeout = std::chrono::milliseconds(300)});
  for (const char* path : {"/never", "/stall", "/late"}) {
    SCOPED_TRACE(path);
    auto r = Fetch(client, GetOf(server.url(std::string(path) + "?api_key=secret")));
    ASSERT_FALSE(r);
    // The query may hold keys: it stays out of the text.
    EXPECT_EQ(r.error().message(), "GET " + server.url(path) + ": timeout after 300ms");
  }
}

// Two transfers on one loop: the one with the nearer time-out is answered
// first, so the loop's timer, set for it, goes off before the other one's
// time-out is due. That later time-out must still end its transfer.
TEST(ClientTest, TimeOutFiresAfterAnEarlierTransferOnTheLoopFinished) {
  FakeServer server;
  server.route("/never", FakeResponse::Misbehaving(Misbehavior::NoAnswer));
  FakeResponse soon = FakeResponse::Text(200, "soon");
  soon.delay = std::chrono::milliseconds(50);
  server.route("/soon", soon);
  Client patient(ClientOptions{.timeout = std::chrono::milliseconds(900)});
  Client hasty(ClientOptions{.timeout = std::chrono::milliseconds(400)});
  Context ctx;
  std::optional<Result<ClientResponse>> slow, fast;
  asio::io_context ioc;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { slow = co_await patient.Do(GetOf(server.url("/never")), ctx); },
      asio::detached);
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { fast = co_await hasty.Do(GetOf(server.url("/soon")), ctx); },
      asio::detached);
  ioc.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(fast && *fast) << (fast ? ErrorOf(*fast) : "not finished");
  EXPECT_EQ((*fast)->body, "soon");
  ASSERT_TRUE(slow) << "the later time-out never fired";
  ASSERT_FALSE(*slow);
  EXPECT_EQ(slow->error().message(), "GET " + server.url("/never") + ": timeout after 900ms");
}

TEST(ClientTest, CancelledContextStopsTheTransferAtOnce) {
  FakeServer server;
  server.route("/never", FakeResponse::Misbehaving(Misbehavior::NoAnswer));
  Client client(ClientOptions{.timeout = std::chrono::seconds(60)});
  Context ctx;

  auto r = RunLoop<Result<ClientResponse>>([&]() -> asio::awaitable<Result<ClientResponse>> {
    auto ex = co_await asio::this_coro::executor;
    // Cancel once the server holds the request, as a departing client would.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor);
          while (server.requestCount() == 0) {
            t.expires_after(std::chrono::milliseconds(5));
            co_await t.async_wait(asio::use_awaitable);
          }
          ctx.cancel();
        },
        asio::detached);
    auto res = co_await client.Do(GetOf(server.url("/never")), ctx);
    co_return res;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "GET " + server.url("/never") + ": context canceled");
  // The connection is closed, so the server sees the client leave.
  for (int i = 0; i < 500 && server.openConnections() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.openConnections(), 0u);

  // A context cancelled beforehand sends nothing.
  server.clearRequests();
  r = Fetch(client, GetOf(server.url("/never")), ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "GET " + server.url("/never") + ": context canceled");
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(ClientTest, CancellationOfTheAwaitingOperationStopsTheTransfer) {
  using namespace asio::experimental::awaitable_operators;
  FakeServer server;
  server.route("/never", FakeResponse::Misbehaving(Misbehavior::NoAnswer));
  Client client(ClientOptions{.timeout = std::chrono::seconds(60)});
  Context ctx;
  bool timer_won = RunLoop<bool>([&]() -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    auto which = co_await (client.Do(GetOf(server.url("/never")), ctx) || t.async_wait(asio::use_awaitable));
    co_return which.index() == 1;
  });
  EXPECT_TRUE(timer_won);
}

// Only the last answer's headers are returned, in the order received, with
// folded lines joined to the field they continue; a field without a name
// is dropped and does not end the field before it.
TEST(ClientTest, HeadersOfTheLastAnswer) {
  FakeServer server;
  FakeResponse first;
  first.raw = "HTTP/1.1 302 Found\r\nLocation: /last\r\nX-First: yes\r\nContent-Length: 0\r\n\r\n";
  server.route("/first", first);
  FakeResponse last;
  last.raw =
      "HTTP/1.1 200 OK\r\nX-Long: one\r\n\t two \r\n: nameless\r\n  three\r\nX-Empty:\r\n"
      "Content-Length: 2\r\nX-Long: four\r\n\r\nok";
  server.route("/last", last);
  auto r = Fetch(Client(), GetOf(server.url("/first")));
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_EQ(r->body, "ok");
  std::vector<std::pair<std::string, std::string>> got(r->header.entries().begin(), r->header.entries().end());
  EXPECT_THAT(got, ::testing::ElementsAre(std::pair<std::string, std::string>("X-Long", "one two three"),
                                          std::pair<std::string, std::string>("X-Empty", ""),
                                          std::pair<std::string, std::string>("Content-Length", "2"),
                                          std::pair<std::string, std::string>("X-Long", "four")));
}

TEST(ClientTest, BrokenAnswersGiveErrors) {
  FakeServer server;
  FakeResponse reset = FakeResponse::Text(200, std::string(200000, 'r'));
  reset.misbehavior = Misbehavior::ResetMidBody;
  server.route("/reset", reset);
  FakeResponse closed = FakeResponse::Misbehaving(Misbehavior::CloseWithoutAnswer);
  server.route("/closed", closed);
  FakeResponse garbage;
  garbage.raw = "this is not HTTP\r\n\r\n";
  server.route("/garbage", garbage);
  Client client;
  for (const char* path : {"/reset", "/closed", "/garbage"}) {
    SCOPED_TRACE(path);
    auto r = Fetch(client, GetOf(server.url(path)));
    ASSERT_FALSE(r) << "body of " << r->body.size() << " bytes";
    EXPECT_THAT(r.error().message(), StartsWith("GET " + server.url(path) + ": "));
    EXPECT_GT(r.error().message().size(), ("GET " + server.url(path) + ": ").size());
  }
}

TEST(ClientTest, RequestsThatCannotBeSentGiveErrors) {
  // A port nobody listens on: bind one, note it, close it.
  std::string refused;
  {
    FakeServer gone;
    refused = gone.url("/x");
  }
  Client client;
  struct Case {
    std::string method, url, header_value, want;
  };
  const Case cases[] = {
      // User info stays out of the text, as the query does.
      {"GET", "ftp://user:pw@127.0.0.1/x?k=1", "", "GET ftp://127.0.0.1/x: unsupported protocol scheme \"ftp\""},
      {"GET", "not a url", "", "GET not a url: invalid URL"},
      {"GET", "http:///nohost", "", "GET http:///nohost: URL has no host"},
      {"GET", "http://127.0.0.1:1/x", "evil\r\nInjected: yes",
       "GET http://127.0.0.1:1/x: invalid header field value for \"X-Test\""},
      {"BAD METHOD", "http://127.0.0.1:1/x", "", "BAD METHOD http://127.0.0.1:1/x: invalid method"},
      {"GET", refused, "", "GET " + refused + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ClientRequest req;
    req.method = c.method;
    req.url = c.url;
    if (!c.header_value.empty()) req.header.set("X-Test", c.header_value);
    auto r = Fetch(client, req);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith(c.want));
  }
}

TEST(ClientTest, DecodesCompressedBodies) {
  static const unsigned char kGzipped[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xcb,
                                           0x48, 0xcd, 0xc9, 0xc9, 0xd7, 0x51, 0x48, 0xce, 0xcf, 0x2d, 0x28,
                                           0x4a, 0x2d, 0x2e, 0x4e, 0x4d, 0x51, 0x28, 0xcf, 0x2f, 0xca, 0x49,
                                           0xe1, 0x02, 0x00, 0x3f, 0xba, 0x39, 0x3c, 0x18, 0x00, 0x00, 0x00};
  FakeServer server;
  FakeResponse gz = FakeResponse::Text(200, std::string(reinterpret_cast<const char*>(kGzipped), sizeof kGzipped));
  gz.header.set("Content-Encoding", "gzip");
  server.route("/gz", gz);
  Client client;
  auto req = GetOf(server.url("/gz"));
  // A caller's own Accept-Encoding must not turn decoding off.
  req.header.set("Accept-Encoding", "identity");
  auto r = Fetch(client, req);
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_EQ(r->body, "hello, compressed world\n");
  EXPECT_THAT(std::string(server.lastRequest().header.get("Accept-Encoding")), HasSubstr("gzip"));

  // The limit counts decoded bytes.
  req.limitBody(5, 0);
  r = Fetch(client, req);
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_EQ(r->body, "hello");
  EXPECT_TRUE(r->truncated);
}

TEST(ClientTest, ConcurrentTransfersOnOneLoopShareConnections) {
  FakeServer server;
  server.fallback([](const RecordedRequest& req) {
    FakeResponse r = FakeResponse::Text(200, "answer for " + req.path);
    r.delay = std::chrono::milliseconds(50);
    return r;
  });
  Client client;
  Context ctx;
  constexpr int kTransfers = 24;
  std::vector<Result<ClientResponse>> results(kTransfers, Result<ClientResponse>(Fail("not run")));
  asio::io_context ioc;
  for (int i = 0; i < kTransfers; ++i) {
    asio::co_spawn(
        ioc,
        [&, i]() -> asio::awaitable<void> {
          results[i] = co_await client.Do(GetOf(server.url("/r" + std::to_string(i))), ctx);
        },
        asio::detached);
  }
  ioc.run_for(std::chrono::seconds(30));
  for (int i = 0; i < kTransfers; ++i) {
    ASSERT_TRUE(results[i]) << i << ": " << ErrorOf(results[i]);
    EXPECT_EQ(results[i]->body, "answer for /r" + std::to_string(i));
  }
  EXPECT_LE(server.connectionCount(), static_cast<std::size_t>(kTransfers));

  // Later transfers on the same loop reuse the open connections.
  const auto before = server.connectionCount();
  ioc.restart();
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) results[i] = co_await client.Do(GetOf(server.url("/again")), ctx);
      },
      asio::detached);
  ioc.run_for(std::chrono::seconds(30));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(results[i]) << ErrorOf(results[i]);
  EXPECT_EQ(server.connectionCount(), before);
}

// A loop hands the handle of a finished transfer to its next one. Whatever
// the last transfer set or how it ended (cut, timed out, sent elsewhere,
// refused), the next plain GET is sent and read as on a new handle.
TEST(ClientTest, AHandleUsedAgainKeepsNothingOfItsLastTransfer) {
  FakeServer server;
  server.route("/plain", FakeResponse::Text(200, std::string(6000, 'p')));
  server.route("/hop", FakeResponse::Redirect("/plain"));
  server.route("/big", FakeResponse::Text(200, std::string(10000, 'b')));
  server.route("/never", FakeResponse::Misbehaving(Misbehavior::NoAnswer));
  server.fallback(FakeResponse::Text(200, "other"));
  testsupport::FakeProxy proxy(testsupport::ProxyKind::Http);
  Client client;
  ClientOptions short_wait, via_proxy;
  short_wait.timeout = std::chrono::milliseconds(200);
  via_proxy.proxies = {proxy.url()};
  Client hasty(short_wait), proxied(via_proxy);

  struct Case {
    const char* what;
    const Client* by;
    std::function<ClientRequest()> make;
    bool fails;
  };
  auto post = [&] {
    ClientRequest r;
    r.method = "POST";
    r.url = server.url("/form?x=1");
    r.body = "a=1&b=2";
    r.header.set("Content-Type", "application/x-www-form-urlencoded");
    r.header.set("X-Secret", "s3cret");
    r.header.set("User-Agent", "Other/2.0");
    r.cookies.emplace_back("SID", "abc");
    return r;
  };
  auto custom = [&] {
    ClientRequest r = post();
    r.method = "PUT";
    return r;
  };
  auto head = [&] {
    ClientRequest r = GetOf(server.url("/big"));
    r.method = "HEAD";
    return r;
  };
  auto cut = [&] {
    ClientRequest r = GetOf(server.url("/big"));
    r.limitBody(100, 100);
    return r;
  };
  auto unfollowed = [&] {
    ClientRequest r = GetOf(server.url("/hop"));
    r.follow_redirects = false;
    return r;
  };
  auto refused = [&] {
    ClientRequest r = GetOf(server.url("/other"));
    r.allow_address = [](const sockaddr*, socklen_t) { return false; };
    return r;
  };
  auto ruled = [&] {
    ClientRequest r = GetOf(server.url("/other"));
    r.allow_address = [](const sockaddr*, socklen_t) { return true; };
    return r;
  };
  const Case cases[] = {
      {"post", &client, post, false},
      {"put", &client, custom, false},
      {"head", &client, head, false},
      {"cut", &client, cut, false},
      {"unfollowed redirect", &client, unfollowed, false},
      {"timed out", &hasty, [&] { return GetOf(server.url("/never")); }, true},
      {"through a proxy", &proxied, [&] { return GetOf(server.url("/other")); }, false},
      {"address refused", &client, refused, true},
      {"fresh connection", &client, ruled, false},
  };

  asio::io_context ioc;
  Context ctx;
  std::vector<std::string> failures;
  std::size_t spareAfterFirst = 0;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        // The plain GET follows a redirect, so a carried-over "do not
        // follow" would show as well.
        auto plain = [&](const std::string& after) -> asio::awaitable<void> {
          server.clearRequests();
          auto r = co_await client.Do(GetOf(server.url("/hop")), ctx);
          auto got = server.requests();
          if (!r) {
            failures.push_back(after + ": " + r.error().message());
            co_return;
          }
          bool clean = r->status == 200 && r->body == std::string(6000, 'p') && !r->truncated &&
                       r->final_url == server.url("/plain") && r->redirect_url.empty() && got.size() == 2;
          for (const auto& g : got)
            clean = clean && g.method == "GET" && g.body.empty() && !g.header.has("X-Secret") &&
                    !g.header.has("Cookie") && !g.header.has("Content-Type") &&
                    g.header.get("User-Agent") == "quarn/0.1";
          if (!clean) failures.push_back(after + ": the next GET differs");
        };
        co_await plain("first");
        spareAfterFirst = detail::CurlLoop::Of(ioc).spare();
        for (const auto& c : cases) {
          auto r = co_await c.by->Do(c.make(), ctx);
          if (r.has_value() == c.fails) failures.push_back(std::string(c.what) + ": " + ErrorOf(r));
          const std::size_t connections = server.connectionCount();
          co_await plain(c.what);
          // A kept connection serves it unless the last one was closed.
          if (std::string_view(c.what) == "fresh connection" && server.connectionCount() != connections)
            failures.push_back("fresh connection: the next GET did not reuse a kept connection");
        }
        // An address the library writes back otherwise is handed over as
        // text only; the parsed address of the GET before must not stay.
        auto other = co_await client.Do(GetOf(server.url("/other#part")), ctx);
        if (!other || other->body != "other" || server.lastRequest().path != "/other")
          failures.push_back("address as text: " + (other ? other->body : ErrorOf(other)));
      },
      asio::detached);
  ioc.run_for(std::chrono::seconds(30));
  EXPECT_EQ(spareAfterFirst, 1u);
  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// Sockets of this process connected to 127.0.0.1:`port` (read from /proc).
std::size_t OwnConnectionsTo(std::uint16_t port) {
  std::set<std::string> inodes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the column names
  // Counted by inode: the kernel writes the table in pieces, so a socket
  // opened or closed elsewhere meanwhile can bring a row out twice.
  std::set<std::string> seen;
  const std::string remote = fmt::format("0100007F:{:04X}", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> rem >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (rem == remote && inodes.contains(inode)) seen.insert(inode);
  }
  return seen.size();
}

// A connection stays open for the loop's next transfers until the server
// closes it; then the next transfer opens another, and none outlives the
// loop.
TEST(ClientTest, KeptConnectionsEndWithTheServerOrTheLoop) {
  FakeServer server;
  server.fallback(FakeResponse::Text(200, "kept"));
  FakeResponse closing = FakeResponse::Text(200, "closed");
  closing.close = true;
  server.route("/close", closing);
  Client client;
  Context ctx;
  std::vector<std::string> bodies;
  std::size_t openBetween = 0;
  {
    asio::io_context ioc;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          for (const char* path : {"/a", "/b", "/close", "/c", "/d"}) {
            auto r = co_await client.Do(GetOf(server.url(path)), ctx);
            bodies.push_back(r ? r->body : ErrorOf(r));
          }
          openBetween = OwnConnectionsTo(server.port());
        },
        asio::detached);
    ioc.run_for(std::chrono::seconds(30));
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"kept", "kept", "closed", "kept", "kept"}));
  EXPECT_EQ(server.connectionCount(), 2u);
  EXPECT_EQ(openBetween, 1u);
  EXPECT_EQ(OwnConnectionsTo(server.port()), 0u);
}

TEST(ClientTest, OneClientServesSeveralLoopThreads) {
  FakeServer server;
  server.fallback([](const RecordedRequest& req) { return FakeResponse::Text(200, req.query); });
  const Client client;  // shared by every thread, as the service does
  constexpr int kThreads = 4, kPerThread = 10;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      asio::io_context ioc;
      Context ctx;
      for (int i = 0; i < kPerThread; ++i) {
        asio::co_spawn(
            ioc,
            [&, i]() -> asio::awaitable<void> {
              std::string q = "t=" + std::to_string(t) + "&i=" + std::to_string(i);
              auto r = co_await client.Do(GetOf(server.url("/q?" + q)), ctx);
              if (r && r->body == q) ++good;
            },
            asio::detached);
      }
      ioc.run_for(std::chrono::seconds(30));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kPerThread);
}

TEST(ClientTest, LoopDestroyedWithTransfersInFlight) {
  FakeServer server;
  server.route("/never", FakeResponse::Misbehaving(Misbehavior::NoAnswer));
  Client client(ClientOptions{.timeout = std::chrono::seconds(60)});
  bool resumed = false;
  {
    asio::io_context ioc;
    Context ctx;
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(
          ioc,
          [&]() -> asio::awaitable<void> {
            (void)co_await client.Do(GetOf(server.url("/never")), ctx);
            resumed = true;
          },
          asio::detached);
    }
    while (server.requestCount() < 3) ioc.run_for(std::chrono::milliseconds(10));
    // The loop goes away with three transfers waiting; nothing may resume
    // or leak.
  }
  EXPECT_FALSE(resumed);
}

TEST(ClientTest, OptionsAndDurationText) {
  EXPECT_EQ(Client(ClientOptions{.timeout = std::chrono::milliseconds(0)}).timeout(), std::chrono::seconds(10));
  EXPECT_EQ(Client(ClientOptions{.timeout = std::chrono::milliseconds(-5)}).timeout(), std::chrono::seconds(10));
  EXPECT_EQ(Client(ClientOptions{.timeout = std::chrono::seconds(5)}).timeout(), std::chrono::seconds(5));

  const std::pair<std::chrono::milliseconds, const char*> cases[] = {
      {std::chrono::milliseconds(0), "0s"},       {std::chrono::milliseconds(250), "250ms"},
      {std::chrono::seconds(10), "10s"},          {std::chrono::milliseconds(1500), "1.5s"},
      {std::chrono::milliseconds(2050), "2.05s"}, {std::chrono::seconds(90), "1m30s"},
      {std::chrono::minutes(2), "2m0s"},          {std::chrono::hours(1), "1h0m0s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count() << "ms";
}

// ---- proxies ----------------------------------------------------------------

using testsupport::FakeProxy;
using testsupport::ProxyKind;

TEST(ClientProxy, RequestsGoThroughHttpAndSocksProxies) {
  FakeServer server;
  server.route("/hello", FakeResponse::Text(200, "hi"));
  FakeProxy http(ProxyKind::Http), socks(ProxyKind::Socks5), socksh(ProxyKind::Socks5);
  struct Case {
    std::string proxy;
    std::string url;
    FakeProxy* seen;
    std::string target;  // what the proxy was asked to reach
    bool hostName;
  } cases[] = {
      {http.url(), server.url("/hello"), &http, "127.0.0.1:" + std::to_string(server.port()), false},
      {socks.url(), server.url("/hello"), &socks, "127.0.0.1:" + std::to_string(server.port()), false},
      // socks5h leaves name resolution to the proxy.
      {socksh.url("socks5h"), "http://localhost:" + std::to_string(server.port()) + "/hello", &socksh,
       "localhost:" + std::to_string(server.port()), true},
  };
  for (const auto& c : cases) {
    ClientOptions o;
    o.proxies = {c.proxy};
    Client client(o);
    auto r = Fetch(client, GetOf(c.url));
    ASSERT_TRUE(r) << c.proxy << ": " << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hi");
    auto asked = c.seen->requests();
    ASSERT_EQ(asked.size(), 1u) << c.proxy;
    EXPECT_EQ(asked[0].target, c.target) << c.proxy;
    EXPECT_EQ(asked[0].hostName, c.hostName) << c.proxy;
  }
  EXPECT_EQ(server.requestsFor("/hello").size(), 3u);
}

TEST(ClientProxy, CredentialsReachTheProxyAndNoErrorText) {
  FakeServer server;
  server.route("/x", FakeResponse::Text(200, "ok"));
  FakeProxy socks(ProxyKind::Socks5);
  socks.requireLogin("alice", "hunter22secret");
  const std::string port = std::to_string(socks.port());

  ClientOptions good;
  good.proxies = {"socks5://alice:hunter22secret@127.0.0.1:" + port};
  auto ok = Fetch(Client(good), GetOf(server.url("/x")));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(socks.requests().at(0).user, "alice");
  EXPECT_EQ(socks.requests().at(0).password, "hunter22secret");

  ClientOptions bad;
  bad.proxies = {"socks5://alice:wrongpassword@127.0.0.1:" + port};
  auto refused = Fetch(Client(bad), GetOf(server.url("/x")));
  ASSERT_FALSE(refused);
  const std::string text = refused.error().message();
  EXPECT_THAT(text, HasSubstr("proxy socks5://127.0.0.1:" + port + ": "));
  EXPECT_THAT(text, Not(HasSubstr("wrongpassword")));
  EXPECT_THAT(text, Not(HasSubstr("alice")));
}

TEST(ClientProxy, TakesProxiesInTurnAndAFailingOneFailsOnlyItsRequest) {
  FakeServer server;
  server.route("/x", FakeResponse::Text(200, "ok"));
  FakeProxy a(ProxyKind::Http), b(ProxyKind::Socks5), refusing(ProxyKind::Socks5);
  refusing.refuse(true);
  auto closed = testsupport::FreePort();
  ASSERT_TRUE(closed);
  const std::string dead = "http://user:pw123456@127.0.0.1:" + std::to_string(*closed);

  ClientOptions o;
  o.proxies = {a.url(), dead, b.url(), refusing.url()};
  Client client(o);
  std::vector<std::string> outcomes;
  for (int i = 0; i < 8; ++i) {
    auto r = Fetch(client, GetOf(server.url("/x")));
    outcomes.push_back(r ? "ok" : r.error().message());
  }
  EXPECT_EQ(a.requests().size(), 2u);
  EXPECT_EQ(b.requests().size(), 2u);
  for (int i : {0, 2, 4, 6}) EXPECT_EQ(outcomes[i], "ok") << i;
  for (int i : {1, 5}) {
    EXPECT_THAT(outcomes[i],
                StartsWith("GET " + server.url("/x") + ": proxy http://127.0.0.1:" + std::to_string(*closed) + ": "));
    EXPECT_THAT(outcomes[i], Not(HasSubstr("pw123456")));
  }
  for (int i : {3, 7})
    EXPECT_THAT(outcomes[i], HasSubstr(": proxy socks5://127.0.0.1:" + std::to_string(refusing.port()) + ": "));
}

TEST(ClientProxy, ProxyAddressesAreCheckedAndLabelledWithoutSecrets) {
  struct Case {
    const char* url;
    const char* label;  // nullptr: refused
  } cases[] = {
      {"http://127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"http://proxy.example", "http://proxy.example:80"},
      {"https://u:p@proxy.example", "https://proxy.example:443"},
      {"socks5://[::1]", "socks5://[::1]:1080"},
      {"SOCKS5H://h.example:9050/", "socks5h://h.example:9050"},
      {"ftp://proxy.example:21", nullptr},
      {"socks4://proxy.example", nullptr},
      {"proxy.example:3128", nullptr},
      {"http://proxy.example:3128/path", nullptr},
      {"http://", nullptr},
  };
  for (const auto& c : cases) {
    auto p = ParseProxy(c.url);
    if (c.label == nullptr) {
      EXPECT_FALSE(p) << c.url;
      continue;
    }
    ASSERT_TRUE(p) << c.url << ": " << p.error().message();
    EXPECT_EQ(p->label, c.label) << c.url;
  }
  auto secret = ParseProxy("ftp://user:topsecret@proxy.example");
  ASSERT_FALSE(secret);
  EXPECT_THAT(secret.error().message(), Not(HasSubstr("topsecret")));
}

TEST(ClientObserver, SeesEveryAnswer) {
  FakeServer server;
  server.route("/slow-down", FakeResponse::Text(429, "no"));
  std::vector<int> statuses;
  ClientOptions o;
  o.observe = [&](const ClientResponse& r) { statuses.push_back(r.status); };
  Client client(o);
  EXPECT_TRUE(Fetch(client, GetOf(server.url("/slow-down"))));
  EXPECT_TRUE(Fetch(client, GetOf(server.url("/missing"))));
  EXPECT_EQ(statuses, (std::vector<int>{429, 404}));

  // What the observer throws reaches the caller in place of the answer,
  // and the loop goes on.
  ClientOptions throwing;
  throwing.observe = [](const ClientResponse&) { throw std::runtime_error("observer broke"); };
  Client fragile(throwing);
  auto caught = RunLoop<std::string>([&]() -> asio::awaitable<std::string> {
    try {
      (void)co_await fragile.Do(GetOf(server.url("/missing")), Context{});
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "nothing thrown";
  });
  EXPECT_EQ(caught, "observer broke");
  EXPECT_TRUE(Fetch(client, GetOf(server.url("/missing"))));
}

}  // namespace
}  // namespace quarn::http
