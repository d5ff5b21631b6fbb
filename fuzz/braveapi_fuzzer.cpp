// The Brave Search API's JSON answer.
// Any bytes must give rows or a clean error; every row must be writable.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/engines/adapters/braveapi.h"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  if (auto rows = engines::adapters::parseBraveAPIResults(text)) fuzz::CheckRowsWritable(*rows);
  return 0;
}
