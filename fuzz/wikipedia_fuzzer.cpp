// Wikipedia's page-summary answer.
// Any bytes must give the summary fields or a clean error.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/engines/adapters/wikipedia.h"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  (void)engines::adapters::parseWikipediaSummary(text);
  return 0;
}
