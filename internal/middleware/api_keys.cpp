/*
 * Works out which configured key a request carries and refuses requests on that basis. Identify
 * takes the candidate text from one of two headers and find compares its SHA-256 digest with those
 * computed at construction; the gate turns the result into a 401 or a call of the next handler.
 * keys_ and digests_ run in parallel, so an index into one is valid for the other, and neither
 * changes after construction.
 */
#include "internal/middleware/api_keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <utility>

#include "internal/middleware/refusal.h"

namespace quarn::middleware {
namespace {

constexpr std::string_view kSpace = " \t";

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with optional padding; nothing on any other character.
std::optional<std::string> base64Decode(std::string_view in) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = base64Value(c);
    if (v < 0) return std::nullopt;
    // Old bits run off the top of acc harmlessly, as fewer than 8 are pending between characters.
    // "dTpr" gives 29, 19, 41, 43: the second character completes 'u' with 4 bits left, the third
    // ':' with 2 left, the fourth 'k' with none.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits are dropped: "dQ" holds 12 bits and yields the one byte 'u'.
  return out;
}

// The password of "Basic <base64 of user:password>", or nothing.
std::optional<std::string> basicPassword(std::string_view auth) {
  auth = trim(auth);
  constexpr std::string_view kScheme = "basic ";
  // The scheme includes its blank, so "Basic" alone is too short once trimmed.
  if (auth.size() <= kScheme.size() || !http::EqualFold(auth.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  auto decoded = base64Decode(trim(auth.substr(kScheme.size())));
  if (!decoded) return std::nullopt;
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return decoded->substr(colon + 1);
}

}  // namespace

APIKeys::APIKeys(std::vector<APIKey> keys) : keys_(std::move(keys)) {
  digests_.reserve(keys_.size());
  for (const auto& k : keys_) {
    Digest d{};
    unsigned int len = 0;
    EVP_Digest(k.Key.data(), k.Key.size(), d.data(), &len, EVP_sha256(), nullptr);
    digests_.push_back(d);
  }
}

std::optional<std::size_t> APIKeys::find(std::string_view presented) const {
  // Digests have one length whatever the key's, and every key is compared,
  // so the time taken says nothing about which key came close.
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(presented.data(), presented.size(), d.data(), &len, EVP_sha256(), nullptr);
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < digests_.size(); ++i) {
    bool equal = CRYPTO_memcmp(d.data(), digests_[i].data(), d.size()) == 0;
    // Keeps the lowest index when two entries hold the same key, without ending the loop.
    if (equal && !found) found = i;
  }
  return found;
}

APIKeys::Identity APIKeys::Identify(const http::Request& r) const {
  if (keys_.empty()) return {};
  auto header = trim(r.header.get("X-API-Key"));
  // A non-blank X-API-Key decides alone; a blank one counts as absent and leaves the choice to
  // Authorization.
  if (!header.empty()) {
    if (auto i = find(header)) return {Match::kValid, *i};
    return {Match::kUnknown, 0};
  }
  auto auth = r.header.get("Authorization");
  if (auth.empty()) return {};
  auto password = basicPassword(auth);
  if (!password || password->empty()) return {};
  if (auto i = find(*password)) return {Match::kValid, *i};
  return {};
}

void writeUnauthorized(http::ResponseWriter& w) {
  w.header().set("WWW-Authenticate", "Basic realm=\"quarn\"");
  http::PlainError(w, 401, "401 Unauthorized");
}

http::Middleware APIKeyGate(std::shared_ptr<const APIKeys> keys, APIKeyGateConfig cfg) {
  bool anyKey = keys && !keys->empty();
  if (!anyKey && !cfg.RequireKey) return [](http::Handler next) { return next; };
  auto gate = std::make_shared<const APIKeyGateConfig>(std::move(cfg));
  return [keys, gate](http::Handler next) -> http::Handler {
    return [keys, gate, next = std::move(next)](http::ResponseWriter& w,
                                                http::Request& r) -> boost::asio::awaitable<void> {
      // keys may be null here, when RequireKey alone keeps the gate in place.
      auto id = keys ? keys->Identify(r) : APIKeys::Identity{};
      // NeedsKey runs last, only for requests without a valid key; when it is unset, no request
      // needs one.
      bool refuse = id.match == APIKeys::Match::kUnknown ||
                    (gate->RequireKey && id.match != APIKeys::Match::kValid && gate->NeedsKey && gate->NeedsKey(r));
      if (!refuse) return next(w, r);
      writeUnauthorized(w);
      return http::Answered();
    };
  };
}

}  // namespace quarn::middleware
