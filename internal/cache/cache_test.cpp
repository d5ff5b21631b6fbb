/*
 * Runs the cache end to end. Except for the disabled-cache test, the tests start a server, build a
 * Cache on it with New and drive its coroutines to completion with run. Results are then checked
 * from up to three sides: what the call returned, what the server holds when asked directly
 * through Call, and which log records the LogCapture received. The later tests share a fixture
 * that sets up server, logger and cache in that order. Log records are looked up by message and
 * read by position, so the order of the calls inside a test matters.
 */
#include "internal/cache/cache.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <mutex>
#include <thread>

#include "internal/cache/test_driver.h"
#include "internal/platform/json/reader.h"
#include "tests/support/log_capture.h"
#include "tests/support/redis_server.h"

namespace quarn::cache {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using contracts::SearchRequest;
using contracts::SearchResponse;
using testsupport::LogCapture;
using testsupport::RedisServer;
using namespace cachetest;

// Gives a field of a log record as text, whether it was logged as a string or a number. An absent
// or differently typed field becomes a marker in angle brackets, so a comparison fails with a
// readable value instead of reading through a null pointer.
std::string text(const json::Value& record, std::string_view key) {
  auto* v = record.find(key);
  if (v == nullptr) return "<missing>";
  if (auto* s = v->if_string()) return *s;
  if (auto* n = v->if_number()) return *n;
  return "<other>";
}

// Gets an address that refuses connections: the zeroed port makes the kernel pick a free one on
// loopback, getsockname reads it back, and the socket is closed without ever listening.
std::string refusedAddress() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // In and out parameter of getsockname: it must hold the size of the buffer before the call.
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port is kept in network byte order. Without ntohs a little-endian machine would print port
  // 8080 (0x1F90) as 36895 (0x901F).
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// Sentinels and MasterName stay empty, so New uses the address given here.
Config config(std::string address, std::chrono::nanoseconds ttl, std::string password = "", std::int64_t db = 0) {
  Config c;
  c.Address = std::move(address);
  c.Password = std::move(password);
  c.DB = db;
  c.DefaultTTL = ttl;
  return c;
}

// A response as the upstream instance sends it: rows with keys this service
// does not know and number literals that must come back as written.
SearchResponse upstreamResponse() {
  // The literals are chosen to change if they went through a number type: 12345678901234567890 is
  // above the signed 64-bit maximum, and 1e2 and -0.0 could come back as 100 and 0. The second row
  // leaves out keys that the first one has.
  auto r = contracts::ParseSearchResponse(R"({
    "query": "rust", "number_of_results": 12345678901234,
    "results": [
      {"title": "Rust", "url": "https://www.rust-lang.org/", "score": 1.0, "engines": ["bing"],
       "img_src": "", "x_custom": {"b": 1e2, "a": [12345678901234567890, -0.0, true, null]}},
      {"title": "<b>Book</b> & more", "content": "caf\u00e9", "positions": [1, 2], "score": 0.5}
    ],
    "answers": [{"answer": "42"}], "corrections": [], "infoboxes": [], "suggestions": ["rust book"],
    "unresponsive_engines": [["qwant", "timeout"]]
  })");
  // The ASSERT macros need a function returning void, so a parse error is recorded with
  // ADD_FAILURE and the caller goes on with an empty response.
  if (!r) ADD_FAILURE() << r.error().message();
  return r.value_or(SearchResponse{});
}

// A failed write yields its error text instead of a body, so comparing it with stored JSON fails
// and shows the reason.
std::string written(const SearchResponse& r) {
  std::string out;
  if (auto ok = contracts::WriteSearchResponseJSON(r, out); !ok) return "error: " + ok.error().message();
  return out;
}

// Covers both ways to end up disabled. A missing address is a valid setting and is logged at
// DEBUG, while a server that does not answer is logged at WARN.
TEST(Cache, DisabledWithoutAddressOrWhenThePingFails) {
  LogCapture logs;
  auto logger = logs.logger();
  Cache none = New(Config{}, &logger);
  EXPECT_FALSE(none.Enabled());
  ASSERT_EQ(logs.records("cache disabled: no valkey address configured").size(), 1u);
  EXPECT_EQ(text(logs.records("cache disabled: no valkey address configured")[0], "level"), "DEBUG");
  EXPECT_FALSE(run(none.Get(http::Context{}, "k")));
  run(none.Set(http::Context{}, "k", upstreamResponse()));
  EXPECT_TRUE(none.Close());

  // Kept in a variable because every call of refusedAddress may pick another port, and the log
  // checks below need the same one.
  const std::string refused = refusedAddress();
  Cache down = New(config(refused, 0s), &logger);
  EXPECT_FALSE(down.Enabled());
  auto warn = logs.records("cache disabled: valkey ping failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(text(warn[0], "level"), "WARN");
  EXPECT_EQ(text(warn[0], "addr"), refused);
  // The client's prefix names the address; the system's own text follows.
  EXPECT_TRUE(text(warn[0], "error").starts_with("valkey " + refused + ": ")) << text(warn[0], "error");
  EXPECT_FALSE(run(down.Get(http::Context{}, "k")));
  EXPECT_TRUE(logs.records("cache miss (error)").empty());  // a disabled cache sends nothing
}

TEST(Cache, StoresAndReadsBackUnderItsKeyWithTheTTL) {
  testsupport::RedisServerOptions withPassword;
  withPassword.password = "pw";
  auto server = startServer(withPassword);
  ASSERT_TRUE(server);
  LogCapture logs;
  auto logger = logs.logger();
  Cache cache = New(config(server->address(), 90s, "pw", 2), &logger);
  ASSERT_TRUE(cache.Enabled());
  auto connected = logs.records("cache connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(text(connected[0], "level"), "INFO");
  EXPECT_EQ(text(connected[0], "addr"), server->address());
  EXPECT_EQ(text(connected[0], "db"), "2");
  // The time-to-live is logged in nanoseconds: 90 s is 90 * 10^9.
  EXPECT_EQ(text(connected[0], "ttl"), "90000000000");

  SearchRequest req;
  req.Format = "json";
  req.Query = "rust";
  req.Categories = {"general"};
  const std::string key = Cache::Key(req);
  const SearchResponse resp = upstreamResponse();
  run(cache.Set(http::Context{}, key, resp));

  // The entry: "quarn:" + 32 hex digits, in database 2, the compact JSON, EX 90.
  auto stored = server->Call({"GET", "quarn:" + key}, 2);
  ASSERT_TRUE(stored);
  // '$' is the protocol's type mark of a bulk string, the reply to a GET that found a value.
  ASSERT_EQ(stored->type, '$');
  EXPECT_EQ(stored->text, written(resp));
  // The keys of x_custom come back sorted, "a" before "b", although the input has "b" first; the
  // number literals are unchanged.
  EXPECT_NE(stored->text.find(R"("x_custom":{"a":[12345678901234567890,-0.0,true,null],"b":1e2})"), std::string::npos)
      << stored->text;
  auto ttl = server->Call({"TTL", "quarn:" + key}, 2);
  ASSERT_TRUE(ttl);
  // TTL counts down from the moment of the SET, so two seconds are allowed for the steps in
  // between. The upper bound catches an expiry longer than configured.
  EXPECT_GE(std::stoi(ttl->text), 88);
  EXPECT_LE(std::stoi(ttl->text), 90);
  EXPECT_EQ(server->Call({"EXISTS", "quarn:" + key})->text, "0");  // not in database 0

  auto hit = run(cache.Get(http::Context{}, key));
  ASSERT_TRUE(hit);
  // Rows keep their objects: written again, the hit is the stored text.
  EXPECT_EQ(written(*hit), written(resp));
  ASSERT_EQ(logs.records("cache hit").size(), 1u);
  EXPECT_EQ(text(logs.records("cache hit")[0], "key"), "quarn:" + key);
  // Nothing was stored under the key of a default request. This plain miss must not be logged as
  // an error, which the next check confirms.
  EXPECT_FALSE(run(cache.Get(http::Context{}, Cache::Key(SearchRequest{}))));
  EXPECT_TRUE(logs.records("cache miss (error)").empty());

  // A time-to-live that is not whole seconds goes out in milliseconds.
  Cache fine = New(config(server->address(), 1500ms, "pw"), &logger);
  run(fine.Set(http::Context{}, key, resp));
  // This cache was built without a database number and writes to database 0, so the entry is not
  // the one with 90 s left in database 2. 1500 ms is not a whole number of seconds and is sent as
  // PX 1500.
  auto pttl = server->Call({"PTTL", "quarn:" + key});
  ASSERT_TRUE(pttl);
  EXPECT_GT(std::stoi(pttl->text), 0);
  EXPECT_LE(std::stoi(pttl->text), 1500);

  // Zero falls back to five minutes.
  Cache fallback = New(config(server->address(), 0s, "pw"), &logger);
  EXPECT_EQ(fallback.ttl(), std::chrono::minutes(5));
}

TEST(Cache, BytesKeepEveryByteForTheirOwnTTL) {
  auto server = startServer({});
  ASSERT_TRUE(server);
  Cache cache = New(config(server->address(), 90s));
  ASSERT_TRUE(cache.Enabled());
  // The length is given because the value contains a zero byte, at which the constructor from a
  // plain C string would stop.
  const std::string bytes("image/png\n\x89PNG\0\r\n\xff", 16);
  run(cache.SetBytes(http::Context{}, "favicon:example.org", bytes, std::chrono::hours(24)));
  auto ttl = server->Call({"TTL", "quarn:favicon:example.org"});
  ASSERT_TRUE(ttl);
  // 24 hours are 86400 s. A value near that shows that the time-to-live of the call was used and
  // not the 90 s of the cache.
  EXPECT_GT(std::stoi(ttl->text), 86000);
  EXPECT_EQ(run(cache.GetBytes(http::Context{}, "favicon:example.org")), std::optional<std::string>(bytes));
  EXPECT_FALSE(run(cache.GetBytes(http::Context{}, "favicon:other.org")));
  EXPECT_FALSE(run(Cache{}.GetBytes(http::Context{}, "favicon:example.org")));
}

// A cache on a server of its own, logging into logs_, and a response to
// store.
class CacheOnServer : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use server_ and
  // cache_ without checking them again.
  void SetUp() override {
    server_ = startServer();
    ASSERT_TRUE(server_);
    cache_ = New(config(server_->address(), 60s), &logger_);
    ASSERT_TRUE(cache_.Enabled());
  }

  // The order of the members matters. logger_ is made from logs_ and must follow it, and since
  // members are destroyed in reverse, cache_ goes away before the logger, the logs and the server.
  std::unique_ptr<RedisServer> server_;
  LogCapture logs_;
  log::Logger logger_ = logs_.logger();
  Cache cache_;
  const SearchResponse resp_ = upstreamResponse();
};

TEST_F(CacheOnServer, UnreadableEntriesAndFailuresAreMisses) {
  // A value that is not a response: a miss and one WARN per request, and
  // the entry stays.
  ASSERT_TRUE(server_->Call({"SET", "quarn:bad", "{\"results\": 5"}));
  EXPECT_FALSE(run(cache_.Get(http::Context{}, "bad")));
  EXPECT_FALSE(run(cache_.Get(http::Context{}, "bad")));
  auto warns = logs_.records("cache hit but unmarshal failed");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(text(warns[0], "level"), "WARN");
  EXPECT_EQ(text(warns[0], "key"), "quarn:bad");
  EXPECT_NE(text(warns[0], "error"), "");
  EXPECT_EQ(server_->Call({"EXISTS", "quarn:bad"})->text, "1");

  // A key of another type, and a cancelled request: misses logged at DEBUG.
  ASSERT_TRUE(server_->Call({"LPUSH", "quarn:list", "x"}));
  EXPECT_FALSE(run(cache_.Get(http::Context{}, "list")));
  http::Context gone;
  gone.cancel();
  EXPECT_FALSE(run(cache_.Get(gone, "bad")));
  auto misses = logs_.records("cache miss (error)");
  // Two, for "list" and the cancelled request, in the order of the calls. The lookups of the
  // unreadable entry are logged under the other message and do not count here.
  ASSERT_EQ(misses.size(), 2u);
  EXPECT_EQ(text(misses[0], "key"), "quarn:list");
  EXPECT_NE(text(misses[0], "error").find("WRONGTYPE"), std::string::npos);
  EXPECT_EQ(text(misses[1], "error"), "context canceled");

  // A response that cannot be written is not stored; the key is logged bare.
  SearchResponse nan;
  // JSON has no literal for NaN, so the writer fails on this score.
  nan.Results.emplace_back().Score = std::nan("");
  run(cache_.Set(http::Context{}, "nan", nan));
  auto marshal = logs_.records("cache set: marshal failed");
  ASSERT_EQ(marshal.size(), 1u);
  EXPECT_EQ(text(marshal[0], "key"), "nan");
  EXPECT_EQ(server_->Call({"EXISTS", "quarn:nan"})->text, "0");
}

TEST_F(CacheOnServer, FindJSONIsTheBodyTheWriterMakesOfTheStoredResponse) {
  const std::string canonical = written(resp_);

  // Stored by this writer: the stored bytes, on the first hit (checked) and
  // on later ones (taken as they are).
  run(cache_.Set(http::Context{}, "ours", resp_));
  for (int i = 0; i < 2; ++i) {
    auto hit = run(cache_.FindJSON(http::Context{}, "ours")).json;
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit, canonical);
  }
  EXPECT_EQ(logs_.records("cache hit").size(), 2u);

  // Readable but written otherwise (spacing, key order, a missing key, an
  // answer as a bare string): the response written anew, never the stored
  // text, however often it is met.
  const std::string foreign = R"({"suggestions": ["rust book"], "query": "rust", "answers": ["42"], "results": []})";
  ASSERT_TRUE(server_->Call({"SET", "quarn:foreign", foreign}));
  auto parsed = contracts::ParseSearchResponse(foreign);
  ASSERT_TRUE(parsed);
  for (int i = 0; i < 2; ++i) {
    auto hit = run(cache_.FindJSON(http::Context{}, "foreign")).json;
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit, written(*parsed));
    EXPECT_NE(*hit, foreign);
  }

  // Unreadable, absent and failed entries are misses, logged as Get logs them.
  ASSERT_TRUE(server_->Call({"SET", "quarn:bad", "{\"results\": 5"}));
  // The outcome tells a failure from an absent entry, which Get reports alike as nothing.
  EXPECT_EQ(run(cache_.FindJSON(http::Context{}, "bad")).outcome, LookupOutcome::kError);
  EXPECT_EQ(logs_.records("cache hit but unmarshal failed").size(), 1u);
  EXPECT_EQ(run(cache_.FindJSON(http::Context{}, "absent")).outcome, LookupOutcome::kMiss);
  ASSERT_TRUE(server_->Call({"LPUSH", "quarn:list", "x"}));
  EXPECT_EQ(run(cache_.FindJSON(http::Context{}, "list")).outcome, LookupOutcome::kError);
  EXPECT_EQ(logs_.records("cache miss (error)").size(), 1u);
  // The entry "ours" is on the server, so an empty result shows that a disabled cache does not
  // look there.
  EXPECT_FALSE(run(Cache().FindJSON(http::Context{}, "ours")).json);
}

// The whole sequence runs in one coroutine, so the same client lives through the stop and the
// restart on one event loop. ASSERT macros expand to a plain return, which a coroutine cannot
// contain; each failed step therefore returns its own text, and an empty string means success.
TEST_F(CacheOnServer, ServerStoppedMidRunAndBack) {
  auto story = run([&]() -> asio::awaitable<std::string> {
    co_await cache_.Set(http::Context{}, "k", resp_);
    if (!co_await cache_.Get(http::Context{}, "k")) co_return "no hit before the stop";
    if (!server_->Stop()) co_return "stop failed";
    if (co_await cache_.Get(http::Context{}, "k")) co_return "hit with the server gone";
    co_await cache_.Set(http::Context{}, "k2", resp_);
    if (!server_->Restart()) co_return "restart failed";
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // Reconnecting may take a while, so the test retries up to 100 times with pauses of 50 ms,
    // about 5 s of waiting. Each round stores again because a store that fails is skipped, and the
    // fresh key k3 makes the result independent of whether the server kept older entries.
    for (int attempt = 0; attempt < 100; ++attempt) {
      co_await cache_.Set(http::Context{}, "k3", resp_);
      if (auto hit = co_await cache_.Get(http::Context{}, "k3"); hit && written(*hit) == written(resp_)) co_return "";
      pause.expires_after(50ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return "no recovery";
  }());
  EXPECT_EQ(story, "");

  auto misses = logs_.records("cache miss (error)");
  // The retries may add further records for k3, so no exact count is checked. The first record is
  // still the lookup of "k" made while the server was down.
  ASSERT_FALSE(misses.empty());
  EXPECT_EQ(text(misses[0], "level"), "DEBUG");
  EXPECT_EQ(text(misses[0], "key"), "quarn:k");
  auto failed = logs_.records("cache set failed");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(text(failed[0], "level"), "WARN");
  EXPECT_EQ(text(failed[0], "key"), "quarn:k2");
  EXPECT_NE(text(failed[0], "error"), "");
}

// The three requests differ in nothing but the token, so Key alone has to keep their entries
// apart. Otherwise the refusal stored second would overwrite the results, or a request without a
// token would be served them.
TEST_F(CacheOnServer, ResponsesForTokenRequestsStayWithThatToken) {
  SearchRequest gated;
  gated.Format = "json";
  gated.Query = "q";
  gated.Engines = {"braveapi"};
  gated.Categories = {"general"};
  gated.AccessToken = "right-token";
  SearchRequest anonymous = gated;
  anonymous.AccessToken.clear();
  SearchRequest wrong = gated;
  wrong.AccessToken = "wrong-token";

  SearchResponse withResults = upstreamResponse();
  SearchResponse refused;
  refused.Query = "q";
  refused.UnresponsiveEngines = {{"braveapi", "unauthorized"}};

  auto outcome = run([&]() -> asio::awaitable<std::string> {
    co_await cache_.Set(http::Context{}, Cache::Key(gated), withResults);
    co_await cache_.Set(http::Context{}, Cache::Key(wrong), refused);
    if (co_await cache_.Get(http::Context{}, Cache::Key(anonymous))) co_return "served to a request without token";
    auto right = co_await cache_.Get(http::Context{}, Cache::Key(gated));
    if (!right || written(*right) != written(withResults)) co_return "not served to the same token";
    auto other = co_await cache_.Get(http::Context{}, Cache::Key(wrong));
    if (!other || written(*other) != written(refused)) co_return "refusal not kept apart";
    co_return "";
  }());
  EXPECT_EQ(outcome, "");
}

TEST_F(CacheOnServer, SharedByManyEventLoops) {
  // Atomic because the coroutines of four threads increment it.
  std::atomic<int> hits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      asio::io_context io;
      for (int i = 0; i < 25; ++i) {
        // Spawning only queues the coroutine; it starts in run_for. The key is captured by value
        // because the loop variables have moved on by then, giving distinct keys such as "2-7"
        // that no other coroutine overwrites.
        asio::co_spawn(
            io,
            [&, key = std::to_string(t) + "-" + std::to_string(i)]() -> asio::awaitable<void> {
              co_await cache_.Set(http::Context{}, key, resp_);
              if (auto hit = co_await cache_.Get(http::Context{}, key); hit && written(*hit) == written(resp_)) ++hits;
            },
            asio::detached);
      }
      // Returns as soon as all coroutines are done. The limit keeps a hanging call from blocking
      // the test forever; unfinished coroutines then show as missing hits.
      io.run_for(20s);
    });
  }
  // Joining first keeps everything captured by reference alive while the threads run and makes the
  // count final: 4 threads * 25 keys = 100.
  for (auto& th : threads) th.join();
  EXPECT_EQ(hits, 100);
}

}  // namespace
}  // namespace quarn::cache
