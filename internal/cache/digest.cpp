#include "internal/cache/digest.h"

#include <openssl/evp.h>

namespace quarn::cache {
namespace {

// The digest of `data` in hexadecimal, padded with zeros to `digits` (only
// an unusable crypto library yields nothing to pad).
std::string hexDigest(std::string_view data, const EVP_MD* md, std::size_t digits) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, md, nullptr) != 1) len = 0;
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

}  // namespace

std::string SHA256Hex(std::string_view data) { return hexDigest(data, EVP_sha256(), 64); }
std::string SHA1Hex(std::string_view data) { return hexDigest(data, EVP_sha1(), 40); }

}  // namespace quarn::cache
