#include "internal/proxy/url_signer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <random>

#include "internal/platform/url/values.h"

namespace quarn::proxy {
namespace {

std::string randomKey() {
  std::string key(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    // Only a crypto library without entropy gets here; the system's random
    // device is the next best source.
    std::random_device dev;
    for (char& c : key) c = static_cast<char>(dev());
  }
  return key;
}

}  // namespace

URLSigner::URLSigner(std::string key) : key_(key.empty() ? randomKey() : std::move(key)) {}

std::string URLSigner::Sign(std::string_view url) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(url.data()),
           url.size(), mac, &len) == nullptr) {
    // No signature can be made, so none can match: Valid refuses every one.
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 0xF];
  }
  return out;
}

bool URLSigner::Valid(std::string_view url, std::string_view signature) const {
  const std::string want = Sign(url);
  if (want.empty() || signature.size() != want.size()) return false;
  return CRYPTO_memcmp(want.data(), signature.data(), want.size()) == 0;
}

std::string URLSigner::ProxiedURL(std::string_view url) const {
  return "/image_proxy?url=" + url::QueryEscape(url) + "&h=" + Sign(url);
}

}  // namespace quarn::proxy
