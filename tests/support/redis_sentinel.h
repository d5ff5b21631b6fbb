// A replicated Valkey-protocol server for tests: a redis-server primary, one
// replica of it, and three sentinels watching them under one master name,
// all on free loopback ports. Start returns once the replica follows the
// primary and the sentinels know each other and can agree on a fail-over;
// after the primary is stopped, WaitForFailover waits until they have
// promoted the replica.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"

namespace quarn::testsupport {

class RedisSentinelCluster {
 public:
  static constexpr const char* kMasterName = "quarn-primary";

  [[nodiscard]] static Result<std::unique_ptr<RedisSentinelCluster>> Start();
  ~RedisSentinelCluster();

  RedisServer& primary() { return *primary_; }
  RedisServer& replica() { return *replica_; }
  // "127.0.0.1:<port>" of each sentinel.
  std::vector<std::string> sentinelAddresses() const;

  // Waits until every sentinel names the replica as the primary.
  [[nodiscard]] Result<void> WaitForFailover(std::chrono::milliseconds limit);

 private:
  RedisSentinelCluster() = default;
  std::unique_ptr<RedisServer> primary_, replica_;
  std::vector<int> sentinel_ports_;
  std::vector<Process> sentinels_;
  std::filesystem::path dir_;
};

}  // namespace quarn::testsupport
