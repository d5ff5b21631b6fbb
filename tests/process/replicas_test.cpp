// Several real quarn processes sharing one real redis-server, as replicas
// behind a load balancer would: their limits hold together, a stopped
// server leaves each counting locally and is used again when it returns.
// And API keys end to end: per-key allowances, 401 answers, open pages.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <memory>
#include <thread>

#include "tests/support/fake_server.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/cat_summary.h"
#include "tests/support/quarn_instance.h"
#include "tests/support/redis_server.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;

// A window so long that no clock-aligned boundary falls inside a test.
constexpr const char* kLongWindow = "8760h";

// One quarn process on a free port with the given configuration text (the
// [server] table is added) and environment.
class Quarn {
 public:
  // Returns null when no port is found or the process does not start, so callers have to check the
  // pointer before using it. `toml` lands right behind the port line: keys ahead of its first
  // table header would belong to [server].
  static std::unique_ptr<Quarn> Start(const std::string& toml,
                                      std::vector<std::pair<std::string, std::string>> env = {}) {
    auto port = testsupport::FreePort();
    if (!port) return nullptr;
    auto q = testsupport::QuarnInstance::Start(fmt::format("[server]\nport = {}\n", *port) + toml, *port, 10s,
                                               std::move(env));
    if (!q) {
      ADD_FAILURE() << q.error().message();
      return nullptr;
    }
    // make_unique cannot reach the private constructor.
    return std::unique_ptr<Quarn>(new Quarn(std::move(*q)));
  }

  // Each line in `headers` must end in CR LF, since the next header or the blank line is joined
  // straight on. A non-empty body brings its own type and length lines, the length counted in
  // bytes. A failed round trip is recorded as a test failure and gives a default response.
  HTTPResponse send(const std::string& target, const std::string& headers = "", const std::string& method = "GET",
                    const std::string& body = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: quarn.test\r\nConnection: close\r\n" + headers;
    if (!body.empty())
      req += fmt::format("Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n", body.size());
    auto r = testsupport::RoundTrip(instance_->port(), req + "\r\n" + body, 15s);
    EXPECT_TRUE(r) << target << ": " << r.error().message();
    return r.value_or(HTTPResponse{});
  }
  // Occurrences of `text` in standard output.
  int logged(std::string_view text) const {
    int n = 0;
    std::string log = out();
    // Moves past each hit by the length of `text`, so hits do not overlap: "aa" in "aaaa" is found
    // at 0 and 2 and gives 2. `text` must not be empty, or the position would never advance and
    // the loop would not end.
    for (std::size_t at = 0; (at = log.find(text, at)) != std::string::npos; at += text.size()) ++n;
    return n;
  }
  std::string out() const { return instance_->process().out(); }

 private:
  explicit Quarn(std::unique_ptr<testsupport::QuarnInstance> instance) : instance_(std::move(instance)) {}
  std::unique_ptr<testsupport::QuarnInstance> instance_;
};

// `more` continues the [rate_limit] table: bare keys such as requests = 3 set the per-client
// limit, while text that opens with [global_rate_limit] starts a table of its own. The trusted
// range covers the tests' own loopback connections, so the address given by from() counts as the
// client.
std::string sharedConfig(const testsupport::RedisServer& redis, const std::string& more) {
  return fmt::format("[cache]\naddress = \"{}\"\n[rate_limit]\nshared = true\ntrusted_proxies = [\"127.0.0.0/8\"]\n{}",
                     redis.address(), more);
}

std::string from(int client) { return fmt::format("X-Forwarded-For: 203.0.113.{}\r\n", client); }

class Replicas : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so the tests can use `redis`
  // unchecked.
  void SetUp() override {
    auto s = testsupport::RedisServer::Start();
    ASSERT_TRUE(s) << s.error().message();
    redis = std::move(*s);
  }
  // Both get the same text, so their limits and server address agree; only the port differs.
  void startTwo(const std::string& toml) {
    a = Quarn::Start(toml);
    b = Quarn::Start(toml);
    ASSERT_TRUE(a && b);
  }
  std::unique_ptr<testsupport::RedisServer> redis;
  // Declared after `redis` and therefore destroyed before it.
  std::unique_ptr<Quarn> a, b;
};

TEST_F(Replicas, AGlobalLimitOfNAdmitsNRequestsInAllWhicheverReplicaTheyReach) {
  startTwo(sharedConfig(*redis, fmt::format("[global_rate_limit]\nrequests = 7\nwindow = \"{}\"\n", kLongWindow)));
  // Requests arrive together, from four clients, at both replicas.
  std::atomic<int> passed{0};
  // One slot for each of the 4 x 5 requests, at t * 5 + i: thread 2 in round 3 writes slot 13. No
  // two threads share a slot, so no lock is needed.
  std::vector<HTTPResponse> refusals(20);
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // t + i alternates the replica, so each gets 10 of the 20 requests. Counted apart, each
        // would admit 7 of its 10 and 14 would pass.
        auto r = ((t + i) % 2 ? a : b)->send("/healthz", from(t));
        if (r.status == 200) ++passed;
        else refusals[t * 5 + i] = std::move(r);
      }
    });
  }
  // The slots are read without a lock, so the writers must have finished.
  for (auto& c : clients) c.join();
  for (const auto& r : refusals) {
    // An admitted request never wrote its slot, which still has the default status.
    if (r.status == 0) continue;
    // The refusal of a process alone.
    EXPECT_EQ(r.status, 503);
    // 8760 hours times 3600 seconds is 31536000, the whole window.
    EXPECT_EQ(r.header("Retry-After").value_or(""), "31536000");
    EXPECT_EQ(r.body, "503 Service Unavailable \xE2\x80\x94 global rate limit exceeded\n");
  }
  EXPECT_NE(redis->Call({"DBSIZE"}).value_or(testsupport::RedisReply{}).text, "0");
  // Exact while the server answered every call within its bound; a call
  // that missed it (a loaded machine) was counted locally and says so.
  if (a->logged("counting locally") + b->logged("counting locally") == 0) {
    EXPECT_EQ(passed, 7);
  }
}

// Pages, not the health check, which the per-client limiter leaves uncounted.
TEST_F(Replicas, APerClientLimitHoldsAcrossReplicas) {
  startTwo(sharedConfig(*redis, fmt::format("requests = 3\nwindow = \"{}\"\n", kLongWindow)));
  int first = 0, second = 0;
  for (int i = 0; i < 8; ++i) {
    // The two clients take opposite replicas in each round, so each sends 4 requests to either
    // one. Counted apart, each replica would admit 3 of the 4 and the sums would be 6; a shared
    // count gives 3.
    first += (i % 2 ? a : b)->send("/preferences", from(1)).status == 200;
    second += (i % 2 ? b : a)->send("/preferences", from(2)).status == 200;
  }
  // The ninth request of client 1, sent when its 3 are already spent, to see the refusal itself.
  auto r = a->send("/preferences", from(1));
  EXPECT_NE(redis->Call({"DBSIZE"}).value_or(testsupport::RedisReply{}).text, "0");
  if (a->logged("counting locally") + b->logged("counting locally") > 0) return;  // see above
  EXPECT_EQ(first, 3);
  EXPECT_EQ(second, 3);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "429 Too Many Requests\n");
}

TEST_F(Replicas, AStoppedServerMeansLocalLimitsOneLogLineAndTheServerAgainAfterItsReturn) {
  startTwo(sharedConfig(*redis, fmt::format("[global_rate_limit]\nrequests = 4\nwindow = \"{}\"\n", kLongWindow)));
  // Spends one of the 4 on the server. The local counts used after the stop do not include it,
  // which is why this replica still admits 4 below.
  ASSERT_EQ(a->send("/healthz", from(1)).status, 200);
  ASSERT_TRUE(redis->Stop());
  // No request fails because of the server; each replica admits its own 4.
  int passedA = 0, passedB = 0;
  for (int i = 0; i < 8; ++i) {
    passedA += a->send("/healthz", from(i)).status == 200;
    passedB += b->send("/healthz", from(i)).status == 200;
  }
  EXPECT_EQ(passedA, 4);
  EXPECT_EQ(passedB, 4);
  // Eight requests reached each replica while the server was down, yet the change is logged once
  // and not per request.
  EXPECT_EQ(a->logged("counting locally"), 1);
  EXPECT_EQ(b->logged("counting locally"), 1);

  ASSERT_TRUE(redis->Restart());
  // The server is asked again within a few seconds: the count shows up there.
  bool back = false;
  // Up to 200 rounds with 50 ms between them, so at least 10 seconds pass before giving up; it
  // ends as soon as the log line appears.
  for (int i = 0; i < 200 && !back; ++i) {
    (void)a->send("/healthz", from(1));
    back = a->logged("shared rate limits available again") == 1;
    if (!back) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(back) << a->out();
  auto dbsize = redis->Call({"DBSIZE"});
  // The reply is read next, so a failed call has to end the test here.
  ASSERT_TRUE(dbsize);
  EXPECT_NE(dbsize->text, "0");
}

TEST(SharedWithoutServer, CountsLocallyAndWarnsOnceAtStartUp) {
  // There is no [cache] table, so sharing has no server to use. The limit of 2 still holds inside
  // the process: two pages pass and the third gets 429.
  auto q = Quarn::Start("[rate_limit]\nshared = true\nrequests = 2\n");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->logged("no cache server is configured"), 1);
  EXPECT_EQ(q->send("/preferences").status, 200);
  EXPECT_EQ(q->send("/preferences").status, 200);
  EXPECT_EQ(q->send("/preferences").status, 429);
}

// ---- API keys ------------------------------------------------------------

constexpr const char* kSummary = testsupport::kCatSummary;

// Builds the whole header line with `userPassword` in Base64. Three bytes make 24 bits, cut into
// four groups of 6; a short last group is padded with =. For "me", bytes 0x6D and 0x65, v is
// 0x6D6500, the groups are 27, 22 and 20, and the result is bWU=.
std::string basic(const std::string& userPassword) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < userPassword.size(); i += 3) {
    // The casts to uint8_t keep a char above 127 from being sign-extended over the neighbouring
    // bits.
    std::uint32_t v = std::uint8_t(userPassword[i]) << 16;
    if (i + 1 < userPassword.size()) v |= std::uint8_t(userPassword[i + 1]) << 8;
    if (i + 2 < userPassword.size()) v |= std::uint8_t(userPassword[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < userPassword.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < userPassword.size() ? kAlphabet[v & 63] : '=';
  }
  return "Authorization: Basic " + out + "\r\n";
}

class APIKeysEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Any path without a route gets this 404, so the summary of cats is the one thing the engine
    // can find.
    fake.fallback(FakeResponse::Text(404, "no such fixture"));
    fake.route("/en/api/rest_v1/page/summary/cats", FakeResponse::Json(kSummary));
    std::string toml = "[engines]\nlocal_ported = [\"wikipedia\"]\n" + testsupport::EndpointsAt(fake.origin());
    // 100 is well above the 20 requests the longer test sends, so the limit per address stays out
    // of the way.
    toml += "[rate_limit]\nrequests = 100\n[api]\nrequire_key = true\n";
    toml += fmt::format("[[api.keys]]\nname = \"agent\"\nkey = \"agent-secret-1\"\nrequests = 5\nwindow = \"{}\"\n",
                        kLongWindow);
    // The second key comes in through the environment, as name and key around a colon; the tests
    // send it without the spaces. Both keys contain the word "secret", which the log check
    // searches for.
    q = Quarn::Start(toml, {{"API_KEYS", "bot : bot-secret-2"}});
    ASSERT_TRUE(q);
  }
  FakeServer fake;
  std::unique_ptr<Quarn> q;
};

TEST_F(APIKeysEndToEnd, DataSearchesNeedAKeyPagesStayOpenAndUnknownKeysAreRefused) {
  struct Case {
    std::string target, headers, method = "GET", body = "";
  };
  // An X-API-Key that matches nothing is refused on pages and static files too. An unknown Basic
  // password merely counts as no key, so it fails for a data format but not for the HTML page in
  // `open`. format=JSON shows that case does not matter, and a Bearer token is not taken as a key
  // even when its text is right.
  const Case refused[] = {
      {"/search?q=cats&format=json", ""},
      {"/search?q=cats&format=csv", ""},
      {"/search?q=cats&format=rss", ""},
      {"/search?q=cats&format=JSON", ""},
      {"/search?q=cats", ""},  // JSON when nothing says otherwise
      {"/search?q=cats&format=xml", "Accept: application/json\r\n"},
      {"/search", "", "POST", "q=cats&format=csv"},
      {"/search?q=cats&format=json", basic("me:not-a-key")},  // counts as no key
      {"/search?q=cats&format=json", "Authorization: Bearer agent-secret-1\r\n"},
      {"/", "X-API-Key: guessed\r\n"},  // an unknown X-API-Key, any route
      {"/static/app.css", "X-API-Key: guessed\r\n"},
      {"/search?q=cats&format=html", "X-API-Key: guessed\r\n"},
  };
  for (const auto& c : refused) {
    auto r = q->send(c.target, c.headers, c.method, c.body);
    EXPECT_EQ(r.status, 401) << c.target << " " << c.headers;
    EXPECT_EQ(r.header("WWW-Authenticate").value_or(""), "Basic realm=\"quarn\"") << c.target;
    EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8") << c.target;
    EXPECT_EQ(r.body, "401 Unauthorized\n") << c.target;
  }
  // With Basic the key is the password and the user name does not matter, as anyone:agent-secret-1
  // shows.
  const Case open[] = {
      {"/search?q=cats&format=html", ""},
      {"/search?q=cats", "Accept: text/html\r\n"},
      {"/search?q=cats&format=html", basic("me:not-a-key")},
      {"/", ""},
      {"/healthz", ""},
      {"/search?q=cats&format=json", "X-API-Key: agent-secret-1\r\n"},
      {"/search?q=cats&format=csv", basic("anyone:agent-secret-1")},
      {"/search?q=cats&format=rss", "X-API-Key: bot-secret-2\r\n"},  // from API_KEYS
  };
  for (const auto& c : open) {
    auto r = q->send(c.target, c.headers, c.method, c.body);
    EXPECT_EQ(r.status, 200) << c.target << " " << c.headers << r.body;
  }
  // Keys never reach the log.
  EXPECT_EQ(q->out().find("secret"), std::string::npos) << q->out();
}

TEST_F(APIKeysEndToEnd, AKeyIsCountedByItselfWithItsOwnAllowance) {
  int passed = 0;
  HTTPResponse last;
  for (int i = 0; i < 8; ++i) {
    // Even rounds send the key as a Basic password, odd ones as X-API-Key. Each form is used 4
    // times, so separate counts with a limit of 5 would let all 8 through; exactly 5 passes show
    // that both lead to one count.
    auto r = q->send("/search?q=cats&format=json", i % 2 ? "X-API-Key: agent-secret-1\r\n" : basic("u:agent-secret-1"));
    if (r.status == 200) ++passed;
    else last = r;
  }
  EXPECT_EQ(passed, 5);
  EXPECT_EQ(last.status, 429);
  EXPECT_EQ(last.header("Retry-After").value_or(""), "31536000");
  EXPECT_EQ(last.body, "429 Too Many Requests\n");
  // The address and the other key have allowances of their own.
  EXPECT_EQ(q->send("/").status, 200);
  EXPECT_EQ(q->send("/search?q=cats&format=json", "X-API-Key: bot-secret-2\r\n").status, 200);
}

}  // namespace
}  // namespace quarn
