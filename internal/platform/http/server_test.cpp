/*
 * Starts a real Server on a loopback port, with run() on a background thread, and talks to it over
 * TCP connections, checking what comes back on the wire. Each fixture test calls start() first;
 * the fixture's handler then picks a behaviour by path, and its echo text shows how a request was
 * parsed. Handlers run on the worker threads and report to the test through atomics and a set
 * guarded by a mutex. TearDown() stops the server, joins the thread and checks the reason run()
 * gave. The Context and Header tests work on those types alone, without a server.
 */
#include "internal/platform/http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <set>
#include <thread>

#include "tests/support/net.h"

namespace quarn::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::Conn;
using testsupport::RoundTrip;

// Waits `ms` milliseconds on the handler's own event loop, or until the
// request's context is cancelled. True when it was cancelled.
asio::awaitable<bool> Sleep(Request& r, std::chrono::milliseconds ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, ms);
  // Declared after the timer and so destroyed before it: the callback must not outlive the timer
  // it refers to. Cancelling ends the wait with an error code, which as_tuple hands back as a
  // value where a plain use_awaitable would throw.
  auto reg = r.context.onCancel([&t] { t.cancel(); });
  (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  // The wait's own result is dropped; the context tells whether the time ran out or the request
  // was cancelled.
  co_return r.context.cancelled();
}

// Returns a view into `query`, so the query text must outlive it; a missing key gives an empty
// view. For "ms=150&id=1" and "id", the match is at 7, the value starts at 7 + 2 + 1 = 10, and
// with no further "&" the rest, "1", is returned.
std::string_view Param(std::string_view query, std::string_view key) {
  auto pos = query.find(std::string(key) + "=");
  if (pos == std::string_view::npos) return {};
  auto v = query.substr(pos + key.size() + 1);
  return v.substr(0, v.find('&'));
}

// The server's handler and the background thread both use this object, so the server has to be
// stopped and the thread joined before the members are destroyed.
class ServerTest : public ::testing::Test {
 protected:
  // listen() is called here and not on the thread, so port_ is known when start() returns and a
  // client can connect even if run() has not begun yet. The host is overwritten whatever the
  // caller passed, and a thread count of 0 becomes 2. A failed assertion leaves start() before the
  // thread exists.
  void start(ServerOptions opts = {}) {
    opts.host = "127.0.0.1";
    if (opts.threads == 0) opts.threads = 2;
    server_ = std::make_unique<Server>(
        [this](ResponseWriter& w, Request& r) -> asio::awaitable<void> { co_await handle(w, r); }, opts);
    auto port = server_->listen();
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
    thread_ = std::thread([this] { run_error_ = server_->run(); });
  }

  // The join comes before run_error_ is read, because the background thread writes it.
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    EXPECT_EQ(run_error_.message(), "http: server stopped");
  }

  asio::awaitable<void> handle(ResponseWriter& w, Request& r) {
    if (r.path == "/remote") {
      w.write(r.remote_addr);
    } else if (r.path == "/sleep") {
      // atoi needs a terminated string, which a view into the middle of the query is not, hence
      // the copy. A missing "ms" gives 0, a sleep that ends at once.
      int ms = std::atoi(std::string(Param(r.raw_query, "ms")).c_str());
      bool cancelled = co_await Sleep(r, std::chrono::milliseconds(ms));
      if (cancelled) ++cancelled_;
      w.write(fmt::format("slept {}", Param(r.raw_query, "id")));
    } else if (r.path == "/chunked") {
      w.header().set("Transfer-Encoding", "chunked");
      w.write("hello, chunks");
    } else if (r.path == "/status") {
      // Wrong on purpose: the text written below is 29 bytes long, so a test can tell whether the
      // handler's figure or the real size is sent.
      w.header().set("Content-Length", "99");
      w.writeHeader(std::atoi(std::string(Param(r.raw_query, "code")).c_str()));
      w.write("ignored for bodyless statuses");
    } else if (r.path == "/inject") {
      // The line break would start a second header if it reached the wire unchanged.
      w.header().set("X-Value", "a\r\nSet-Cookie: evil=1");
      w.write("ok");
    } else if (r.path == "/close") {
      w.header().set("Connection", "close");
      w.write("bye");
    } else if (r.path == "/throw") {
      throw std::runtime_error("boom");
    } else if (r.path == "/stream") {
      // Three parts; the second waits until the test lets it go.
      w.write("part one");
      co_await w.flush();
      asio::steady_timer poll(co_await asio::this_coro::executor);
      // 2000 waits of 5 ms bound this to roughly 10 s, so the handler ends even when a test fails
      // before it sets release_. A cancelled request leaves the loop early too.
      for (int i = 0; i < 2000 && !release_ && !r.context.cancelled(); ++i) {
        poll.expires_after(5ms);
        (void)co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      w.write("part two");
      co_await w.flush();
      w.write("part three");
    } else if (r.path == "/flood") {
      // Parts of 256 KiB to a client that reads nothing.
      const std::string piece(256 * 1024, 'x');
      int parts = 0;
      bool ok = true;
      // 2000 parts of 256 KiB make 500 MiB, far more than socket buffers take in, so with a client
      // that does not read, a flush has to stall and fail long before the loop runs out.
      while (ok && parts < 2000) {
        w.write(piece);
        ok = co_await w.flush();
        ++parts;
      }
      flood_parts_ = parts;
      flood_refused_ = !ok;
      flood_cancelled_ = r.context.cancelled();
      // Set last: a test that sees it true can rely on the three results stored above.
      flood_done_ = true;
    } else if (r.path == "/fields") {
      // Everything a request carries, so that a later one on the same
      // connection can show it starts afresh.
      std::string out = fmt::format("{} {} raw={} query={} host={} body={} too_large={} cancelled={} headers=",
                                    r.method, r.target, r.raw_path, r.raw_query, r.host, r.body, r.body_too_large,
                                    r.context.cancelled());
      for (const auto& [k, v] : r.header.entries()) out += k + ":" + v + ";";
      w.write(out);
    } else if (r.path == "/thread") {
      // Requests on different workers can get here at the same time, so the set needs the lock.
      std::lock_guard lock(mu_);
      threads_.insert(std::this_thread::get_id());
      w.write("ok");
    } else {
      // Every other path echoes the request.
      w.header().set("Content-Type", "text/plain");
      w.write(fmt::format("{} {} raw={} query={} host={} proto={} body={} too_large={}\n", r.method, r.path, r.raw_path,
                          r.raw_query, r.host, r.proto, r.body.size(), r.body_too_large));
      w.write(r.body);
    }
    co_return;
  }

  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Starts with the text TearDown() expects, so that a start() that failed before launching the
  // thread does not add a second, misleading failure.
  Error run_error_{"http: server stopped"};
  // Counts over the whole test, so a test that cancels several requests compares it with an
  // earlier reading.
  std::atomic<int> cancelled_{0};
  // Stays true once set, so later /stream requests in the same test run through without pausing.
  std::atomic<bool> release_{false};
  std::atomic<int> flood_parts_{0};
  std::atomic<bool> flood_refused_{false}, flood_cancelled_{false}, flood_done_{false};
  std::mutex mu_;
  std::set<std::thread::id> threads_;
};

// HTTP/1.1 without a Connection header leaves the connection open, so tests send this after
// another request to prove that the connection still works.
constexpr std::string_view kGetEcho = "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n";

TEST_F(ServerTest, KeepAliveServesRequestsInTurnAndHeadHasNoBody) {
  start();
  auto c = Conn::Dial(port_);
  ASSERT_TRUE(c);
  // HEAD stands between two GETs so that body bytes sent by mistake would be read as the start of
  // the next answer and spoil it.
  for (std::string_view method : {"GET", "HEAD", "GET", "POST"}) {
    std::string req = fmt::format("{} /echo?n=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", method);
    // Only POST keeps the request with a body; the other methods get one without Content-Length.
    if (method != "POST") req = fmt::format("{} /echo?n=1 HTTP/1.1\r\nHost: t\r\n\r\n", method);
    ASSERT_TRUE(c->send(req));
    // The flag tells the reader that no body follows, although a HEAD answer still announces a
    // length.
    auto resp = c->readResponse(5s, method == "HEAD");
    ASSERT_TRUE(resp) << method << ": " << resp.error().message();
    EXPECT_EQ(resp->status, 200) << method;
    ASSERT_TRUE(resp->header("Date")) << method;
    EXPECT_TRUE(resp->header("Date")->ends_with(" GMT"));
    // Staying open is the default in HTTP/1.1, so it is not spelled out.
    EXPECT_FALSE(resp->header("Connection")) << method;
    std::string expect_body =
        fmt::format("{} /echo raw=/echo query=n=1 host=t proto=HTTP/1.1 body={} too_large=false\n{}", method,
                    method == "POST" ? 3 : 0, method == "POST" ? "abc" : "");
    if (method == "HEAD") {
      // Same length as the GET answer, no bytes sent: the next answer parses.
      EXPECT_EQ(resp->header("Content-Length"), std::to_string(expect_body.size()));
      EXPECT_EQ(resp->body, "");
    } else {
      EXPECT_EQ(resp->body, expect_body);
      EXPECT_EQ(resp->header("Content-Length"), std::to_string(expect_body.size()));
    }
  }
}

// Answers on one connection are made in one reused writer: nothing of an
// answer (status, headers, body) may reach the next.
TEST_F(ServerTest, AnswersOnOneConnectionShareNothing) {
  start();
  auto c = Conn::Dial(port_);
  ASSERT_TRUE(c);
  struct Step {
    std::string_view path;
    int status;
    std::string_view body;
  };
  // The order is what matters: /inject sets a header that the following /remote must not show, and
  // the 204, which drops its body, is followed by an answer that must have one again.
  for (const Step& step : {Step{"/status?code=404", 404, "ignored for bodyless statuses"}, Step{"/inject", 200, "ok"},
                           Step{"/remote", 200, ""}, Step{"/status?code=204", 204, ""}, Step{"/inject", 200, "ok"}}) {
    ASSERT_TRUE(c->send(fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n\r\n", step.path)));
    auto resp = c->readResponse(5s);
    ASSERT_TRUE(resp) << step.path << ": " << resp.error().message();
    EXPECT_EQ(resp->status, step.status) << step.path;
    EXPECT_EQ(resp->header("X-Value").has_value(), step.path == "/inject") << step.path;
    // The client's port is not known beforehand, so the body is checked only for being present and
    // matching its announced length.
    if (step.path == "/remote") {
      EXPECT_FALSE(resp->body.empty());
      EXPECT_EQ(resp->header("Content-Length"), std::to_string(resp->body.size()));
    } else if (step.status != 204) {
      EXPECT_EQ(resp->body, step.body) << step.path;
    }
  }
}

// A connection reads every request into the same request object: nothing
// of one request (target, query, host, headers, body) may reach the next.
TEST_F(ServerTest, RequestsOnOneConnectionShareNothing) {
  start();
  auto c = Conn::Dial(port_);
  ASSERT_TRUE(c);
  struct Step {
    std::string request;
    std::string want;
  };
  // Each step leaves out something an earlier one had. The second has no query, body or X-Trace,
  // and the last has no Host, so a leftover "t" would show. The first uses a full URL as its
  // target: the target is kept whole while the raw path is just "/fields".
  const Step steps[] = {
      {"POST http://a.example/fields?q=1 HTTP/1.1\r\nHost: a.example\r\nX-Trace: 1\r\nContent-Length: 5\r\n\r\nhello",
       "POST http://a.example/fields?q=1 raw=/fields query=q=1 host=a.example body=hello too_large=false "
       "cancelled=false headers=Host:a.example;X-Trace:1;Content-Length:5;"},
      {"GET /fields HTTP/1.1\r\nHost: t\r\n\r\n",
       "GET /fields raw=/fields query= host=t body= too_large=false cancelled=false headers=Host:t;"},
      {"PUT /fields HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc",
       "PUT /fields raw=/fields query= host=t body=abc too_large=false cancelled=false "
       "headers=Host:t;Content-Length:3;"},
      {"GET /fields HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "GET /fields raw=/fields query= host= body= too_large=false cancelled=false headers=Connection:keep-alive;"},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(c->send(step.request));
    auto resp = c->readResponse(5s);
    ASSERT_TRUE(resp) << step.request << ": " << resp.error().message();
    EXPECT_EQ(resp->body, step.want);
  }
}

TEST(Context, RenewedContextStartsAfreshAndLeavesSharedHandlesAlone) {
  int fired = 0;
  Context alone;
  auto reg = alone.onCancel([&] { ++fired; });
  alone.cancel();
  EXPECT_EQ(fired, 1);
  alone.renew();
  // Must be clear again before the next registration, so that the second callback waits for the
  // second cancel.
  EXPECT_FALSE(alone.cancelled());
  auto later = alone.onCancel([&] { fired += 10; });
  reg = {};  // the old registration goes away without touching the new one
  alone.cancel();
  // 1 from the first cancel plus 10 from the second. 12 would mean the first callback ran twice,
  // and 1 that dropping the old registration had removed the new one as well.
  EXPECT_EQ(fired, 11);

  Context shared;
  // A copy refers to the same state, so the cancel below reaches both handles. renew() then gives
  // `shared` a state of its own and leaves `other` cancelled.
  Context other = shared;
  shared.cancel();
  shared.renew();
  EXPECT_FALSE(shared.cancelled());
  EXPECT_TRUE(other.cancelled());
}

TEST(Header, SlotsLeftByRemovedHeadersAreReusedInOrder) {
  Header h;
  h.add("A", "1");
  h.add("B", "2");
  // Names match without regard to case, so this is a second value for "A" and not a header of its
  // own.
  h.add("a", "3");
  h.add("C", "4");
  h.set("A", "one");  // first position kept, the later "a" dropped
  // Copies what iterating over the entries yields, so a removed header that still turned up there
  // would break the comparison.
  auto names = [](const Header& x) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : x.entries()) out.push_back(e);
    return out;
  };
  using V = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(names(h), (V{{"A", "one"}, {"B", "2"}, {"C", "4"}}));
  h.del("b");
  EXPECT_EQ(names(h), (V{{"A", "one"}, {"C", "4"}}));
  h.add("D", "5");
  EXPECT_EQ(names(h), (V{{"A", "one"}, {"C", "4"}, {"D", "5"}}));
  EXPECT_EQ(h.get("d"), "5");
  // Taken before clear() and compared after new content has gone into `h`, to show that the two
  // share no storage.
  Header copy = h;
  h.clear();
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h.get("A"), "");
  // Much longer than the values before it, so a reused slot has to grow and must not keep any of
  // its old text.
  h.add("E", std::string(5000, 'e'));
  EXPECT_EQ(names(h), (V{{"E", std::string(5000, 'e')}}));
  EXPECT_EQ(names(copy), (V{{"A", "one"}, {"C", "4"}, {"D", "5"}}));
  Header moved = std::move(copy);
  EXPECT_EQ(names(moved).size(), 3u);
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrderEvenDuringASlowHandler) {
  start();
  auto c = Conn::Dial(port_);
  ASSERT_TRUE(c);
  // Three at once, the first slow: its peer watch reads the other two
  // while the handler runs and must keep them.
  ASSERT_TRUE(
      c->send("GET /sleep?ms=150&id=1 HTTP/1.1\r\nHost: t\r\n\r\n"
              "GET /sleep?ms=0&id=2 HTTP/1.1\r\nHost: t\r\n\r\n"
              "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nbody"));
  auto r1 = c->readResponse();
  ASSERT_TRUE(r1) << r1.error().message();
  EXPECT_EQ(r1->body, "slept 1");
  auto r2 = c->readResponse();
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(r2->body, "slept 2");
  auto r3 = c->readResponse();
  ASSERT_TRUE(r3) << r3.error().message();
  EXPECT_TRUE(r3->body.ends_with("body=4 too_large=false\nbody")) << r3->body;

  // The next request arrives in pieces while a handler is running.
  ASSERT_TRUE(c->send("GET /sleep?ms=300&id=3 HTTP/1.1\r\nHost: t\r\n\r\nGET /sleep?ms=0&id=4 HT"));
  // 100 ms is well within the 300 ms the handler sleeps, so the second piece arrives while request
  // 3 is still running. The cut falls in the middle of "HTTP/1.1", which leaves the server holding
  // an unfinished request line.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(c->send("TP/1.1\r\nHost: t\r\n\r\n"));
  auto r4 = c->readResponse();
  ASSERT_TRUE(r4) << r4.error().message();
  EXPECT_EQ(r4->body, "slept 3");
  auto r5 = c->readResponse();
  ASSERT_TRUE(r5) << r5.error().message();
  EXPECT_EQ(r5->body, "slept 4");
  // Bytes that arrive during a handler are more requests, not a sign that the client has left.
  EXPECT_EQ(cancelled_, 0);
}

TEST_F(ServerTest, RequestFieldsFromTheRequestLine) {
  start();
  struct Case {
    std::string request;
    std::string want_prefix;
  };
  // The path is unescaped while the raw path stays as sent: "/a%20b/c%2Fd" becomes "/a b/c/d". The
  // query is not unescaped. The host of a full URL wins over the Host header, a bare "?" gives an
  // empty query, and HTTP/1.0 may leave Host out.
  const Case cases[] = {
      {"GET /a%20b/c%2Fd?q=x%26y&z HTTP/1.1\r\nHost: h:1\r\n\r\n",
       "GET /a b/c/d raw=/a%20b/c%2Fd query=q=x%26y&z host=h:1 proto=HTTP/1.1"},
      {"GET http://example.test:8/echo?x=1 HTTP/1.1\r\nHost: other\r\n\r\n",
       "GET /echo raw=/echo query=x=1 host=example.test:8"},
      {"GET /echo? HTTP/1.1\r\nHost: h\r\n\r\n", "GET /echo raw=/echo query= host=h"},
      {"GET /echo HTTP/1.0\r\n\r\n", "GET /echo raw=/echo query= host= proto=HTTP/1.0"},
  };
  for (const auto& tc : cases) {
    const std::string& req = tc.request;
    auto resp = RoundTrip(port_, req);
    ASSERT_TRUE(resp) << req << ": " << resp.error().message();
    EXPECT_TRUE(resp->body.starts_with(tc.want_prefix)) << req << "\n got: " << resp->body;
  }
  auto remote = RoundTrip(port_, "GET /remote HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(remote);
  EXPECT_TRUE(remote->body.starts_with("127.0.0.1:")) << remote->body;
  EXPECT_GT(std::atoi(remote->body.c_str() + 10), 0);
}

TEST_F(ServerTest, MalformedRequestsGet400AndTheConnectionCloses) {
  start();
  // Each header block is complete, so the refusal has to come from what it says and not from a
  // time-out. In the chunked case the headers are in order and the fault is in the chunk size,
  // "zz", which is not hexadecimal.
  const std::string_view cases[] = {
      "NOT A REQUEST\r\n\r\n",
      "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET relative HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /echo HTTP/1.1\r\n\r\n",                        // no Host
      "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",  // two Hosts
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "GET /echo HTTP/2.0\r\nHost: t\r\n\r\n",
  };
  for (auto req : cases) {
    // A new connection for each case, since the server closes it after a 400.
    auto c = Conn::Dial(port_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(req));
    auto resp = c->readResponse();
    ASSERT_TRUE(resp) << req << ": " << resp.error().message();
    EXPECT_EQ(resp->status, 400) << req;
    EXPECT_EQ(resp->header("Connection"), "close") << req;
    EXPECT_TRUE(c->waitClosed(3s)) << req;
  }
}

TEST_F(ServerTest, HeaderBlockOverTheLimitGets431WhetherSentAtOnceOrInPieces) {
  ServerOptions opts;
  // 8192 bytes: the 9000 byte field below is over it by itself, and the 7000 byte one leaves room
  // for the rest of the block.
  opts.max_header_bytes = 8 * 1024;
  start(opts);
  std::string big = "GET /echo HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n";
  auto resp = RoundTrip(port_, big);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 431);

  // Many small fields, each complete on arrival, add up past the limit.
  auto c = Conn::Dial(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send("GET /echo HTTP/1.1\r\nHost: t\r\n"));
  std::string got;
  bool answered = false;
  // 40 fields of a little over 500 bytes come to about 20 KB, more than twice the limit, so the
  // answer is due well before the loop ends.
  for (int i = 0; i < 40 && !answered; ++i) {
    // Sending fails once the server has closed the connection; its answer is read after the loop.
    if (!c->send(fmt::format("X-F{}: {}\r\n", i, std::string(500, 'b')))) break;
    std::this_thread::sleep_for(5ms);
    char probe;
    // MSG_PEEK leaves the byte in place for readResponse(), and MSG_DONTWAIT returns at once with
    // an error while nothing has come.
    answered = ::recv(c->fd(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }
  auto r2 = c->readResponse();
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(r2->status, 431);

  // Just under the limit is served.
  std::string fits = "GET /echo HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(7000, 'a') + "\r\n\r\n";
  auto r3 = RoundTrip(port_, fits);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->status, 200);
}

// A header block of `size` bytes in all, padded by one field.
std::string HeadOfSize(std::size_t size, std::string_view path = "/echo") {
  std::string head = fmt::format("GET {} HTTP/1.1\r\nHost: t\r\nX-Pad: ", path);
  // The 4 is the closing "\r\n\r\n". For 8192 bytes and "/echo" the head so far is 36 long, so
  // 8192 - 36 - 4 = 8152 bytes of padding are added. `size` must be no less than the head plus 4,
  // or the unsigned subtraction wraps round.
  head.append(size - head.size() - 4, 'p');
  head += "\r\n\r\n";
  return head;
}

// The connection reads in small steps that grow with what a request needs:
// where a request's bytes fall across reads must not change its answer or
// the limits, and a connection that once took a large request serves
// small ones as before.
TEST_F(ServerTest, LimitsAndAnswersDoNotDependOnHowTheBytesArrive) {
  ServerOptions opts;
  opts.max_header_bytes = 8 * 1024;
  opts.max_body_bytes = 64 * 1024;
  start(opts);
  // The limit is inclusive: a block of 8192 bytes is served and one of 8193 is refused.
  const std::string at_limit = HeadOfSize(8 * 1024);
  const std::string over_limit = HeadOfSize(8 * 1024 + 1);
  const std::string body_at_cap =
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 65536\r\n\r\n" + std::string(64 * 1024, 'b');
  const std::string body_over_cap =
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 65537\r\n\r\n" + std::string(64 * 1024 + 1, 'b');
  // What the echo handler writes for a GET without a query. It is compared as a prefix in the
  // table and as the whole body in the check that the connection stays usable.
  const std::string echoed_head = "GET /echo raw=/echo query= host=t proto=HTTP/1.1 body=0 too_large=false\n";
  const std::string small = "GET /echo?n=2 HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Want {
    int status;
    std::string body_prefix;
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::size_t piece;  // sent in pieces of this size, with a pause between (0: at once)
    std::vector<Want> answers;
  };
  // Pieces of 700 bytes spread a block at the limit over twelve sends. In the pipelined pair the
  // first block ends exactly on a piece boundary (2 x 1500 = 3000) and the second takes four more
  // pieces; the limit applies to each block by itself. An empty expected text matches whatever
  // body the answer has.
  const Case cases[] = {
      {"header block at the limit", at_limit, 0, {{200, echoed_head}}},
      {"header block at the limit, in pieces", at_limit, 700, {{200, echoed_head}}},
      {"header block one byte over", over_limit, 0, {{431, ""}}},
      {"header block one byte over, in pieces", over_limit, 700, {{431, ""}}},
      {"at the limit, then a small request in the same send", at_limit + small, 0,
       {{200, echoed_head}, {200, "GET /echo raw=/echo query=n=2"}}},
      {"pipelined pair split across reads", HeadOfSize(3000, "/echo?n=1") + HeadOfSize(5000, "/echo?n=2"), 1500,
       {{200, "GET /echo raw=/echo query=n=1"}, {200, "GET /echo raw=/echo query=n=2"}}},
      {"body at the cap, in pieces, then a small request", body_at_cap + small, 5000,
       {{200, "POST /echo raw=/echo query= host=t proto=HTTP/1.1 body=65536 too_large=false\nbbbb"},
        {200, "GET /echo raw=/echo query=n=2"}}},
      {"body one byte over the cap", body_over_cap, 0, {{200, "POST /echo raw=/echo query= host=t proto=HTTP/1.1 body=0 too_large=true"}}},
  };
  for (const auto& tc : cases) {
    auto c = Conn::Dial(port_);
    ASSERT_TRUE(c);
    std::string_view rest = tc.bytes;
    while (!rest.empty()) {
      std::size_t n = tc.piece == 0 ? rest.size() : std::min(tc.piece, rest.size());
      ASSERT_TRUE(c->send(rest.substr(0, n))) << tc.name;
      rest.remove_prefix(n);
      // Gives the server time to read one piece before the next is sent; otherwise the pieces
      // could be joined and arrive in a single read.
      if (!rest.empty()) std::this_thread::sleep_for(5ms);
    }
    for (const Want& want : tc.answers) {
      auto resp = c->readResponse();
      ASSERT_TRUE(resp) << tc.name << ": " << resp.error().message();
      EXPECT_EQ(resp->status, want.status) << tc.name;
      EXPECT_TRUE(resp->body.starts_with(want.body_prefix)) << tc.name << "\n got: " << resp->body.substr(0, 200);
    }
    // A body over the cap is also answered with 200, but its connection closes, so it belongs in
    // the other branch.
    if (tc.answers.back().status == 200 && tc.bytes != body_over_cap) {
      // The connection stays usable for an ordinary request.
      ASSERT_TRUE(c->send(kGetEcho)) << tc.name;
      auto after = c->readResponse();
      ASSERT_TRUE(after) << tc.name << ": " << after.error().message();
      EXPECT_EQ(after->body, echoed_head) << tc.name;
    } else {
      EXPECT_EQ(c->readResponse(3s).has_value(), false) << tc.name << ": the connection should close";
    }
  }
}

TEST_F(ServerTest, BodyOverTheCapIsNotReadAndTheConnectionClosesAfterTheAnswer) {
  ServerOptions opts;
  opts.max_body_bytes = 1000;
  start(opts);
  struct Case {
    std::string name;
    std::string request;
    bool too_large;
    std::string body_size;
  };
  std::string chunked_big = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal: 190 is 256 + 144 = 400 bytes. Three chunks make 1200, over the
  // cap of 1000, though no single one is, so the server has to add them up.
  for (int i = 0; i < 3; ++i) chunked_big += "190\r\n" + std::string(400, 'c') + "\r\n";
  chunked_big += "0\r\n\r\n";
  // Exactly 1000 bytes still counts as within the cap. The huge length comes with no body at all,
  // so its answer has to follow from the announced length; a server waiting for the bytes would
  // not reply in time.
  const Case cases[] = {
      {"length at the cap", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x'),
       false, "1000"},
      {"length over the cap", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'x'),
       true, "0"},
      {"huge length, nothing sent", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999\r\n\r\n", true, "0"},
      {"chunked under the cap",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false, "5"},
      {"chunked over the cap", chunked_big, true, "0"},
  };
  for (const auto& tc : cases) {
    auto c = Conn::Dial(port_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(tc.request));
    auto resp = c->readResponse();
    ASSERT_TRUE(resp) << tc.name << ": " << resp.error().message();
    EXPECT_EQ(resp->status, 200) << tc.name;
    EXPECT_NE(resp->body.find(fmt::format("body={} too_large={}", tc.body_size, tc.too_large)), std::string::npos)
        << tc.name << ": " << resp->body;
    if (tc.too_large) {
      EXPECT_EQ(resp->header("Connection"), "close") << tc.name;
      EXPECT_TRUE(c->waitClosed(3s)) << tc.name;
    } else {
      ASSERT_TRUE(c->send(kGetEcho));
      EXPECT_TRUE(c->readResponse()) << tc.name << ": connection should stay open";
    }
  }
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  start();
  auto c = Conn::Dial(port_);
  ASSERT_TRUE(c);
  // The two body bytes are held back until the interim answer has come, as a client using Expect
  // does.
  ASSERT_TRUE(c->send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  // The 100 is read as an answer of its own; the final one follows on the same connection.
  auto cont = c->readResponse();
  ASSERT_TRUE(cont) << cont.error().message();
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(c->send("ok"));
  auto resp = c->readResponse();
  ASSERT_TRUE(resp);
  EXPECT_TRUE(resp->body.ends_with("body=2 too_large=false\nok"));
}

TEST_F(ServerTest, SlowAndIdleClientsDoNotStopOthersAndAreClosed) {
  ServerOptions opts;
  opts.threads = 1;  // one event loop: any blocking would show at once
  // Shortened so that the test runs quickly; the idle limit is kept apart from the other two.
  opts.header_timeout = 400ms;
  opts.idle_timeout = 800ms;
  opts.body_timeout = 400ms;
  start(opts);

  std::vector<Conn> idle;
  for (int i = 0; i < 50; ++i) {
    auto c = Conn::Dial(port_);
    ASSERT_TRUE(c);
    idle.push_back(std::move(*c));
  }
  auto trickle = Conn::Dial(port_);
  auto slow_body = Conn::Dial(port_);
  ASSERT_TRUE(trickle && slow_body);
  // Two of the 100 announced bytes are sent and no more, which leaves the server waiting for the
  // body until its time-out.
  ASSERT_TRUE(slow_body->send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nab"));

  // Headers byte by byte: every byte is on time, the whole block is not.
  const std::string req = "GET /echo HTTP/1.1\r\nHost: t\r\nX-Slow: " + std::string(100, 's') + "\r\n\r\n";
  bool trickle_closed = false;
  std::size_t sent = 0;
  // The request is 141 bytes, so at 20 ms a byte it takes at least 2.8 s, against 400 ms allowed.
  // A limit on the whole block cuts it off after about 20 bytes at most; one that started again
  // with each byte would let it through.
  for (std::size_t i = 0; i < req.size() && !trickle_closed; ++i) {
    sent = i + 1;
    // A send can still succeed just after the other side has closed, so the socket is also peeked
    // at below.
    if (!trickle->send(req.substr(i, 1))) trickle_closed = true;
    // Meanwhile others are served promptly.
    if (i % 10 == 0) {
      auto resp = RoundTrip(port_, kGetEcho, 2s);
      ASSERT_TRUE(resp) << "byte " << i << ": " << resp.error().message();
      EXPECT_EQ(resp->status, 200);
    }
    char probe;
    ssize_t n = ::recv(trickle->fd(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    // 0 means an orderly close, and an error other than EAGAIN a broken connection. EAGAIN just
    // says that nothing has arrived yet.
    if (n == 0 || (n < 0 && errno != EAGAIN)) trickle_closed = true;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(trickle_closed || trickle->waitClosed(1s)) << "byte-by-byte header was never cut off";
  // If the last byte had gone out, the close could have come after a finished request and would
  // prove nothing about the time-out.
  EXPECT_LT(sent, req.size()) << "the header block was cut off only after its last byte";
  EXPECT_TRUE(slow_body->waitClosed(2s)) << "slow body was never cut off";
  // The loop above may have ended before the 800 ms idle limit was up, hence the further wait.
  for (auto& c : idle) EXPECT_TRUE(c.waitClosed(2s)) << "idle connection was never closed";
}

TEST_F(ServerTest, ConnectionsPastTheWorkerLimitAreClosedAtOnce) {
  ServerOptions opts;
  // The limit is per worker, so a single worker makes it the limit for the whole server.
  opts.threads = 1;
  opts.max_connections_per_worker = 2;
  start(opts);
  auto a = Conn::Dial(port_);
  auto b = Conn::Dial(port_);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->send(kGetEcho));
  ASSERT_TRUE(a->readResponse());  // both are accepted and counted by now
  ASSERT_TRUE(b->send(kGetEcho));
  ASSERT_TRUE(b->readResponse());
  // Connecting still succeeds, because the system completes the handshake before the server
  // accepts the socket and closes it.
  auto over = Conn::Dial(port_);
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->waitClosed(2s));
  a->reset();  // frees a place
  // The server has to notice the reset and give up the place before the next connection arrives.
  std::this_thread::sleep_for(200ms);
  auto again = Conn::Dial(port_);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->send(kGetEcho));
  EXPECT_TRUE(again->readResponse()) << "a freed place is usable again";
}

TEST_F(ServerTest, ClientGoingAwayCancelsTheRequestContext) {
  start();
  // The client leaves in two ways: by closing its socket, and through reset().
  for (bool reset : {false, true}) {
    int before = cancelled_;
    auto c = Conn::Dial(port_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send("GET /sleep?ms=10000 HTTP/1.1\r\nHost: t\r\n\r\n"));
    // Lets the request reach the handler and start its sleep before the client leaves.
    std::this_thread::sleep_for(100ms);
    if (reset) {
      c->reset();
    } else {
      *c = Conn::Dial(port_).value();  // closes the first connection
    }
    // Waits up to 2 s, far less than the 10 s the handler would sleep, so a count in this time
    // comes from a cancel and not from the sleep running out.
    for (int i = 0; i < 200 && cancelled_ == before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(cancelled_, before + 1) << (reset ? "reset" : "close");
  }
}

TEST_F(ServerTest, ResponseFraming) {
  start();
  // Chunked when the handler asks for it.
  auto c = Conn::Dial(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send("GET /chunked HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto ch = c->readResponse();
  ASSERT_TRUE(ch) << ch.error().message();
  EXPECT_EQ(ch->header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(ch->header("Content-Length"));
  EXPECT_EQ(ch->body, "hello, chunks");
  // The connection is still usable after a chunked answer.
  ASSERT_TRUE(c->send(kGetEcho));
  EXPECT_TRUE(c->readResponse());

  // An HTTP/1.0 client cannot read chunks: plain body up to the close.
  auto ch10 = RoundTrip(port_, "GET /chunked HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(ch10);
  EXPECT_EQ(ch10->body, "hello, chunks");
  EXPECT_FALSE(ch10->header("Transfer-Encoding"));

  // HTTP allows no body with these two codes, though the handler writes one and sets a
  // Content-Length of 99.
  for (int code : {204, 304}) {
    auto conn = Conn::Dial(port_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->send(fmt::format("GET /status?code={} HTTP/1.1\r\nHost: t\r\n\r\n", code)));
    auto resp = conn->readResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, code);
    EXPECT_FALSE(resp->header("Content-Length")) << code;
    // No stray body bytes: the next answer on the connection parses.
    ASSERT_TRUE(conn->send(kGetEcho));
    auto next = conn->readResponse();
    ASSERT_TRUE(next) << code;
    EXPECT_EQ(next->status, 200);
  }
  // A handler's own Content-Length never disagrees with the body sent.
  auto st = RoundTrip(port_, "GET /status?code=201 HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(st);
  // The length of the text the handler wrote, not the 99 it had set.
  EXPECT_EQ(st->header("Content-Length"), "29");

  auto inj = RoundTrip(port_, "GET /inject HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(inj);
  EXPECT_FALSE(inj->header("Set-Cookie"));
  // The carriage return and the line feed each become a space, hence the two, and the text stays
  // inside one header value.
  EXPECT_EQ(inj->header("X-Value"), "a  Set-Cookie: evil=1");

  auto thrown = RoundTrip(port_, "GET /throw HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(thrown);
  // The handler's exception is turned into an answer, so the client is not left without one.
  EXPECT_EQ(thrown->status, 500);
}

// Reads from `fd` into `got` until it holds `needle`; false after `limit`.
bool ReadUntil(int fd, std::string& got, std::string_view needle, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The search covers everything gathered so far, so text split between two reads is found, and
  // text already in `got` returns at once. More than the wanted text may end up in `got`.
  while (got.find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Waits at most 50 ms at a time so that the deadline is looked at again even when nothing
    // arrives.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

TEST_F(ServerTest, FlushedPartsLeaveWhileTheHandlerRuns) {
  start();
  auto c = Conn::Dial(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::string got;
  ASSERT_TRUE(ReadUntil(c->fd(), got, "part one")) << got;
  // The handler is still waiting: only the head and the first part are here.
  auto head = got.substr(0, got.find("\r\n\r\n") + 4);
  EXPECT_NE(head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  // The chunk is complete on the wire: its size, 8 for "part one", then the text and its line
  // break, with no later part behind it.
  EXPECT_EQ(got.substr(head.size()), "8\r\npart one\r\n");
  release_ = true;
  ASSERT_TRUE(ReadUntil(c->fd(), got, "\r\n0\r\n\r\n")) << got;
  // Sizes are hexadecimal, so the 10 bytes of "part three" are announced as "a". The handler does
  // not flush that part itself: it goes out once the handler returns, followed by the empty chunk
  // that ends the body.
  EXPECT_EQ(got.substr(head.size()), "8\r\npart one\r\n8\r\npart two\r\na\r\npart three\r\n0\r\n\r\n");
  // The connection serves the next request.
  ASSERT_TRUE(c->send(kGetEcho));
  auto next = c->readResponse();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->status, 200);

  // HTTP/1.0 reads the parts unframed up to the close; HEAD gets no body.
  auto old = RoundTrip(port_, "GET /stream HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(old) << old.error().message();
  // Without chunk framing nothing separates the parts, so they run together.
  EXPECT_EQ(old->body, "part onepart twopart three");
  EXPECT_FALSE(old->header("Transfer-Encoding"));
  EXPECT_FALSE(old->header("Content-Length"));
  ASSERT_TRUE(c->send("HEAD /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto headOnly = c->readResponse(5s, true);
  ASSERT_TRUE(headOnly) << headOnly.error().message();
  EXPECT_EQ(headOnly->status, 200);
  // Body bytes sent after the HEAD answer would be taken for the start of this one.
  ASSERT_TRUE(c->send(kGetEcho));
  EXPECT_TRUE(c->readResponse());
}

TEST_F(ServerTest, ClientThatStopsReadingEndsTheStreamAndCancelsTheRequest) {
  ServerOptions opts;
  // Short, so the flush that stalls fails soon after the buffers between server and client are
  // full.
  opts.write_timeout = 300ms;
  start(opts);
  auto c = Conn::Dial(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send("GET /flood HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Up to 20 s for the handler to give up; this side reads nothing in the meantime.
  for (int i = 0; i < 2000 && !flood_done_; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(flood_done_);
  // A part could not be written: the handler was told and its context
  // cancelled, long before it wrote everything it had.
  EXPECT_TRUE(flood_refused_);
  EXPECT_TRUE(flood_cancelled_);
  EXPECT_LT(flood_parts_, 2000);
  EXPECT_TRUE(c->waitClosed(5s));
}

TEST_F(ServerTest, ConnectionCloseAndHTTP10KeepAlive) {
  start();
  struct Case {
    std::string request;
    bool closes;
  };
  // HTTP/1.0 closes unless the client asks to keep the connection, while HTTP/1.1 keeps it unless
  // one side says otherwise. In the last case it is the handler that asks for the close.
  const Case cases[] = {
      {"GET /echo HTTP/1.0\r\n\r\n", true},
      {"GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
      {"GET /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", true},
      {"GET /close HTTP/1.1\r\nHost: t\r\n\r\n", true},
  };
  for (const auto& tc : cases) {
    auto c = Conn::Dial(port_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(tc.request));
    auto resp = c->readResponse();
    ASSERT_TRUE(resp) << tc.request;
    EXPECT_EQ(resp->status, 200) << tc.request;
    if (tc.closes) {
      EXPECT_EQ(resp->header("Connection"), "close") << tc.request;
      EXPECT_TRUE(c->waitClosed(3s)) << tc.request;
    } else {
      // An HTTP/1.0 client has to be told that its wish was granted, because closing is what it
      // would otherwise expect.
      EXPECT_EQ(resp->header("Connection"), "keep-alive") << tc.request;
      ASSERT_TRUE(c->send(tc.request));
      EXPECT_TRUE(c->readResponse()) << tc.request;
    }
  }
}

TEST_F(ServerTest, EveryWorkerAcceptsOnTheSamePickedPort) {
  ServerOptions opts;
  opts.threads = 4;
  start(opts);
  // Each round trip opens its own connection, and the system spreads connections over the workers'
  // sockets. The spread need not be even, so the test asks for more than one thread and not for
  // all four.
  for (int i = 0; i < 200; ++i) {
    auto resp = RoundTrip(port_, "GET /thread HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(resp) << resp.error().message();
  }
  std::lock_guard lock(mu_);
  EXPECT_GT(threads_.size(), 1u);
}

TEST(ServerListen, PortInUseFailsWithTheBindError) {
  auto held = testsupport::HeldPort::Listen();
  ASSERT_TRUE(held);
  // run() is not called in this test: binding alone must fail, so the handler has nothing to do.
  Server s([](ResponseWriter&, Request&) -> asio::awaitable<void> { co_return; },
           ServerOptions{.host = "127.0.0.1", .port = held->port(), .threads = 2});
  auto r = s.listen();
  ASSERT_FALSE(r);
  // After the step comes the system's own text for EADDRINUSE.
  EXPECT_TRUE(r.error().message().starts_with(fmt::format("listen tcp 127.0.0.1:{}: bind: ", held->port())))
      << r.error().message();

  // A second server of ours on a taken port fails too, though both would
  // accept sharing it through SO_REUSEPORT.
  ServerOptions any_port;
  any_port.threads = 2;
  Server first([](ResponseWriter&, Request&) -> asio::awaitable<void> { co_return; }, any_port);
  // Port 0 lets the system choose. `first` stays in scope to the end of the test and so keeps the
  // port taken while `second` tries it.
  auto port = first.listen();
  ASSERT_TRUE(port) << port.error().message();
  ServerOptions same_port = any_port;
  same_port.port = *port;
  Server second([](ResponseWriter&, Request&) -> asio::awaitable<void> { co_return; }, same_port);
  auto again = second.listen();
  ASSERT_FALSE(again);
  // No host was given, so nothing stands before the colon in the address.
  EXPECT_TRUE(again.error().message().starts_with(fmt::format("listen tcp :{}: bind: ", *port)))
      << again.error().message();
}

}  // namespace
}  // namespace quarn::http
