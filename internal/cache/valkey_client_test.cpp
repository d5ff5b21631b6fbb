/*
 * Runs the client over real loopback sockets, either against a server the tests can pause, stop
 * and restart, or against a thread that replies with fixed bytes. A test usually hands a coroutine
 * to `run` and checks the value it returns on the test's own thread. Failures are judged by the
 * error text, because refused, timed out, cancelled and malformed exchanges all come back as a
 * failed `Result`. Tests that need quick recovery or a strict limit change the options before
 * building a client.
 */
#include "internal/cache/valkey_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <thread>

#include "internal/cache/test_driver.h"
#include "tests/support/redis_server.h"

namespace quarn::cache {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::RedisServer;
using namespace cachetest;

// Leaves password, database and pauses at their defaults; tests that need other values change the
// returned copy before passing it to a client.
ValkeyOptions optionsFor(const RedisServer& s) {
  ValkeyOptions o;
  o.address = s.address();
  o.timeout = 2s;
  return o;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A TCP server on loopback that answers whatever it reads with `reply`
// (once per connection) and then only reads, noticing when the client
// closes. For replies no real server would give.
class CannedServer {
 public:
  // The port in `addr` is zero, so the system picks a free one and getsockname reads it back. The
  // socket listens before the thread starts, so a client may connect as soon as the constructor
  // returns. A failure here is recorded without leaving the constructor, so the thread still
  // exists for the destructor to join.
  explicit CannedServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // The order matters: the flag ends the loop, the join waits for it, and then the listening
  // socket is closed. Closing earlier would leave the thread polling a descriptor number that
  // could already belong to something else.
  ~CannedServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }
  int closedByClient() const { return closed_by_client_; }

 private:
  // Polls in 20 ms slices so that the destructor's flag is noticed soon even when no bytes arrive.
  // False means the server is stopping. A hang-up also counts as readable, which lets the
  // following recv see the close.
  bool waitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  // Serves one connection at a time; a second client waits in the listen backlog until the first
  // connection ends.
  void loop() {
    while (waitReadable(fd_)) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      char buf[4096];
      bool answered = false;
      while (waitReadable(c)) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        // Zero is an orderly close and a negative value a reset; both count as the client leaving.
        // Ending through `stop_` does not count.
        if (n <= 0) {
          ++closed_by_client_;
          break;
        }
        // Later commands on the same connection are read and dropped, so they get no bytes beyond
        // the first answer.
        if (!answered) {
          answered = true;
          for (size_t sent = 0; sent < reply_.size();) {
            // A client may hang up in the middle of a large reply. MSG_NOSIGNAL turns that into a
            // failed send instead of a SIGPIPE that would end the test process. Partial sends
            // continue from `sent`.
            ssize_t w = ::send(c, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
            if (w <= 0) break;
            sent += static_cast<size_t>(w);
          }
        }
      }
      ::close(c);
    }
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  // The flag and the counters are used by both threads, hence atomic. The reply and the descriptor
  // are set before the thread starts and stay unchanged while it runs.
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, closed_by_client_{0};
  std::thread thread_;
};

TEST(ValkeyClient, GetAndSetWithExpiry) {
  auto server = startServer();
  ASSERT_TRUE(server);
  ValkeyClient client(optionsFor(*server));
  // Binary-safe, and larger than one read of the connection.
  std::string big(1 << 20, 'v');
  // Plants a zero byte at 10 and a line ending at 20 and 21, where code using C strings or
  // scanning for lines would cut the value short. The size stays 1048576 bytes.
  big[10] = '\0';
  big.replace(20, 2, "\r\n");

  // The lambda is called in place and captures by reference. Its closure lives until the end of
  // this full expression, so it outlasts the coroutine that `run` drives.
  auto result = run([&]() -> asio::awaitable<Result<void>> {
    std::vector<std::string> ex{"EX", "90"}, px{"PX", "1500"};
    if (auto r = co_await client.Set("k:ex", "value", ex); !r) co_return r;
    // The key lives 1.5 seconds, so the read below has to follow promptly; an expired key would
    // compare as an empty string and fail.
    if (auto r = co_await client.Set("k:px", big, px); !r) co_return r;
    auto got = co_await client.Get("k:px");
    if (!got) co_return std::unexpected(got.error());
    EXPECT_EQ(got->value_or(std::string()), big);
    auto missing = co_await client.Get("k:none");
    // Two levels are checked: a failed `Result` means the command went wrong, while a successful
    // one holding nothing means the key does not exist.
    if (!missing) co_return std::unexpected(missing.error());
    EXPECT_FALSE(missing->has_value());
    co_return co_await client.Ping();
  }());
  ASSERT_TRUE(result) << result.error().message();

  auto ttl = server->Call({"TTL", "k:ex"});
  ASSERT_TRUE(ttl);
  EXPECT_EQ(ttl->type, ':');
  // Allows two seconds to pass since the SET. Had the EX arguments been lost, TTL would answer -1
  // and fail here.
  EXPECT_GE(std::stoi(ttl->text), 88);
  EXPECT_LE(std::stoi(ttl->text), 90);
  auto pttl = server->Call({"PTTL", "k:px"});
  ASSERT_TRUE(pttl);
  // PTTL answers -1 for a key without expiry and -2 for a missing key, so a positive value rules
  // out both.
  EXPECT_GT(std::stoi(pttl->text), 0);
  EXPECT_LE(std::stoi(pttl->text), 1500);
}

TEST(ValkeyClient, IdleConnectionLetsTheLoopFinish) {
  auto server = startServer();
  ASSERT_TRUE(server);
  ValkeyClient client(optionsFor(*server));
  // Asking opens a connection that the server counts too. The number is cut out of the INFO text,
  // where stoi stops at the line's end; -1 means the field was not found.
  auto connectionsSoFar = [&] {
    auto stats = server->Call({"INFO", "stats"});
    const std::string field = "total_connections_received:";
    auto at = stats ? stats->text.find(field) : std::string::npos;
    return at == std::string::npos ? -1 : std::stoi(stats->text.substr(at + field.size()));
  };
  const int before = connectionsSoFar();
  asio::io_context io;
  std::optional<Result<void>> out;
  asio::co_spawn(io, client.Ping(), [&](std::exception_ptr, Result<void> r) { out = r; });
  // Returns by running out of work, not by reaching the limit, although the
  // connection stays open for the next command.
  io.run_for(20s);
  EXPECT_TRUE(io.stopped());
  ASSERT_TRUE(out && *out);
  // A context that ran out of work stays stopped, and the next run_for would return at once. `out`
  // would then still hold the first success and hide that the second PING never ran.
  io.restart();
  asio::co_spawn(io, client.Ping(), [&](std::exception_ptr, Result<void> r) { out = r; });
  io.run_for(20s);
  EXPECT_TRUE(io.stopped());
  ASSERT_TRUE(out && *out);
  // Both commands went over one connection; the other new one is the asking.
  EXPECT_EQ(connectionsSoFar(), before + 2);
}

TEST(ValkeyClient, AuthAndSelectOnEveryConnection) {
  testsupport::RedisServerOptions withPassword;
  withPassword.password = "s3cret";
  auto server = startServer(withPassword);
  ASSERT_TRUE(server);

  auto o = optionsFor(*server);
  o.password = "s3cret";
  o.db = 3;
  ValkeyClient good(o);
  auto stored = run(good.Set("k", "in db 3", std::vector<std::string>()));
  ASSERT_TRUE(stored) << stored.error().message();
  // Visible in database 3 only.
  EXPECT_EQ(server->Call({"GET", "k"})->type, '_');
  auto again = run(good.Get("k"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->value_or(""), "in db 3");

  // A new connection (after the server closed ours) authenticates and selects again.
  ASSERT_TRUE(server->Call({"CLIENT", "KILL", "TYPE", "normal"}));
  // Both steps must be repeated: without AUTH the server would answer NOAUTH, and without SELECT
  // the key would be looked up in database 0 and come back missing.
  auto after = run(good.Get("k"));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->value_or(""), "in db 3");

  struct Case {
    const char* name;
    std::string password;
    std::int64_t db;
    const char* error_part;
  };
  // Each case stops at a different step. Without a password no AUTH is sent, so the GET itself is
  // refused with the server's bare text. A wrong password fails at AUTH and database 99 at SELECT,
  // and those errors name their step.
  const std::vector<Case> cases = {
      {"no password", "", 0, "NOAUTH"},
      {"wrong password", "nope", 0, "valkey auth: WRONGPASS"},
      {"database out of range", "s3cret", 99, "valkey select 99: ERR"},
  };
  for (const auto& c : cases) {
    auto bad = optionsFor(*server);
    bad.password = c.password;
    bad.db = c.db;
    ValkeyClient client(bad);
    auto r = run(client.Get("k"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(contains(r.error().message(), c.error_part)) << c.name << ": " << r.error().message();
  }
}

TEST(ValkeyClient, ServerStoppedMidRunAndBack) {
  auto server = startServer();
  ASSERT_TRUE(server);
  auto o = optionsFor(*server);
  // Keeps the longest pause at 200 ms, well inside the retry loop below, which sleeps 100 times 20
  // ms. The default maximum of 2 seconds could use up that whole time.
  o.min_backoff = 50ms;
  o.max_backoff = 200ms;
  ValkeyClient client(o);

  // One event loop through the whole story, as a worker thread would have.
  auto outcome = run([&]() -> asio::awaitable<std::string> {
    if (auto r = co_await client.Set("k", "before", std::vector<std::string>()); !r)
      co_return "first set: " + r.error().message();
    if (!server->Stop()) co_return "stop failed";
    // However each of these fails, on the lost connection or while making a new one, the error
    // must name the server's address.
    for (int i = 0; i < 5; ++i) {
      auto r = co_await client.Get("k");
      if (r) co_return "get succeeded with the server gone";
      if (!contains(r.error().message(), "valkey 127.0.0.1:")) co_return "unexpected error: " + r.error().message();
    }
    if (auto r = server->Restart(); !r) co_return "restart: " + r.error().message();
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (auto r = co_await client.Set("k", "after", std::vector<std::string>()); r) {
        auto got = co_await client.Get("k");
        // Compares optionals, so a key that is missing after the restart fails just as a wrong
        // value does.
        co_return got&&* got == std::optional<std::string>("after") ? "" : "read back failed";
      }
      pause.expires_after(20ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return "no recovery after restart";
  }());
  EXPECT_EQ(outcome, "");
}

TEST(ValkeyClient, HangingServerCostsBoundedTime) {
  auto server = startServer();
  ASSERT_TRUE(server);
  auto o = optionsFor(*server);
  o.timeout = 300ms;
  o.min_backoff = 10ms;
  ValkeyClient client(o);
  ASSERT_TRUE(run(client.Ping()));

  ASSERT_TRUE(server->Pause());
  // Several commands in flight on the stalled connection all give up.
  auto errors = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> left = 3;
    // Serves as an event, not a clock: it never expires, and the last of the three completions
    // cancels it. The wait then ends with an error, which as_tuple returns as a value instead of
    // throwing. The completions write to this coroutine's locals, so it must not return before all
    // three have run.
    asio::steady_timer done(ex, std::chrono::steady_clock::time_point::max());
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(ex, client.Get("k" + std::to_string(i)),
                     [&](std::exception_ptr, Result<std::optional<std::string>> r) {
                       out.push_back(r ? "ok" : r.error().message());
                       if (--left == 0) done.cancel();
                     });
    }
    co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return out;
  }());
  // Resumed before any assertion, since a failing ASSERT leaves the test at once and would leave
  // the server paused.
  ASSERT_TRUE(server->Resume());
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& e : errors) EXPECT_TRUE(contains(e, "i/o timeout")) << e;

  // A cancelled request stops waiting at once, even on a stalled server.
  ASSERT_TRUE(server->Pause());
  ValkeyOptions slow = o;
  // Far above the 5 second limit given to `run`, so the command's own timeout cannot be what ends
  // the waits below.
  slow.timeout = 30s;
  ValkeyClient patient(slow);
  http::Context ctx;
  auto cancelled = run(
      [&]() -> asio::awaitable<Result<std::optional<std::string>>> {
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        t.async_wait([&](auto) { ctx.cancel(); });
        co_return co_await patient.Get("k", &ctx);
      }(),
      5s);
  ASSERT_TRUE(server->Resume());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "context canceled");

  // So does a cancellation of the awaiting operation itself (the losing
  // side of a parallel wait, say), and the connection serves on.
  ASSERT_TRUE(server->Pause());
  auto dropped = run(
      [&]() -> asio::awaitable<Result<std::optional<std::string>>> {
        auto ex = co_await asio::this_coro::executor;
        asio::cancellation_signal signal;
        asio::steady_timer t(ex, 50ms);
        t.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
        // The slot carries the signal into the spawned coroutine. The cancelled command still
        // completes with an ordinary failed `Result`, so nothing is thrown at this co_await.
        co_return co_await asio::co_spawn(ex, patient.Get("k"),
                                          asio::bind_cancellation_slot(signal.slot(), asio::use_awaitable));
      }(),
      5s);
  ASSERT_TRUE(server->Resume());
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().message(), "context canceled");

  // Back to normal once the server answers again.
  Result<void> ping = Fail("not tried");
  for (int attempt = 0; attempt < 50 && !ping; ++attempt) {
    ping = run(client.Ping());
    if (!ping) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(ping) << ping.error().message();
}

TEST(ValkeyClient, GarbageOrHugeRepliesDropTheConnection) {
  struct Case {
    const char* name;
    std::string reply;
    const char* error_part;
  };
  // The first reply begins with H, which marks no reply type. The second announces 100000000 bytes
  // and sends 2 MiB of them, past the 1 MiB limit set below. The third is well formed, but one
  // PONG is left over after the first PING.
  const std::vector<Case> cases = {
      {"an HTTP server", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", "protocol error"},
      {"a huge bulk", "$100000000\r\n" + std::string(2 << 20, 'a'), "reply exceeds 1048576 bytes"},
      {"two replies to one command", "+PONG\r\n+PONG\r\n", "without a command"},
  };
  for (const auto& c : cases) {
    CannedServer fake(c.reply);
    ValkeyOptions o;
    o.address = fake.address();
    o.timeout = 2s;
    o.min_backoff = 10s;  // no second connection within the test
    o.max_reply_bytes = 1 << 20;
    ValkeyClient client(o);
    auto r = run([&]() -> asio::awaitable<Result<void>> {
      auto first = co_await client.Ping();
      // If the client already notices the extra reply during the first PING, that error is
      // returned below and meets the same check.
      if (first && c.reply.starts_with("+PONG")) {
        // The stray second reply is noticed on the next use.
        co_return co_await client.Ping();
      }
      co_return first;
    }());
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(contains(r.error().message(), c.error_part)) << c.name << ": " << r.error().message();
    // The server thread sees the close slightly after the client reports its error, so this waits
    // up to about a second. A count of exactly 1 also shows that no second connection came and
    // went.
    for (int i = 0; i < 100 && fake.closedByClient() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(fake.closedByClient(), 1) << c.name;
  }
}

TEST(ValkeyClient, ConcurrentUseFromManyEventLoops) {
  auto server = startServer();
  ASSERT_TRUE(server);
  ValkeyClient client(optionsFor(*server));
  constexpr int kThreads = 4, kPerThread = 100;
  std::atomic<int> ok{0};
  std::vector<std::string> failures;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      asio::io_context io;
      for (int i = 0; i < kPerThread; ++i) {
        std::string key = "c:" + std::to_string(t) + ":" + std::to_string(i);
        // The lambda is passed uncalled, so Asio keeps it, with its copies of `key` and `i`, until
        // the coroutine ends. Calling it here would leave the coroutine using a closure destroyed
        // at the end of this statement.
        asio::co_spawn(
            io,
            [&, key, i]() -> asio::awaitable<void> {
              // Every value starts with its own key and has a length that depends on `i`, from no
              // padding up to 99 * 37 = 3663 bytes. A reply matched to the wrong command therefore
              // shows up as a wrong value.
              std::string value = key + std::string(static_cast<size_t>(i) * 37, 'x');
              std::vector<std::string> ex{"EX", "60"};
              auto set = co_await client.Set(key, value, ex);
              auto got = co_await client.Get(key);
              if (set && got && *got == std::optional<std::string>(value)) {
                ++ok;
              } else {
                // Coroutines on all four threads may report here, and a vector does not allow
                // concurrent writes.
                std::lock_guard lock(mu);
                failures.push_back(key + ": " +
                                   (!set   ? set.error().message()
                                    : !got ? got.error().message()
                                           : "wrong value"));
              }
            },
            asio::detached);
      }
      io.run_for(20s);
    });
  }
  for (auto& th : threads) th.join();
  // A coroutine still unfinished after 20 seconds adds to neither `ok` nor `failures`, so the
  // total of 400 is what reveals it.
  EXPECT_EQ(ok, kThreads * kPerThread);
  // The message is built only when the expectation fails, so front() is never called on an empty
  // vector.
  EXPECT_TRUE(failures.empty()) << failures.front();
}

TEST(ValkeyClient, UnusableAddressOrClosedClientFailsAtOnce) {
  // A port with nothing listening: bind one, keep it unlistened.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string refused = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::string address;
    std::string error_part;
  };
  // The last three fail on the text alone: no colon, a port above 65535, and an IPv6 host without
  // brackets, whose colons hide where the port begins. The constructor accepts them all, and the
  // error appears on the first command.
  const std::vector<Case> cases = {
      // The system's own text for the refusal follows the address.
      {refused, "valkey " + refused + ": "},
      {"localhost", "missing port"},
      {"127.0.0.1:99999", "invalid port"},
      {"::1:6379", "malformed host"},
  };
  for (const auto& c : cases) {
    ValkeyOptions o;
    o.address = c.address;
    ValkeyClient client(o);
    auto r = client.PingBlocking(3s);
    ASSERT_FALSE(r) << c.address;
    EXPECT_TRUE(contains(r.error().message(), c.error_part)) << c.address << ": " << r.error().message();
  }
  ::close(fd);

  auto server = startServer();
  ASSERT_TRUE(server);
  ValkeyClient client(optionsFor(*server));
  // Shows that the client worked before Close, so the failure below comes from closing and not
  // from the address.
  ASSERT_TRUE(client.PingBlocking(3s));
  ASSERT_TRUE(client.Close());
  auto r = run(client.Ping());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "valkey: client is closed");
}

}  // namespace
}  // namespace quarn::cache
