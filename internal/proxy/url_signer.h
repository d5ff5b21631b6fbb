// Signatures that let the image proxy fetch only the addresses this
// service itself put on its pages: an HMAC-SHA256 of the address under a
// key that never leaves the process. A URLSigner is immutable and may be
// shared by every thread.
#pragma once

#include <string>
#include <string_view>

namespace quarn::proxy {

class URLSigner {
 public:
  // Signs with `key`; an empty key is replaced by 32 random bytes, so
  // signed addresses then hold until the process ends.
  explicit URLSigner(std::string key);

  // HMAC-SHA256 of `url` as 64 lower-case hexadecimal digits.
  [[nodiscard]] std::string Sign(std::string_view url) const;
  // True when `signature` is Sign(url), compared in constant time.
  [[nodiscard]] bool Valid(std::string_view url, std::string_view signature) const;
  // "/image_proxy?url=<url escaped>&h=<signature>".
  [[nodiscard]] std::string ProxiedURL(std::string_view url) const;

 private:
  std::string key_;
};

}  // namespace quarn::proxy
