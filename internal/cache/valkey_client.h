// A Valkey client for coroutines on Asio event loops. No thread ever blocks
// on it (except PingBlocking, meant for start-up).
//
// Each event loop that uses the client gets its own pipelined connection,
// made on first use: commands go out in the order they are issued and
// replies are matched in that order. AUTH and SELECT are sent first on
// every new connection when configured. Every command has a time limit
// counted from the call, connecting included; a server that misses it, that
// answers with bytes that are not the protocol, or whose reply passes the
// size limit, loses the connection, and every command waiting on it fails.
// A lost connection is made again on a later command, after a short pause
// that grows while the server stays away. With sentinels configured, every
// new connection goes to the primary they name (see sentinel.h).
//
// The client may be shared by any number of event loops and threads. Each
// event loop that uses it must be an io_context run by one thread (as the
// server's workers are); a command from any other executor fails. Its
// connections belong to their event loops and end with them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cache/valkey_reply.h"
#include "internal/platform/error.h"
#include "internal/platform/http/context.h"

namespace quarn::cache {

struct ValkeyOptions {
  std::string address;  // "host:port"; IPv6 hosts in brackets
  // When not empty, the primary named `master_name` is found through these
  // sentinels ("host:port" each) instead of `address`, and found again
  // after a connection to it fails or it answers READONLY.
  std::vector<std::string> sentinels;
  std::string master_name;
  std::string password;  // sent with AUTH when not empty
  std::int64_t db = 0;   // sent with SELECT when not 0
  // Limit of each command from the call to its reply.
  std::chrono::milliseconds timeout{2000};
  std::size_t max_reply_bytes = kDefaultMaxReplyBytes;
  // Pause before a new connection after a failed one; doubles up to the max.
  std::chrono::milliseconds min_backoff{100};
  std::chrono::milliseconds max_backoff{2000};
};

class ValkeyConnection;

class ValkeyClient {
 public:
  explicit ValkeyClient(ValkeyOptions options);
  ~ValkeyClient();
  ValkeyClient(const ValkeyClient&) = delete;
  ValkeyClient& operator=(const ValkeyClient&) = delete;

  const ValkeyOptions& options() const;

  // Sends one command (its arguments, the name first) on the calling
  // coroutine's event loop. A server error reply fails with the server's
  // text. Cancelling `ctx` fails the wait at once with "context canceled".
  // `timeout` replaces the client's limit for this command.
  [[nodiscard]] boost::asio::awaitable<Result<Reply>> Command(
      std::vector<std::string> args, const http::Context* ctx = nullptr,
      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // GET: the value, or nothing when the key does not exist.
  [[nodiscard]] boost::asio::awaitable<Result<std::optional<std::string>>> Get(std::string key,
                                                                               const http::Context* ctx = nullptr);

  // SET key value plus `extra` arguments (such as "EX", "90"); the server
  // must answer OK.
  [[nodiscard]] boost::asio::awaitable<Result<void>> Set(std::string key, std::string value,
                                                         std::vector<std::string> extra,
                                                         const http::Context* ctx = nullptr);

  // PING; the server must answer PONG.
  [[nodiscard]] boost::asio::awaitable<Result<void>> Ping(
      const http::Context* ctx = nullptr, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // PING on a private event loop, waiting on the calling thread at most
  // `limit`. For start-up, before any event loop serves.
  [[nodiscard]] Result<void> PingBlocking(std::chrono::milliseconds limit);

  // Closes every connection; later commands fail. Closing twice fails.
  // Must not race with the destruction of an event loop that used the client.
  [[nodiscard]] Result<void> Close();

  // State shared with the connections (defined in the .cpp).
  struct Shared;

 private:
  // Sends a command already framed by Frame; Command without the framing.
  [[nodiscard]] boost::asio::awaitable<Result<Reply>> Exchange(
      std::string framed, const http::Context* ctx, std::optional<std::chrono::milliseconds> timeout);
  static std::string Frame(std::span<const std::string_view> args);

  std::shared_ptr<Shared> shared_;
};

}  // namespace quarn::cache
