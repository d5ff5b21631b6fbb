/*
 * Checks key recognition by itself, then its effect on the three limiters and on the gate.
 * Requests are built by MakeRequest and driven through Serve to a Terminal handler, whose shared
 * counter shows how many got through. The limiter tests send from chosen addresses with chosen
 * headers, so the statuses reveal which counter a request was charged to.
 */
#include "internal/middleware/api_keys.h"

#include <gtest/gtest.h>

#include "internal/middleware/burst_rate_limit.h"
#include "internal/middleware/global_rate_limit.h"
#include "internal/middleware/rate_limit.h"
#include "internal/middleware/test_driver.h"

namespace quarn::middleware {
namespace {

using namespace mwtest;
using namespace std::chrono_literals;
using Match = APIKeys::Match;

// The two entries differ on purpose: "bot" at index 0 has its own allowance of 5 per 10 minutes,
// while "agent" at index 1 has zeros and so falls back to the limiter's settings.
std::shared_ptr<const APIKeys> twoKeys() {
  return std::make_shared<const APIKeys>(std::vector<APIKey>{
      {"bot", "s3cret-bot", 5, 10min},
      {"agent", "agent-key", 0, {}},
  });
}

// base64 of the text, for Basic credentials.
std::string basic(std::string_view userPassword) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < userPassword.size(); i += 3) {
    // Three bytes make 24 bits, read off as four 6-bit digits from the top. The casts to uint8_t
    // keep a negative char from spreading its sign over the other bytes.
    std::uint32_t v = (std::uint8_t(userPassword[i]) << 16) | (std::uint8_t(userPassword[i + 1]) << 8) |
                      std::uint8_t(userPassword[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One byte left over gives two digits and "==", two bytes give three digits and "=". So "u"
  // becomes "dQ==", and a length divisible by 3 gets no padding.
  if (std::size_t rest = userPassword.size() - i; rest > 0) {
    std::uint32_t v = std::uint8_t(userPassword[i]) << 16;
    if (rest == 2) v |= std::uint8_t(userPassword[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return "Basic " + out;
}

// The near misses, one character short and one too long, show that the whole key must match. The
// row with a lower-case "basic " cuts the helper's 6-character scheme off and puts its own in
// front.
TEST(APIKeys, IdentifiesTheKeyFromEitherHeader) {
  auto keys = twoKeys();
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    Match want;
    std::size_t index;
  } cases[] = {
      {{}, Match::kNone, 0},
      {{{"X-API-Key", "s3cret-bot"}}, Match::kValid, 0},
      {{{"X-API-Key", "  agent-key "}}, Match::kValid, 1},
      {{{"X-API-Key", "s3cret-bo"}}, Match::kUnknown, 0},
      {{{"X-API-Key", "s3cret-bot2"}}, Match::kUnknown, 0},
      // An unknown X-API-Key is refused even beside valid Basic credentials.
      {{{"X-API-Key", "nope"}, {"Authorization", basic("u:agent-key")}}, Match::kUnknown, 0},
      {{{"Authorization", basic("anyone:agent-key")}}, Match::kValid, 1},
      {{{"Authorization", basic(":s3cret-bot")}}, Match::kValid, 0},
      {{{"Authorization", "basic " + basic("u:s3cret-bot").substr(6)}}, Match::kValid, 0},
      // The password is what follows the first colon.
      {{{"Authorization", basic("u:agent-key:x")}}, Match::kNone, 0},
      // A proxy's own Basic login, a Bearer token, broken credentials: no key.
      {{{"Authorization", basic("admin:hunter2")}}, Match::kNone, 0},
      {{{"Authorization", "Bearer agent-key"}}, Match::kNone, 0},
      {{{"Authorization", "Basic !!!"}}, Match::kNone, 0},
      {{{"Authorization", basic("agent-key")}}, Match::kNone, 0},
  };
  for (const auto& c : cases) {
    auto r = MakeRequest("192.0.2.1:1", "GET", "/search", c.headers);
    auto id = keys->Identify(r);
    EXPECT_EQ(id.match, c.want) << (c.headers.empty() ? "" : c.headers.back().second);
    // The index has a meaning only for a valid match, so the other rows' 0 is not checked.
    if (c.want == Match::kValid) {
      EXPECT_EQ(id.index, c.index);
    }
  }
  // Without keys the headers mean nothing.
  APIKeys none({});
  auto r = MakeRequest("192.0.2.1:1", "GET", "/", {{"X-API-Key", "whatever"}});
  EXPECT_EQ(none.Identify(r).match, Match::kNone);
}

// The limiter allows 2 per minute by address. Numbers above or equal to that, reached from
// changing or shared addresses, show which allowance applied. The test never moves the clock, so
// no window ends part-way.
TEST(APIKeys, AValidKeyIsCountedByKeyWithItsOwnAllowance) {
  ManualClock clock;
  LogCapture logs;
  auto logger = logs.logger();
  auto reached = std::make_shared<std::atomic<int>>(0);
  RateLimitConfig rc;
  rc.Requests = 2;
  rc.Window = 1min;
  rc.Keys = twoKeys();
  auto h = RateLimit(rc, &logger, clock)(Terminal(reached));
  boost::asio::io_context io;
  auto send = [&](std::string remote, std::vector<std::pair<std::string, std::string>> headers) {
    auto r = MakeRequest(std::move(remote), "GET", "/search", std::move(headers));
    return Serve(io, h, r);
  };
  // "bot" may send 5 per 10 minutes, from whichever address.
  int bot = 0;
  // Each request has a new address, so counting by address would let all 8 pass; counting by key
  // stops after 5.
  for (int i = 0; i < 8; ++i)
    bot += send("203.0.113." + std::to_string(i) + ":1", {{"X-API-Key", "s3cret-bot"}}).status() == 200;
  EXPECT_EQ(bot, 5);
  // The same key sent as a Basic password from yet another address meets the same spent counter.
  auto refused = send("203.0.113.99:1", {{"Authorization", basic("x:s3cret-bot")}});
  EXPECT_EQ(refused.status(), 429);
  // The 10 minutes of the key's own window in seconds, not the limiter's 60.
  EXPECT_EQ(refused.header().get("Retry-After"), "600");
  EXPECT_EQ(refused.body(), "429 Too Many Requests\n");
  // "agent" has the limiter's own allowance; its address's count is its own.
  int agent = 0;
  for (int i = 0; i < 4; ++i) agent += send("203.0.113.1:1", {{"X-API-Key", "agent-key"}}).status() == 200;
  EXPECT_EQ(agent, 2);
  // This address has already carried one "bot" and four "agent" requests; had any been charged to
  // it, fewer than 2 would pass now.
  int plain = 0;
  for (int i = 0; i < 4; ++i) plain += send("203.0.113.1:1", {}).status() == 200;
  EXPECT_EQ(plain, 2);
  // Names, never keys, reach the log.
  EXPECT_GT(logs.count(R"("key":"bot")"), 0);
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find("agent-key"), std::string::npos) << line;
  }
}

TEST(APIKeys, KeyedRequestsSkipTheBurstLayerButTheGlobalOneCountsThem) {
  auto reached = std::make_shared<std::atomic<int>>(0);
  BurstRateLimitConfig bc;
  bc.Burst = 1;
  bc.Keys = twoKeys();
  auto log = log::Logger([](std::string_view) {}, log::Level::Info);
  // The global limiter is the outer layer, so it also counts what the burst layer then refuses.
  auto h = GlobalRateLimit({3, 1h}, &log)(BurstRateLimit(bc, &log)(Terminal(reached)));
  boost::asio::io_context io;
  auto send = [&](std::vector<std::pair<std::string, std::string>> headers) {
    auto r = MakeRequest("192.0.2.1:1", "GET", "/search", std::move(headers));
    return Serve(io, h, r).status();
  };
  EXPECT_EQ(send({}), 200);
  EXPECT_EQ(send({}), 429);  // the address's burst is used up
  EXPECT_EQ(send({{"X-API-Key", "agent-key"}}), 200);
  // All three earlier requests were charged globally, including the one answered 429, so this
  // fourth is over the limit although its key skips the burst layer.
  EXPECT_EQ(send({{"X-API-Key", "agent-key"}}), 503);  // the global allowance of 3 is spent
}

TEST(APIKeyGate, RefusesUnknownKeysEverywhereAndMissingKeysWhereRequired) {
  auto reached = std::make_shared<std::atomic<int>>(0);
  APIKeyGateConfig gc;
  gc.RequireKey = true;
  gc.NeedsKey = [](const http::Request& r) { return r.path == "/search"; };
  // Only "/search" needs a key here, so the rows on other paths separate the two grounds for
  // refusal: a wrong X-API-Key fails there too, while a wrong Basic password passes.
  auto h = APIKeyGate(twoKeys(), gc)(Terminal(reached));
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  } cases[] = {
      {"/search", {{"X-API-Key", "agent-key"}}, 200},
      {"/search", {{"Authorization", basic("me:s3cret-bot")}}, 200},
      {"/search", {}, 401},
      {"/search", {{"Authorization", basic("me:wrong")}}, 401},
      {"/", {}, 200},
      {"/", {{"Authorization", basic("me:wrong")}}, 200},
      {"/", {{"X-API-Key", "wrong"}}, 401},
      {"/static/app.css", {{"X-API-Key", "wrong"}}, 401},
  };
  for (const auto& c : cases) {
    auto w = Serve(h, MakeRequest("192.0.2.1:1", "GET", c.path, c.headers));
    EXPECT_EQ(w.status(), c.want) << c.path;
    if (c.want != 401) continue;
    // The entries are compared as a whole and in order, so an added or moved header fails the test
    // as well.
    std::vector<http::Header::Entry> want{{"WWW-Authenticate", "Basic realm=\"quarn\""},
                                          {"Content-Type", "text/plain; charset=utf-8"},
                                          {"X-Content-Type-Options", "nosniff"}};
    auto got = w.header().entries();
    EXPECT_EQ(std::vector(got.begin(), got.end()), want);
    EXPECT_EQ(w.body(), "401 Unauthorized\n");
  }
  // The four rows that expect 200; a refused request must not reach the handler.
  EXPECT_EQ(*reached, 4);
}

// The first gate has an empty key list, the second a null one. Both must work without a key to
// compare with.
TEST(APIKeyGate, IsTheIdentityWithoutKeysOrRequirement) {
  auto reached = std::make_shared<std::atomic<int>>(0);
  auto h = APIKeyGate(std::make_shared<const APIKeys>(std::vector<APIKey>{}), {})(Terminal(reached));
  auto w = Serve(h, MakeRequest("192.0.2.1:1", "GET", "/search", {{"X-API-Key", "anything"}}));
  EXPECT_EQ(w.status(), 200);
  // Required but no key configured: data searches stay closed.
  APIKeyGateConfig gc;
  gc.RequireKey = true;
  gc.NeedsKey = [](const http::Request&) { return true; };
  auto closed = APIKeyGate(nullptr, gc)(Terminal(reached));
  EXPECT_EQ(Serve(closed, MakeRequest("192.0.2.1:1", "GET", "/search", {{"X-API-Key", "x"}})).status(), 401);
}

}  // namespace
}  // namespace quarn::middleware
