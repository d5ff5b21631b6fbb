// Server-side scripts for the Valkey client: a script is sent by its SHA-1
// digest (EVALSHA), and only when the server does not know it yet (a fresh
// or restarted server) as its full text (EVAL), which also loads it. A
// script runs atomically on the server, so one call can read and change
// several keys in one round trip.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/cache/valkey_client.h"
#include "internal/cache/valkey_reply.h"
#include "internal/platform/error.h"

namespace quarn::cache {

class ValkeyScript {
 public:
  explicit ValkeyScript(std::string body);
  const std::string& body() const { return body_; }
  // Lower-case hexadecimal SHA-1 of the body, as the server names it.
  const std::string& sha1() const { return sha1_; }

 private:
  std::string body_;
  std::string sha1_;
};

// Runs `script` with `keys` and `args`. `timeout` bounds the whole call
// (both round trips when the server has to be given the text); the
// client's own limit applies when it is not given.
[[nodiscard]] boost::asio::awaitable<Result<Reply>> EvalScript(
    ValkeyClient& client, const ValkeyScript& script, std::vector<std::string> keys, std::vector<std::string> args,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace quarn::cache
