/*
 * Runs scripts against a real server process to check three things: that the digest computed here
 * is the one the server uses, that a script missing from the server is sent again, and that a time
 * limit ends a call the server doesn't answer.
 */
#include "internal/cache/valkey_script.h"

#include <gtest/gtest.h>

#include "internal/cache/test_driver.h"

namespace quarn::cache {
namespace {

using namespace std::chrono_literals;
using namespace cachetest;

// Adds ARGV[1] to KEYS[1] and returns the new value.
ValkeyOptions optionsFor(const testsupport::RedisServer& s) {
  ValkeyOptions o;
  o.address = s.address();
  return o;
}

const ValkeyScript kAdd("return redis.call('INCRBY', KEYS[1], ARGV[1])");

TEST(ValkeyScript, IsNamedAsTheServerNamesIt) {
  EXPECT_EQ(ValkeyScript("").sha1(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  auto server = startServer();
  ASSERT_TRUE(server);
  ValkeyClient client(optionsFor(*server));
  auto r = run(EvalScript(client, kAdd, {"k"}, {"2"}));
  ASSERT_TRUE(r) << r.error().message();
  // Sent once as text, the server now knows it by the same name.
  auto again = server->Call({"EVALSHA", kAdd.sha1(), "1", "k", "3"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text, "5");
}

TEST(ValkeyScript, RunsOnAServerThatForgotItAndReportsScriptErrors) {
  auto server = startServer();
  ASSERT_TRUE(server);
  ValkeyClient client(optionsFor(*server));
  // Each round ends by flushing the server's scripts, so each call needs both round trips. The key
  // itself survives the flush, which is why the results count 1, 2, 3.
  for (int i = 1; i <= 3; ++i) {
    auto r = run(EvalScript(client, kAdd, {"n"}, {"1"}, 500ms));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->integer, i);
    ASSERT_TRUE(server->Call({"SCRIPT", "FLUSH"}));
  }
  auto bad = run(EvalScript(client, ValkeyScript("return redis.call('NOSUCHCOMMAND')"), {}, {}));
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().message().empty());
}

TEST(ValkeyScript, AFrozenServerFailsTheCallWithinItsBound) {
  auto server = startServer();
  ASSERT_TRUE(server);
  ValkeyClient client(optionsFor(*server));
  // The first call succeeds before the pause, so the later failure can only come from the frozen
  // server.
  ASSERT_TRUE(run(EvalScript(client, kAdd, {"k"}, {"1"})));
  ASSERT_TRUE(server->Pause());
  auto r = run(EvalScript(client, kAdd, {"k"}, {"1"}, 50ms), 10s);
  ASSERT_TRUE(server->Resume());
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace quarn::cache
