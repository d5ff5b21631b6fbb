#include "internal/cache/digest.h"

#include <openssl/evp.h>

#include <bit>
#include <cstring>

namespace quarn::cache {
namespace {

// The digest of `data` in hexadecimal, padded with zeros to `digits` (only
// an unusable crypto library yields nothing to pad).
std::string hexDigest(std::string_view data, const char* name, std::size_t digits) {
  // The algorithm is looked up once, and each thread keeps one context:
  // a search names its cache entry by a digest, and both cost more than
  // the digest of a short text.
  struct Context {
    explicit Context(const char* n) : md(EVP_MD_fetch(nullptr, n, nullptr)), ctx(EVP_MD_CTX_new()) {}
    ~Context() {
      EVP_MD_CTX_free(ctx);
      EVP_MD_free(md);
    }
    EVP_MD* md;
    EVP_MD_CTX* ctx;
  };
  thread_local Context sha256("SHA256"), sha1("SHA1");
  Context& c = std::string_view(name) == "SHA256" ? sha256 : sha1;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (c.md == nullptr || c.ctx == nullptr || EVP_DigestInit_ex2(c.ctx, c.md, nullptr) != 1 ||
      EVP_DigestUpdate(c.ctx, data.data(), data.size()) != 1 || EVP_DigestFinal_ex(c.ctx, digest, &len) != 1)
    len = 0;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digits);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  out.resize(digits, '0');
  return out;
}

constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t kP2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kP3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t kP4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t kP5 = 0x27D4EB2F165667C5ULL;

std::uint64_t load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint64_t load32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint64_t mixLane(std::uint64_t acc, std::uint64_t input) {
  acc += input * kP2;
  acc = std::rotl(acc, 31);
  return acc * kP1;
}

std::uint64_t mergeLane(std::uint64_t h, std::uint64_t lane) {
  h ^= mixLane(0, lane);
  return h * kP1 + kP4;
}

}  // namespace

std::uint64_t Hash64(std::string_view data) {
  const char* p = data.data();
  const char* end = p + data.size();
  std::uint64_t h;
  if (data.size() >= 32) {
    std::uint64_t v1 = kP1 + kP2, v2 = kP2, v3 = 0, v4 = 0 - kP1;
    for (; end - p >= 32; p += 32) {
      v1 = mixLane(v1, load64(p));
      v2 = mixLane(v2, load64(p + 8));
      v3 = mixLane(v3, load64(p + 16));
      v4 = mixLane(v4, load64(p + 24));
    }
    h = std::rotl(v1, 1) + std::rotl(v2, 7) + std::rotl(v3, 12) + std::rotl(v4, 18);
    h = mergeLane(mergeLane(mergeLane(mergeLane(h, v1), v2), v3), v4);
  } else {
    h = kP5;
  }
  h += data.size();
  for (; end - p >= 8; p += 8) h = std::rotl(h ^ mixLane(0, load64(p)), 27) * kP1 + kP4;
  if (end - p >= 4) {
    h = std::rotl(h ^ (load32(p) * kP1), 23) * kP2 + kP3;
    p += 4;
  }
  for (; p < end; ++p) h = std::rotl(h ^ (static_cast<unsigned char>(*p) * kP5), 11) * kP1;
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

std::string SHA256Hex(std::string_view data) { return hexDigest(data, "SHA256", 64); }
std::string SHA1Hex(std::string_view data) { return hexDigest(data, "SHA1", 40); }

}  // namespace quarn::cache
