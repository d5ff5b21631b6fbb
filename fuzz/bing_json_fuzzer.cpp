// Bing's JSON answer.
// Any bytes must give rows or a clean error; every row must be writable.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/engines/adapters/bing.h"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  if (auto r = engines::adapters::parseBingJSON(text, "q")) fuzz::CheckRowsWritable(r->Results.items());
  return 0;
}
