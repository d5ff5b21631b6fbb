// Several replicas of the real binary behind a real load balancer (nginx)
// with one real Valkey-protocol server (redis-server), all on loopback:
// answers cached through one replica are served by the others, identical
// searches arriving together make few engine calls, and neither a replica
// killed under load nor the cache server stopped under load fails a
// request that the load balancer could send elsewhere, and limits shared
// through the server hold for all replicas together. (A window of a year:
// no clock-aligned boundary falls inside a case.)
#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/fake_server.h"
#include "tests/support/load_balancer.h"
#include "tests/support/net.h"
#include "tests/support/quarn_instance.h"
#include "tests/support/redis_sentinel.h"
#include "tests/support/redis_server.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;

// Any summary will do: the cases count calls, not rows.
constexpr const char* kSummary =
    R"({"title":"T","description":"d","content_urls":{"desktop":{"page":"https://en.wikipedia.org/wiki/T"}}})";

constexpr std::string_view kSummaryPath = "/en/api/rest_v1/page/summary/";

class LoadBalanced : public ::testing::Test {
 protected:
  // Starts the engine fake, the cache server (unless `cache` is a sentinel
  // table of the case's own), `n` replicas and the load balancer.
  void start(int n = 3, std::string extraToml = "", std::string cacheToml = "") {
    engineDelay(100ms);
    if (cacheToml.empty()) {
      auto r = testsupport::RedisServer::Start();
      ASSERT_TRUE(r) << r.error().message();
      redis_ = std::move(*r);
      cacheToml = fmt::format("[cache]\naddress = \"{}\"\n{}", redis_->address(), cacheExtra_);
    }
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < n; ++i) {
      // A free port may be taken by another test before the replica binds
      // it: such a start is tried again on another port.
      Result<std::unique_ptr<testsupport::QuarnInstance>> q = std::unexpected(Error("not started"));
      std::uint16_t port = 0;
      for (int attempt = 0; attempt < 3 && !q; ++attempt) {
        auto free = testsupport::FreePort();
        ASSERT_TRUE(free);
        port = *free;
        // Every client is 127.0.0.1 here, the load balancer included, so the
        // per-client allowance is set out of reach unless the case sets it.
        std::string toml = fmt::format(
            "[server]\nport = {}\nhttp_timeout = \"5s\"\n[engines]\nlocal_ported = [\"wikipedia\"]\n{}", port, cacheToml);
        toml += extraToml.empty() ? "[rate_limit]\nrequests = 100000\ntrusted_proxies = [\"127.0.0.1/32\"]\n" : extraToml;
        q = testsupport::QuarnInstance::Start(toml + testsupport::EndpointsAt(fake_.origin()), port);
      }
      ASSERT_TRUE(q) << q.error().message();
      replicas_.push_back(std::move(*q));
      ports.push_back(port);
    }
    auto lb = testsupport::LoadBalancer::Start(ports);
    ASSERT_TRUE(lb) << lb.error().message();
    lb_ = std::move(*lb);
  }

  // The Wikipedia engine's service: any summary, after `delay`, so that
  // requests overlap.
  void engineDelay(std::chrono::milliseconds delay) {
    fake_.fallback([delay](const testsupport::RecordedRequest&) {
      auto r = FakeResponse::Json(kSummary);
      r.delay = delay;
      return r;
    });
  }

  std::size_t engineCalls() const {
    std::size_t n = 0;
    for (const auto& r : fake_.requests())
      if (r.path.starts_with(kSummaryPath)) ++n;
    return n;
  }

  static Result<HTTPResponse> search(std::uint16_t port, const std::string& q) {
    return testsupport::RoundTrip(
        port, fmt::format("GET /search?q={}&format=json HTTP/1.1\r\nHost: quarn.test\r\nConnection: close\r\n\r\n", q),
        20s);
  }

  // Sends `n` searches from `threads` threads through the load balancer,
  // query `name(i)` for the i-th; calls `midway` once half have been
  // answered. Returns the statuses (0 for a request that got no answer).
  std::vector<int> load(int n, int threads, std::function<std::string(int)> name, std::function<void()> midway = {}) {
    std::vector<int> statuses(n, 0);
    std::atomic<int> next{0}, answered{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (int i = next++; i < n; i = next++) {
          auto r = search(lb_->port(), name(i));
          statuses[i] = r ? r->status : 0;
          ++answered;
        }
      });
    }
    if (midway) {
      while (answered < n / 2) std::this_thread::sleep_for(5ms);
      midway();
    }
    for (auto& t : pool) t.join();
    return statuses;
  }

  FakeServer fake_;
  std::string cacheExtra_;  // more lines of the [cache] table
  std::unique_ptr<testsupport::RedisServer> redis_;
  std::vector<std::unique_ptr<testsupport::QuarnInstance>> replicas_;
  std::unique_ptr<testsupport::LoadBalancer> lb_;
};

std::string describe(const std::vector<int>& statuses) {
  std::map<int, int> counts;
  for (int s : statuses) ++counts[s];
  std::string out;
  for (auto [s, c] : counts) out += fmt::format("{}x{} ", c, s);
  return out;
}

TEST_F(LoadBalanced, AnswerCachedThroughOneReplicaIsServedByTheOthers) {
  start();
  auto first = search(replicas_[0]->port(), "cats");
  ASSERT_TRUE(first && first->status == 200) << (first ? first->body : first.error().message());
  ASSERT_EQ(engineCalls(), 1u);
  for (int i = 1; i < 3; ++i) {
    auto again = search(replicas_[i]->port(), "cats");
    ASSERT_TRUE(again && again->status == 200);
    EXPECT_EQ(again->body, first->body) << "replica " << i;
  }
  EXPECT_EQ(engineCalls(), 1u);
}

TEST_F(LoadBalanced, IdenticalConcurrentSearchesMakeFewEngineCalls) {
  start();
  engineDelay(300ms);
  auto statuses = load(20, 20, [](int) { return std::string("together"); });
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 20) << describe(statuses);
  // At most one run per replica: within a replica the searches share one
  // run, and a replica that starts later finds the answer in the cache.
  EXPECT_LE(engineCalls(), replicas_.size());
  EXPECT_GE(engineCalls(), 1u);
}

TEST_F(LoadBalanced, WithTheSearchLockIdenticalSearchesMakeOneEngineCall) {
  cacheExtra_ = "search_lock = true\n";
  start();
  engineDelay(300ms);
  auto statuses = load(20, 20, [](int) { return std::string("together"); });
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 20) << describe(statuses);
  // The other replicas wait for the one holding the lock in the server.
  EXPECT_EQ(engineCalls(), 1u);
}

TEST_F(LoadBalanced, ReplicaKilledUnderLoadLosesNoRequest) {
  start();
  auto statuses = load(
      60, 6, [](int i) { return fmt::format("kill{}", i); }, [&] { replicas_[1]->process().kill(); });
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 60) << describe(statuses);
  // The survivors still answer, also for a query the killed one had cached.
  auto after = search(lb_->port(), "kill0");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(LoadBalanced, CacheServerStoppedUnderLoadFailsNoRequest) {
  start();
  auto statuses = load(
      60, 6, [](int i) { return fmt::format("gone{}", i); }, [&] { ASSERT_TRUE(redis_->Stop()); });
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 60) << describe(statuses);

  // Once it is back, the replicas use it again by themselves.
  ASSERT_TRUE(redis_->Restart());
  bool stored = false;
  for (int i = 0; i < 50 && !stored; ++i) {
    auto r = search(lb_->port(), fmt::format("back{}", i));
    ASSERT_TRUE(r && r->status == 200);
    auto size = redis_->Call({"DBSIZE"});
    stored = size && size->text != "0";
    if (!stored) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(stored);
}

TEST_F(LoadBalanced, PrimaryKilledUnderLoadReplicasFollowTheSentinels) {
  auto cluster = testsupport::RedisSentinelCluster::Start();
  ASSERT_TRUE(cluster) << cluster.error().message();
  auto& c = **cluster;
  std::string sentinels;
  for (const auto& a : c.sentinelAddresses()) sentinels += fmt::format("{}\"{}\"", sentinels.empty() ? "" : ", ", a);
  start(2, "",
        fmt::format("[cache]\nsentinels = [{}]\nmaster_name = \"{}\"\n", sentinels,
                    testsupport::RedisSentinelCluster::kMasterName));
  auto statuses = load(
      40, 4, [](int i) { return fmt::format("failover{}", i); }, [&] { ASSERT_TRUE(c.primary().Stop()); });
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 40) << describe(statuses);

  // After the fail-over, answers are stored in the promoted replica (it
  // also holds copies of the earlier ones, so start it empty).
  ASSERT_TRUE(c.WaitForFailover(30s));
  ASSERT_TRUE(c.replica().Call({"FLUSHALL"}));
  bool stored = false;
  for (int i = 0; i < 100 && !stored; ++i) {
    auto r = search(lb_->port(), fmt::format("promoted{}", i));
    ASSERT_TRUE(r && r->status == 200);
    auto size = c.replica().Call({"DBSIZE"});
    stored = size && size->text != "0";
    if (!stored) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(stored);
}

TEST_F(LoadBalanced, GlobalLimitAdmitsExactlyNAcrossReplicas) {
  start(3,
        "[rate_limit]\nrequests = 100000\nshared = true\ntrusted_proxies = [\"127.0.0.1/32\"]\n"
        "[global_rate_limit]\nrequests = 7\nwindow = \"8760h\"\n");
  auto statuses = load(15, 3, [](int i) { return fmt::format("global{}", i); });
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 7) << describe(statuses);
}

TEST_F(LoadBalanced, PerClientLimitHoldsAcrossReplicas) {
  start(3, "[rate_limit]\nrequests = 4\nwindow = \"8760h\"\nshared = true\ntrusted_proxies = [\"127.0.0.1/32\"]\n");
  auto statuses = load(10, 2, [](int i) { return fmt::format("client{}", i); });
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 4) << describe(statuses);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 6) << describe(statuses);
}

}  // namespace
}  // namespace quarn
