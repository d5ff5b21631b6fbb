// The autocompleter's two answer shapes: the upstream instance's and
// Wikipedia's OpenSearch list.
// Any bytes must give a list or a clean error.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/autocomplete/service.h"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  (void)autocomplete::parseUpstreamSuggestions(text);
  (void)autocomplete::parseWikipediaSuggestions(text);
  return 0;
}
