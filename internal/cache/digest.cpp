#include "internal/cache/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
// Added to every lane's key after each stripe, so that stripes that trade
// places change the hash.
constexpr std::uint64_t kStep = 0x9fb21c651e98df25ULL;
// The 32-bit multiplier that stirs the lanes after every block of stripes.
constexpr std::uint64_t kStir = 0x9e3779b1ULL;
constexpr std::size_t kStripe = 64;          // bytes: eight 64-bit lanes
constexpr std::size_t kStripesPerBlock = 16;  // stirred after each 1 KiB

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

// The lanes after the whole stripes of `data` (all of them but the tail of
// less than a stripe). Each lane adds its neighbour's data and the product
// of the two halves of its own data mixed with its key; every block the
// lanes are stirred so the sum cannot be rearranged. The vector form below
// computes exactly this.
void stripesPortable(std::string_view data, std::uint64_t (&acc)[8]) {
  std::uint64_t key[8];
  std::memcpy(key, kK, sizeof key);
  const std::size_t stripes = data.size() / kStripe;
  for (std::size_t s = 0; s < stripes; ++s) {
    const char* p = data.data() + s * kStripe;
    for (std::size_t i = 0; i < 8; ++i) {
      const std::uint64_t d = load64(p + 8 * i), k = d ^ key[i];
      acc[i] += load64(p + 8 * (i ^ 1)) + (k & 0xffffffffULL) * (k >> 32);
      key[i] += kStep;
    }
    if ((s + 1) % kStripesPerBlock == 0) {
      for (auto& a : acc) a = (a ^ (a >> 47)) * kStir;
    }
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUARN_HASH_AVX2 1
#define QUARN_AVX2 __attribute__((target("avx2")))
QUARN_AVX2 __m256i load256(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

// Four lanes of one stripe (see stripesPortable).
QUARN_AVX2 __m256i addStripe(__m256i acc, __m256i d, __m256i key) {
  const __m256i x = _mm256_xor_si256(d, key);
  const __m256i neighbour = _mm256_shuffle_epi32(d, _MM_SHUFFLE(1, 0, 3, 2));
  return _mm256_add_epi64(_mm256_add_epi64(acc, neighbour), _mm256_mul_epu32(x, _mm256_srli_epi64(x, 32)));
}

// (a ^ (a >> 47)) * kStir modulo 2^64, from the two 32-bit halves.
QUARN_AVX2 __m256i stir(__m256i a, __m256i by) {
  const __m256i x = _mm256_xor_si256(a, _mm256_srli_epi64(a, 47));
  const __m256i low = _mm256_mul_epu32(x, by);
  const __m256i high = _mm256_mul_epu32(_mm256_srli_epi64(x, 32), by);
  return _mm256_add_epi64(low, _mm256_slli_epi64(high, 32));
}

QUARN_AVX2 void stripesAVX2(std::string_view data, std::uint64_t (&acc)[8]) {
  __m256i a0 = load256(acc), a1 = load256(acc + 4);
  __m256i k0 = load256(kK), k1 = load256(kK + 4);
  const __m256i step = _mm256_set1_epi64x(static_cast<long long>(kStep));
  const __m256i by = _mm256_set1_epi64x(static_cast<long long>(kStir));
  const std::size_t stripes = data.size() / kStripe;
  for (std::size_t s = 0; s < stripes;) {
    for (const std::size_t blockEnd = std::min(stripes, s + kStripesPerBlock); s < blockEnd; ++s) {
      const char* p = data.data() + s * kStripe;
      a0 = addStripe(a0, load256(p), k0);
      a1 = addStripe(a1, load256(p + 32), k1);
      k0 = _mm256_add_epi64(k0, step);
      k1 = _mm256_add_epi64(k1, step);
    }
    if (s % kStripesPerBlock == 0) {  // a whole block
      a0 = stir(a0, by);
      a1 = stir(a1, by);
    }
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc), a0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + 4), a1);
}
#endif

using StripesFn = void (*)(std::string_view, std::uint64_t (&)[8]);

StripesFn chooseStripes() {
#ifdef QUARN_HASH_AVX2
  if (__builtin_cpu_supports("avx2")) return stripesAVX2;
#endif
  return stripesPortable;
}

std::uint64_t hashWith(StripesFn stripes, std::string_view data) {
  const std::uint64_t size = data.size();
  std::uint64_t acc[8];
  for (std::size_t i = 0; i < 8; ++i) acc[i] = kK[7 - i] ^ size;
  stripes(data, acc);
  std::uint64_t h = mix(acc[0] ^ kK[1], acc[1] ^ kK[2]) ^ mix(acc[2] ^ kK[3], acc[3] ^ kK[0]) ^
                    mix(acc[4] ^ kK[5], acc[5] ^ kK[6]) ^ mix(acc[6] ^ kK[7], acc[7] ^ kK[4]);
  const char* p = data.data() + data.size() / kStripe * kStripe;
  const char* end = data.data() + data.size();
  for (; end - p >= 16; p += 16) h = mix(load64(p) ^ kK[4], load64(p + 8) ^ h);
  if (p < end) {
    char last[16] = {};
    std::memcpy(last, p, static_cast<std::size_t>(end - p));
    h = mix(load64(last) ^ kK[5], load64(last + 8) ^ h);
  }
  return mix(h ^ kK[6], size ^ kK[7]);
}

}  // namespace

std::uint64_t Hash64(std::string_view data) {
  static const StripesFn stripes = chooseStripes();
  return hashWith(stripes, data);
}

std::uint64_t Hash64Portable(std::string_view data) { return hashWith(stripesPortable, data); }

std::string SHA256Hex(std::string_view data) { return hexDigest(data, "SHA256", 64); }
std::string SHA1Hex(std::string_view data) { return hexDigest(data, "SHA1", 40); }

}  // namespace quarn::cache
