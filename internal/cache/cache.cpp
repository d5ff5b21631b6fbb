#include "internal/cache/cache.h"

#include <charconv>
#include <string_view>
#include <unordered_set>

#include "internal/cache/digest.h"
#include "internal/cache/valkey_client.h"

namespace quarn::cache {
namespace {

constexpr auto kPingLimit = std::chrono::seconds(3);
constexpr auto kFallbackTTL = std::chrono::minutes(5);

// Stored texts this thread has read and re-written into the same bytes,
// kept by their digest. A text whose digest is here is served as it
// stands. Bounded: emptied when full.
class VerifiedTexts {
 public:
  bool contains(std::string_view text) const { return digests_.contains(digest(text)); }
  void insert(std::string_view text) {
    if (digests_.size() >= kMax) digests_.clear();
    digests_.insert(digest(text));
  }

 private:
  static constexpr std::size_t kMax = 4096;
  // A 64-bit hash of the whole text and its length: an unchecked text
  // passes for a checked one only if both agree.
  struct Digest {
    std::uint64_t hash;
    std::size_t size;
    friend bool operator==(const Digest&, const Digest&) = default;
  };
  struct DigestHash {
    std::size_t operator()(const Digest& d) const { return static_cast<std::size_t>(d.hash); }
  };
  static Digest digest(std::string_view text) { return {Hash64(text), text.size()}; }
  std::unordered_set<Digest, DigestHash> digests_;
};

VerifiedTexts& verifiedTexts() {
  thread_local VerifiedTexts texts;
  return texts;
}

std::string fullKey(std::string_view key) {
  std::string out(kKeyPrefix);
  out += key;
  return out;
}

}  // namespace

std::string Cache::Key(const contracts::SearchRequest& request) {
  // "q=…|format=…|pageno=…|safesearch=…|lang=…|", then "tr=…|", an "e=…|"
  // per engine and a "c=…|" per category; written by hand, as every search
  // pays for it.
  std::string text;
  std::size_t size = 64 + request.Query.size() + request.Language.size();
  for (const auto& e : request.Engines) size += e.size() + 3;
  for (const auto& c : request.Categories) size += c.size() + 3;
  text.reserve(size);
  const auto field = [&text](std::string_view name, std::string_view value) {
    text.append(name);
    text += '=';
    text.append(value);
    text += '|';
  };
  const auto number = [&field](std::string_view name, std::int64_t value) {
    char digits[24];
    field(name, std::string_view(digits, std::to_chars(digits, digits + sizeof digits, value).ptr));
  };
  field("q", request.Query);
  field("format", request.Format.str());
  number("pageno", request.Pageno);
  number("safesearch", request.Safesearch);
  field("lang", request.Language);
  if (request.TimeRange) field("tr", *request.TimeRange);
  for (const auto& e : request.Engines) field("e", e);
  for (const auto& c : request.Categories) field("c", c);
  // A response depends on whether the request passed the access gate of a
  // token-guarded engine, so requests with different tokens must not share
  // an entry. Only a digest of the token goes into the text: the token
  // itself never reaches the cache.
  if (!request.AccessToken.empty()) field("t", std::string_view(SHA256Hex(request.AccessToken)).substr(0, 16));
  auto key = SHA256Hex(text);
  key.resize(32);
  return key;
}

std::pair<std::string, std::string> ExpiryArgs(std::chrono::nanoseconds ttl) {
  using namespace std::chrono;
  if (ttl > nanoseconds::zero() && ttl % seconds(1) == nanoseconds::zero()) {
    return {"EX", std::to_string(duration_cast<seconds>(ttl).count())};
  }
  // Below a millisecond the server would refuse the command; keep the
  // shortest expiry it accepts instead of losing the store.
  auto ms = std::max<std::int64_t>(1, duration_cast<milliseconds>(ttl).count());
  return {"PX", std::to_string(ms)};
}

ValkeyOptions ClientOptions(const Config& config) {
  ValkeyOptions options;
  options.address = config.Address;
  options.sentinels = config.Sentinels;
  options.master_name = config.MasterName;
  options.password = config.Password;
  options.db = config.DB;
  return options;
}

Cache New(const Config& config, const log::Logger* logger) {
  Cache cache;
  if (logger != nullptr) cache.logger_ = std::make_shared<const log::Logger>(*logger);
  const auto& log = cache.logger();
  if (config.Address.empty() && config.Sentinels.empty()) {
    log.debug("cache disabled: no valkey address configured");
    return cache;
  }
  // What the log records name as the server.
  std::string addr = config.Address;
  if (!config.Sentinels.empty()) {
    addr = "sentinel master " + config.MasterName;
    for (const auto& s : config.Sentinels) addr += " " + s;
  }
  auto client = std::make_shared<ValkeyClient>(ClientOptions(config));
  if (auto ping = client->PingBlocking(kPingLimit); !ping) {
    log.warn("cache disabled: valkey ping failed", {{"addr", addr}, {"error", ping.error().message()}});
    return cache;
  }
  cache.client_ = std::move(client);
  cache.ttl_ = config.DefaultTTL > std::chrono::nanoseconds::zero()
                   ? config.DefaultTTL
                   : std::chrono::duration_cast<std::chrono::nanoseconds>(kFallbackTTL);
  log.info("cache connected", {{"addr", addr}, {"db", config.DB}, {"ttl", cache.ttl_}});
  return cache;
}

boost::asio::awaitable<std::optional<contracts::SearchResponse>> Cache::Get(http::Context ctx, std::string key) const {
  auto found = co_await Find(std::move(ctx), std::move(key));
  co_return std::move(found.response);
}

boost::asio::awaitable<JSONLookup> Cache::readStored(http::Context& ctx, const std::string& full) const {
  auto client = client_;  // keeps the client alive across the wait
  auto value = co_await client->Get(full, &ctx);
  if (!value) {
    logger().debug("cache miss (error)", {{"key", full}, {"error", value.error().message()}});
    co_return JSONLookup{std::nullopt, LookupOutcome::kError};
  }
  if (!*value) co_return JSONLookup{};
  co_return JSONLookup{std::move(**value), LookupOutcome::kHit};
}

boost::asio::awaitable<Lookup> Cache::Find(http::Context ctx, std::string key) const {
  if (!client_) co_return Lookup{};
  const std::string full = fullKey(key);
  auto stored = co_await readStored(ctx, full);
  if (!stored.json) co_return Lookup{std::nullopt, stored.outcome};
  auto response = contracts::ParseSearchResponse(*stored.json);
  if (!response) {
    logger().warn("cache hit but unmarshal failed", {{"key", full}, {"error", response.error().message()}});
    co_return Lookup{std::nullopt, LookupOutcome::kError};
  }
  logger().debug("cache hit", {{"key", full}});
  co_return Lookup{std::move(*response), LookupOutcome::kHit};
}

boost::asio::awaitable<JSONLookup> Cache::FindJSON(http::Context ctx, std::string key) const {
  if (!client_) co_return JSONLookup{};
  const std::string full = fullKey(key);
  auto stored = co_await readStored(ctx, full);
  if (!stored.json) co_return stored;
  std::string& text = *stored.json;
  if (verifiedTexts().contains(text)) {
    logger().debug("cache hit", {{"key", full}});
    co_return JSONLookup{std::move(text), LookupOutcome::kHit};
  }
  auto response = contracts::ParseSearchResponse(text);
  std::string json;
  if (!response || !contracts::WriteSearchResponseJSON(*response, json)) {
    // What could be read can always be written again; either failure is
    // the unreadable entry Find reports.
    logger().warn("cache hit but unmarshal failed",
                  {{"key", full}, {"error", response ? std::string("cannot be written") : response.error().message()}});
    co_return JSONLookup{std::nullopt, LookupOutcome::kError};
  }
  if (json == text) verifiedTexts().insert(json);
  logger().debug("cache hit", {{"key", full}});
  co_return JSONLookup{std::move(json), LookupOutcome::kHit};
}

boost::asio::awaitable<void> Cache::Set(http::Context ctx, std::string key,
                                        const contracts::SearchResponse& response) const {
  if (!client_) co_return;
  std::string json;
  if (auto written = contracts::WriteSearchResponseJSON(response, json); !written) {
    logger().warn("cache set: marshal failed", {{"key", key}, {"error", written.error().message()}});
    co_return;
  }
  co_await SetBytes(std::move(ctx), std::move(key), std::move(json), ttl_);
}

boost::asio::awaitable<std::optional<std::string>> Cache::GetBytes(http::Context ctx, std::string key) const {
  if (!client_) co_return std::nullopt;
  auto client = client_;  // keeps the client alive across the wait
  std::string full = fullKey(key);
  auto value = co_await client->Get(full, &ctx);
  if (!value) {
    logger().debug("cache miss (error)", {{"key", full}, {"error", value.error().message()}});
    co_return std::nullopt;
  }
  co_return std::move(*value);
}

boost::asio::awaitable<void> Cache::SetBytes(http::Context ctx, std::string key, std::string value,
                                             std::chrono::nanoseconds ttl) const {
  if (!client_) co_return;
  auto client = client_;
  std::string full = fullKey(key);
  auto [unit, amount] = ExpiryArgs(ttl);
  std::vector<std::string> extra{std::move(unit), std::move(amount)};
  auto stored = co_await client->Set(full, std::move(value), std::move(extra), &ctx);
  if (!stored) logger().warn("cache set failed", {{"key", full}, {"error", stored.error().message()}});
}

Result<void> Cache::Close() const {
  if (!client_) return {};
  return client_->Close();
}

}  // namespace quarn::cache
