// The rate limiters of the real binary under load: the global limiter must
// admit exactly its count out of thousands of requests arriving at once on
// many connections and worker threads; the per-client and burst maps must
// stay bounded by their sweeps while a stream of distinct clients passes
// (each from its own 127.x.y.z source address and with its own forwarded
// address, so both maps see a new key per client).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/soak/figures.h"
#include "tests/soak/load.h"
#include "tests/soak/quarn_under_test.h"
#include "tests/soak/raw_socket.h"
#include "tests/soak/scale.h"
#include "tests/support/net.h"

namespace quarn::soak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(LimitersTest, GlobalLimiterAdmitsExactlyItsCountOutOfThousandsAtOnce) {
  RaiseDescriptorLimit();
  const int allowance = Pick(1000, 10000);
  const int connections = Pick(50, 200);
  const int per_connection = Pick(60, 250);  // 3000 or 50000 requests in all
  QuarnSettings s;
  s.tables["global_rate_limit"] = fmt::format("requests = {}\nwindow = \"1h\"\n", allowance);
  auto q = QuarnUnderTest::Start(s);
  ASSERT_TRUE(q) << q.error().message();
  auto& quarn = **q;

  std::vector<testsupport::Conn> conns;
  for (int i = 0; i < connections; ++i) {
    auto c = testsupport::Conn::Dial(quarn.port());
    ASSERT_TRUE(c) << c.error().message();
    conns.push_back(std::move(*c));
  }
  std::string pipeline;
  for (int i = 0; i < per_connection; ++i) pipeline += Get("/healthz");

  std::atomic<int> admitted{0}, refused{0}, other{0};
  std::atomic<int> bad_refusals{0};
  std::mutex mu;
  std::vector<std::string> problems;
  std::barrier start(connections);
  const auto began = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      auto& c = conns[i];
      start.arrive_and_wait();
      auto note = [&](std::string p) {
        std::lock_guard lock(mu);
        if (problems.size() < 10) problems.push_back(std::move(p));
      };
      if (auto sent = c.send(pipeline); !sent) {
        note("send: " + sent.error().message());
        other += per_connection;
        return;
      }
      for (int k = 0; k < per_connection; ++k) {
        auto r = c.readResponse(60s);
        if (!r) {
          note("read: " + r.error().message());
          other += per_connection - k;
          return;
        }
        if (r->status == 200 && r->body == "OK") {
          ++admitted;
        } else if (r->status == 503) {
          ++refused;
          if (r->header("Retry-After").value_or("") != "3600" ||
              r->body != "503 Service Unavailable \xE2\x80\x94 global rate limit exceeded\n")
            ++bad_refusals;
        } else {
          ++other;
          note(fmt::format("status {}: {}", r->status, r->body.substr(0, 100)));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const int total = connections * per_connection;

  EXPECT_EQ(other.load(), 0) << ::testing::PrintToString(problems);
  EXPECT_EQ(admitted.load(), allowance);
  EXPECT_EQ(refused.load(), total - allowance);
  EXPECT_EQ(bad_refusals.load(), 0);
  // One warning per refusal; the log may trail the answers a little.
  const auto deadline = Clock::now() + 10s;
  std::size_t warned = 0;
  while ((warned = quarn.countRecords("global rate limit exceeded")) < static_cast<std::size_t>(refused.load()) &&
         Clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(warned, static_cast<std::size_t>(refused.load()));

  Figure("global_limiter.requests",
         fmt::format("{} on {} connections at once, {:.0f} requests/s", total, connections, total / seconds));
  Figure("global_limiter.admitted",
         fmt::format("{} of an allowance of {}, {} refused with 503", admitted.load(), allowance, refused.load()));
}

// The same forwarded address from several sources is one client of the
// per-client limiter: the trusted-proxy rule is in force, so the stream
// below reaches that map with its forwarded addresses (and the burst map,
// which knows only sources, with its source addresses). The clients ask
// for a page, which both maps count (the health check they skip).
void ExpectKeys(std::uint16_t port) {
  std::vector<int> statuses;
  for (int i = 0; i < 6; ++i) {
    auto s = StatusFrom(LoopbackSource(2000000 + i), port,
                        Get("/preferences", "X-Forwarded-For: 198.51.100.7\r\nConnection: close\r\n"));
    ASSERT_TRUE(s) << s.error().message();
    statuses.push_back(*s);
  }
  EXPECT_THAT(statuses, ::testing::ElementsAre(200, 200, 200, 200, 200, 429)) << "per-client key";
}

struct StreamFigures {
  std::vector<std::size_t> rss_kib;  // after each tenth of the clients
  std::size_t served = 0;
  std::size_t failed = 0;
  std::vector<std::string> failures;
  double seconds = 0;
};

// `clients` distinct clients, one request each, from `threads` threads,
// paced to at most `per_second` (0: as fast as they go).
StreamFigures DistinctClients(QuarnUnderTest& quarn, std::size_t clients, int threads, double per_second) {
  StreamFigures out;
  std::atomic<std::size_t> next{0}, done{0}, served{0}, failed{0};
  std::mutex mu;
  const auto began = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (std::size_t i = next++; i < clients; i = next++) {
        if (per_second > 0) {
          auto due = began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / per_second));
          std::this_thread::sleep_until(due);
        }
        const auto forwarded = fmt::format("10.{}.{}.{}", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
        auto s = StatusFrom(LoopbackSource(i), quarn.port(),
                            Get("/preferences", "X-Forwarded-For: " + forwarded + "\r\nConnection: close\r\n"), 30s);
        if (s && *s == 200) {
          ++served;
        } else {
          ++failed;
          std::lock_guard lock(mu);
          if (out.failures.size() < 10) out.failures.push_back(s ? fmt::format("status {}", *s) : s.error().message());
        }
        ++done;
      }
    });
  }
  for (std::size_t tenth = 1; tenth <= 10; ++tenth) {
    while (done.load() < clients * tenth / 10) std::this_thread::sleep_for(20ms);
    auto f = quarn.figures();
    out.rss_kib.push_back(f ? f->rss_kib : 0);
  }
  for (auto& t : pool) t.join();
  out.served = served;
  out.failed = failed;
  out.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  return out;
}

std::string Timeline(const std::vector<std::size_t>& kib) {
  std::string s;
  for (std::size_t i = 0; i < kib.size(); ++i) s += fmt::format("{}{:.1f}", i ? " " : "", kib[i] / 1024.0);
  return s + " MiB";
}

QuarnSettings DistinctClientSettings(const char* window) {
  QuarnSettings s;
  s.tables["rate_limit"] = fmt::format(
      "requests = 5\nwindow = \"{0}\"\ncleanup_interval = \"{0}\"\ntrusted_proxies = [\"127.0.0.0/8\"]\n", window);
  s.tables["burst_rate_limit"] =
      fmt::format("burst = 100\nburst_window = \"{0}\"\nsustained_window = \"{0}\"\n", window);
  return s;
}

TEST(LimitersTest, ClientMapsStayBoundedByTheirSweepsWhileDistinctClientsPass) {
  RaiseDescriptorLimit();
  const std::size_t clients = Pick<std::size_t>(20000, 100000);
  // The long run spreads the clients over more than three burst sweeps
  // (every 30 s); the short one goes as fast as it can.
  const double per_second = Pick(0.0, 1000.0);

  auto q = QuarnUnderTest::Start(DistinctClientSettings("1s"));
  ASSERT_TRUE(q) << q.error().message();
  auto& quarn = **q;
  ExpectKeys(quarn.port());
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(1500ms);  // the check's client leaves its window

  auto f0 = quarn.figures();
  ASSERT_TRUE(f0);
  auto swept = DistinctClients(quarn, clients, 8, per_second);
  EXPECT_EQ(swept.failed, 0u) << ::testing::PrintToString(swept.failures);
  EXPECT_EQ(swept.served, clients);
  ASSERT_TRUE(quarn.running()) << quarn.err();
  auto f1 = quarn.figures();
  ASSERT_TRUE(f1);
  // Generous: one entry of each map for every client would be a few tens
  // of MiB; a leak per connection far more.
  if (!kSanitizedBuild) {
    EXPECT_LT(f1->rss_kib, f0->rss_kib + (64u << 10)) << Timeline(swept.rss_kib);
  }
  auto sockets = quarn.waitForServedConnections(0, 10s);
  ASSERT_TRUE(sockets) << sockets.error().message();
  EXPECT_EQ(sockets->served, 0u) << "connections of clients that left are still held";

  Figure("client_maps.clients", fmt::format("{} distinct clients in {:.1f} s", clients, swept.seconds));
  Figure("client_maps.rss_with_sweeps",
         fmt::format("start {:.1f} MiB, after each tenth: {}, peak {}", f0->rss_kib / 1024.0, Timeline(swept.rss_kib),
                     MiB(f1->peak_rss_kib)));

  if (LongRun()) {
    // For comparison: windows of an hour, so no client is ever forgotten.
    auto c = QuarnUnderTest::Start(DistinctClientSettings("1h"));
    ASSERT_TRUE(c) << c.error().message();
    auto c0 = (*c)->figures();
    ASSERT_TRUE(c0);
    auto kept = DistinctClients(**c, clients, 8, per_second);
    EXPECT_EQ(kept.failed, 0u) << ::testing::PrintToString(kept.failures);
    auto c1 = (*c)->figures();
    ASSERT_TRUE(c1);
    // Past the first burst sweep (30 s, a third of the long run) the
    // swept service stops growing while the other keeps every client.
    auto growth = [](const std::vector<std::size_t>& kib) {
      return static_cast<double>(kib.back()) - static_cast<double>(kib[kib.size() / 2 - 1]);
    };
    EXPECT_LT(growth(swept.rss_kib), growth(kept.rss_kib) / 2)
        << "swept: " << Timeline(swept.rss_kib) << "; kept: " << Timeline(kept.rss_kib);
    Figure("client_maps.rss_without_expiry",
           fmt::format("start {:.1f} MiB, after each tenth: {}, peak {}", c0->rss_kib / 1024.0, Timeline(kept.rss_kib),
                       MiB(c1->peak_rss_kib)));
  }
}

}  // namespace
}  // namespace quarn::soak
