// Qwant's lite page through the HTML tree and its selectors.
// Any bytes must give rows or a clean error; every row must be writable.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/engines/adapters/qwant.h"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  if (auto rows = engines::adapters::parseQwantLite(text)) fuzz::CheckRowsWritable(*rows);
  return 0;
}
