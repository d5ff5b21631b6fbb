// Google's result page: rows and related searches.
// Any bytes must give rows or a clean error; every row must be writable.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/engines/adapters/google.h"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  fuzz::CheckRowsWritable(engines::adapters::parseGoogleResults(text, "q"));
  (void)engines::adapters::extractGoogleSuggestions(text);
  return 0;
}
