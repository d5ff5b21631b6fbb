// The cache failing under a load of searches, through the real binary and
// a real redis-server: the server killed mid-load and started again, then
// servers that hang (a real one frozen) or answer garbage (a fake). No
// search may fail, each must cost bounded time, the skipped stores must be
// logged, and once the server is back the cache must be used again.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/soak/cat_engine.h"
#include "tests/soak/fake_valkey.h"
#include "tests/soak/figures.h"
#include "tests/soak/load.h"
#include "tests/soak/quarn_under_test.h"
#include "tests/soak/scale.h"
#include "tests/support/fake_server.h"
#include "tests/support/redis_server.h"

namespace quarn::soak {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeServer;
using testsupport::RedisServer;

class CacheFailureTest : public ::testing::Test {
 protected:
  void SetUp() override { ServeCatSummaries(engine_, &engine_calls_); }

  void startQuarn(const std::string& cache_address) {
    QuarnSettings s;
    s.endpoints = {{"wikipedia", engine_.origin()}};
    s.tables["cache"] = fmt::format("address = \"{}\"\ndefault_ttl = \"10m\"\n", cache_address);
    auto q = QuarnUnderTest::Start(s);
    ASSERT_TRUE(q) << q.error().message();
    quarn_ = std::move(*q);
    ASSERT_EQ(quarn_->countRecords("cache connected"), 1u) << quarn_->out();
  }

  // Searches for a rotating set of queries, so that both hits and misses
  // happen while the cache works; with `distinct` 0 every query is new, so
  // no two searches share one run and each must reach the engine.
  LoadPlan searches(std::chrono::milliseconds duration, int distinct = 16) const {
    LoadPlan plan;
    plan.port = quarn_->port();
    plan.connections = 4;
    plan.duration = duration;
    plan.request = [distinct](int c, std::size_t i) {
      if (distinct == 0) return Get(fmt::format("/search?q=once{}x{}&format=json", c, i));
      return Get(fmt::format("/search?q=cat{}&format=json", (static_cast<std::size_t>(c) * 7 + i) % distinct));
    };
    plan.ok = ServedSearch;
    plan.answer_limit = 30s;
    return plan;
  }

  // True once a repeated query is answered without a second engine call.
  bool cacheAnsweredRepeat(int probe) {
    auto target = fmt::format("/search?q=probe{}&format=json", probe);
    auto first = testsupport::RoundTrip(quarn_->port(), Get(target, "Connection: close\r\n"), 30s);
    if (!first || !ServedSearch(*first)) return false;
    const auto calls = engine_calls_.load();
    auto second = testsupport::RoundTrip(quarn_->port(), Get(target, "Connection: close\r\n"), 30s);
    return second && ServedSearch(*second) && engine_calls_.load() == calls;
  }

  FakeServer engine_;
  std::atomic<std::size_t> engine_calls_{0};
  std::unique_ptr<QuarnUnderTest> quarn_;
};

TEST_F(CacheFailureTest, SearchesSurviveTheServerKilledMidLoadAndUseItAgainOnceBack) {
  auto redis = RedisServer::Start();
  ASSERT_TRUE(redis) << redis.error().message();
  startQuarn((*redis)->address());
  const auto phase = Pick<std::chrono::milliseconds>(2s, 20s);

  // Working cache: rotating queries are mostly hits.
  engine_calls_ = 0;
  auto up = RunLoad(searches(phase));
  EXPECT_EQ(up.failed, 0u) << ::testing::PrintToString(up.failures);
  EXPECT_LT(engine_calls_.load(), up.served) << "the cache answered nothing";
  auto keys = (*redis)->Call({"DBSIZE"});
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_GT(std::stoll(keys->text), 0);
  const std::size_t warns_before = quarn_->countRecords("cache set failed");

  // The server is killed in the middle of a load.
  Load killed(searches(phase));
  std::this_thread::sleep_for(phase / 2);
  ASSERT_TRUE((*redis)->Stop());
  auto during_kill = killed.wait();
  EXPECT_EQ(during_kill.failed, 0u) << ::testing::PrintToString(during_kill.failures);

  // With the server gone every search runs uncached.
  engine_calls_ = 0;
  auto down = RunLoad(searches(phase, 0));
  EXPECT_EQ(down.failed, 0u) << ::testing::PrintToString(down.failures);
  EXPECT_GE(engine_calls_.load(), down.served) << "hits without a server";
  EXPECT_LT(down.latencies.max(), 5000.0 * kSlowBuild) << down.latencies.summary();
  const std::size_t warns = quarn_->countRecords("cache set failed") - warns_before;
  EXPECT_GT(warns, 0u) << "skipped stores were not logged";

  // Back again: after the client's reconnection pause the cache is used.
  ASSERT_TRUE((*redis)->Restart());
  auto back = RunLoad(searches(phase));
  EXPECT_EQ(back.failed, 0u) << ::testing::PrintToString(back.failures);
  bool reused = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (int probe = 0; !reused && std::chrono::steady_clock::now() < deadline; ++probe) {
    reused = cacheAnsweredRepeat(probe);
    if (!reused) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(reused) << "the cache was not used again after the server came back";
  keys = (*redis)->Call({"DBSIZE"});
  ASSERT_TRUE(keys);
  EXPECT_GT(std::stoll(keys->text), 0);
  ASSERT_TRUE(quarn_->running()) << quarn_->err();

  Figure("cache_killed.up", up.latencies.summary());
  Figure("cache_killed.killed_mid_load", during_kill.latencies.summary());
  Figure("cache_killed.down", down.latencies.summary());
  Figure("cache_killed.back", back.latencies.summary());
  Figure("cache_killed.searches_failed", fmt::format("{}", up.failed + during_kill.failed + down.failed + back.failed));
  Figure("cache_killed.skipped_stores_logged", fmt::format("{} \"cache set failed\" records", warns));
}

enum class Broken { Frozen, NotProtocol, HugeValue, HalfReply, Silence };

TEST_F(CacheFailureTest, AHangingOrGarbageServerCostsEachSearchBoundedTime) {
  struct Case {
    const char* name;
    Broken broken;
  };
  const Case cases[] = {
      {"frozen_server", Broken::Frozen},          {"not_the_protocol", Broken::NotProtocol},
      {"huge_value", Broken::HugeValue},          {"half_a_reply", Broken::HalfReply},
      {"accepts_never_answers", Broken::Silence},
  };
  const auto phase = Pick<std::chrono::milliseconds>(3s, 20s);
  // A GET and a SET, each bounded by the client's two-second limit, plus
  // the search itself.
  const double bound_ms = 2 * 2000.0 + 3000.0 * kSlowBuild;

  for (const auto& c : cases) {
    std::unique_ptr<RedisServer> redis;
    std::unique_ptr<FakeValkey> fake;
    if (c.broken == Broken::Frozen) {
      auto r = RedisServer::Start();
      ASSERT_TRUE(r) << r.error().message();
      redis = std::move(*r);
      startQuarn(redis->address());
      ASSERT_TRUE(redis->Pause());
    } else {
      auto f = FakeValkey::Start();
      ASSERT_TRUE(f) << f.error().message();
      fake = std::move(*f);
      fake->setMode(c.broken == Broken::NotProtocol ? ValkeyMisbehavior::NotProtocol
                    : c.broken == Broken::HugeValue ? ValkeyMisbehavior::HugeValue
                    : c.broken == Broken::HalfReply ? ValkeyMisbehavior::HalfReply
                                                    : ValkeyMisbehavior::Silence);
      startQuarn(fake->address());
    }
    if (HasFatalFailure()) return;

    auto report = RunLoad(searches(phase));
    EXPECT_EQ(report.failed, 0u) << c.name << ": " << ::testing::PrintToString(report.failures);
    EXPECT_GT(report.served, 0u) << c.name;
    EXPECT_LT(report.latencies.max(), bound_ms) << c.name << ": " << report.latencies.summary();
    ASSERT_TRUE(quarn_->running()) << c.name << ": " << quarn_->err();
    if (fake) {
      EXPECT_GT(fake->commands(), 0u) << c.name << ": the cache was never asked";
    }
    Figure(fmt::format("cache_broken.{}", c.name),
           fmt::format("{}, {} skipped stores logged", report.latencies.summary(),
                       quarn_->countRecords("cache set failed")));

    if (redis) {
      // Thawed, the same server is used again.
      ASSERT_TRUE(redis->Resume());
      bool reused = false;
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      for (int probe = 0; !reused && std::chrono::steady_clock::now() < deadline; ++probe) {
        reused = cacheAnsweredRepeat(probe);
        if (!reused) std::this_thread::sleep_for(200ms);
      }
      EXPECT_TRUE(reused) << c.name << ": the cache was not used again after the server thawed";
    }
    quarn_.reset();
  }
}

}  // namespace
}  // namespace quarn::soak
