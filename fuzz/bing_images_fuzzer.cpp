// Bing's image feed: items and the HTML of their descriptions.
// Any bytes must give rows or a clean error; every row must be writable.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/engines/adapters/bing_images.h"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  if (auto r = engines::adapters::parseBingImagesRSS(text, "q")) fuzz::CheckRowsWritable(r->Results.items());
  return 0;
}
