// The results page sent as the engines answer, end to end: the real binary
// with [ui] progressive on, one engine that answers at once (Wikipedia),
// one that answers after two seconds (Crossref) and the upstream instance,
// all served by fakes on loopback. What the client had received when the
// slow engine answered shows the page was sent in parts; the finished
// document is compared with the page the same binary sends whole.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/support/cat_summary.h"
#include "tests/process/quarn_with_fake.h"
#include "tests/support/redis_server.h"
#include "tests/support/streamed_page.h"

namespace quarn {
namespace {

using namespace testsupport;

constexpr const char* kSummary = testsupport::kCatSummary;

constexpr const char* kWorks = R"J({"message":{"items":[
  {"title":["Feline behaviour, slowly"],"URL":"https://doi.example/10.1/cats","type":"journal-article"}]}})J";

// The upstream instance repeats the local Wikipedia row: it is not shown
// twice.
constexpr const char* kUpstream = R"J({"query":"cats","number_of_results":120,
  "results":[
    {"url":"https://en.wikipedia.org/wiki/Cat","title":"Cat","content":"again","engine":"wikipedia"},
    {"url":"https://cats.example/care","title":"Cat care guide","content":"Feeding","engine":"bing"}],
  "answers":["Cats sleep 16 hours a day"],"corrections":["kats"],"infoboxes":[],"suggestions":[],
  "unresponsive_engines":[["google","timeout"]]})J";

constexpr const char* kTarget = "/search?q=cats&engines=wikipedia,crossref,bing";

// What one client has received so far, read by a thread of its own.
class Reader {
 public:
  explicit Reader(testsupport::Conn conn) : conn_(std::move(conn)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Reader() { stop(); }
  // Stops reading for good.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string received() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  // Waits until the bytes hold `text`; false when the limit passes first.
  bool waitFor(std::string_view text, std::chrono::milliseconds limit = 15s) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (received().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Stops and resumes reading (the socket stays open meanwhile).
  void pause(bool paused) { paused_ = paused; }
  testsupport::Conn& conn() { return conn_; }

 private:
  void run() {
    while (!stop_) {
      if (paused_) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      pollfd p{conn_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[8192];
      auto n = ::recv(conn_.fd(), buf, sizeof buf, 0);
      if (n <= 0) return;
      std::lock_guard lock(mu_);
      got_.append(buf, static_cast<std::size_t>(n));
    }
  }
  testsupport::Conn conn_;
  mutable std::mutex mu_;
  std::string got_;
  std::atomic<bool> stop_{false}, paused_{false};
  std::thread thread_;
};

// The body of a complete chunked answer.
std::string Dechunk(std::string_view raw) {
  auto at = raw.find("\r\n\r\n");
  if (at == std::string_view::npos) return {};
  raw.remove_prefix(at + 4);
  std::string body;
  while (!raw.empty()) {
    auto eol = raw.find("\r\n");
    std::size_t size = std::stoul(std::string(raw.substr(0, eol)), nullptr, 16);
    if (size == 0) break;
    body.append(raw.substr(eol + 2, size));
    raw.remove_prefix(eol + 2 + size + 2);
  }
  return body;
}

class ProgressivePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.fallback(FakeResponse::Text(404, "no such fixture"));
    fake_.route("/en/api/rest_v1/page/summary/cats", FakeResponse::Json(kSummary));
    fake_.route("/search", FakeResponse::Json(kUpstream));
    slow_.route("/works", [this](const testsupport::RecordedRequest&) {
      FakeResponse r = FakeResponse::Json(kWorks);
      r.delay = 2s;
      r.on_answer = [this] {
        std::lock_guard lock(mu_);
        if (watched_) atSlowAnswer_ = watched_->received();
      };
      return r;
    });
  }

  // Starts a quarn with the page streamed or not; returns its port.
  std::uint16_t startQuarn(bool progressive, const std::string& extra = "") {
    quarns_.push_back(
        std::make_unique<Quarn>(fake_, QuarnOptions()
                                           .withEngines("local_ported = [\"wikipedia\", \"crossref\"]\n")
                                           .withToml(fmt::format("[ui]\nprogressive = {}\n{}", progressive, extra))
                                           .withEnv("QUARN_ENDPOINT_CROSSREF", slow_.origin())));
    return quarns_.back()->port();
  }

  std::unique_ptr<Reader> open(std::uint16_t port, std::string_view target) {
    auto c = testsupport::Conn::Dial(port);
    EXPECT_TRUE(c);
    EXPECT_TRUE(c->send(fmt::format("GET {} HTTP/1.1\r\nHost: quarn.test\r\nAccept: text/html\r\n\r\n", target)));
    return std::make_unique<Reader>(std::move(*c));
  }

  testsupport::HTTPResponse get(std::uint16_t port, std::string_view target) {
    auto r = testsupport::RoundTrip(
        port,
        fmt::format("GET {} HTTP/1.1\r\nHost: quarn.test\r\nAccept: text/html\r\nConnection: close\r\n\r\n", target),
        15s);
    EXPECT_TRUE(r) << target << ": " << r.error().message();
    return r.value_or(testsupport::HTTPResponse{});
  }

  // What the slow fake's answer hook reads; declared first so that it
  // outlives the fakes.
  std::mutex mu_;
  Reader* watched_ = nullptr;
  std::string atSlowAnswer_;
  FakeServer fake_;  // Wikipedia and the upstream instance: at once
  FakeServer slow_;  // Crossref: after two seconds
  std::vector<std::unique_ptr<Quarn>> quarns_;
};

TEST_F(ProgressivePageTest, FrameAndFastRowsArriveBeforeTheSlowEngineAnswers) {
  const auto streamed = startQuarn(true);
  const auto whole = startQuarn(false);

  auto reader = open(streamed, kTarget);
  {
    std::lock_guard lock(mu_);
    watched_ = reader.get();
  }
  ASSERT_TRUE(reader->waitFor("</html>")) << reader->received();
  {
    std::lock_guard lock(mu_);
    watched_ = nullptr;
  }

  // When Crossref answered, the client already had the head, the search
  // box, the tabs and Wikipedia's row, and nothing of Crossref's.
  const std::string early = atSlowAnswer_;
  EXPECT_THAT(early, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(early, HasSubstr("X-Accel-Buffering: no\r\n"));
  EXPECT_THAT(early, HasSubstr("name=\"q\" value=\"cats\""));
  EXPECT_THAT(early, HasSubstr("class=\"category-tabs\""));
  EXPECT_THAT(early, HasSubstr("href=\"https://en.wikipedia.org/wiki/Cat\""));
  EXPECT_THAT(early, Not(HasSubstr("Feline behaviour")));
  EXPECT_THAT(early, Not(HasSubstr("<footer")));

  // Finished, it shows what the whole page shows: the same rows (the
  // upstream copy of Wikipedia's row left out), answer, correction and count.
  const std::string doc = Dechunk(reader->received());
  auto shown = testsupport::AsWholePage(doc);
  ASSERT_TRUE(shown) << shown.error().message() << "\n" << doc;
  auto plain = get(whole, kTarget);
  ASSERT_EQ(plain.status, 200);
  EXPECT_TRUE(plain.header("Content-Length"));
  EXPECT_EQ(*shown, plain.body);
  EXPECT_THAT(plain.body, HasSubstr("Feline behaviour, slowly"));
  EXPECT_THAT(plain.body, HasSubstr("Cats sleep 16 hours a day"));
  EXPECT_THAT(plain.body, HasSubstr("120 results"));
  std::size_t wikiRows = 0;
  for (auto at = doc.find("<a href=\"https://en.wikipedia.org/wiki/Cat\""); at != std::string::npos;
       at = doc.find("<a href=\"https://en.wikipedia.org/wiki/Cat\"", at + 1))
    ++wikiRows;
  EXPECT_EQ(wikiRows, 1u);

  // Fragments and data formats are not streamed.
  auto json = get(streamed, std::string(kTarget) + "&format=json");
  EXPECT_TRUE(json.header("Content-Length"));
  EXPECT_FALSE(json.header("Transfer-Encoding"));
  auto frag = testsupport::RoundTrip(
      streamed,
      fmt::format("GET {} HTTP/1.1\r\nHost: q\r\nAccept: text/html\r\nHX-Request: true\r\nConnection: close\r\n\r\n",
                  kTarget),
      15s);
  ASSERT_TRUE(frag);
  EXPECT_TRUE(frag->header("Content-Length"));
  EXPECT_THAT(frag->body, Not(HasSubstr("results-stream")));
}

TEST_F(ProgressivePageTest, CacheHitSendsTheWholePageAtOnce) {
  auto valkey = testsupport::RedisServer::Start();
  if (!valkey) GTEST_SKIP() << valkey.error().message();
  const auto port = startQuarn(true, fmt::format("[cache]\naddress = \"{}\"\n", (*valkey)->address()));

  auto first = open(port, kTarget);
  ASSERT_TRUE(first->waitFor("</html>")) << first->received();
  EXPECT_THAT(first->received(), HasSubstr("Transfer-Encoding: chunked"));
  auto shown = testsupport::AsWholePage(Dechunk(first->received()));
  ASSERT_TRUE(shown) << shown.error().message();

  const auto crossrefCalls = slow_.requestsFor("/works").size();
  auto hit = get(port, kTarget);
  EXPECT_EQ(hit.status, 200);
  EXPECT_TRUE(hit.header("Content-Length"));
  EXPECT_FALSE(hit.header("Transfer-Encoding"));
  EXPECT_EQ(hit.body, *shown);
  EXPECT_EQ(slow_.requestsFor("/works").size(), crossrefCalls);
}

TEST_F(ProgressivePageTest, ClientsThatStallOrLeaveMidStream) {
  const auto port = startQuarn(true);

  // A client that stops reading after the first rows holds up nobody, and
  // gets the rest of the page when it reads again.
  auto stalled = open(port, kTarget);
  ASSERT_TRUE(stalled->waitFor("https://en.wikipedia.org/wiki/Cat")) << stalled->received();
  stalled->pause(true);
  auto other = get(port, "/search?q=cats&engines=wikipedia&format=json");
  EXPECT_EQ(other.status, 200);
  stalled->pause(false);
  ASSERT_TRUE(stalled->waitFor("</html>")) << stalled->received();
  EXPECT_THAT(stalled->received(), HasSubstr("Feline behaviour, slowly"));

  // A client that goes away mid-stream cancels its search: the slow
  // engine's request is dropped and the upstream instance is never asked.
  slow_.route("/works", FakeResponse::Misbehaving(testsupport::Misbehavior::NoAnswer));
  fake_.clearRequests();
  const auto slowBefore = slow_.requestCount();
  auto leaving = open(port, "/search?q=mice&engines=wikipedia,crossref,bing");
  ASSERT_TRUE(leaving->waitFor("<div id=\"urls\"")) << leaving->received();
  ASSERT_TRUE(slow_.waitForRequests(slowBefore + 1));
  // Other connections to the fake may stay open in a worker's pool; the
  // one of the unanswered request closes when the search is cancelled.
  const auto openBefore = slow_.openConnections();
  leaving->stop();
  leaving->conn().reset();
  for (int i = 0; i < 500 && slow_.openConnections() >= openBefore; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LT(slow_.openConnections(), openBefore);
  // Served after the cancelled search: the instance is still well.
  EXPECT_EQ(get(port, "/search?q=cats&engines=wikipedia&format=json").status, 200);
  for (const auto& r : fake_.requestsFor("/search")) EXPECT_THAT(r.body, Not(HasSubstr("q=mice")));
}

}  // namespace
}  // namespace quarn
