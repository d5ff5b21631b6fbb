// Brave's result page: blocks, snippets, favicons and suggestions.
// Any bytes must give rows or a clean error; every row must be writable.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/engines/adapters/brave.h"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  fuzz::CheckRowsWritable(engines::adapters::parseBraveResults(text));
  (void)engines::adapters::extractBraveSuggestions(text);
  return 0;
}
