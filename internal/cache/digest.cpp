#include "internal/cache/digest.h"

#include <openssl/evp.h>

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

// Odd 64-bit constants with about half their bits set.
constexpr std::uint64_t kK[8] = {0xa0761d6478bd642fULL, 0xe7037ed1a0b428dbULL, 0x8ebc6af09c88c6e3ULL,
                                 0x589965cc75374cc3ULL, 0x1d8e4e27c47d124fULL, 0x9e3779b97f4a7c15ULL,
                                 0xc2b2ae3d27d4eb4fULL, 0x165667b19e3779f9ULL};

std::uint64_t load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The 128-bit product of `a` and `b`, its two halves folded together.
std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  __extension__ using U128 = unsigned __int128;
  const U128 r = static_cast<U128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

}  // namespace

std::uint64_t Hash64(std::string_view data) {
  const char* p = data.data();
  const char* end = p + data.size();
  const std::uint64_t size = data.size();
  // Four lanes of 16 bytes each per step, so the multiplications overlap.
  std::uint64_t a0 = kK[0] ^ size, a1 = kK[1], a2 = kK[2], a3 = kK[3];
  for (; end - p >= 64; p += 64) {
    a0 = mix(load64(p) ^ kK[4], load64(p + 8) ^ a0);
    a1 = mix(load64(p + 16) ^ kK[5], load64(p + 24) ^ a1);
    a2 = mix(load64(p + 32) ^ kK[6], load64(p + 40) ^ a2);
    a3 = mix(load64(p + 48) ^ kK[7], load64(p + 56) ^ a3);
  }
  std::uint64_t h = mix(a0 ^ kK[1], a1 ^ kK[2]) ^ mix(a2 ^ kK[3], a3 ^ kK[0]);
  for (; end - p >= 16; p += 16) h = mix(load64(p) ^ kK[4], load64(p + 8) ^ h);
  if (p < end) {
    char last[16] = {};
    std::memcpy(last, p, static_cast<std::size_t>(end - p));
    h = mix(load64(last) ^ kK[5], load64(last + 8) ^ h);
  }
  return mix(h ^ kK[6], size ^ kK[7]);
}

std::string SHA256Hex(std::string_view data) { return hexDigest(data, "SHA256", 64); }
std::string SHA1Hex(std::string_view data) { return hexDigest(data, "SHA1", 40); }

}  // namespace quarn::cache
