// Message digests as lower-case hexadecimal text, for names the cache and
// the Valkey client derive from data (entry keys, script names), and a fast
// 64-bit hash for telling texts apart in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarn::cache {

// SHA-256 of `data`: 64 hexadecimal digits.
[[nodiscard]] std::string SHA256Hex(std::string_view data);
// SHA-1 of `data`: 40 hexadecimal digits.
[[nodiscard]] std::string SHA1Hex(std::string_view data);

// A 64-bit hash of `data` that reads 64 bytes per step in eight independent
// lanes (with AVX2 where the processor has it), many times faster than
// std::hash on long texts. Not a cryptographic digest: for telling apart
// texts this process wrote or checked itself.
[[nodiscard]] std::uint64_t Hash64(std::string_view data);
// The same hash without vector instructions: what Hash64 computes on a
// processor without AVX2, and the reference its vector form must match.
[[nodiscard]] std::uint64_t Hash64Portable(std::string_view data);

}  // namespace quarn::cache
