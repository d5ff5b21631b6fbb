/*
 * Checks the address parser on fixed replies, then takes a client through a change of primary in
 * two ways. One test scripts the sentinel's answers with FakeSentinel, whose thread serves the
 * sockets while the test swaps the reply under a mutex, so the moment of the switch is exact. The
 * other stops the primary of a real cluster and lets the cache find its successor. Both keep to a
 * single event loop, since a connection belongs to its loop and a new loop would start with a
 * fresh one.
 */
#include "internal/cache/sentinel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/cache/cache.h"
#include "internal/cache/test_driver.h"
#include "internal/cache/valkey_client.h"
#include "tests/support/net.h"
#include "tests/support/redis_sentinel.h"

namespace quarn::cache {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace cachetest;

Reply text(std::string s) { return Reply{Reply::Type::kString, std::move(s), 0, {}}; }
Reply array(std::vector<Reply> e) { return Reply{Reply::Type::kArray, "", 0, std::move(e)}; }

TEST(ParsePrimaryAddress, TakesOnlyAHostAndAPort) {
  auto good = ParsePrimaryAddress(array({text("10.0.0.5"), text("6380")}));
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, (std::pair<std::string, std::string>{"10.0.0.5", "6380"}));
  // The integer port is refused for its type alone: 6379 is in range, but the parser accepts only
  // string elements.
  const std::pair<const char*, Reply> bad[] = {
      {"nil (unknown master)", Reply{}},
      {"one element", array({text("10.0.0.5")})},
      {"integer port", array({text("h"), Reply{Reply::Type::kInteger, "", 6379, {}}})},
      {"port zero", array({text("h"), text("0")})},
      {"port too big", array({text("h"), text("65536")})},
      {"port not a number", array({text("h"), text("63a")})},
      {"empty host", array({text(""), text("6379")})},
      {"host with a line break", array({text("h\r\nx"), text("6379")})},
      {"error", Reply{Reply::Type::kError, "ERR no such command", 0, {}}},
  };
  for (const auto& [name, reply] : bad) EXPECT_FALSE(ParsePrimaryAddress(reply)) << name;
}

// A sentinel stand-in: every command on any connection gets the RESP array
// of the host and port currently set.
class FakeSentinel {
 public:
  FakeSentinel() : listener_(testsupport::HeldPort::Listen()) {
    if (!listener_) ADD_FAILURE() << listener_.error().message();
    // Started in the body rather than the initializer list, because the loop uses members declared
    // after thread_, which are all initialized by now.
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeSentinel() {
    // The loop looks at the flag once per round, and an idle poll lasts 50 ms, so the join is
    // short.
    stop_ = true;
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(listener_ ? listener_->port() : 0); }
  void answer(int port) {
    std::lock_guard lock(mu_);
    auto p = std::to_string(port);
    reply_ = "*2\r\n$9\r\n127.0.0.1\r\n$" + std::to_string(p.size()) + "\r\n" + p + "\r\n";
  }
  int questions() const { return questions_; }

 private:
  void loop() {
    if (!listener_) return;
    const int listening = listener_->fd();
    // Slot 0 stays the listening socket; accepted connections follow it.
    std::vector<pollfd> fds{{listening, POLLIN, 0}};
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        if (i == 0) {
          int c = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
          // The new entry has no revents yet, so this pass skips it and the next poll covers it.
          // Access is by index because push_back may move the array.
          if (c >= 0) fds.push_back({c, POLLIN, 0});
          continue;
        }
        char buf[512];
        if (::recv(fds[i].fd, buf, sizeof buf, 0) <= 0) {
          ::close(fds[i].fd);
          // Only marked here and erased after the pass, so that the indexes stay valid while the
          // loop runs.
          fds[i].fd = -1;
          continue;
        }
        // Counts reads, not parsed commands: one small command is taken to arrive in one read.
        ++questions_;
        std::lock_guard lock(mu_);
        (void)!::send(fds[i].fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
      std::erase_if(fds, [](const pollfd& p) { return p.fd < 0; });
    }
    // Starts at 1 because the listening descriptor belongs to listener_.
    for (std::size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
  }

  Result<testsupport::HeldPort> listener_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> questions_{0};
  std::mutex mu_;
  std::string reply_;
};

asio::awaitable<Result<void>> set(ValkeyClient& c, std::string key, std::string value) {
  co_return co_await c.Set(std::move(key), std::move(value), {});
}

TEST(Sentinel, ReplicaAnsweringReadOnlySendsTheClientBackToTheSentinels) {
  auto primary = startServer();
  ASSERT_NE(primary, nullptr);
  testsupport::RedisServerOptions ro;
  // A replica refuses writes by default, which produces the READONLY error this test needs.
  ro.extra_args = {"--replicaof", "127.0.0.1", std::to_string(primary->port())};
  auto replica = startServer(ro);
  ASSERT_NE(replica, nullptr);

  FakeSentinel sentinel;
  sentinel.answer(replica->port());  // as right after a fail-over, before the sentinels notice
  ValkeyOptions o;
  o.sentinels = {sentinel.address()};
  o.master_name = "m";
  ValkeyClient client(o);
  // Both writes on one event loop, so the second would reuse the first's
  // connection if the client kept it.
  auto outcome = run(
      [](ValkeyClient& c, FakeSentinel& s, int primaryPort) -> asio::awaitable<std::pair<Result<void>, Result<void>>> {
        auto first = co_await set(c, "k", "v1");
        s.answer(primaryPort);  // the sentinels have caught up
        // The first failure reaches the waiter in a later turn of the loop, after the link was
        // dropped and the address marked stale. That drop sets no back-off, so this write may
        // connect at once.
        auto second = co_await set(c, "k", "v2");
        co_return std::pair{std::move(first), std::move(second)};
      }(client, sentinel, primary->port()));
  // The refused write is reported to its caller, not repeated on the new primary.
  ASSERT_FALSE(outcome.first);
  EXPECT_TRUE(IsReadOnlyError(outcome.first.error().message())) << outcome.first.error().message();
  ASSERT_TRUE(outcome.second) << outcome.second.error().message();
  EXPECT_EQ(primary->Call({"GET", "k"})->text, "v2");
  // One question for each connection made: the first was answered with the replica, the second
  // with the primary.
  EXPECT_EQ(sentinel.questions(), 2);
}

TEST(Sentinel, ClientFollowsARealFailover) {
  auto cluster = testsupport::RedisSentinelCluster::Start();
  ASSERT_TRUE(cluster) << cluster.error().message();
  auto& c = **cluster;

  Config config;
  config.Sentinels = c.sentinelAddresses();
  config.MasterName = testsupport::RedisSentinelCluster::kMasterName;
  config.DefaultTTL = 1min;
  auto cache = New(config);
  ASSERT_TRUE(cache.Enabled());
  auto stored = [](contracts::SearchResponse r) { return r; }(contracts::EmptyResponse("before"));

  // One event loop for the whole story: its connection to the primary dies
  // with the primary, and the client must find the promoted replica itself.
  struct Outcome {
    bool firstHit = false;
    bool afterHit = false;
    int attempts = 0;
  };
  auto outcome = run(
      [](Cache& cache, testsupport::RedisSentinelCluster& c, contracts::SearchResponse r) -> asio::awaitable<Outcome> {
        Outcome out;
        http::Context ctx;
        co_await cache.Set(ctx, "before", r);
        // Shows that the cache works before the primary stops, so a later miss can be put down to
        // the fail-over.
        out.firstHit = (co_await cache.Get(ctx, "before")).has_value();
        (void)c.primary().Stop();
        // A plain blocking call: the event loop stands still meanwhile, so the client does nothing
        // about the lost primary until the loop below. On a timeout afterHit stays false and the
        // test fails.
        if (!c.WaitForFailover(30s)) co_return out;
        // Until the client has found the new primary, stores may fail and
        // reads miss; that is all a failing cache may do.
        asio::steady_timer pause(co_await asio::this_coro::executor);
        // If every attempt misses, the pauses alone add up to 10 s; with up to 30 s for the
        // fail-over this still leaves room within the 60 s given to run.
        for (; out.attempts < 100 && !out.afterHit; ++out.attempts) {
          r.Query = "after";
          co_await cache.Set(ctx, "after", r);
          // The read is the only sign of success, as the result of the store is not looked at.
          out.afterHit = (co_await cache.Get(ctx, "after")).has_value();
          pause.expires_after(100ms);
          co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_return out;
      }(cache, c, stored),
      60s);
  EXPECT_TRUE(outcome.firstHit);
  EXPECT_TRUE(outcome.afterHit) << "after " << outcome.attempts << " attempts";
  // The entry went to the promoted replica.
  auto there = c.replica().Call({"EXISTS", std::string(kKeyPrefix) + "after"});
  // Asked of the server directly, so the answer does not depend on the cache under test.
  ASSERT_TRUE(there);
  EXPECT_EQ(there->text, "1");
}

}  // namespace
}  // namespace quarn::cache
