// API keys for programs: a key is presented as the header X-API-Key or as
// the password of HTTP Basic credentials (any user name). A request with a
// valid key is counted by the per-client limiter under the key's name with
// the key's own allowance, and is not counted by address in the burst
// layer; the global limiter counts it as any other. The gate layer answers
// 401 to an X-API-Key that matches no key (on every route) and, when keys
// are required, to searches for data formats without a valid key.
//
// Keys are compared in constant time (digests of equal length, every key
// compared on every look-up) and are never logged; only their names are
// used elsewhere (counter keys, log records).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/types.h"

namespace quarn::middleware {

struct APIKey {
  std::string Name;
  std::string Key;
  std::int64_t Requests = 0;          // per window; the per-client limiter's when not positive
  std::chrono::nanoseconds Window{};  // the per-client limiter's when not positive
};

class APIKeys {
 public:
  explicit APIKeys(std::vector<APIKey> keys);

  enum class Match {
    kNone,     // no key presented, or Basic credentials whose password is no key
    kValid,    // `index` names the key
    kUnknown,  // an X-API-Key that matches no key
  };
  struct Identity {
    Match match = Match::kNone;
    std::size_t index = 0;
  };

  // Who `r` presents itself as. With no key configured, always kNone.
  [[nodiscard]] Identity Identify(const http::Request& r) const;

  bool empty() const { return keys_.empty(); }
  std::size_t size() const { return keys_.size(); }
  const APIKey& at(std::size_t i) const { return keys_[i]; }

 private:
  using Digest = std::array<unsigned char, 32>;
  std::optional<std::size_t> find(std::string_view presented) const;

  std::vector<APIKey> keys_;
  std::vector<Digest> digests_;
};

struct APIKeyGateConfig {
  bool RequireKey = false;
  // Whether `r` asks for an answer that needs a key when keys are required
  // (a search answered as JSON, CSV or RSS). Not called when RequireKey is
  // false.
  std::function<bool(const http::Request&)> NeedsKey;
};

// The gate layer. With no keys and RequireKey false it is the identity.
// A refusal is 401 with WWW-Authenticate: Basic realm="quarn", a plain-text
// body "401 Unauthorized" and a line feed.
[[nodiscard]] http::Middleware APIKeyGate(std::shared_ptr<const APIKeys> keys, APIKeyGateConfig cfg);

// Writes the 401 answer of the gate.
void writeUnauthorized(http::ResponseWriter& w);

}  // namespace quarn::middleware
