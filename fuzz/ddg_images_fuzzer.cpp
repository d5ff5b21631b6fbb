// DuckDuckGo's image answer and the token of its search page.
// Any bytes must give rows or a clean error; every row must be writable.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/engines/adapters/ddg_images.h"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  (void)engines::adapters::extractVQD(text);
  if (auto r = engines::adapters::parseDDGImages(text, "q")) fuzz::CheckRowsWritable(r->Results.items());
  return 0;
}
