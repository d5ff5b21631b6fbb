/*
 * Builds a small replicated Redis setup and watches it fail over. Start brings the parts up in
 * order of need: the primary, a replica of it, then three sentinels, which are asked one by one
 * whether they can reach a quorum. Readiness is found by polling, through waitUntil, what the
 * servers say about themselves.
 */
#include "tests/support/redis_sentinel.h"

#include <stdlib.h>

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "tests/support/net.h"

namespace quarn::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Polls `ready` every 50 ms until it holds or `limit` passes.
template <class F>
bool waitUntil(std::chrono::milliseconds limit, F&& ready) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts and a zero limit still checks once.
  return ready();
}

// A failed call counts as "not yet", so polling goes on while a server is unreachable.
bool infoHas(RedisServer& server, std::string_view section, std::string_view text) {
  auto info = server.Call({"INFO", std::string(section)});
  return info && info->text.find(text) != std::string::npos;
}

}  // namespace

Result<std::unique_ptr<RedisSentinelCluster>> RedisSentinelCluster::Start() {
  // Created first so that each early return below destroys it and cleans up what has been started
  // so far.
  std::unique_ptr<RedisSentinelCluster> c(new RedisSentinelCluster());
  // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
  char tmpl[] = "/tmp/quarn-sentinel-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Fail("mkdtemp failed");
  c->dir_ = tmpl;

  auto primary = RedisServer::Start();
  if (!primary) return Wrap(primary.error(), "primary");
  c->primary_ = std::move(*primary);
  RedisServerOptions replicaOptions;
  replicaOptions.extra_args = {"--replicaof", "127.0.0.1", std::to_string(c->primary_->port())};
  auto replica = RedisServer::Start(replicaOptions);
  if (!replica) return Wrap(replica.error(), "replica");
  c->replica_ = std::move(*replica);
  // Sentinels learn of replicas from the primary, so it must list it first.
  if (!waitUntil(std::chrono::seconds(10), [&] { return infoHas(*c->primary_, "replication", "state=online"); }))
    return Fail("replica did not come online");

  for (int i = 0; i < 3; ++i) {
    auto port = FreePort();
    if (!port) return std::unexpected(port.error());
    auto conf = c->dir_ / fmt::format("sentinel-{}.conf", i);
    // The 2 is the quorum: two of the three sentinels must find the primary down. They do so after
    // 800 ms without a valid answer. Sentinel rewrites its configuration at run time, so each one
    // needs its own file.
    std::ofstream(conf) << fmt::format(
        "port {}\nbind 127.0.0.1\ndir {}\n"
        "sentinel monitor {} 127.0.0.1 {} 2\n"
        "sentinel down-after-milliseconds {} 800\n"
        "sentinel failover-timeout {} 4000\n",
        *port, c->dir_.string(), kMasterName, c->primary_->port(), kMasterName, kMasterName);
    ProcessOptions o;
    o.program = "/usr/bin/redis-server";
    o.args = {conf.string(), "--sentinel"};
    auto p = Process::Start(o);
    if (!p) return Wrap(p.error(), "sentinel");
    c->sentinels_.push_back(std::move(*p));
    c->sentinel_ports_.push_back(*port);
  }
  for (int port : c->sentinel_ports_) {
    bool quorum = waitUntil(std::chrono::seconds(15), [&] {
      auto r = RedisCall(port, {"SENTINEL", "ckquorum", kMasterName});
      // The reply counts the asked sentinel too, so "3 usable" means it has found both others.
      return r && r->type == '+' && r->text.find("3 usable") != std::string::npos;
    });
    if (!quorum) return Fail(fmt::format("sentinel on port {} did not reach its quorum", port));
  }
  return c;
}

RedisSentinelCluster::~RedisSentinelCluster() {
  // Sentinels go first, so that they do not start a fail-over when the primary stops.
  for (auto& s : sentinels_) s.kill();
  primary_.reset();
  replica_.reset();
  // With an error code remove_all reports failure instead of throwing out of the destructor.
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> RedisSentinelCluster::sentinelAddresses() const {
  std::vector<std::string> out;
  for (int port : sentinel_ports_) out.push_back(fmt::format("127.0.0.1:{}", port));
  return out;
}

Result<void> RedisSentinelCluster::WaitForFailover(std::chrono::milliseconds limit) {
  // Success is read from the replica's own INFO, which shows role:master once it has been
  // promoted; the sentinels are not asked.
  bool promoted = waitUntil(limit, [&] { return infoHas(*replica_, "replication", "role:master"); });
  if (!promoted) return Fail("the replica was not promoted");
  return {};
}

}  // namespace quarn::testsupport
