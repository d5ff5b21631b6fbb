// The result cache: merged search responses kept for a while in a Valkey
// server, so a repeated request is answered without calling any engine.
// The cache is optional and never fails a search: without an address, or
// when the server does not answer at start-up, it stays disabled for the
// life of the process; at run time every failure is a miss or a skipped
// store plus a log record. Entries live under "quarn:" + Key(request), hold
// the compact JSON of one SearchResponse and expire on the server by
// themselves.
//
// Get and Set are coroutines for the request's event loop; any number of
// requests on any number of event loops may call them at once. A Cache is
// immutable after New; copies share one Valkey client.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/contracts/search_request.h"
#include "internal/contracts/search_response.h"
#include "internal/platform/error.h"
#include "internal/platform/http/context.h"
#include "internal/platform/log/log.h"

namespace quarn::cache {

class ValkeyClient;
struct ValkeyOptions;

// Settings of New.
struct Config {
  std::string Address;  // "host:port"; empty disables the cache
  // When not empty: the primary named MasterName is found through these
  // sentinels ("host:port" each), and Address is not used.
  std::vector<std::string> Sentinels;
  std::string MasterName;
  std::string Password;                    // empty for none
  std::int64_t DB = 0;                     // database number, selected on every connection
  std::chrono::nanoseconds DefaultTTL{0};  // zero or negative: 5 minutes
};

// Prefix of every key the cache writes.
inline constexpr std::string_view kKeyPrefix = "quarn:";
// Prefix of the short locks of searches running on some replica.
inline constexpr std::string_view kLockPrefix = "quarn:lock:";

// What one lookup found: an entry, no entry, or a failure (the server,
// the connection, or a stored value that cannot be read).
enum class LookupOutcome { kHit, kMiss, kError };

struct Lookup {
  std::optional<contracts::SearchResponse> response;  // set on a hit
  LookupOutcome outcome = LookupOutcome::kMiss;
};

// What one lookup of a JSON body found (see FindJSON).
struct JSONLookup {
  std::optional<std::string> json;  // set on a hit
  LookupOutcome outcome = LookupOutcome::kMiss;
};

class Cache {
 public:
  // A disabled cache.
  Cache() = default;

  // True when the cache holds a Valkey client.
  bool Enabled() const { return client_ != nullptr; }

  // The 32 lower-case hexadecimal digits that name the entry of `request`
  // (without the "quarn:" prefix). The time-out limit and the engine data
  // do not enter it; the access token enters only as a digest of it.
  [[nodiscard]] static std::string Key(const contracts::SearchRequest& request);

  // The stored response under "quarn:" + `key`, or nothing on a miss (also
  // for a disabled cache, a failure, a cancelled `ctx` or a stored value that
  // cannot be read). Bounded in time.
  [[nodiscard]] boost::asio::awaitable<std::optional<contracts::SearchResponse>> Get(http::Context ctx,
                                                                                     std::string key) const;

  // Get, telling a miss from a failure.
  [[nodiscard]] boost::asio::awaitable<Lookup> Find(http::Context ctx, std::string key) const;

  // Find, for the JSON body of the stored response, as
  // WriteSearchResponseJSON writes it. When the stored text is exactly what
  // the writer makes of the response it holds, which is checked by reading
  // and re-writing it the first time a thread meets that text, the stored
  // bytes are returned as they are, without being read again; any other
  // readable text is read and written anew. Logs as Find does.
  [[nodiscard]] boost::asio::awaitable<JSONLookup> FindJSON(http::Context ctx, std::string key) const;

  // Stores `response` under "quarn:" + `key` with the cache's time-to-live,
  // overwriting any entry. Failures are only logged. `response` must stay
  // live until the returned awaitable completes (co_await it at once).
  [[nodiscard]] boost::asio::awaitable<void> Set(http::Context ctx, std::string key,
                                                 const contracts::SearchResponse& response) const;

  // Any bytes under "quarn:" + `key`: the stored value, or nothing on a
  // miss, a failure or a disabled cache. For callers that keep something
  // other than search responses.
  [[nodiscard]] boost::asio::awaitable<std::optional<std::string>> GetBytes(http::Context ctx, std::string key) const;
  // Stores `value` under "quarn:" + `key` for `ttl`. Failures are only logged.
  [[nodiscard]] boost::asio::awaitable<void> SetBytes(http::Context ctx, std::string key, std::string value,
                                                      std::chrono::nanoseconds ttl) const;

  // Takes the lock "quarn:lock:" + `key` for `hold` (it expires by itself)
  // when no replica holds it. True when taken, and also when the cache is
  // disabled or the server cannot be asked, so a search never waits on a
  // lock nobody holds.
  [[nodiscard]] boost::asio::awaitable<bool> TryLock(http::Context ctx, std::string key,
                                                     std::chrono::milliseconds hold) const;

  // Looks for the entry under `key` every `every` until it is there, `limit`
  // has passed or `ctx` is cancelled; nothing in the last two cases.
  [[nodiscard]] boost::asio::awaitable<std::optional<contracts::SearchResponse>> WaitFor(
      http::Context ctx, std::string key, std::chrono::milliseconds limit,
      std::chrono::milliseconds every = std::chrono::milliseconds(50)) const;

  // Closes the Valkey client; later Get and Set miss and skip. A disabled
  // cache returns success.
  [[nodiscard]] Result<void> Close() const;

  // Time-to-live of stored entries (meaningful when enabled).
  std::chrono::nanoseconds ttl() const { return ttl_; }

 private:
  friend Cache New(const Config& config, const log::Logger* logger);
  const log::Logger& logger() const { return logger_ ? *logger_ : log::Default(); }
  // The text stored under the full key `full` (client_ set): a hit with
  // the text, a miss, or an error already logged.
  boost::asio::awaitable<JSONLookup> readStored(http::Context& ctx, const std::string& full) const;

  std::shared_ptr<ValkeyClient> client_;  // null when disabled
  std::chrono::nanoseconds ttl_{std::chrono::minutes(5)};
  std::shared_ptr<const log::Logger> logger_;  // null: the process-wide default
};

// Builds the cache: disabled when neither `config.Address` nor sentinels
// are set or when a PING
// with a 3 s limit fails (this one waits on the calling thread, so call it
// at start-up, before serving). A null `logger` means the process-wide
// default logger; otherwise `*logger` is copied. Never fails.
[[nodiscard]] Cache New(const Config& config, const log::Logger* logger = nullptr);

// The options of a Valkey client for the server of `config`, for every
// user of that server (the cache and the shared rate limits).
[[nodiscard]] ValkeyOptions ClientOptions(const Config& config);

// The expiry arguments of a SET for `ttl`: {"EX", seconds} when `ttl` is a
// whole number of seconds, else {"PX", milliseconds} (at least 1).
[[nodiscard]] std::pair<std::string, std::string> ExpiryArgs(std::chrono::nanoseconds ttl);

}  // namespace quarn::cache
