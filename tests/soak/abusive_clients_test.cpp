// Slow and abusive clients against the real binary, beside a normal load
// of searches: a thousand connections that send nothing, trickle a header
// byte per second, or pipeline searches and never read; then bodies and
// header blocks past the limits and a flood of tiny form pairs. The normal
// load must be served throughout (its p99 is a figure, beside a run with
// no abusive clients) and the service must give back its descriptors.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "tests/soak/abusive_clients.h"
#include "tests/soak/cat_engine.h"
#include "tests/soak/figures.h"
#include "tests/soak/load.h"
#include "tests/soak/quarn_under_test.h"
#include "tests/soak/raw_socket.h"
#include "tests/soak/scale.h"
#include "tests/support/fake_server.h"

namespace quarn::soak {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeServer;

class AbusiveClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RaiseDescriptorLimit();
    ServeCatSummaries(engine_);
    QuarnSettings s;
    // The service's own default. A request that floods the form with pairs
    // holds its worker's event loop for a while (see the figures), and the
    // searches of other clients on that worker must not lose their engine
    // to a shorter limit meanwhile.
    s.http_timeout = "10s";
    s.endpoints = {{"wikipedia", engine_.origin()}};
    auto q = QuarnUnderTest::Start(s);
    ASSERT_TRUE(q) << q.error().message();
    quarn_ = std::move(*q);
  }

  LoadPlan normalLoad(std::chrono::milliseconds duration) const {
    LoadPlan plan;
    plan.port = quarn_->port();
    plan.connections = 4;
    plan.duration = duration;
    plan.max_requests_per_connection = Pick<std::size_t>(100000, 2000000);
    plan.request = [](int c, std::size_t i) {
      return Get(fmt::format("/search?q=cats&format=json&pageno={}", 1 + (c + i) % 3));
    };
    plan.ok = ServedSearch;
    return plan;
  }

  SocketFigures sockets() const {
    auto f = quarn_->sockets();
    EXPECT_TRUE(f) << f.error().message();
    return f.value_or(SocketFigures{});
  }

  std::size_t fds() const {
    auto f = quarn_->figures();
    return f ? f->fds : 0;
  }

  FakeServer engine_;
  std::unique_ptr<QuarnUnderTest> quarn_;
};

TEST_F(AbusiveClientsTest, NormalLoadIsServedBesideAThousandAbusiveConnections) {
  // The long run keeps the abusive clients past the server's idle limit
  // (60 s), so the figures show which of them the server ends itself.
  const auto calm_phase = Pick<std::chrono::milliseconds>(4s, 30s);
  const auto phase = Pick<std::chrono::milliseconds>(4s, 70s);

  auto calm = RunLoad(normalLoad(calm_phase));
  ASSERT_EQ(calm.failed, 0u) << ::testing::PrintToString(calm.failures);
  ASSERT_GT(calm.served, 0u);
  const std::size_t fds_before = fds();

  AbusePlan abuse;
  abuse.port = quarn_->port();
  abuse.idle = 334;
  abuse.trickle = 333;
  abuse.pipeline = 333;
  abuse.trickle_request = "GET /search?q=" + std::string(200, 'a') + " HTTP/1.1\r\nHost: quarn.test\r\n\r\n";
  // Result pages, more than the socket buffers hold at first, so the
  // server's writes back up.
  abuse.pipeline_request = Get("/search?q=cats", "Accept: text/html\r\n");
  abuse.pipeline_depth = Pick(30, 100);
  const auto abuse_began = std::chrono::steady_clock::now();
  auto started = AbusiveClients::Start(abuse);
  ASSERT_TRUE(started) << started.error().message();
  auto& abusive = **started;
  // Let the server take every connection in.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  SocketFigures abused = sockets();
  while (abused.served < 1000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    abused = sockets();
  }
  EXPECT_GE(abused.served, 1000u) << "the service did not take the connections in";

  auto rough = RunLoad(normalLoad(phase));
  EXPECT_EQ(rough.failed, 0u) << ::testing::PrintToString(rough.failures);
  EXPECT_GT(rough.served, 0u);
  EXPECT_LT(rough.latencies.percentile(99), 5000.0 * kSlowBuild) << rough.latencies.summary();
  ASSERT_TRUE(quarn_->running()) << quarn_->err();

  const auto idle = abusive.idle(), trickle = abusive.trickle(), pipeline = abusive.pipeline();
  // What the service itself still holds: a connection it closed behind
  // answers that were never read shows no end to its client, since the
  // end waits behind them, but it is gone from the service.
  const SocketFigures end_of_abuse = sockets();
  const double abused_for = std::chrono::duration<double>(std::chrono::steady_clock::now() - abuse_began).count();
  abusive.closeAll();
  // Every connection of the abusive clients is given back. Descriptors
  // beyond them are the outgoing engine connections that the pipelined
  // searches opened and the client keeps idle for reuse, and the event
  // loop descriptors of workers that had not yet sent a request.
  auto waited = quarn_->waitForServedConnections(0, 20s);
  ASSERT_TRUE(waited) << waited.error().message();
  const SocketFigures after = *waited;
  EXPECT_EQ(after.served, 0u) << "client connections still held after the clients left";
  const std::size_t fds_after = fds();
  EXPECT_LE(fds_after, fds_before + after.outgoing + 64)
      << "descriptors before " << fds_before << ", after " << fds_after << " with " << after.outgoing
      << " outgoing connections";

  Figure("abusive_clients.normal_load_alone", calm.latencies.summary());
  Figure("abusive_clients.normal_load_beside_1000_abusive", rough.latencies.summary());
  Figure("abusive_clients.p99_ratio", rough.latencies.percentile(99) / std::max(calm.latencies.percentile(99), 0.001),
         "x");
  Figure("abusive_clients.descriptors",
         fmt::format("before {}, after the clients left {} (client connections: {} while abused, {} after; "
                     "idle outgoing engine connections kept for reuse: {})",
                     fds_before, fds_after, abused.served, after.served, after.outgoing));
  Figure("abusive_clients.closed_by_server",
         fmt::format("within {:.0f}s the service held {} of {} client connections; ends seen by the clients: "
                     "idle {}/{}, trickle {}/{}, pipeline {}/{}",
                     abused_for, end_of_abuse.served, abused.served, idle.closed_by_server, idle.opened,
                     trickle.closed_by_server, trickle.opened, pipeline.closed_by_server, pipeline.opened));
}

// Bodies built piece by piece: the form body (or its chunked framing) of
// `size` bytes that starts with `prefix` and is padded with `pad`.
struct Body {
  std::string head;
  std::size_t size = 0;
  std::function<void(std::size_t, std::string&)> fill;
};

Body FormBody(std::string_view target, std::string prefix, std::size_t size) {
  Body b;
  b.head = fmt::format(
      "POST {} HTTP/1.1\r\nHost: quarn.test\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: {}\r\n\r\n",
      target, size);
  b.size = size;
  b.fill = [prefix = std::move(prefix)](std::size_t offset, std::string& piece) {
    piece.assign(64 * 1024, 'a');
    if (offset < prefix.size()) piece.replace(0, prefix.size() - offset, prefix.substr(offset));
  };
  return b;
}

Body ChunkedFormBody(std::string_view target, std::size_t payload) {
  // 64 KiB chunks; the whole framed body is made once (about 10 MB).
  auto framed = std::make_shared<std::string>();
  std::string data = "q=cats&" + std::string(payload - 7, 'a');
  for (std::size_t off = 0; off < data.size(); off += 65536) {
    std::size_t n = std::min<std::size_t>(65536, data.size() - off);
    *framed += fmt::format("{:x}\r\n", n);
    framed->append(data, off, n);
    *framed += "\r\n";
  }
  *framed += "0\r\n\r\n";
  Body b;
  b.head = fmt::format(
      "POST {} HTTP/1.1\r\nHost: quarn.test\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Transfer-Encoding: chunked\r\n\r\n",
      target);
  b.size = framed->size();
  b.fill = [framed](std::size_t offset, std::string& piece) { piece = framed->substr(offset, 256 * 1024); };
  return b;
}

// `count` pairs made by `pair(i)`, after "q=cats", as one form body.
Body ManyPairs(std::size_t count, const std::function<std::string(std::size_t)>& pair) {
  auto text = std::make_shared<std::string>("q=cats");
  for (std::size_t i = 0; i < count; ++i) *text += "&" + pair(i);
  Body b;
  b.head = fmt::format(
      "POST /search?format=json HTTP/1.1\r\nHost: quarn.test\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: {}\r\n\r\n",
      text->size());
  b.size = text->size();
  b.fill = [text](std::size_t offset, std::string& piece) { piece = text->substr(offset, 256 * 1024); };
  return b;
}

// `count` form-data parts made by `name(i)`, after a part for q.
Body ManyParts(std::size_t count, const std::function<std::string(std::size_t)>& name) {
  auto text = std::make_shared<std::string>();
  auto part = [&](std::string_view n, std::string_view v) {
    *text += "--soakboundary\r\nContent-Disposition: form-data; name=\"";
    *text += n;
    *text += "\"\r\n\r\n";
    *text += v;
    *text += "\r\n";
  };
  part("q", "cats");
  for (std::size_t i = 0; i < count; ++i) part(name(i), "on");
  *text += "--soakboundary--\r\n";
  Body b;
  b.head = fmt::format(
      "POST /search?format=json HTTP/1.1\r\nHost: quarn.test\r\n"
      "Content-Type: multipart/form-data; boundary=soakboundary\r\nContent-Length: {}\r\n\r\n",
      text->size());
  b.size = text->size();
  b.fill = [text](std::size_t offset, std::string& piece) { piece = text->substr(offset, 256 * 1024); };
  return b;
}

std::string Base36(std::size_t n, std::size_t width) {
  std::string s(width, '0');
  for (std::size_t i = width; i-- > 0; n /= 36) s[i] = "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36];
  return s;
}

struct OversizedCase {
  const char* name;
  std::function<Body()> make;
  // The statuses that are right for it.
  std::vector<int> statuses;
  // For a search that runs: the good row must be in the answer.
  bool search_runs = false;
};

TEST_F(AbusiveClientsTest, OversizedRequestsAndFormFloodsGetAnswersWithoutHarmingOthers) {
  constexpr std::size_t kBodyCap = 10485760;
  const std::vector<OversizedCase> cases = {
      // Past the body cap the form is not read: the query lacks q.
      {"form_body_10mb_plus_1", [] { return FormBody("/search?format=json", "q=cats&", kBodyCap + 1); }, {400}},
      {"chunked_body_10mb_plus_1", [] { return ChunkedFormBody("/search?format=json", kBodyCap + 1); }, {400}},
      // The query string still counts when the body is not read.
      {"form_body_10mb_plus_1_query_kept",
       [] { return FormBody("/search?q=cats&format=json", "x=", kBodyCap + 1); },
       {200},
       true},
      {"header_block_over_limit",
       [] {
         Body b;
         b.head = Get("/search?q=cats&format=json", "X-Filler: " + std::string(70 * 1024, 'h') + "\r\n");
         return b;
       },
       {431}},
      {"million_tiny_form_pairs",
       [] { return ManyPairs(1000000, [](std::size_t i) { return Base36(i, 4) + "=1"; }); },
       {200},
       true},
      {"million_empty_pairs",
       [] { return ManyPairs(1000000, [](std::size_t) { return std::string("a"); }); },
       {200},
       true},
      {"300k_engine_data_pairs",
       [] { return ManyPairs(300000, [](std::size_t i) { return "engine_data-wikipedia-" + Base36(i, 4) + "="; }); },
       {200},
       true},
      {"600k_category_pairs",
       [] { return ManyPairs(600000, [](std::size_t i) { return "category_" + Base36(i, 4) + "=on"; }); },
       {200, 400}},
      {"100k_multipart_category_parts",
       [] { return ManyParts(100000, [](std::size_t i) { return "category_" + Base36(i, 4); }); },
       {200, 400}},
  };

  auto background_plan = normalLoad(120s);
  Load background(background_plan);
  for (const auto& c : cases) {
    Body body = c.make();
    ASSERT_TRUE(ResetPeakRSS(quarn_->pid()));
    const auto start = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    auto r = SendWhileReading(quarn_->port(), body.head, body.size, body.fill, &sent, 60s);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(r) << c.name << ": no answer: " << r.error().message();
    EXPECT_THAT(c.statuses, ::testing::Contains(r->status)) << c.name << ": " << r->body.substr(0, 300);
    if (c.search_runs) {
      EXPECT_TRUE(ServedSearch(*r)) << c.name << ": " << r->body.substr(0, 300);
    }
    EXPECT_LT(ms, 15000.0 * kSlowBuild) << c.name;
    ASSERT_TRUE(quarn_->running()) << c.name << ": the service ended\n" << quarn_->err();
    auto f = quarn_->figures();
    ASSERT_TRUE(f);
    Figure(fmt::format("oversized.{}", c.name),
           fmt::format("status {} in {:.0f} ms, {} of {} body bytes taken, peak RSS {}", r->status, ms, sent, body.size,
                       MiB(f->peak_rss_kib)));
  }
  background.stop();
  auto report = background.wait();
  EXPECT_EQ(report.failed, 0u) << ::testing::PrintToString(report.failures);
  EXPECT_GT(report.served, 0u);
  EXPECT_LT(report.latencies.percentile(99), 5000.0 * kSlowBuild) << report.latencies.summary();
  Figure("oversized.normal_load_beside", report.latencies.summary());
}

}  // namespace
}  // namespace quarn::soak
