// Message digests as lower-case hexadecimal text, for names the cache and
// the Valkey client derive from data (entry keys, script names).
#pragma once

#include <string>
#include <string_view>

namespace quarn::cache {

// SHA-256 of `data`: 64 hexadecimal digits.
[[nodiscard]] std::string SHA256Hex(std::string_view data);
// SHA-1 of `data`: 40 hexadecimal digits.
[[nodiscard]] std::string SHA1Hex(std::string_view data);

}  // namespace quarn::cache
